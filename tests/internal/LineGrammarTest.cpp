// The line grammar on its own: one table of lines (every kind, the white
// space bytes, CR LF, a NUL byte, bytes 0x80-0xFF) with what ClassifyLine
// finds in each; the rules for what can be written; and the two ways an
// entry line is written, each checked by classifying what was written.
#include "settings/internal/LineGrammar.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using ZUV::Settings::Internal::AppendEntry;
using ZUV::Settings::Internal::AppendWithValue;
using ZUV::Settings::Internal::CanWriteEntry;
using ZUV::Settings::Internal::CanWriteKey;
using ZUV::Settings::Internal::CanWriteValue;
using ZUV::Settings::Internal::ClassifyLine;
using ZUV::Settings::Internal::LineKind;
using ZUV::Settings::Internal::LineParts;

// Kinds are compared as words so that a failed check prints "comment" or "entry" instead of a bare
// enum value. A kind added to LineKind needs its own case here: two kinds without one would both
// become "?" and compare as equal.
const char* KindName(LineKind kind) {
  switch (kind) {
    case LineKind::kEmpty:
      return "empty";
    case LineKind::kComment:
      return "comment";
    case LineKind::kNoSeparator:
      return "no separator";
    case LineKind::kEmptyKey:
      return "empty key";
    case LineKind::kEntry:
      return "entry";
  }
  return "?";
}

// One line and what ClassifyLine must report for it. The separator is the byte offset of the
// splitting "=" in the untrimmed line; it is 0 for kinds that have none, but also for the line
// "=", where the separator really stands at 0. The line is a std::string so that a NUL byte inside
// it counts towards its length.
struct LineCase {
  const char* name;
  std::string line;
  LineKind kind;
  std::string key;
  std::string value;
  std::size_t separator;
};

class ClassifyLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ClassifyLineTest, FindsKindKeyValueAndSeparator) {
  const LineCase& test = GetParam();
  const LineParts parts = ClassifyLine(test.line);
  EXPECT_STREQ(KindName(parts.kind), KindName(test.kind));
  EXPECT_EQ(std::string(parts.key), test.key);
  EXPECT_EQ(std::string(parts.value), test.value);
  EXPECT_EQ(parts.separator, test.separator);
  // The views lie inside the line itself: nothing is copied.
  for (const std::string_view part : {parts.key, parts.value}) {
    // An empty part is left out because an empty view need not point into the line, or anywhere at
    // all.
    if (!part.empty()) {
      EXPECT_GE(part.data(), test.line.data());
      // The end of a part may equal the end of the line, as it does for the value of "key=value".
      EXPECT_LE(part.data() + part.size(), test.line.data() + test.line.size());
    }
  }
}

