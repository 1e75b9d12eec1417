// The contract of ISettings as one typed test suite, passed by every
// implementation: the result convention, the caller's string left alone on
// a false Get, empty values, keys and values of any bytes (NUL and 0x80-0xFF
// included), and long values.
//
// A translation unit instantiates the suite for its own implementations
// through subjects: one small type per implementation, derived from
// ConformanceSubject, default-constructible, whose Settings() returns a
// fresh, empty settings object that lives as long as the subject:
//
//   struct MapSubject : ConformanceSubject {
//     ISettings& Settings() { return map; }
//     SettingsMap map;
//   };
//   using Subjects = ::testing::Types<MapSubject>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Map, SettingsConformance, Subjects,
//                                  NumberedCases);
//
// A subject may override the members of ConformanceSubject: SetUp (called
// once the subject is made; it may skip or fail the test, e.g. when a
// server is missing), the suite hooks, whether the empty key can be stored
// and the size of the long value.
#ifndef ZUV_SETTINGS_TESTS_SETTINGSCONFORMANCE_H
#define ZUV_SETTINGS_TESTS_SETTINGSCONFORMANCE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "settings/Settings.h"

namespace ZUV {
namespace Settings {
namespace Testing {

struct ConformanceSubject {
  // False for a store that refuses the empty key (etcd without a key
  // prefix): then Set of it returns false and nothing else finds it.
  static constexpr bool kStoresEmptyKey = true;
  // The size of the long value written and read back.
  static constexpr std::size_t kLongValueBytes = std::size_t{1} << 20;
  // Run once for the whole suite of one subject.
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  // Run for each test once the subject is made.
  void SetUp() {}
};

// Byte strings that a store must keep exactly as they are.
inline std::vector<std::pair<std::string, std::string>> ConformanceBytes() {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  std::string highBytes;
  for (int byte = 0x80; byte < 0x100; ++byte) {
    highBytes += static_cast<char>(byte);
  }
  return {
      {"nul inside", std::string("a\0b", 3)},
      {"nul only", std::string(1, '\0')},
      {"nul at the end", std::string("key\0", 4)},
      {"bytes 0x80 to 0xFF", highBytes},
      {"every byte", everyByte},
      {"invalid UTF-8", "\xC3\x28\xFF\xFE"},
      {"blanks around", " \t padded \r\n"},
      {"separators", "a=b\nc=d#e"},
      {"JSON and base64 characters", "\"{}\\/+=\\u0000"},
  };
}

template <class Subject>
class SettingsConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Subject::SetUpTestSuite(); }
  static void TearDownTestSuite() { Subject::TearDownTestSuite(); }

  void SetUp() override {
    subject_ = std::make_unique<Subject>();
    subject_->SetUp();
  }

  ISettings& Store() { return subject_->Settings(); }

