// Finds keys given more than once while a file is loaded with a report:
// remembers every key once, with the line that first gave it.
//
// Built to cost little beside the load itself. Keys that arrive in
// ascending byte order, as PlainKVFile::Save appends them, cannot repeat
// an earlier key: each is compared with the greatest key so far and
// appended to a sorted run, with no lookup; that path is inline and copies
// the key with one memcpy into a buffer that only grows. Only a key that
// is not greater is looked up, in the run (a binary search) and in a hash
// table of such keys. The table holds 8 bytes a key (32 bits of the key's
// hash and its index), and a key is compared byte by byte only when those
// bits match. Every key's bytes are kept back to back in blocks that
// never move.
// Memory follows the total size of the distinct keys. Not installed.
#ifndef ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H
#define ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
  std::size_t Add(std::string_view key, std::size_t line) {
    // Greater than every key so far (std::string_view compares as unsigned
    // bytes): it cannot repeat one.
    if (!run_.empty() && !(Text(run_.back()) < key)) {
      return AddNotGreater(key, line);
    }
    if (key.size() > room_) {
      MakeRoom(key.size());
    }
    run_.push_back(Remember(key, line));
    return 0;
  }

  // The number of distinct keys remembered.
  std::size_t Size() const { return run_.size() + others_.size(); }

 private:
  struct Key {
    const char* data;  // in one of blocks_
    std::size_t length;
    std::size_t line;
  };
  struct Slot {
    std::uint32_t tag;    // the high 32 bits of the key's hash
    std::uint32_t index;  // 1 + the key's index in others_; 0: free
  };

  static std::string_view Text(const Key& key) {
    return {key.data, key.length};
  }
  // Copies the key's bytes behind the others; the room must be there.
  Key Remember(std::string_view key, std::size_t line) {
    const Key known{next_, key.size(), line};
    if (!key.empty()) {
      std::memcpy(next_, key.data(), key.size());
      next_ += key.size();
      room_ -= key.size();
    }
    return known;
  }
  // Room for `length` more bytes of text in the last block.
  void MakeRoom(std::size_t length);
  std::size_t AddNotGreater(std::string_view key, std::size_t line);
  std::size_t FindInRun(std::string_view key) const;
  std::size_t AddOther(std::string_view key, std::size_t line);
  void Grow();

  // The keys' bytes, back to back in blocks that never move, so that no
  // key is copied twice however many there are.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the free room of the last block
  std::size_t room_ = 0;
  std::size_t blockSize_ = 0;
  std::vector<Key> run_;     // ascending: every key greater than the last
  std::vector<Key> others_;  // the keys that were not, found through slots_
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_REPEATEDKEYS_H
