// Finds keys given more than once while a file is loaded with a report:
// remembers every key once, with the line that first gave it.
//
// Built to cost little beside the load itself. Keys that arrive in
// ascending byte order, as PlainKVFile::Save appends them, cannot repeat
// an earlier key: each is compared with the greatest key so far and
// appended to a sorted run, with no lookup. Only a key that is not greater
// is looked up, in the run (a binary search) and in a hash table of such
// keys. The table holds 8 bytes a key (32 bits of the key's hash and its
// index), and a key is compared byte by byte only when those bits match.
// Every key's bytes are kept back to back in one string. Memory follows
// the total size of the distinct keys. Not installed.
#ifndef ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H
#define ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H

#include <cstddef>
#include <cstdint>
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
  // Past 2^32 - 2 keys out of order, such keys are no longer remembered.
  std::size_t Add(std::string_view key, std::size_t line);

  // The number of distinct keys remembered.
  std::size_t Size() const { return run_.size() + others_.size(); }

 private:
  struct Key {
    std::size_t offset;  // in text_
    std::size_t length;
    std::size_t line;
  };
  struct Slot {
    std::uint32_t tag;    // the high 32 bits of the key's hash
    std::uint32_t index;  // 1 + the key's index in others_; 0: free
  };

  std::string_view Text(const Key& key) const {
    return std::string_view(text_).substr(key.offset, key.length);
  }
  Key Remember(std::string_view key, std::size_t line);
  std::size_t FindInRun(std::string_view key) const;
  std::size_t AddOther(std::string_view key, std::size_t line);
  void Grow();

  std::string text_;
  std::vector<Key> run_;     // ascending: every key greater than the last
  std::vector<Key> others_;  // the keys that were not, found through slots_
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H
