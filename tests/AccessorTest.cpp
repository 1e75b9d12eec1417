// Typed reads and writes over a settings object: how every read type
// converts the texts a store may hold, the defaults for absent keys and for
// a missing provider, the text forms and buffer limits of the numeric
// writes, and that results of the settings object pass through unchanged.
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using ::testing::ElementsAre;
using ZUV::Settings::Accessor;
using ZUV::Settings::Getter;
using ZUV::Settings::ISettings;
using ZUV::Settings::Setter;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::GetCall;
using ZUV::Settings::Testing::RecordingSettings;
using ZUV::Settings::Testing::SetCall;
using ZUV::Settings::Testing::StoredValue;
using ZUV::Settings::Testing::UnsetCall;

// With a 32-bit long, LONG_MAX would equal INT_MAX, and rows such as "2147483648" could not expect
// different int and long results.
static_assert(sizeof(long) == 8,
              "the expected values below assume a 64-bit long");

// --- Reads of present texts ----------------------------------------------

struct ReadCase {
  const char* name;
  // A std::string and not a char pointer, so that a row can hold bytes behind an embedded NUL.
  std::string text;
  // The int read is decimal only, while the long reads use base 0: "010" is 10 here but 8 for both
  // long types.
  int asInt;
  long asLong;
  // strtoul negates a number with a minus sign modulo 2^64, so "-5" gives ULONG_MAX - 4.
  unsigned long asUnsignedLong;
  double asDouble;
  // In every row this is true exactly when asInt is not zero. So "0x10" is false although its long
  // value is 16, and the word "true" is false too.
  bool asBool;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ReadCase& read, std::ostream* out) { *out << read.name; }

// Each read takes the longest prefix it understands. For "0x10" the decimal read stops at "x" with
// 0, while base 0 and strtod accept the prefix and give 16. For "08" base 0 expects octal digits
// and stops at the 8, leaving 0. "1e3" is 1 for the integer reads and 1000 for the double.
// Overflow saturates, and for unsigned long it does so before the sign counts: "-99999999999"
// wraps to 2^64 - 99999999999, but twenty nines behind a minus sign give ULONG_MAX.
const ReadCase kReadCases[] = {
    {"Empty", "", 0, 0, 0, 0.0, false},
    {"Letters", "abc", 0, 0, 0, 0.0, false},
    {"LeadingBlanksTrailingLetters", "  42abc", 42, 42, 42, 42.0, true},
    {"HexPrefix", "0x10", 0, 16, 16, 16.0, false},
    {"LeadingZero", "010", 10, 8, 8, 10.0, true},
    {"LeadingZeroThenEight", "08", 8, 0, 0, 8.0, true},
    {"MinusOne", "-1", -1, -1, ULONG_MAX, -1.0, true},
    {"MinusFive", "-5", -5, -5, ULONG_MAX - 4, -5.0, true},
    {"TwentyNines", "99999999999999999999", INT_MAX, LONG_MAX, ULONG_MAX, 1e20,
     true},
    {"WordTrue", "true", 0, 0, 0, 0.0, false},
    {"WordFalse", "false", 0, 0, 0, 0.0, false},
    {"LeadingBlank", " 7", 7, 7, 7, 7.0, true},
    {"One", "1", 1, 1, 1, 1.0, true},
    {"Two", "2", 2, 2, 2, 2.0, true},
    {"Zero", "0", 0, 0, 0, 0.0, false},
    {"PlusSign", "+3", 3, 3, 3, 3.0, true},
    {"SixDecimals", "1.200000", 1, 1, 1, 1.2, true},
    {"SixDecimalsNotWhole", "3.123000", 3, 3, 3, 3.123, true},
    {"Exponent", "1e3", 1, 1, 1, 1000.0, true},
    {"NulInside", std::string("12\0 99", 6), 12, 12, 12, 12.0, true},
    // The int read saturates instead of wrapping: the boundaries are exact
    // and one past them gives the limit, also for the boolean read.
    {"IntMax", "2147483647", INT_MAX, 2147483647L, 2147483647UL, 2147483647.0,
     true},
    {"OnePastIntMax", "2147483648", INT_MAX, 2147483648L, 2147483648UL,
     2147483648.0, true},
    {"IntMin", "-2147483648", INT_MIN, -2147483648L, 18446744071562067968UL,
     -2147483648.0, true},
    {"OnePastIntMin", "-2147483649", INT_MIN, -2147483649L,
     18446744071562067967UL, -2147483649.0, true},
    {"ElevenNines", "99999999999", INT_MAX, 99999999999L, 99999999999UL,
     99999999999.0, true},
    {"MinusElevenNines", "-99999999999", INT_MIN, -99999999999L,
     ULONG_MAX - 99999999999UL + 1, -99999999999.0, true},
    {"TwoToThe32", "4294967296", INT_MAX, 4294967296L, 4294967296UL,
     4294967296.0, true},
    {"UnsignedLongMax", "18446744073709551615", INT_MAX, LONG_MAX, ULONG_MAX,
     18446744073709551615.0, true},
    {"MinusTwentyNines", "-99999999999999999999", INT_MIN, LONG_MIN, ULONG_MAX,
     -1e20, true},
    {"Inf", "inf", 0, 0, 0, HUGE_VAL, false},
    {"MinusInfinity", "-infinity", 0, 0, 0, -HUGE_VAL, false},
    {"ExponentTooLarge", "1e999", 1, 1, 1, HUGE_VAL, true},
};

