// Number text on its own: the decimal reader against strtol, the
// whole-text checks (with the caller's errno already set to ERANGE, which
// must neither fail a good text nor be lost), the writes, and the "C"-locale
// scope under a decimal-comma locale where one is installed.
#include "settings/internal/NumberText.h"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): POSIX newlocale

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
namespace Internal = ZUV::Settings::Internal;

// Runs both readers on each text and compares the number, the end position and the overflow flag.
// Base 10 gives a prefix no meaning: "0x10" reads as 0 and stops at the "x", and "010" reads as
// 10.
TEST(NumberTextTest, ReadDecimalReadsWhatStrtolWithBaseTenReads) {
  // The 0xA0 text is spelled as two escapes because a hex escape takes in every hex digit that
  // follows it, so "\xA05" would be one escape.
  const char* const texts[] = {"0",
                               "42",
                               "-42",
                               "+7",
                               " \t\n\v\f\r12x",
                               "- 1",
                               "",
                               "abc",
                               "0x10",
                               "010",
                               "9223372036854775807",
                               "9223372036854775808",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "99999999999999999999",
                               "\xA0\x35",  // 0xA0 then "5"
                               "--1",
                               "+-1"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // strtol leaves errno alone on success, so without this reset an ERANGE from an earlier text
    // would count as overflow for the next one.
    errno = 0;
    char* end = nullptr;
    const long expected = std::strtol(text, &end, 10);
    const bool overflow = errno == ERANGE;
    const Internal::Decimal read = Internal::ReadDecimal(text);
    EXPECT_EQ(read.number, expected);
    // Where there is no number, as in "- 1" or "abc", strtol sets end back to the start of the
    // text, white space included, and ReadDecimal has to agree.
    EXPECT_EQ(read.end, end);
    EXPECT_EQ(read.overflow, overflow);
  }
}

TEST(NumberTextTest, ReadIntClampsToTheRangeOfInt) {
  EXPECT_EQ(Internal::ReadInt("2147483647"), INT_MAX);
  EXPECT_EQ(Internal::ReadInt("2147483648"), INT_MAX);
  EXPECT_EQ(Internal::ReadInt("-2147483649"), INT_MIN);
  EXPECT_EQ(Internal::ReadInt("99999999999999999999"), INT_MAX);
  EXPECT_EQ(Internal::ReadInt(" -12abc"), -12);
  EXPECT_EQ(Internal::ReadInt("x"), 0);
}

// One whole-text check on one text: whether it is accepted and the number.
struct WholeCase {
  const char* type;
  // A std::string and not a char pointer, so that the NUL in "1\0"s counts as a second character
  // to be refused.
  std::string text;
  bool accepted;
  double number;  // every number below is exact in a double
};

// Picks the reader by the type's name; a name not listed here goes to ReadBoolWord. The number is
// passed on even when the text is refused, so it means something only with a true result.
bool ReadWhole(const WholeCase& test, double& number) {
  const std::string type = test.type;
  bool accepted = false;
  if (type == "int") {
    int value = -1;
    accepted = Internal::ReadWholeInt(test.text, value);
    number = value;
  } else if (type == "long") {
    long value = -1;
    accepted = Internal::ReadWholeLong(test.text, value);
    number = static_cast<double>(value);
  } else if (type == "unsigned long") {
    unsigned long value = 1;
    accepted = Internal::ReadWholeUnsignedLong(test.text, value);
    number = static_cast<double>(value);
  } else if (type == "double") {
    accepted = Internal::ReadWholeDouble(test.text, number);
  } else {
    bool value = false;
    accepted = Internal::ReadBoolWord(test.text, value);
    number = value ? 1 : 0;
  }
  return accepted;
}

