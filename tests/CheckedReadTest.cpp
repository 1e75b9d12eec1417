// Checked typed reads (Getter::TryGet with a number or bool): one table of
// texts read as every type, with the expected result and value, and the
// cases where there is no text at all.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::Accessor;
using ZUV::Settings::Getter;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::RecordingSettings;

// Rows such as IntMaxPlusOne expect a long of 2147483648, which a 32-bit long cannot hold, so on
// such a platform the build stops here instead of the table going wrong.
static_assert(sizeof(long) == 8,
              "the expected values below assume a 64-bit long");

// One text and what each checked read makes of it; nullopt means false.
struct CheckedCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and made
  // only of letters, digits and underscores, as googletest requires.
  const char* name;
  // A std::string with its own length, because a text may contain a NUL: "12\0 3" is stored as all
  // 5 bytes, where a C string would stop after "12".
  std::string text;
  // The expectations are independent of one another, since the types follow different syntaxes:
  // "010" is 10 as int, 8 as long (octal) and 10.0 as double.
  std::optional<int> asInt;
  std::optional<long> asLong;
  std::optional<unsigned long> asUnsignedLong;
  std::optional<double> asDouble;
  std::optional<bool> asBool;
};

constexpr auto kNo = std::nullopt;
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so rows that expect it need the std::isnan branches in the
// tests; a plain EXPECT_EQ would fail on a correct read.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Columns after the text are int, long, unsigned long, double and bool, and each row runs through
// every TEST_P of the fixture. For "0x10" the int read takes decimal only and is left with "x10",
// so it fails, while long gives 16. Unsigned long refuses every text with a minus sign, even "-0",
// although strtoul itself would accept it. The double literals for LongMax and LongMaxPlusOne
// round to the same value, 2 to the 63rd, so those two rows differ only in the integer columns.
const CheckedCase kCheckedCases[] = {
    // Plain numbers.
    {"Zero", "0", 0, 0L, 0UL, 0.0, false},
    {"One", "1", 1, 1L, 1UL, 1.0, true},
    {"Decimal", "42", 42, 42L, 42UL, 42.0, kNo},
    {"Minus", "-7", -7, -7L, kNo, -7.0, kNo},
    {"Plus", "+7", 7, 7L, 7UL, 7.0, kNo},
    {"MinusZero", "-0", 0, 0L, kNo, -0.0, kNo},
    {"Fraction", "1.5", kNo, kNo, kNo, 1.5, kNo},
    {"WrittenDouble", "1.200000", kNo, kNo, kNo, 1.2, kNo},
    {"Exponent", "1e3", kNo, kNo, kNo, 1000.0, kNo},
    // White space: leading is part of the lenient syntax, trailing is not.
    {"Empty", "", kNo, kNo, kNo, kNo, kNo},
    {"Blank", " ", kNo, kNo, kNo, kNo, kNo},
    {"Blanks", " \t\n\v\f\r", kNo, kNo, kNo, kNo, kNo},
    {"LeadingBlank", " 42", 42, 42L, 42UL, 42.0, kNo},
    {"LeadingBlankMinus", " -1", -1, -1L, kNo, -1.0, kNo},
    {"TrailingBlank", "42 ", kNo, kNo, kNo, kNo, kNo},
    {"TrailingNewline", "1\n", kNo, kNo, kNo, kNo, kNo},
    {"BlankInside", "4 2", kNo, kNo, kNo, kNo, kNo},
    // Trailing bytes.
    {"TrailingLetters", "42abc", kNo, kNo, kNo, kNo, kNo},
    {"Letters", "abc", kNo, kNo, kNo, kNo, kNo},
    {"EmbeddedNul", std::string("12\0 3", 5), kNo, kNo, kNo, kNo, kNo},
    {"NulAfterOne", std::string("1\0", 2), kNo, kNo, kNo, kNo, kNo},
    {"SignAlone", "-", kNo, kNo, kNo, kNo, kNo},
    {"DecimalComma", "2,5", kNo, kNo, kNo, kNo, kNo},
    // Base prefixes: decimal only for int, strtol base 0 for long and
    // unsigned long, hexadecimal floating point for double.
    {"Hex", "0x10", kNo, 16L, 16UL, 16.0, kNo},
    {"HexUpper", "0X1f", kNo, 31L, 31UL, 31.0, kNo},
    {"HexPrefixAlone", "0x", kNo, kNo, kNo, kNo, kNo},
    {"HexBadDigit", "0x1g", kNo, kNo, kNo, kNo, kNo},
    {"Octal", "010", 10, 8L, 8UL, 10.0, kNo},
    {"OctalBadDigit", "08", 8, kNo, kNo, 8.0, kNo},
    {"HexFloat", "0x1p4", kNo, kNo, kNo, 16.0, kNo},
    {"HexMinus", "-0x10", kNo, -16L, kNo, -16.0, kNo},
    // Range boundaries, and one past each.
    {"IntMax", "2147483647", INT_MAX, 2147483647L, 2147483647UL, 2147483647.0,
     kNo},
    {"IntMaxPlusOne", "2147483648", kNo, 2147483648L, 2147483648UL,
     2147483648.0, kNo},
    {"IntMin", "-2147483648", INT_MIN, -2147483648L, kNo, -2147483648.0, kNo},
    {"IntMinMinusOne", "-2147483649", kNo, -2147483649L, kNo, -2147483649.0,
     kNo},
    {"LongMax", "9223372036854775807", kNo, LONG_MAX, 9223372036854775807UL,
     9223372036854775807.0, kNo},
    {"LongMaxPlusOne", "9223372036854775808", kNo, kNo, 9223372036854775808UL,
     9223372036854775808.0, kNo},
    {"LongMin", "-9223372036854775808", kNo, LONG_MIN, kNo,
     -9223372036854775808.0, kNo},
    {"LongMinMinusOne", "-9223372036854775809", kNo, kNo, kNo,
     -9223372036854775809.0, kNo},
    {"HexLongMax", "0x7fffffffffffffff", kNo, LONG_MAX, 9223372036854775807UL,
     9223372036854775807.0, kNo},
    {"HexLongMaxPlusOne", "0x8000000000000000", kNo, kNo, 9223372036854775808UL,
     9223372036854775808.0, kNo},
    {"UnsignedLongMax", "18446744073709551615", kNo, kNo, ULONG_MAX,
     18446744073709551615.0, kNo},
    {"UnsignedLongMaxPlusOne", "18446744073709551616", kNo, kNo, kNo,
     18446744073709551616.0, kNo},
    {"TwentyNines", "99999999999999999999", kNo, kNo, kNo, 1e20, kNo},
    {"DoubleMax", "1.7976931348623157e308", kNo, kNo, kNo, DBL_MAX, kNo},
    {"DoubleOverflow", "1e999", kNo, kNo, kNo, kNo, kNo},
    {"DoubleNegativeOverflow", "-1e999", kNo, kNo, kNo, kNo, kNo},
    {"DoubleUnderflow", "1e-400", kNo, kNo, kNo, kNo, kNo},
    {"DoubleSubnormal", "4.9406564584124654e-324", kNo, kNo, kNo,
     4.9406564584124654e-324, kNo},
    {"DoubleZeroExponent", "0e-999", kNo, kNo, kNo, 0.0, kNo},
    // Infinities and NaN are valid double texts, not overflows.
    {"Inf", "inf", kNo, kNo, kNo, kInf, kNo},
    {"MinusInfinity", "-Infinity", kNo, kNo, kNo, -kInf, kNo},
    {"Nan", "nan", kNo, kNo, kNo, kNan, kNo},
    {"NanUpper", "NAN", kNo, kNo, kNo, kNan, kNo},
    // The bool words, in any ASCII case, and near misses.
    {"True", "true", kNo, kNo, kNo, kNo, true},
    {"FalseMixedCase", "False", kNo, kNo, kNo, kNo, false},
    {"YesUpper", "YES", kNo, kNo, kNo, kNo, true},
    {"No", "no", kNo, kNo, kNo, kNo, false},
    {"OnMixedCase", "oN", kNo, kNo, kNo, kNo, true},
    {"Off", "off", kNo, kNo, kNo, kNo, false},
    {"Two", "2", 2, 2L, 2UL, 2.0, kNo},
    {"DoubleZero", "00", 0, 0L, 0UL, 0.0, kNo},
    {"TruePrefix", "tru", kNo, kNo, kNo, kNo, kNo},
    {"TrueWithBlank", " true", kNo, kNo, kNo, kNo, kNo},
    {"Y", "y", kNo, kNo, kNo, kNo, kNo},
    {"Enabled", "enabled", kNo, kNo, kNo, kNo, kNo},
    {"TrailingNoBreakSpace", "1\xc2\xa0", kNo, kNo, kNo, kNo, kNo},
};

