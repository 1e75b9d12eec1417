// The test double shared by every test file: a settings object that keeps
// its entries like a SettingsMap and records every call made to it, a log
// of what a subscription is told, the helper that reads the value stored
// under a key, and stream buffers that fail part way, for the loader and
// the saver.
#ifndef ZUV_SETTINGS_TESTS_TEST_DOUBLES_H
#define ZUV_SETTINGS_TESTS_TEST_DOUBLES_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "settings/Settings.h"

namespace ZUV {
namespace Settings {
namespace Testing {

// One operation as it reached a RecordingSettings.
struct Call {
  std::string op;  // "Get", "Set" or "Unset"
  std::string key;
  std::string value;  // what Set was given; empty for Get and Unset

  bool operator==(const Call& other) const {
    return op == other.op && key == other.key && value == other.value;
  }
  bool operator!=(const Call& other) const { return !(*this == other); }
};

// Shows a call as Get("key"), Set("key", "value") or Unset("key") in
// GoogleTest's messages.
inline void PrintTo(const Call& call, std::ostream* os) {
  *os << call.op << "(\"" << call.key << "\"";
  if (call.op == "Set") {
    *os << ", \"" << call.value << "\"";
  }
  *os << ")";
}

inline Call GetCall(const std::string& key) { return {"Get", key, ""}; }
inline Call SetCall(const std::string& key, const std::string& value) {
  return {"Set", key, value};
}
inline Call UnsetCall(const std::string& key) { return {"Unset", key, ""}; }

// The entries of a RecordingSettings, or of any store a test compares
// whole, ordered by key byte by byte as unsigned bytes, as a SettingsMap
// orders them.
using Entries = std::map<std::string, std::string>;

// What `map` holds, to compare with an expected Entries in one assertion.
inline Entries EntriesOf(const SettingsMap& map) {
  return Entries(map.begin(), map.end());
}

// An in-memory settings object that behaves as a SettingsMap (Get writes
// the value only when the key is found, Set inserts or replaces, Unset
// reports whether it removed something) and records every call it receives
// in `calls`, in order, refused ones included.
//
// Each operation can be told to refuse: it is still recorded, changes
// nothing, leaves the caller's value alone and returns false. `onCall`, when
// set, is called with each call as soon as it is recorded and before it
// acts; a test uses it to look at the world at that moment, or to throw.
// `lastGetValue` is the string the last Get was handed, so a test can tell
// that a proxy passed the caller's own string on.
//
// Reading the double through its interface (StoredValue included) records
// a Get like any other call; read `entries` to look without being seen.
class RecordingSettings : public ISettings {
 public:
  RecordingSettings() = default;
  explicit RecordingSettings(Entries initial) : entries(std::move(initial)) {}

  bool Get(const std::string& key, std::string& value) const override {
    Record(GetCall(key));
    lastGetValue = &value;
    if (refuseGet) {
      return false;
    }
    const auto found = entries.find(key);
    if (found == entries.end()) {
      return false;
    }
    value = found->second;
    return true;
  }

  bool Set(const std::string& key, const std::string& value) override {
    Record(SetCall(key, value));
    if (refuseSet) {
      return false;
    }
    entries.insert_or_assign(key, value);
    return true;
  }

  bool Unset(const std::string& key) override {
    Record(UnsetCall(key));
    return !refuseUnset && entries.erase(key) != 0;
  }

  // Makes every operation refuse, as a provider that is not there would.
  void RefuseAll() { refuseGet = refuseSet = refuseUnset = true; }

  // How many recorded calls were of operation `op`.
  std::size_t CountOf(const std::string& op) const {
    std::size_t count = 0;
    for (const Call& call : calls) {
      if (call.op == op) {
        ++count;
      }
    }
    return count;
  }

  // True when nothing but reads has reached this object.
  bool OnlyRead() const { return CountOf("Get") == calls.size(); }

  Entries entries;
  bool refuseGet = false;
  bool refuseSet = false;
  bool refuseUnset = false;
  std::function<void(const Call&)> onCall;
  mutable std::vector<Call> calls;
  mutable const std::string* lastGetValue = nullptr;

 private:
  // The hook gets its own copy: it may call this object again, which
  // appends to `calls`.
  void Record(const Call& call) const {
    calls.push_back(call);
    if (onCall) {
      onCall(call);
    }
  }
};

// Records what a subscription (to a SharedSettingsMap or a mirror) is told,
// one batch per notification, safe to read from the test's thread while
// notifications arrive on another.
class ChangeLog {
 public:
  SharedSettingsMap::Callback Callback() {
    return [this](const std::vector<SettingsChange>& changes) {
      const std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(changes);
    };
  }
  std::vector<std::vector<SettingsChange>> Batches() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  // Every change told, in order, flattened.
  std::vector<SettingsChange> All() const {
    std::vector<SettingsChange> all;
    for (const auto& batch : Batches()) {
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  }
  // Whether `change` was told in any batch.
  bool Saw(const SettingsChange& change) const {
    const std::vector<SettingsChange> all = All();
    return std::find(all.begin(), all.end(), change) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<SettingsChange>> batches_;
};

// The value stored under `key`, read through the settings object's Get, or
// nullopt when the key is absent.
inline std::optional<std::string> StoredValue(const ISettings& settings,
                                              const std::string& key) {
  std::string value;
  if (!settings.Get(key, value)) {
    return std::nullopt;
  }
  return value;
}

// Hands out `text` in one piece; asking for more after that is a read
// error, reported the way stream buffers report them: by throwing.
class FailingBuffer : public std::streambuf {
 public:
  struct ReadError : std::runtime_error {
    ReadError() : std::runtime_error("device failed") {}
  };

  explicit FailingBuffer(std::string text) : text_(std::move(text)) {}

 protected:
  int_type underflow() override {
    if (served_) {
      throw ReadError();
    }
    served_ = true;
    char* begin = text_.data();
    setg(begin, begin, begin + text_.size());
    return traits_type::to_int_type(*begin);
  }

 private:
  std::string text_;
  bool served_ = false;
};

// Accepts `room` bytes, then refuses every further byte.
class ShortBuffer : public std::streambuf {
 public:
  explicit ShortBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()) ||
        taken.size() >= room_) {
      return traits_type::eof();
    }
    taken += traits_type::to_char_type(c);
    return c;
  }

 private:
  std::size_t room_;
};

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TESTS_TEST_DOUBLES_H
