// Typed reads and writes over a settings object: how every read type
// converts the texts a store may hold, the defaults for absent keys and for
// a missing provider, the text forms and buffer limits of the numeric
// writes, and that results of the settings object pass through unchanged.
#include <cfloat>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::Accessor;
using ZUV::Settings::Getter;
using ZUV::Settings::ISettings;
using ZUV::Settings::Setter;
using ZUV::Settings::SettingsMap;

static_assert(sizeof(long) == 8,
              "the expected values below assume a 64-bit long");

// A settings object over an in-memory store that records every call made
// to it, and can be told to refuse all of them.
class RecordingSettings : public ISettings {
 public:
  struct Call {
    std::string operation;
    std::string key;
    std::string value;
  };

  bool Get(const std::string& key, std::string& value) const override {
    calls.push_back({"Get", key, ""});
    return !refuse && store.Get(key, value);
  }
  bool Set(const std::string& key, const std::string& value) override {
    calls.push_back({"Set", key, value});
    return !refuse && store.Set(key, value);
  }
  bool Unset(const std::string& key) override {
    calls.push_back({"Unset", key, ""});
    return !refuse && store.Unset(key);
  }

  int CountOf(const std::string& operation) const {
    int count = 0;
    for (const Call& call : calls) {
      if (call.operation == operation) ++count;
    }
    return count;
  }

  SettingsMap store;
  bool refuse = false;
  mutable std::vector<Call> calls;
};

// The raw text stored under `key`, or "<absent>".
std::string Stored(const ISettings& settings, const std::string& key) {
  std::string value;
  return settings.Get(key, value) ? value : "<absent>";
}

// --- Reads of present texts ----------------------------------------------

struct ReadCase {
  std::string text;
  int asInt;
  long asLong;
  unsigned long asUnsignedLong;
  double asDouble;
  bool asBool;
};

const ReadCase kReadCases[] = {
    {"", 0, 0, 0, 0.0, false},
    {"abc", 0, 0, 0, 0.0, false},
    {"  42abc", 42, 42, 42, 42.0, true},
    {"0x10", 0, 16, 16, 16.0, false},
    {"010", 10, 8, 8, 10.0, true},
    {"08", 8, 0, 0, 8.0, true},
    {"-1", -1, -1, ULONG_MAX, -1.0, true},
    {"-5", -5, -5, ULONG_MAX - 4, -5.0, true},
    {"99999999999999999999", INT_MAX, LONG_MAX, ULONG_MAX, 1e20, true},
    {"true", 0, 0, 0, 0.0, false},
    {"false", 0, 0, 0, 0.0, false},
    {" 7", 7, 7, 7, 7.0, true},
    {"1", 1, 1, 1, 1.0, true},
    {"2", 2, 2, 2, 2.0, true},
    {"0", 0, 0, 0, 0.0, false},
    {"+3", 3, 3, 3, 3.0, true},
    {"1.200000", 1, 1, 1, 1.2, true},
    {"3.123000", 3, 3, 3, 3.123, true},
    {"1e3", 1, 1, 1, 1000.0, true},
    {std::string("12\0 99", 6), 12, 12, 12, 12.0, true},
    // The int read saturates instead of wrapping: the boundaries are exact
    // and one past them gives the limit, also for the boolean read.
    {"2147483647", INT_MAX, 2147483647L, 2147483647UL, 2147483647.0, true},
    {"2147483648", INT_MAX, 2147483648L, 2147483648UL, 2147483648.0, true},
    {"-2147483648", INT_MIN, -2147483648L, 18446744071562067968UL,
     -2147483648.0, true},
    {"-2147483649", INT_MIN, -2147483649L, 18446744071562067967UL,
     -2147483649.0, true},
    {"99999999999", INT_MAX, 99999999999L, 99999999999UL, 99999999999.0, true},
    {"-99999999999", INT_MIN, -99999999999L, ULONG_MAX - 99999999999UL + 1,
     -99999999999.0, true},
    {"4294967296", INT_MAX, 4294967296L, 4294967296UL, 4294967296.0, true},
    {"18446744073709551615", INT_MAX, LONG_MAX, ULONG_MAX,
     18446744073709551615.0, true},
    {"-99999999999999999999", INT_MIN, LONG_MIN, ULONG_MAX, -1e20, true},
    {"inf", 0, 0, 0, HUGE_VAL, false},
    {"-infinity", 0, 0, 0, -HUGE_VAL, false},
    {"1e999", 1, 1, 1, HUGE_VAL, true},
};