class AccessorReadTextTest : public ::testing::TestWithParam<ReadCase> {};

// Runs once per row, with a store of its own, so that no text is left over from another row.
TEST_P(AccessorReadTextTest, EveryReadTypeConvertsTheStoredText) {
  const ReadCase& c = GetParam();
  SettingsMap store;
  // Fatal on failure, because without the entry the reads below would only report misleading
  // mismatches against their defaults.
  ASSERT_TRUE(store.Set("key", c.text));
  const Getter getter(&store);

  // No row expects -77, 77 as unsigned long, or -77.5, so a default returned by mistake cannot
  // pass as a converted text.
  EXPECT_EQ(getter.Get("key", -77), c.asInt);
  EXPECT_EQ(getter.Get("key", -77L), c.asLong);
  EXPECT_EQ(getter.Get("key", 77UL), c.asUnsignedLong);
  EXPECT_EQ(getter.Get("key", -77.5), c.asDouble);
  // Both defaults, so that a default leaking through shows either way.
  EXPECT_EQ(getter.Get("key", true), c.asBool);
  EXPECT_EQ(getter.Get("key", false), c.asBool);
  // The string reads give the text itself, never the default.
  EXPECT_EQ(getter.Get("key", std::string("default")), c.text);
  // A string literal converts to bool more readily than to std::string, so this call also checks
  // that a text default selects a text read.
  EXPECT_EQ(getter.Get("key", "default"), c.text);
  // The key is present, so the null default must not affect the result, even for the row with the
  // empty text.
  EXPECT_EQ(getter.Get("key", static_cast<const char*>(nullptr)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AccessorReadTextTest, ::testing::ValuesIn(kReadCases),
    [](const ::testing::TestParamInfo<ReadCase>& testInfo) {
      // GoogleTest needs these names to be unique in the suite and made of letters and digits, so
      // a new row must follow that too.
      return std::string(testInfo.param.name);
    });

// Kept out of the table because NaN compares unequal to itself, so the EXPECT_EQ on asDouble could
// not succeed.
TEST(AccessorReadTest, NanTextReadsAsNan) {
  SettingsMap store;
  store.Set("key", "nan");
  EXPECT_TRUE(std::isnan(Getter(&store).Get("key", 1.0)));
  // The decimal read finds no digit and gives 0; the default 5 is for absent keys only.
  EXPECT_EQ(Getter(&store).Get("key", 5), 0);
}

// One text is enough to tell the reads apart: "0x10" is 0 as a decimal int, 16 in base 0 and as a
// double, and false as a bool. An Accessor call that reached the wrong read would show a different
// result.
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
  // The integer defaults differ in type as well as value, since the type of the second argument
  // selects the read.
  EXPECT_EQ(getter.Get(key, 7), 7);
  EXPECT_EQ(getter.Get(key, INT_MIN), INT_MIN);
  EXPECT_EQ(getter.Get(key, -3L), -3L);
  EXPECT_EQ(getter.Get(key, ULONG_MAX), ULONG_MAX);
  EXPECT_EQ(getter.Get(key, 2.5), 2.5);
  // Both flags are needed: a read with a fixed answer would pass one of these two lines.
  EXPECT_TRUE(getter.Get(key, true));
  EXPECT_FALSE(getter.Get(key, false));
  EXPECT_EQ(getter.Get(key, std::string("string default")), "string default");
  EXPECT_EQ(getter.Get(key, "text default"), "text default");
  // The one default that changes form: a std::string cannot be null, so a null text comes back as
  // the empty string.
  EXPECT_EQ(getter.Get(key, static_cast<const char*>(nullptr)), "");
}

// The stored keys differ from "id" by a trailing blank, by case, or by being empty. Each holds
// "1", so a lookup that trimmed or folded the key would give 1 where ExpectDefaults wants 7.
TEST(AccessorReadTest, AbsentKeyReturnsDefaultsUnchanged) {
  SettingsMap store;
  // Near misses of the key are stored; the key itself is not.
  store.Set("id ", "1");
  store.Set("ID", "1");
  store.Set("", "1");
  {
    // The checks sit in a helper, whose failures name the helper's own lines; the trace tells
    // which of the two objects was being read.
    SCOPED_TRACE("Getter");
    ExpectDefaults(Getter(&store), "id");
  }
  {
    SCOPED_TRACE("Accessor");
    // An Accessor is accepted where a const Getter& is wanted, so one helper serves both.
    ExpectDefaults(Accessor(&store), "id");
  }
}

// A null provider is a permitted state: reads then act as if the key were absent.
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

// The entry "5" is there, so an int read returning 7 shows that the refusal decided the result and
// not a missing key.
TEST(AccessorReadTest, RefusedGetTurnsIntoDefault) {
  RecordingSettings settings(Entries{{"id", "5"}});
  settings.RefuseAll();
  ExpectDefaults(Getter(&settings), "id");
}

// TryGet tells an absent key from a present one through its result. The text is set to "previous"
// before each call, so that a failing read which cleared or replaced it would be noticed.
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

// The key has blanks at both ends, mixed case and a dot, so trimming, folding or splitting it
// would show in the recorded calls.
TEST(AccessorReadTest, EveryReadReachesProviderWithKeyUnchanged) {
  RecordingSettings settings(Entries{{" Key.x ", "1"}});
  const Getter getter(&settings);

  EXPECT_EQ(getter.Get(" Key.x ", 0), 1);
  // Nothing is cached: a changed value is seen by the next read.
  settings.entries[" Key.x "] = "2";
  EXPECT_EQ(getter.Get(" Key.x ", 0), 2);
  EXPECT_EQ(getter.Get(" Key.x ", 0.0), 2.0);
  EXPECT_TRUE(getter.Get(" Key.x ", false));

  // Four reads, four calls in order: ElementsAre also fails on an extra or a missing one. The
  // change made directly in entries is not a call and so leaves no record.
  EXPECT_THAT(settings.calls,
              ElementsAre(GetCall(" Key.x "), GetCall(" Key.x "),
                          GetCall(" Key.x "), GetCall(" Key.x ")));
}

// Compiles only if a Getter can be made from a pointer to const settings, so this guards the
// constructor's signature as well as the value read.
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
  // A plain function pointer, which lambdas without captures convert to. Each row thus fixes the
  // argument type, and with it the Set overload, at compile time. The const Setter& parameter lets
  // the tests pass an Accessor as well.
  bool (*write)(const Setter&, const std::string&);
  std::string text;
};