class CheckedReadTest : public testing::TestWithParam<CheckedCase> {
 protected:
  // The assertion matters for the rows full of kNo: if the store refused the text, the key would
  // be absent and those rows would pass without testing any parsing. A fatal failure here also
  // keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(store_.Set("key", GetParam().text)); }

  // Runs the checked read of `T` with a value that must stay `untouched`
  // on false, and checks result and value against `expected`.
  template <class T>
  void Expect(const std::optional<T>& expected, T untouched) const {
    // Starting from the sentinel makes a write on the failing path visible, and also a read that
    // reports success without storing a value.
    T value = untouched;
    const bool found = Getter(&store_).TryGet("key", value);
    // ASSERT rather than EXPECT, because it leaves the function on a mismatch. Past the `!found`
    // branch `expected` is therefore known to hold a value and may be dereferenced.
    ASSERT_EQ(found, expected.has_value());
    if (!found) {
      EXPECT_EQ(value, untouched);
      return;
    }
    // Only floating point has NaN and a signed zero; for the integer types and bool this block is
    // discarded at compile time.
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(*expected)) {
        EXPECT_TRUE(std::isnan(value));
        return;
      }
      // -0.0 == 0.0 is true, so the comparison below would accept 0.0 for the text "-0". The sign
      // bit tells the two apart.
      EXPECT_EQ(std::signbit(value), std::signbit(*expected));
    }
    EXPECT_EQ(value, *expected);
  }

  SettingsMap store_;
};