TEST(AccessorReadTest, EveryReadTypeConvertsTheStoredText) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE("text [" + c.text + "]");
    SettingsMap store;
    ASSERT_TRUE(store.Set("key", c.text));
    const Getter getter(&store);

    EXPECT_EQ(getter.Get("key", -77), c.asInt);
    EXPECT_EQ(getter.Get("key", -77L), c.asLong);
    EXPECT_EQ(getter.Get("key", 77UL), c.asUnsignedLong);
    EXPECT_EQ(getter.Get("key", -77.5), c.asDouble);
    // Both defaults, so that a default leaking through shows either way.
    EXPECT_EQ(getter.Get("key", true), c.asBool);
    EXPECT_EQ(getter.Get("key", false), c.asBool);
    // The string reads give the text itself, never the default.
    EXPECT_EQ(getter.Get("key", std::string("default")), c.text);
    EXPECT_EQ(getter.Get("key", "default"), c.text);
    EXPECT_EQ(getter.Get("key", static_cast<const char*>(nullptr)), c.text);
  }
}

TEST(AccessorReadTest, NanTextReadsAsNan) {
  SettingsMap store;
  store.Set("key", "nan");
  EXPECT_TRUE(std::isnan(Getter(&store).Get("key", 1.0)));
  EXPECT_EQ(Getter(&store).Get("key", 5), 0);
}

TEST(AccessorReadTest, ReadsThroughAccessorMatchGetter) {
  SettingsMap store;
  store.Set("key", "0x10");
  const Accessor accessor(&store);
  EXPECT_EQ(accessor.Get("key", 1), 0);
  EXPECT_EQ(accessor.Get("key", 1L), 16);
  EXPECT_EQ(accessor.Get("key", 1UL), 16UL);
  EXPECT_EQ(accessor.Get("key", 1.0), 16.0);
  EXPECT_FALSE(accessor.Get("key", true));
  EXPECT_EQ(accessor.Get("key", std::string("d")), "0x10");
  EXPECT_EQ(accessor.Get("key", "d"), "0x10");
}

// --- Defaults ----------------------------------------------------------

// Every typed read of `key` through `getter` returns its default unchanged.
void ExpectDefaults(const Getter& getter, const std::string& key) {
  EXPECT_EQ(getter.Get(key, 7), 7);
  EXPECT_EQ(getter.Get(key, INT_MIN), INT_MIN);
  EXPECT_EQ(getter.Get(key, -3L), -3L);
  EXPECT_EQ(getter.Get(key, ULONG_MAX), ULONG_MAX);
  EXPECT_EQ(getter.Get(key, 2.5), 2.5);
  EXPECT_TRUE(getter.Get(key, true));
  EXPECT_FALSE(getter.Get(key, false));
  EXPECT_EQ(getter.Get(key, std::string("string default")), "string default");
  EXPECT_EQ(getter.Get(key, "text default"), "text default");
  EXPECT_EQ(getter.Get(key, static_cast<const char*>(nullptr)), "");
}

TEST(AccessorReadTest, AbsentKeyReturnsDefaultsUnchanged) {
  SettingsMap store;
  // Near misses of the key are stored; the key itself is not.
  store.Set("id ", "1");
  store.Set("ID", "1");
  store.Set("", "1");
  {
    SCOPED_TRACE("Getter");
    ExpectDefaults(Getter(&store), "id");
  }
  {
    SCOPED_TRACE("Accessor");
    ExpectDefaults(Accessor(&store), "id");
  }
}

TEST(AccessorReadTest, NullProviderReturnsDefaults) {
  {
    SCOPED_TRACE("Getter");
    ExpectDefaults(Getter(nullptr), "id");
  }
  {
    SCOPED_TRACE("Accessor");
    ExpectDefaults(Accessor(nullptr), "id");
  }
}

TEST(AccessorReadTest, RefusedGetTurnsIntoDefault) {
  RecordingSettings settings;
  settings.store.Set("id", "5");
  settings.refuse = true;
  ExpectDefaults(Getter(&settings), "id");
}

TEST(AccessorReadTest, TryGetPassesProviderResultAndText) {
  SettingsMap store;
  store.Set("id", "101");
  const Getter getter(&store);

  std::string value = "previous";
  EXPECT_TRUE(getter.TryGet("id", value));
  EXPECT_EQ(value, "101");

  value = "previous";
  EXPECT_FALSE(getter.TryGet("absent", value));
  EXPECT_EQ(value, "previous");

  value = "previous";
  EXPECT_FALSE(Getter(nullptr).TryGet("id", value));
  EXPECT_EQ(value, "previous");
}