// Doubles are written with "%f", so six decimals are kept and 1e-7 becomes "0.000000". The long
// rows show the nearest double and not the decimal literal: 1e24 is stored as
// 999999999999999983222784.
const WriteCase kWriteCases[] = {
    {"IntZero",
     [](const Setter& s, const std::string& k) { return s.Set(k, 0); }, "0"},
    {"IntMinusOne",
     [](const Setter& s, const std::string& k) { return s.Set(k, -1); }, "-1"},
    {"IntMin",
     [](const Setter& s, const std::string& k) { return s.Set(k, INT_MIN); },
     "-2147483648"},
    {"IntMax",
     [](const Setter& s, const std::string& k) { return s.Set(k, INT_MAX); },
     "2147483647"},
    {"LongMin",
     [](const Setter& s, const std::string& k) { return s.Set(k, LONG_MIN); },
     "-9223372036854775808"},
    {"LongMax",
     [](const Setter& s, const std::string& k) { return s.Set(k, LONG_MAX); },
     "9223372036854775807"},
    {"LongEight",
     [](const Setter& s, const std::string& k) { return s.Set(k, 8L); }, "8"},
    {"UnsignedLongMax",
     [](const Setter& s, const std::string& k) { return s.Set(k, ULONG_MAX); },
     "18446744073709551615"},
    {"UnsignedLongZero",
     [](const Setter& s, const std::string& k) { return s.Set(k, 0UL); }, "0"},
    {"DoubleOnePointTwo",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1.2); },
     "1.200000"},
    {"DoubleThreePointOneTwoThree",
     [](const Setter& s, const std::string& k) { return s.Set(k, 3.123); },
     "3.123000"},
    {"DoubleZero",
     [](const Setter& s, const std::string& k) { return s.Set(k, 0.0); },
     "0.000000"},
    {"DoubleMillion",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1e6); },
     "1000000.000000"},
    {"DoubleBelowSixDecimals",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1e-7); },
     "0.000000"},
    {"DoubleTenToThe24",
     [](const Setter& s, const std::string& k) { return s.Set(k, 1e24); },
     "999999999999999983222784.000000"},
    {"DoubleMinusTenToThe23",
     [](const Setter& s, const std::string& k) { return s.Set(k, -1e23); },
     "-99999999999999991611392.000000"},
    {"DoubleInf",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, std::numeric_limits<double>::infinity());
     },
     "inf"},
    {"DoubleMinusInf",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, -std::numeric_limits<double>::infinity());
     },
     "-inf"},
    {"DoubleNan",
     [](const Setter& s, const std::string& k) {
       return s.Set(k, std::numeric_limits<double>::quiet_NaN());
     },
     "nan"},
    {"StringWithNul",
     [](const Setter& s, const std::string& k) {
       // The length is given because a string built from the bare literal would end at the NUL,
       // after " any".
       return s.Set(k, std::string(" any\0bytes ", 11));
     },
     std::string(" any\0bytes ", 11)},
    {"Text",
     [](const Setter& s, const std::string& k) { return s.Set(k, "map"); },
     "map"},
    {"NullText",
     [](const Setter& s, const std::string& k) {
       // The cast gives the null its char pointer type; the expected text is empty, so a null is
       // written and not refused.
       return s.Set(k, static_cast<const char*>(nullptr));
     },
     ""},
};