// The sentinels -77, 77 and -77.5 used by the numeric tests are not expected values of any row. A
// new row must not use them, or an unwritten value would look like a correct read.
TEST_P(CheckedReadTest, Int) { Expect(GetParam().asInt, -77); }
TEST_P(CheckedReadTest, Long) { Expect(GetParam().asLong, -77L); }
TEST_P(CheckedReadTest, UnsignedLong) {
  Expect(GetParam().asUnsignedLong, 77UL);
}
TEST_P(CheckedReadTest, Double) { Expect(GetParam().asDouble, -77.5); }
// A bool has no spare value to act as a sentinel. Starting from false, a read of "no" that stored
// nothing would still pass; the twin test starting from true catches it, and the reverse holds for
// "true".
TEST_P(CheckedReadTest, BoolWhenDefaultIsFalse) {
  Expect(GetParam().asBool, false);
}
TEST_P(CheckedReadTest, BoolWhenDefaultIsTrue) {
  Expect(GetParam().asBool, true);
}

// A text the checked read accepts is one the lenient read reads whole: both
// give the same number.
TEST_P(CheckedReadTest, AgreesWithLenientRead) {
  const CheckedCase& c = GetParam();
  const Getter getter(&store_);
  // Rows the checked read refuses are skipped, since the lenient read may still give a number for
  // them: for "42abc" it keeps the leading 42.
  if (c.asInt) {
    EXPECT_EQ(getter.Get("key", -77), *c.asInt);
  }
  if (c.asLong) {
    EXPECT_EQ(getter.Get("key", -77L), *c.asLong);
  }
  if (c.asUnsignedLong) {
    EXPECT_EQ(getter.Get("key", 77UL), *c.asUnsignedLong);
  }
  // NaN is left out because EXPECT_EQ fails on it even when both reads agree.
  if (c.asDouble && !std::isnan(*c.asDouble)) {
    EXPECT_EQ(getter.Get("key", -77.5), *c.asDouble);
  }
}