 private:
  std::unique_ptr<Subject> subject_;
};

TYPED_TEST_SUITE_P(SettingsConformance);

TYPED_TEST_P(SettingsConformance, AbsentKeyIsFalseAndLeavesTheValueAlone) {
  ISettings& store = this->Store();
  std::string value = "before";
  EXPECT_FALSE(store.Get("absent", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(store.Unset("absent"));
  EXPECT_FALSE(store.Get("absent", value));
  EXPECT_EQ(value, "before");
}

TYPED_TEST_P(SettingsConformance, SetReplacesAndUnsetRemovesOnce) {
  ISettings& store = this->Store();
  ASSERT_TRUE(store.Set("id", "1"));
  ASSERT_TRUE(store.Set("id", "101"));
  std::string value = "before";
  ASSERT_TRUE(store.Get("id", value));
  EXPECT_EQ(value, "101");

  EXPECT_TRUE(store.Unset("id"));
  value = "after";
  EXPECT_FALSE(store.Get("id", value));
  EXPECT_EQ(value, "after");
  EXPECT_FALSE(store.Unset("id"));
  // Removed keys can be written again.
  EXPECT_TRUE(store.Set("id", "202"));
  ASSERT_TRUE(store.Get("id", value));
  EXPECT_EQ(value, "202");
}

TYPED_TEST_P(SettingsConformance, EmptyValueIsPresent) {
  ISettings& store = this->Store();
  ASSERT_TRUE(store.Set("empty", ""));
  std::string value = "before";
  ASSERT_TRUE(store.Get("empty", value));
  EXPECT_EQ(value, "");
  // Overwriting a value with the empty one, and the empty one again.
  ASSERT_TRUE(store.Set("full", "text"));
  ASSERT_TRUE(store.Set("full", ""));
  value = "before";
  ASSERT_TRUE(store.Get("full", value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(store.Unset("empty"));
  EXPECT_FALSE(store.Get("empty", value));
}

TYPED_TEST_P(SettingsConformance, KeysAreComparedByteForByte) {
  ISettings& store = this->Store();
  const std::vector<std::string> keys = {"id", "ID",  "id ",
                                         "i",  "idx", std::string("id\0", 3)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(store.Set(keys[i], "value " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string value;
    ASSERT_TRUE(store.Get(keys[i], value)) << "key #" << i;
    EXPECT_EQ(value, "value " + std::to_string(i)) << "key #" << i;
  }
  // Removing one key removes no other, not even those it is a prefix of.
  ASSERT_TRUE(store.Unset("id"));
  std::string value;
  EXPECT_FALSE(store.Get("id", value));
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_TRUE(store.Get(keys[i], value)) << "key #" << i;
  }
}

TYPED_TEST_P(SettingsConformance, AnyBytesRoundTripInKeysAndValues) {
  ISettings& store = this->Store();
  for (const auto& [name, bytes] : ConformanceBytes()) {
    SCOPED_TRACE(name);
    const std::string key = "k" + bytes;
    ASSERT_TRUE(store.Set(key, bytes));
    std::string value;
    ASSERT_TRUE(store.Get(key, value));
    EXPECT_EQ(value, bytes);
    // The same bytes standing alone as a key.
    ASSERT_TRUE(store.Set(bytes, "plain"));
    ASSERT_TRUE(store.Get(bytes, value));
    EXPECT_EQ(value, "plain");
    EXPECT_TRUE(store.Unset(bytes));
    EXPECT_TRUE(store.Get(key, value)) << "a neighbouring key went too";
  }
}

TYPED_TEST_P(SettingsConformance, LongValueRoundTrips) {
  ISettings& store = this->Store();
  std::string longValue(TypeParam::kLongValueBytes, '\0');
  for (std::size_t i = 0; i < longValue.size(); ++i) {
    // Every byte value, in an order that does not repeat every 256 bytes.
    longValue[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  ASSERT_TRUE(store.Set("long", longValue));
  std::string value;
  ASSERT_TRUE(store.Get("long", value));
  EXPECT_EQ(value.size(), longValue.size());
  EXPECT_TRUE(value == longValue);
  // A short value replaces it entirely.
  ASSERT_TRUE(store.Set("long", "short"));
  ASSERT_TRUE(store.Get("long", value));
  EXPECT_EQ(value, "short");
}

TYPED_TEST_P(SettingsConformance, EmptyKey) {
  ISettings& store = this->Store();
  std::string value = "before";
  if (TypeParam::kStoresEmptyKey) {
    ASSERT_TRUE(store.Set("", ""));
    ASSERT_TRUE(store.Get("", value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(store.Set("", "x"));
    ASSERT_TRUE(store.Get("", value));
    EXPECT_EQ(value, "x");
    EXPECT_TRUE(store.Unset(""));
    EXPECT_FALSE(store.Unset(""));
  } else {
    EXPECT_FALSE(store.Set("", "x"));
    EXPECT_FALSE(store.Get("", value));
    EXPECT_EQ(value, "before");
    EXPECT_FALSE(store.Unset(""));
  }
  // Other keys are unaffected either way.
  ASSERT_TRUE(store.Set("other", "y"));
  ASSERT_TRUE(store.Get("other", value));
  EXPECT_EQ(value, "y");
}

REGISTER_TYPED_TEST_SUITE_P(SettingsConformance,
                            AbsentKeyIsFalseAndLeavesTheValueAlone,
                            SetReplacesAndUnsetRemovesOnce, EmptyValueIsPresent,
                            KeysAreComparedByteForByte,
                            AnyBytesRoundTripInKeysAndValues,
                            LongValueRoundTrips, EmptyKey);

// The name generator to instantiate the suite with. Cases are numbered, as
// CTest's discovery expects of a typed suite: it names each after its type
// (Etcd.EmptyKey<...EtcdSubject>). Passing a generator also keeps the
// macro's variadic part from being left empty, which -Wpedantic warns of.
struct NumberedCases {
  template <class Subject>
  static std::string GetName(int index) {
    return std::to_string(index);
  }
};

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TESTS_SETTINGSCONFORMANCE_H