TEST(NumberTextTest, WholeTextChecksKeepTheCallersErrnoWhateverItHolds) {
  // The rows show where the types differ: "0x10" is refused as an int but is 16 as a long, and
  // "08" fails as a long because 8 is no octal digit. White space may come before an int but not
  // after it, nor before a bool word.
  const WholeCase cases[] = {
      {"int", "12", true, 12},
      {"int", " -12", true, -12},
      {"int", "12 ", false, 0},
      {"int", "2147483648", false, 0},
      {"int", "0x10", false, 0},
      {"int", "1\0"s, false, 0},
      {"long", "0x10", true, 16},
      {"long", "010", true, 8},
      {"long", "08", false, 0},
      {"long", "99999999999999999999", false, 0},
      {"long", "", false, 0},
      {"unsigned long", "18", true, 18},
      {"unsigned long", "-0", false, 0},
      {"unsigned long", " -1", false, 0},
      {"unsigned long", "99999999999999999999", false, 0},
      {"double", "1.5", true, 1.5},
      {"double", "0x1p-2", true, 0.25},
      {"double", "1e999", false, 0},
      {"double", "1e-999", false, 0},
      {"double", "1.5x", false, 0},
      {"bool", "YeS", true, 1},
      {"bool", "off", true, 0},
      {"bool", " on", false, 0},
  };
  for (const int callerErrno : {0, ERANGE, EDOM}) {
    for (const WholeCase& test : cases) {
      SCOPED_TRACE(std::string(test.type) + " \"" + test.text + "\" errno " +
                   std::to_string(callerErrno));
      // Set just before the call, after the trace text is built, so that nothing else can change
      // it in between.
      errno = callerErrno;
      double number = 0;
      const bool accepted = ReadWhole(test, number);
      // Checked before the other expectations, so that it sees errno as the reader left it.
      EXPECT_EQ(errno, callerErrno);
      EXPECT_EQ(accepted, test.accepted);
      // The 0 in the rows of refused texts is never compared.
      if (test.accepted) {
        EXPECT_EQ(number, test.number);
      }
    }
  }
}

TEST(NumberTextTest, WritesAreThoseOfSnprintf) {
  char small[16];
  EXPECT_TRUE(Internal::IntegerText(INT_MIN, small));
  EXPECT_STREQ(small, "-2147483648");
  char wide[32];
  EXPECT_TRUE(Internal::IntegerText(ULONG_MAX, wide));
  EXPECT_STREQ(wide, "18446744073709551615");
  char tiny[3];
  EXPECT_FALSE(Internal::IntegerText(123, tiny));  // no room for the NUL

  char text[32];
  EXPECT_TRUE(Internal::DoubleText(1.2, text, sizeof text));
  EXPECT_STREQ(text, "1.200000");
  // The sum has 23 digits before the point; with the sign, the point and six decimals that is 31
  // characters, so it fills the 32 bytes exactly once the NUL is added. 1e25 has 26 digits and
  // needs 34 bytes.
  EXPECT_TRUE(Internal::DoubleText(-1e23 + 1e8, text, sizeof text));
  EXPECT_FALSE(Internal::DoubleText(1e25, text, sizeof text));
}

TEST(NumberTextTest, CLocaleScopeSwitchesTheThreadAndSwitchesBack) {
  const locale_t comma =
      ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (comma == static_cast<locale_t>(nullptr)) {
    // A missing locale skips the test on a developer's machine but fails it under CI, where a skip
    // could go unnoticed.
    if (std::getenv("CI") != nullptr) {
      FAIL() << "the locale de_DE.UTF-8 is needed under CI";
    }
    GTEST_SKIP() << "no de_DE.UTF-8 locale here";
  }
  const locale_t before = ::uselocale(comma);
  // Proves that the comma locale is in force; otherwise the checks below could pass without
  // testing anything.
  EXPECT_EQ(std::strtod("1,5", nullptr), 1.5);
  {
    const Internal::CLocaleScope scope;
    EXPECT_EQ(std::strtod("1.5", nullptr), 1.5);
    EXPECT_STREQ(::localeconv()->decimal_point, ".");
  }
  EXPECT_STREQ(::localeconv()->decimal_point, ",");
  // Called outside the scope, with the comma still in force, so these two must read and write a
  // point by themselves.
  EXPECT_EQ(Internal::ReadDouble("2.5"), 2.5);
  char text[32];
  EXPECT_TRUE(Internal::DoubleText(0.5, text, sizeof text));
  EXPECT_STREQ(text, "0.500000");
  // uselocale returns the locale it replaces, which shows that the scope had put back this very
  // one. It must come before freelocale, since a locale still in use must not be freed.
  EXPECT_EQ(::uselocale(before), comma);
  ::freelocale(comma);
}

}  // namespace
