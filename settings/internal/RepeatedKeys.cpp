#include "settings/internal/RepeatedKeys.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace ZUV {
namespace Settings {
namespace Internal {

namespace {

// Small enough that a short file costs next to nothing.
constexpr std::size_t kFirstSize = 256;
constexpr std::size_t kFirstRun = 128;
constexpr std::size_t kFirstText = kFirstRun * 32;
// Below the size the allocator maps fresh pages for, so that blocks come
// from memory it reuses.
constexpr std::size_t kLargestBlock = std::size_t{64} * 1024;
constexpr std::size_t kMostOthers =
    std::numeric_limits<std::uint32_t>::max() - 1;

std::uint32_t TagOf(std::string_view key) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(hash >> 32U);
}

}  // namespace

std::size_t RepeatedKeys::AddNotGreater(std::string_view key,
                                        std::size_t line) {
  const std::size_t inRun = FindInRun(key);
  return inRun != 0 ? inRun : AddOther(key, line);
}

void RepeatedKeys::MakeRoom(std::size_t length) {
  if (length <= room_) {
    return;
  }
  if (blocks_.empty()) {
    // Room for the keys of a small file at once, not by doubling.
    run_.reserve(kFirstRun);
  }
  // Each block twice the last, up to kLargestBlock, or the key's size.
  blockSize_ = std::min(std::max(kFirstText, blockSize_ * 2), kLargestBlock);
  const std::size_t size = std::max(blockSize_, length);
  blocks_.emplace_back(new char[size]);
  next_ = blocks_.back().get();
  room_ = size;
}

std::size_t RepeatedKeys::FindInRun(std::string_view key) const {
  const auto found =
      std::lower_bound(run_.begin(), run_.end(), key,
                       [](const Key& known, std::string_view wanted) {
                         return Text(known) < wanted;
                       });
  return found != run_.end() && Text(*found) == key ? found->line : 0;
}

std::size_t RepeatedKeys::AddOther(std::string_view key, std::size_t line) {
  if ((others_.size() + 1) * 2 > slots_.size()) {
    Grow();
  }
  const std::uint32_t tag = TagOf(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t index = tag & mask;; index = (index + 1) & mask) {
    Slot& slot = slots_[index];
    if (slot.index == 0) {
      if (others_.size() >= kMostOthers) {
        return 0;
      }
      MakeRoom(key.size());
      others_.push_back(Remember(key, line));
      slot.tag = tag;
      slot.index = static_cast<std::uint32_t>(others_.size());
      return 0;
    }
    if (slot.tag == tag) {
      const Key& known = others_[slot.index - 1];
      if (Text(known) == key) {
        return known.line;
      }
    }
  }
}

void RepeatedKeys::Grow() {
  std::vector<Slot> old(slots_.empty() ? kFirstSize : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == 0) {
      continue;
    }
    std::size_t index = slot.tag & mask;
    while (slots_[index].index != 0) {
      index = (index + 1) & mask;
    }
    slots_[index] = slot;
  }
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