TEST_P(CheckedReadTest, AccessorMatchesGetter) {
  const CheckedCase& c = GetParam();
  const Accessor accessor(&store_);
  // Only the returned results are compared here, for int, double and bool; the values themselves
  // are checked through Getter in the tests above.
  int asInt = -77;
  EXPECT_EQ(accessor.TryGet("key", asInt), c.asInt.has_value());
  double asDouble = -77.5;
  EXPECT_EQ(accessor.TryGet("key", asDouble), c.asDouble.has_value());
  bool asBool = false;
  EXPECT_EQ(accessor.TryGet("key", asBool), c.asBool.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CheckedReadTest, testing::ValuesIn(kCheckedCases),
    [](const testing::TestParamInfo<CheckedCase>& testInfo) {
      return std::string(testInfo.param.name);
    });

// --- The int reads against strtol ---------------------------------------

// Texts around the int and long limits, with signs, white space and
// trailing bytes, for comparing the int reads with strtol itself.
std::vector<std::string> IntTexts() {
  // These texts contain no NUL, so strtol, which stops at one, sees the same bytes as the stored
  // string. The literal "\xa0" "1" is split because a hex escape would otherwise take in the 1 as
  // a further digit.
  std::vector<std::string> texts = {"",
                                    " ",
                                    "+",
                                    "-",
                                    "+-1",
                                    "--1",
                                    "0",
                                    "-0",
                                    "+0",
                                    "007",
                                    " \t\n\v\f\r9",
                                    "\xa0"
                                    "1",
                                    "1\xa0",
                                    "1 ",
                                    "12a",
                                    "0x1"};
  // Values where a narrowing mistake shows: 4294967296 cut to 32 bits would be 0, and 4294967295
  // would be -1, where the lenient read must give INT_MAX. The zero-padded 123 is long but small,
  // so the number of digits alone must not count as overflow.
  const char* const bodies[] = {
      "2147483647",           "2147483648",
      "2147483646",           "4294967295",
      "4294967296",           "9223372036854775806",
      "9223372036854775807",  "9223372036854775808",
      "9223372036854775809",  "9223372036854775810",
      "18446744073709551615", "18446744073709551616",
      "99999999999999999999", "00000000000000000000000000000000000123"};
  for (const char* body : bodies) {
    // 14 bodies with 5 heads and 4 tails give 280 texts. The tail "0" adds a digit, so 2147483647
    // also appears as 21474836470, while " " and "x" leave trailing bytes that only the checked
    // read refuses.
    for (const char* head : {"", "-", "+", "  -", "\t+"}) {
      for (const char* tail : {"", "0", " ", "x"}) {
        texts.push_back(std::string(head) + body + tail);
      }
    }
  }
  // Starting at -1000 in steps of 7 passes from -83 to -76, so the sentinel -77 of the comparison
  // below is not among the texts.
  for (int i = -1000; i <= 1000; i += 7) {
    texts.push_back(std::to_string(i));
  }
  return texts;
}

TEST(CheckedReadIntTest, IntReadsAgreeWithStrtol) {
  for (const std::string& text : IntTexts()) {
    SCOPED_TRACE("text [" + text + "]");
    SettingsMap store;
    store.Set("key", text);
    const Getter getter(&store);

    char* end = nullptr;
    // strtol sets errno on a range error but does not reset it on success, so an ERANGE from an
    // earlier text would otherwise be taken for this one.
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    const bool rangeError = errno == ERANGE;
    // The lenient read saturates: "2147483648" gives INT_MAX, and "-99999999999999999999" is first
    // limited to LONG_MIN by strtol and then to INT_MIN here.
    const long clamped =
        number > INT_MAX ? INT_MAX : (number < INT_MIN ? INT_MIN : number);
    // For a text without digits strtol returns 0, so 0 is expected and not the default -77: the
    // key is present, and the default is for a missing one.
    EXPECT_EQ(getter.Get("key", -77), clamped);

    // The first condition refuses texts without a number; for "" the end also equals the start
    // plus size 0, so the second condition alone would accept it. The second refuses trailing
    // bytes such as the "a" of "12a".
    const bool whole = end != text.c_str() && end == text.c_str() + text.size();
    const bool valid =
        whole && !rangeError && number >= INT_MIN && number <= INT_MAX;
    int value = -77;
    EXPECT_EQ(getter.TryGet("key", value), valid);
    EXPECT_EQ(value, valid ? number : -77);
  }
}

// --- No text to read -----------------------------------------------------

// Every checked read of `key` returns false and leaves each value as it was.
void ExpectNothingRead(const Getter& getter, const std::string& key) {
  // The starting values are all different from what a default-initialized result would be (0,
  // false, empty), so a read that clears its output on failure is caught.
  int asInt = 5;
  long asLong = 6L;
  unsigned long asUnsignedLong = 7UL;
  double asDouble = 8.5;
  bool asBool = true;
  std::string asText = "kept";
  EXPECT_FALSE(getter.TryGet(key, asInt));
  EXPECT_FALSE(getter.TryGet(key, asLong));
  EXPECT_FALSE(getter.TryGet(key, asUnsignedLong));
  EXPECT_FALSE(getter.TryGet(key, asDouble));
  EXPECT_FALSE(getter.TryGet(key, asBool));
  EXPECT_FALSE(getter.TryGet(key, asText));
  EXPECT_EQ(asInt, 5);
  EXPECT_EQ(asLong, 6L);
  EXPECT_EQ(asUnsignedLong, 7UL);
  EXPECT_EQ(asDouble, 8.5);
  EXPECT_TRUE(asBool);
  EXPECT_EQ(asText, "kept");
}

TEST(CheckedReadMissingTest, AbsentKeyReadsNothing) {
  SettingsMap store;
  // Neighbours of "id" that differ by a trailing blank or by case: a lookup that trimmed or folded
  // keys would find "1", a text every one of the reads accepts.
  store.Set("id ", "1");
  store.Set("ID", "1");
  ExpectNothingRead(Getter(&store), "id");
}

TEST(CheckedReadMissingTest, NullProviderReadsNothing) {
  ExpectNothingRead(Getter(nullptr), "id");
  ExpectNothingRead(Accessor(nullptr), "id");
}

TEST(CheckedReadMissingTest, RefusedGetReadsNothing) {
  // "1" is valid for every type read below, so a false result can come only from the refused Get
  // and not from parsing. The expected count of 6 matches the TryGet calls in ExpectNothingRead
  // and must change with them.
  RecordingSettings settings(Entries{{"id", "1"}});
  settings.refuseGet = true;
  ExpectNothingRead(Getter(&settings), "id");
  // One Get per read, each with the key unchanged.
  EXPECT_EQ(settings.CountOf("Get"), 6U);
  EXPECT_TRUE(settings.OnlyRead());
}

TEST(CheckedReadMissingTest, CallerErrnoIsKept) {
  SettingsMap store;
  store.Set("big", "1e999");
  store.Set("small", "5");
  // EDOM is neither 0 nor the ERANGE that strtod reports for "1e999", so it survives only if the
  // read puts back the caller's errno after its own use of it.
  errno = EDOM;
  double value = 0.0;
  EXPECT_FALSE(Getter(&store).TryGet("big", value));
  EXPECT_EQ(errno, EDOM);
  errno = 0;
  int number = 0;
  EXPECT_TRUE(Getter(&store).TryGet("small", number));
  EXPECT_EQ(errno, 0);
}

}  // namespace
