#include "settings/internal/RepeatedKeys.h"

#include <functional>
#include <utility>

namespace ZUV {
namespace Settings {
namespace Internal {

namespace {

constexpr std::size_t kFirstSize = 64;

}  // namespace

std::size_t RepeatedKeys::Add(std::string_view key, std::size_t line) {
  if ((used_ + 1) * 2 > slots_.size()) {
    Grow();
  }
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
    Slot& slot = slots_[index];
    if (slot.line == 0) {
      slot.hash = hash;
      slot.offset = keys_.size();
      slot.length = key.size();
      slot.line = line;
      keys_.append(key.data(), key.size());
      ++used_;
      return 0;
    }
    if (slot.hash == hash && slot.length == key.size() &&
        std::string_view(keys_).substr(slot.offset, slot.length) == key) {
      return slot.line;
    }
  }
}

void RepeatedKeys::Grow() {
  std::vector<Slot> old(slots_.empty() ? kFirstSize : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.line == 0) {
      continue;
    }
    std::size_t index = slot.hash & mask;
    while (slots_[index].line != 0) {
      index = (index + 1) & mask;
    }
    slots_[index] = slot;
  }
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