// Offsets count bytes from the start of the line, leading blanks included. In EntrySpaced two
// blanks, the three bytes of "key", a blank and a tab come first, so the separator is at 7. In the
// row with all six white space bytes it is 6 + 1 + 6 = 13. A comment holding "=" reports no parts,
// while an empty key still reports its value and separator.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyLineTest,
    ::testing::Values(
        LineCase{"Empty", "", LineKind::kEmpty, "", "", 0},
        LineCase{"Comment", "# a = b", LineKind::kComment, "", "", 0},
        LineCase{"HashOnly", "#", LineKind::kComment, "", "", 0},
        LineCase{"HashAfterBlankIsAKey", " #a = b", LineKind::kEntry, "#a", "b",
                 4},
        LineCase{"NoSeparator", "just words", LineKind::kNoSeparator, "", "",
                 0},
        LineCase{"BlanksOnly", " \t ", LineKind::kNoSeparator, "", "", 0},
        LineCase{"CarriageReturnOnly", "\r", LineKind::kNoSeparator, "", "", 0},
        LineCase{"EmptyKey", " = orphan", LineKind::kEmptyKey, "", "orphan", 1},
        LineCase{"SeparatorOnly", "=", LineKind::kEmptyKey, "", "", 0},
        LineCase{"Entry", "key=value", LineKind::kEntry, "key", "value", 3},
        LineCase{"EntrySpaced", "  key \t=\t two words  ", LineKind::kEntry,
                 "key", "two words", 7},
        LineCase{"EmptyValue", "key =", LineKind::kEntry, "key", "", 4},
        LineCase{"FirstSeparatorSplits", "a = b = c", LineKind::kEntry, "a",
                 "b = c", 2},
        LineCase{"HashInValue", "a = #b", LineKind::kEntry, "a", "#b", 2},
        LineCase{"CrLfEndingTrimmed", "a = 1\r", LineKind::kEntry, "a", "1", 2},
        LineCase{"AllSixWhiteSpaceBytesTrimmed",
                 " \t\n\v\f\rk \t\n\v\f\r= "
                 "\t\n\v\f\rv \t\n\v\f\r",
                 LineKind::kEntry, "k", "v", 13},
        LineCase{"NulByteIsNoWhiteSpace", "a\0 = \0"s, LineKind::kEntry, "a\0"s,
                 "\0"s, 3},
        LineCase{"NulByteBeforeSeparator", "\0=1"s, LineKind::kEntry, "\0"s,
                 "1", 1},
        LineCase{"HighBytesAreNoWhiteSpace", "\x85k\xA0 = \xFFv\x80",
                 LineKind::kEntry, "\x85k\xA0", "\xFFv\x80", 4},
        LineCase{"NonBreakingSpaceKeyIsAKey", "\xC2\xA0=x", LineKind::kEntry,
                 "\xC2\xA0", "x", 2}),
    [](const ::testing::TestParamInfo<LineCase>& param) {
      // The name becomes the last part of the test's name, so it must be unique in the table and
      // made of letters and digits, without blanks or hyphens.
      return std::string(param.param.name);
    });

// The same text is judged once as a key and once as a value, since the rules differ: "a=b" and the
// empty text are refused as keys but accepted as values.
struct WriteRuleCase {
  const char* name;
  std::string text;
  bool keyWritable;
  bool valueWritable;
};

TEST(LineGrammarTest, WriteRulesAcceptExactlyWhatLoadsBackUnchanged) {
  const WriteRuleCase cases[] = {
      {"plain", "abc", true, true},
      {"empty", "", false, true},
      {"separator", "a=b", false, true},
      {"line feed", "a\nb", false, false},
      {"carriage return inside", "a\rb", true, true},
      {"leading blank", " a", false, false},
      {"trailing tab", "a\t", false, false},
      {"trailing CR", "a\r", false, false},
      {"leading vertical tab", "\va", false, false},
      {"trailing form feed", "a\f", false, false},
      {"hash first", "#a", true, true},
      {"NUL byte", "a\0"s, true, true},
      {"high bytes", "\xA0\xFF", true, true},
  };
  for (const WriteRuleCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(CanWriteKey(test.text), test.keyWritable);
    EXPECT_EQ(CanWriteValue(test.text), test.valueWritable);
    // The other half of the entry is plainly writable, so the result depends on the tested text
    // alone.
    EXPECT_EQ(CanWriteEntry(test.text, "v"), test.keyWritable);
    EXPECT_EQ(CanWriteEntry("k", test.text), test.valueWritable);
    // What can be written loads back to exactly itself.
    if (test.keyWritable && test.valueWritable) {
      std::string line;
      // The text stands on both sides, so one line checks both roles. For "#a" this also needs the
      // blank that AppendEntry puts in front, as the line would otherwise classify as a comment.
      // The ending is empty because ClassifyLine is given lines without their line feed.
      AppendEntry(line, test.text, test.text, "");
      const LineParts parts = ClassifyLine(line);
      EXPECT_EQ(parts.kind, LineKind::kEntry);
      EXPECT_EQ(parts.key, test.text);
      EXPECT_EQ(parts.value, test.text);
    }
  }
}

