// One version of a SharedSettingsMap's contents, never changed once made:
// the entries cut by key into chunks of about kChunkEntries, each a
// SettingsMap of its own that the versions before and after share when
// they did not change it. Making the next version with a few changes copies
// the chunks they fall in and the list of chunk pointers, not the whole
// contents. Internal: not installed.
//
// Chunk i holds the keys from bounds[i - 1] (inclusive) up to bounds[i]
// (exclusive); the first chunk begins below every key and the last ends
// above every key. A chunk that grows past 2 * kChunkEntries is cut into
// pieces of kChunkEntries; an emptied chunk is dropped (one empty chunk
// stands for empty contents).
#ifndef ZUV_SETTINGS_INTERNAL_CHUNKED_CONTENTS_H
#define ZUV_SETTINGS_INTERNAL_CHUNKED_CONTENTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/SettingsMap.h"

namespace ZUV {
namespace Settings {

struct SettingsChange;

namespace Internal {

class ChunkedContents {
 public:
  using Chunk = std::shared_ptr<const SettingsMap>;
  using Bounds = std::shared_ptr<const std::vector<std::string>>;

  static constexpr std::size_t kChunkEntries = 128;

  // Version `number` holding `contents`, which it also keeps whole.
  ChunkedContents(SettingsMap contents, std::uint64_t number);
  ChunkedContents(Bounds bounds, std::vector<Chunk> chunks,
                  std::uint64_t number);
  ChunkedContents(const ChunkedContents&) = delete;
  ChunkedContents& operator=(const ChunkedContents&) = delete;

  // The next version: these contents with `changes` (in key order, each
  // key once) made. `whole`, when given, must be the result, which the new
  // version then keeps whole.
  std::shared_ptr<ChunkedContents> With(
      const std::vector<SettingsChange>& changes,
      std::shared_ptr<const SettingsMap> whole = nullptr) const;

  // Inline: every read of the shared store comes through here.
  bool Get(const std::string& key, std::string& value) const {
    return chunks_[Locate(key)]->Get(key, value);
  }

  // The contents as one SettingsMap, made once when first asked for (or
  // given when the version was made).
  const std::shared_ptr<const SettingsMap>& Whole() const;

  std::uint64_t Number() const { return number_; }
  std::size_t ChunkCount() const { return chunks_.size(); }
  const Chunk& ChunkAt(std::size_t index) const { return chunks_[index]; }
  const Bounds& ChunkBounds() const { return bounds_; }

 private:
  // The index of the chunk that holds (or would hold) `key`.
  std::size_t Locate(const std::string& key) const {
    if (bounds_->empty()) {
      return 0;
    }
    return static_cast<std::size_t>(
        std::upper_bound(bounds_->begin(), bounds_->end(), key) -
        bounds_->begin());
  }

  Bounds bounds_;
  std::vector<Chunk> chunks_;
  std::uint64_t number_;
  mutable std::once_flag wholeOnce_;
  mutable std::shared_ptr<const SettingsMap> whole_;
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_CHUNKED_CONTENTS_H