// Names the case in test output.
void PrintTo(const WriteCase& write, std::ostream* out) { *out << write.name; }

class AccessorWriteFormTest : public ::testing::TestWithParam<WriteCase> {};

// The key already holds "before", which no row writes, so a Set that reported success without
// storing would fail here.
TEST_P(AccessorWriteFormTest, StoresItsTextForm) {
  const WriteCase& c = GetParam();
  RecordingSettings settings(Entries{{"key", "before"}});
  EXPECT_TRUE(c.write(Setter(&settings), "key"));
  // Compares the whole map, so an entry added under another key fails as well.
  EXPECT_EQ(settings.entries, (Entries{{"key", c.text}}));
  // Exactly one Set reached the settings object, with the key unchanged.
  EXPECT_THAT(settings.calls, ElementsAre(SetCall("key", c.text)));
}

// Uses an Accessor where the test above uses a Setter, so the rows cover writes through both. The
// false must come from the settings object, which is why the recorded call is checked too.
TEST_P(AccessorWriteFormTest, RefusingProviderResultPassesThrough) {
  const WriteCase& c = GetParam();
  RecordingSettings settings(Entries{{"key", "kept"}});
  settings.RefuseAll();
  EXPECT_FALSE(c.write(Accessor(&settings), "key"));
  // The write did reach the settings object, which refused it.
  EXPECT_THAT(settings.calls, ElementsAre(SetCall("key", c.text)));
  EXPECT_EQ(settings.entries, (Entries{{"key", "kept"}}));
}