TEST(AccessorReadTest, EveryReadReachesProviderWithKeyUnchanged) {
  RecordingSettings settings;
  settings.store.Set(" Key.x ", "1");
  const Getter getter(&settings);

  EXPECT_EQ(getter.Get(" Key.x ", 0), 1);
  // Nothing is cached: a changed value is seen by the next read.
  settings.store.Set(" Key.x ", "2");
  EXPECT_EQ(getter.Get(" Key.x ", 0), 2);
  EXPECT_EQ(getter.Get(" Key.x ", 0.0), 2.0);
  EXPECT_TRUE(getter.Get(" Key.x ", false));

  ASSERT_EQ(settings.calls.size(), 4U);
  for (const RecordingSettings::Call& call : settings.calls) {
    EXPECT_EQ(call.operation, "Get");
    EXPECT_EQ(call.key, " Key.x ");
  }
}

TEST(AccessorReadTest, GetterBindsToReadOnlySettings) {
  SettingsMap writable;
  writable.Set("id", "3");
  const SettingsMap& readOnly = writable;
  const Getter getter(&readOnly);
  EXPECT_EQ(getter.Provider(), &readOnly);
  EXPECT_EQ(getter.Get("id", 0), 3);
}

// --- Writes --------------------------------------------------------------

struct WriteCase {
  const char* name;
  bool (*write)(const Setter&, const std::string&);
  std::string text;
};

const WriteCase kWriteCases[] = {
    {"int 0", [](const Setter& s, const std::string& k) { return s.Set(k, 0); },
     "0"},
    {"int -1",
     [](const Setter& s, const std::string& k) { return s.Set(k, -1); }, "-1"},
    {"INT_MIN",
     [](const Setter& s, const std::string& k) { return s.Set(k, INT_MIN); },
     "-2147483648"},
    {"INT_MAX",
     [](const Setter& s, const std::string& k) { return s.Set(k, INT_MAX); },
     "2147483647"},
    {"LONG_MIN",
     [](const Setter& s, const std::string& k) { return s.Set(k, LONG_MIN); },
     "-9223372036854775808"},
    {"LONG_MAX",
     [](const Setter& s, const std::string& k) { return s.Set(k, LONG_MAX); },
     "9223372036854775807"},
    {"long 8",
     [](const Setter& s, const std::string& k) { return s.Set(k, 8L); }, "8"},
    {"ULONG_MAX",
     [](const Setter& s, const std::string& k) { return s.Set(k, ULONG_MAX); },
     "18446744073709551615"},
    {"unsigned long 0",
     [](const Setter& s, const std::string& k) { return s.Set(k, 0UL); }, "0"},
    {"double 1.2",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1.2); },
     "1.200000"},
    {"double 3.123",
     [](const Setter& s, const std::string& k) { return s.Set(k, 3.123); },
     "3.123000"},
    {"double 0",
     [](const Setter& s, const std::string& k) { return s.Set(k, 0.0); },
     "0.000000"},
    {"double 1e6",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1e6); },
     "1000000.000000"},
    {"double 1e-7",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1e-7); },
     "0.000000"},
    {"double 1e24",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1e24); },
     "999999999999999983222784.000000"},
    {"double -1e23",
     [](const Setter& s, const std::string& k) { return s.Set(k, -1e23); },
     "-99999999999999991611392.000000"},
    {"double inf",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, std::numeric_limits<double>::infinity());
     },
     "inf"},
    {"double -inf",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, -std::numeric_limits<double>::infinity());
     },
     "-inf"},
    {"double nan",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, std::numeric_limits<double>::quiet_NaN());
     },
     "nan"},
    {"string",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, std::string(" any\0bytes ", 11));
     },
     std::string(" any\0bytes ", 11)},
    {"text",
     [](const Setter& s, const std::string& k) { return s.Set(k, "map"); },
     "map"},
    {"null text",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, static_cast<const char*>(nullptr));
     },
     ""},
};

TEST(AccessorWriteTest, WritesStoreTheirTextForm) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    RecordingSettings settings;
    settings.store.Set("key", "before");
    EXPECT_TRUE(c.write(Setter(&settings), "key"));
    EXPECT_EQ(Stored(settings.store, "key"), c.text);
    // Exactly one Set reached the settings object, with the key unchanged.
    ASSERT_EQ(settings.calls.size(), 1U);
    EXPECT_EQ(settings.calls[0].operation, "Set");
    EXPECT_EQ(settings.calls[0].key, "key");
    EXPECT_EQ(settings.calls[0].value, c.text);
  }
}

TEST(AccessorWriteTest, LongestDoubleTextFitsItsBuffer) {
  SettingsMap store;
  EXPECT_TRUE(Setter(&store).Set("big", 1e24));
  EXPECT_EQ(Stored(store, "big").size(), 31U);
  EXPECT_EQ(Getter(&store).Get("big", 0.0), 1e24);
  EXPECT_TRUE(Setter(&store).Set("small", -1e23));
  EXPECT_EQ(Stored(store, "small").size(), 31U);
}

