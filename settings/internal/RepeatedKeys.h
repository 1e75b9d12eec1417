// Finds keys given more than once while a file is loaded with a report:
// remembers every key once, with the line that first gave it.
//
// The keys are kept back to back in one string, and an open-addressing
// table of their hashes points into it, so remembering a key costs no
// allocation of its own; memory follows the total size of the distinct
// keys. Not installed.
#ifndef ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H
#define ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ZUV {
namespace Settings {
namespace Internal {

class RepeatedKeys {
 public:
  // Notes that `line` (counted from 1) gives `key`. Returns the line that
  // gave it first, or 0 when no line did before (and remembers this one).
  std::size_t Add(std::string_view key, std::size_t line);

  // The number of distinct keys seen.
  std::size_t Size() const { return used_; }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t offset = 0;  // of the key in keys_
    std::size_t length = 0;
    std::size_t line = 0;  // 0: the slot is free
  };

  void Grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::string keys_;
  std::size_t used_ = 0;
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H