// Without a provider a write has nowhere to go and reports false, whatever the type of the value.
TEST_P(AccessorWriteFormTest, NullProviderRefusesTheWrite) {
  const WriteCase& c = GetParam();
  EXPECT_FALSE(c.write(Setter(nullptr), "key"));
  EXPECT_FALSE(c.write(Accessor(nullptr), "key"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, AccessorWriteFormTest, ::testing::ValuesIn(kWriteCases),
    [](const ::testing::TestParamInfo<WriteCase>& testInfo) {
      return std::string(testInfo.param.name);
    });

// 1e24 has 24 digits, a point and six decimals, 31 characters in all; -1e23 has one digit less but
// a sign. The terminating NUL needs one more byte, and DoubleText refuses a text whose length
// reaches the buffer's size.
TEST(AccessorWriteTest, LongestDoubleTextFitsItsBuffer) {
  SettingsMap store;
  EXPECT_TRUE(Setter(&store).Set("big", 1e24));
  // value_or turns a missing entry into a size of 0, a plain failure in place of reading an empty
  // optional.
  EXPECT_EQ(StoredValue(store, "big").value_or("").size(), 31U);
  EXPECT_EQ(Getter(&store).Get("big", 0.0), 1e24);
  EXPECT_TRUE(Setter(&store).Set("small", -1e23));
  EXPECT_EQ(StoredValue(store, "small").value_or("").size(), 31U);
}

// The nearest misses need 32 characters: -1e24 adds a sign to the longest text that fits. The
// double after 1e24 lies above 10^24 and so has 25 digits before the point. A cut text would still
// look like a number, so the write is refused whole.
TEST(AccessorWriteTest, DoubleTooLongForBufferIsRefusedBeforeProvider) {
  const double values[] = {-1e24, 1e30, std::nextafter(1e24, 1e25), DBL_MAX,
                           -DBL_MAX};
  for (const double value : values) {
    SCOPED_TRACE(value);
    // A new recorder for each value, so that the count of Set calls belongs to this value alone.
    RecordingSettings settings(Entries{{"value", "1.200000"}});
    EXPECT_FALSE(Setter(&settings).Set("value", value));
    EXPECT_FALSE(Accessor(&settings).Set("value", value));
    // The settings object was never asked, so the old value stays.
    EXPECT_EQ(settings.CountOf("Set"), 0U);
    EXPECT_EQ(settings.entries, (Entries{{"value", "1.200000"}}));
  }
}

TEST(AccessorWriteTest, NumbersReadBackExactly) {
  SettingsMap store;
  const Accessor accessor(&store);
  // The default 7 is in none of the four lists, so a read that fell back to it would fail.
  for (const int value : {INT_MIN, -1, 0, 1, 101, INT_MAX}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7), value);
  }
  // 8 and 9 return unchanged only because no leading zero is written: base 0 would read "08" as 0.
  for (const long value : {LONG_MIN, -1L, 0L, 8L, 9L, 10L, LONG_MAX}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7L), value);
  }
  // 4294967296 is 2^32, one more than 32 bits hold, and ULONG_MAX lies beyond the range of a
  // signed long.
  for (const unsigned long value : {0UL, 8UL, 4294967296UL, ULONG_MAX}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7UL), value);
  }
  // These values need at most six decimals, so "%f" loses nothing: "1.200000" reads back as the
  // same double as 1.2.
  for (const double value : {0.0, 1.2, 3.123, -2.5, 1e6, 123456.125}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7.0), value);
  }
  // Six decimals: what lies beyond them is rounded away.
  ASSERT_TRUE(accessor.Set("n", 0.1234567));
  // The seventh decimal, 7, rounds the sixth up from 6 to 7.
  EXPECT_EQ(StoredValue(store, "n"), "0.123457");
  EXPECT_EQ(accessor.Get("n", 7.0), 0.123457);
}