TEST(AccessorWriteTest, DoubleTooLongForBufferIsRefusedBeforeProvider) {
  const double values[] = {-1e24, 1e30, std::nextafter(1e24, 1e25), DBL_MAX,
                           -DBL_MAX};
  for (const double value : values) {
    SCOPED_TRACE(value);
    RecordingSettings settings;
    settings.store.Set("value", "1.200000");
    EXPECT_FALSE(Setter(&settings).Set("value", value));
    EXPECT_FALSE(Accessor(&settings).Set("value", value));
    // The settings object was never asked, so the old value stays.
    EXPECT_EQ(settings.CountOf("Set"), 0);
    EXPECT_EQ(Stored(settings.store, "value"), "1.200000");
  }
}

TEST(AccessorWriteTest, NumbersReadBackExactly) {
  SettingsMap store;
  const Accessor accessor(&store);
  for (const int value : {INT_MIN, -1, 0, 1, 101, INT_MAX}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7), value);
  }
  for (const long value : {LONG_MIN, -1L, 0L, 8L, 9L, 10L, LONG_MAX}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7L), value);
  }
  for (const unsigned long value : {0UL, 8UL, 4294967296UL, ULONG_MAX}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7UL), value);
  }
  for (const double value : {0.0, 1.2, 3.123, -2.5, 1e6, 123456.125}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7.0), value);
  }
  // Six decimals: what lies beyond them is rounded away.
  ASSERT_TRUE(accessor.Set("n", 0.1234567));
  EXPECT_EQ(Stored(store, "n"), "0.123457");
  EXPECT_EQ(accessor.Get("n", 7.0), 0.123457);
}

TEST(AccessorWriteTest, IntOneAndZeroReadBackAsBooleans) {
  SettingsMap store;
  const Accessor accessor(&store);
  ASSERT_TRUE(accessor.Set("flag", 1));
  EXPECT_TRUE(accessor.Get("flag", false));
  ASSERT_TRUE(accessor.Set("flag", 0));
  EXPECT_FALSE(accessor.Get("flag", true));
}

TEST(AccessorWriteTest, NullTextStoresPresentEmptyValue) {
  SettingsMap store;
  const Accessor accessor(&store);
  EXPECT_TRUE(accessor.Set("name", static_cast<const char*>(nullptr)));
  EXPECT_EQ(Stored(store, "name"), "");
  EXPECT_EQ(accessor.Get("name", "default"), "");
  EXPECT_EQ(accessor.Get("name", 7), 0);
}

TEST(AccessorWriteTest, UnsetPassesStoreResult) {
  RecordingSettings settings;
  settings.store.Set(" id", "1");
  const Accessor accessor(&settings);
  EXPECT_TRUE(accessor.Unset(" id"));
  EXPECT_EQ(Stored(settings.store, " id"), "<absent>");
  EXPECT_FALSE(accessor.Unset(" id"));
  ASSERT_EQ(settings.calls.size(), 2U);
  EXPECT_EQ(settings.calls[1].operation, "Unset");
  EXPECT_EQ(settings.calls[1].key, " id");
}

TEST(AccessorWriteTest, RefusingProviderResultsPassThrough) {
  RecordingSettings settings;
  settings.store.Set("key", "kept");
  settings.refuse = true;
  const Accessor accessor(&settings);
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write(accessor, "key"));
  }
  EXPECT_FALSE(accessor.Unset("key"));
  // Every write did reach the settings object, which refused it.
  EXPECT_EQ(settings.CountOf("Set"), static_cast<int>(std::size(kWriteCases)));
  EXPECT_EQ(settings.CountOf("Unset"), 1);
  EXPECT_EQ(Stored(settings.store, "key"), "kept");
}

TEST(AccessorWriteTest, NullProviderRefusesEveryWriteAndRemoval) {
  const Setter setter(nullptr);
  const Accessor accessor(nullptr);
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write(setter, "key"));
    EXPECT_FALSE(c.write(accessor, "key"));
  }
  EXPECT_FALSE(setter.Unset("key"));
  EXPECT_FALSE(accessor.Unset("key"));
}

TEST(AccessorWriteTest, ConstSetterStillWrites) {
  SettingsMap store;
  const Setter setter(&store);
  EXPECT_EQ(setter.Provider(), &store);
  EXPECT_TRUE(setter.Set("id", 5));
  EXPECT_EQ(Stored(store, "id"), "5");
}

}  // namespace
