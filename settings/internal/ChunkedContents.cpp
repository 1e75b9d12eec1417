/*
 * Builds a version as a row of pieces, each a chunk with a pointer to the key it begins at, then
 * splits the row into the chunk list and the bounds list. With walks the old chunks and the sorted
 * changes side by side in one pass, sharing the chunks that no change falls in and copying the
 * others. Whole joins the chunks into one map on first request, unless the version was made with
 * that map.
 */
#include "settings/internal/ChunkedContents.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <utility>

#include "settings/SharedSettingsMap.h"

namespace ZUV {
namespace Settings {
namespace Internal {

namespace {

// A chunk of the next version and the key it begins at (null for the
// first, which begins below every key).
struct Piece {
  // Points into the old version's bounds or into the deque of new ones, so both must outlive the
  // piece.
  const std::string* lower;
  ChunkedContents::Chunk chunk;
};

// Cuts `changed` into pieces of kChunkEntries, the first beginning at
// `lower`, the others at their first keys, kept in `lowers`.
void Cut(const SettingsMap& changed, const std::string* lower,
         std::deque<std::string>& lowers, std::vector<Piece>& pieces) {
  auto piece = std::make_shared<SettingsMap>();
  const std::string* pieceLower = lower;
  for (const auto& entry : changed) {
    if (piece->Size() == ChunkedContents::kChunkEntries) {
      pieces.push_back({pieceLower, std::move(piece)});
      piece = std::make_shared<SettingsMap>();
      // A deque leaves its strings in place as it grows at the end, so the pointers in earlier
      // pieces stay valid; a growing vector could move them.
      lowers.push_back(entry.first);
      pieceLower = &lowers.back();
    }
    piece->Set(entry.first, entry.second);
  }
  // The remainder: 300 entries give 128, 128 and 44. Empty input still gives one empty piece, so
  // Locate has a chunk to name.
  pieces.push_back({pieceLower, std::move(piece)});
}

std::vector<ChunkedContents::Chunk> TakeChunks(std::vector<Piece>& pieces) {
  std::vector<ChunkedContents::Chunk> chunks;
  chunks.reserve(pieces.size());
  std::transform(pieces.begin(), pieces.end(), std::back_inserter(chunks),
                 [](Piece& piece) { return std::move(piece.chunk); });
  return chunks;
}

void Make(SettingsMap& contents, const SettingsChange& change) {
  if (change.value) {
    contents.Set(change.key, *change.value);
  } else {
    contents.Unset(change.key);
  }
}

}  // namespace

ChunkedContents::ChunkedContents(SettingsMap contents, std::uint64_t number)
    : number_(number) {
  std::vector<Piece> pieces;
  std::deque<std::string> lowers;
  Cut(contents, nullptr, lowers, pieces);
  auto bounds =
      std::make_shared<std::vector<std::string>>(lowers.begin(), lowers.end());
  bounds_ = std::move(bounds);
  chunks_ = TakeChunks(pieces);
  // Moved only now, because Cut reads the entries from it.
  whole_ = std::make_shared<const SettingsMap>(std::move(contents));
}

ChunkedContents::ChunkedContents(Bounds bounds, std::vector<Chunk> chunks,
                                 std::uint64_t number)
    : bounds_(std::move(bounds)), chunks_(std::move(chunks)), number_(number) {}

std::shared_ptr<ChunkedContents> ChunkedContents::With(
    const std::vector<SettingsChange>& changes,
    std::shared_ptr<const SettingsMap> whole) const {
  std::vector<Piece> pieces;
  pieces.reserve(chunks_.size() + 1);
  std::deque<std::string> lowers;  // where the pieces cut here begin
  bool reshaped = false;
  std::size_t next = 0;
  const std::vector<std::string>& bounds = *bounds_;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const std::string* lower = i == 0 ? nullptr : &bounds[i - 1];
    // The last chunk has no upper bound, so it takes all the changes that are left.
    const std::string* upper = i < bounds.size() ? &bounds[i] : nullptr;
    const auto inChunk = [&](std::size_t change) {
      return change < changes.size() &&
             (upper == nullptr || changes[change].key < *upper);
    };
    if (!inChunk(next)) {
      pieces.push_back({lower, chunks_[i]});
      continue;
    }
    SettingsMap changed = *chunks_[i];
    for (; inChunk(next); ++next) {
      Make(changed, changes[next]);
    }
    // A dropped chunk's key range passes to the piece before it or, when it was the first, to the
    // next one, whose lower key is then left out of the bounds.
    if (changed.Size() == 0) {
      reshaped = true;
    } else if (changed.Size() <= 2 * kChunkEntries) {
      pieces.push_back(
          {lower, std::make_shared<const SettingsMap>(std::move(changed))});
    } else {
      // 256 entries still stay together; 257 are cut into 128, 128 and 1.
      reshaped = true;
      Cut(changed, lower, lowers, pieces);
    }
  }
  if (pieces.empty()) {
    pieces.push_back({nullptr, std::make_shared<const SettingsMap>()});
  }
  // With no chunk dropped or cut, the boundaries are unchanged and both versions share one list.
  Bounds madeBounds = bounds_;
  if (reshaped) {
    auto cutBounds = std::make_shared<std::vector<std::string>>();
    cutBounds->reserve(pieces.size() - 1);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      cutBounds->push_back(*pieces[i].lower);
    }
    madeBounds = std::move(cutBounds);
  }
  auto made = std::make_shared<ChunkedContents>(
      std::move(madeBounds), TakeChunks(pieces), number_ + 1);
  // Set before the version is handed out, so Whole finds it and builds nothing.
  made->whole_ = std::move(whole);
  return made;
}

const std::shared_ptr<const SettingsMap>& ChunkedContents::Whole() const {
  // Concurrent readers wait for a single build; if it throws, the next call tries again.
  std::call_once(wholeOnce_, [this] {
    if (whole_ == nullptr) {
      auto contents = std::make_shared<SettingsMap>();
      for (const Chunk& chunk : chunks_) {
        for (const auto& entry : *chunk) {
          contents->Set(entry.first, entry.second);
        }
      }
      whole_ = std::move(contents);
    }
  });
  return whole_;
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