// The text already in the output shows that AppendEntry adds to it and does not replace it. An
// empty value leaves no blank after "=", and the ending is written as given, be it LF, CR LF or
// nothing.
TEST(LineGrammarTest, AppendEntryWritesTheEntryLineAfterWhatIsThere) {
  struct Case {
    std::string key;
    std::string value;
    std::string ending;
    std::string expected;
  };
  const Case cases[] = {
      {"a", "1", "\n", "before|a = 1\n"},
      {"a", "", "\n", "before|a =\n"},
      {"#k", "x", "\r\n", "before| #k = x\r\n"},
      {"k", "b = c", "", "before|k = b = c"},
  };
  for (const Case& test : cases) {
    std::string out = "before|";
    AppendEntry(out, test.key, test.value, test.ending);
    EXPECT_EQ(out, test.expected);
  }
}

// The line is kept through the separator and the spacing after it; the old value and whatever
// trails it go. Where no spacing follows "=", a blank is added if white space stands before it: "a
// =" becomes "a = x", but "b=" becomes "b=y". An empty new value drops the spacing after "=" too,
// so "c = old" becomes "c =".
TEST(LineGrammarTest, AppendWithValueKeepsWhatStandsBeforeTheOldValue) {
  struct Case {
    std::string line;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"port=8080", "8443", "port=8443"},
      {"  name\t=\t old value  ", "new", "  name\t=\t new"},
      {"a =", "x", "a = x"},
      {"b=", "y", "b=y"},
      {"c = old", "", "c ="},
      {"d=old", "", "d="},
      {"e\t=", "z", "e\t= z"},
      {"f =\r", "1", "f = 1"},  // the CR of an empty old value is no spacing
      {"g = 2\r", "3", "g = 3"},
      {" #h = 1", "2", " #h = 2"},
      {"i = 1 = 2", "3", "i = 3"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    const LineParts before = ClassifyLine(test.line);
    // AppendWithValue is handed the separator found here, which is an offset to cut at only when
    // the line is an entry, so the case stops otherwise.
    ASSERT_EQ(before.kind, LineKind::kEntry);
    std::string out;
    AppendWithValue(out, test.line, before.separator, test.value);
    EXPECT_EQ(out, test.expected);
    const LineParts after = ClassifyLine(out);
    // Both keys are views, one into test.line and one into out, so neither string may change
    // before these checks.
    EXPECT_EQ(after.key, before.key);
    EXPECT_EQ(after.value, test.value);
  }
}

// The rule a key or value breaks, first in the order of EntryFault: what
// the save report names.
TEST(LineGrammarTest, FaultsNameTheFirstRuleBroken) {
  using ZUV::Settings::EntryFault;
  using ZUV::Settings::Internal::KeyFault;
  using ZUV::Settings::Internal::ValueFault;
  // Rows that break two rules fix the order: " a=b" reports the separator and not the blank, and
  // "a\n" reports the line feed although it is also white space at the end. Blanks inside a key,
  // high bytes and NUL bytes break no rule.
  const struct {
    std::string key;
    EntryFault fault;
  } keys[] = {
      {"k", EntryFault::None},
      {"#k", EntryFault::None},
      {"a b\x80\0"s, EntryFault::None},
      {"", EntryFault::EmptyKey},
      {"a=b", EntryFault::SeparatorInKey},
      {" a=b", EntryFault::SeparatorInKey},
      {"a\nb", EntryFault::LineFeedInKey},
      {"a\n", EntryFault::LineFeedInKey},
      {" a", EntryFault::WhiteSpaceAroundKey},
      {"a\r", EntryFault::WhiteSpaceAroundKey},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(KeyFault(c.key), c.fault) << c.key;
  }
  // Here too the line feed comes before surrounding white space, as " a\nb" shows. "=" and "#" are
  // no fault in a value, because the first separator has already split the line.
  const struct {
    std::string value;
    EntryFault fault;
  } values[] = {
      {"", EntryFault::None},
      {"a = b # c", EntryFault::None},
      {"a\nb", EntryFault::LineFeedInValue},
      {" a\nb", EntryFault::LineFeedInValue},
      {"\ta", EntryFault::WhiteSpaceAroundValue},
      {"a\f", EntryFault::WhiteSpaceAroundValue},
  };
  for (const auto& c : values) {
    EXPECT_EQ(ValueFault(c.value), c.fault) << c.value;
  }
}

}  // namespace