// There is no bool among the write rows; a flag can be stored as 1 or 0. Each read has the
// opposite value as its default, so the stored text must decide.
TEST(AccessorWriteTest, IntOneAndZeroReadBackAsBooleans) {
  SettingsMap store;
  const Accessor accessor(&store);
  ASSERT_TRUE(accessor.Set("flag", 1));
  EXPECT_TRUE(accessor.Get("flag", false));
  ASSERT_TRUE(accessor.Set("flag", 0));
  EXPECT_FALSE(accessor.Get("flag", true));
}

// An empty value is not an absent key: the text read gives "" and not "default", and the int read
// converts the empty text to 0 and does not return 7.
TEST(AccessorWriteTest, NullTextStoresPresentEmptyValue) {
  SettingsMap store;
  const Accessor accessor(&store);
  EXPECT_TRUE(accessor.Set("name", static_cast<const char*>(nullptr)));
  EXPECT_EQ(StoredValue(store, "name"), "");
  EXPECT_EQ(accessor.Get("name", "default"), "");
  EXPECT_EQ(accessor.Get("name", 7), 0);
}

// The second removal fails because the key is gone, yet it still reaches the settings object: the
// accessor keeps no record of its own. The leading blank in the key must arrive intact.
TEST(AccessorWriteTest, UnsetPassesStoreResult) {
  RecordingSettings settings(Entries{{" id", "1"}});
  const Accessor accessor(&settings);
  EXPECT_TRUE(accessor.Unset(" id"));
  EXPECT_TRUE(settings.entries.empty());
  EXPECT_FALSE(accessor.Unset(" id"));
  EXPECT_THAT(settings.calls, ElementsAre(UnsetCall(" id"), UnsetCall(" id")));
}

// The recorded call shows that the false came from the settings object, and the entry must survive
// the refused removal.
TEST(AccessorWriteTest, RefusingProviderRefusesRemoval) {
  RecordingSettings settings(Entries{{"key", "kept"}});
  settings.RefuseAll();
  EXPECT_FALSE(Accessor(&settings).Unset("key"));
  EXPECT_THAT(settings.calls, ElementsAre(UnsetCall("key")));
  EXPECT_EQ(settings.entries, (Entries{{"key", "kept"}}));
}

TEST(AccessorWriteTest, NullProviderRefusesRemoval) {
  EXPECT_FALSE(Setter(nullptr).Unset("key"));
  EXPECT_FALSE(Accessor(nullptr).Unset("key"));
}

// The const applies to the Setter and not to the settings object it points to, so writing through
// a const Setter changes the store.
TEST(AccessorWriteTest, ConstSetterStillWrites) {
  SettingsMap store;
  const Setter setter(&store);
  EXPECT_EQ(setter.Provider(), &store);
  EXPECT_TRUE(setter.Set("id", 5));
  EXPECT_EQ(StoredValue(store, "id"), "5");
}

}  // namespace
