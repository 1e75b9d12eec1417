// The load report: one table of inputs with every kind of finding (and the
// inputs that must give none) against the findings expected, line numbers
// included, each also checked to load exactly as a load without a report;
// what it says when a load fails; and the message of each finding.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace ZUV {
namespace Settings {

// Shows a finding in GoogleTest's messages as "RepeatedKey@3(key, 1)".
inline void PrintTo(const LoadFinding& finding, std::ostream* os) {
  // Indexed by the numeric value of Kind, so the names must follow the order of the enum, and a
  // kind added there needs a name here.
  static const char* const kNames[] = {"NoSeparator", "EmptyKey",
                                       "ByteOrderMark", "CarriageReturn",
                                       "RepeatedKey"};
  *os << kNames[static_cast<int>(finding.kind)] << "@" << finding.line;
  if (finding.kind == LoadFinding::Kind::RepeatedKey) {
    *os << "(" << finding.key << ", " << finding.firstLine << ")";
  }
}

// All four fields count, so a finding with the right kind and line but a wrong key or first line
// is a mismatch. It is declared in the namespace of LoadFinding so that GoogleMock's matchers find
// it by argument-dependent lookup.
inline bool operator==(const LoadFinding& a, const LoadFinding& b) {
  return a.kind == b.kind && a.line == b.line && a.key == b.key &&
         a.firstLine == b.firstLine;
}

}  // namespace Settings
}  // namespace ZUV

namespace {

using namespace std::string_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ZUV::Settings::LoadFailure;
using ZUV::Settings::LoadFinding;
using ZUV::Settings::LoadReport;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::FailingBuffer;
using ZUV::Settings::Testing::RecordingSettings;
using Kind = ZUV::Settings::LoadFinding::Kind;

// The empty key and the zero first line are part of the expectation, since the comparison covers
// them: only a repeated key fills these fields.
LoadFinding At(Kind kind, std::size_t line) { return {kind, line, {}, 0}; }
LoadFinding Repeated(std::size_t line, const std::string& key,
                     std::size_t first) {
  return {Kind::RepeatedKey, line, key, first};
}

struct FindingCase {
  const char* name;
  // A std::string, not a C string, so that rows built with the "s" suffix can carry NUL bytes.
  std::string input;
  std::vector<LoadFinding> findings;
  // A last line without a line feed counts as well: "a = 1\nb = 2" gives 2, while empty input
  // gives 0.
  std::size_t lines;
};

void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

// Some literals are split after the byte-order mark because a hex escape takes in all the hex
// digits that follow: "\xBFa" would be read as one escape, while "\xBF#" needs no split. A
// carriage return right before a line feed belongs to the line end and gives no finding. One
// anywhere else does, once per line, so "a = 1\rb = 2\rc = 3\r" is a single line with a single
// finding.
const FindingCase kFindingCases[] = {
    // Nothing to report.
    {"Empty", "", {}, 0},
    {"Clean", "# comment\n\na = 1\nb =\nc = x=y # z\n", {}, 5},
    {"BlankLinesOfWhiteSpace", " \t\n\v\f\r\n  \n", {}, 3},
    {"CrLfLineEnds", "a = 1\r\n# c\r\n\r\nb = 2\r\n", {}, 4},
    {"LastLineWithoutFeed", "a = 1\nb = 2", {}, 2},
    {"KeysDifferingInCase", "a = 1\nA = 2\n", {}, 2},
    {"KeysDifferingInInnerBlanks", "a b = 1\na  b = 2\n", {}, 2},
    {"CommentHoldingSeparatorTwice", "#a = 1\n#a = 2\n", {}, 2},
    {"HighBytesAndNul", "k\x80 = \xff\n"s + "n\0l = v\0\n"s, {}, 2},

    // Lines the loader ignores although they look meant as settings.
    {"NoSeparator", "a = 1\nport: 8080\n", {At(Kind::NoSeparator, 2)}, 2},
    {"IndentedCommentIsNoComment", "  # note\n", {At(Kind::NoSeparator, 1)}, 1},
    {"NoSeparatorOnLastLineWithoutFeed",
     "a = 1\nb",
     {At(Kind::NoSeparator, 2)},
     2},
    {"EmptyKey", "= 1\n", {At(Kind::EmptyKey, 1)}, 1},
    {"KeyOfWhiteSpace", "a = 1\n \t = 2\n", {At(Kind::EmptyKey, 2)}, 2},
    {"SeparatorAlone", "=\n", {At(Kind::EmptyKey, 1)}, 1},

    // Lines that hint at another format.
    {"ByteOrderMarkBeforeEntry",
     "\xEF\xBB\xBF"
     "a = 1\n",
     {At(Kind::ByteOrderMark, 1)},
     1},
    {"ByteOrderMarkHidesComment",
     "\xEF\xBB\xBF# a = 1\n",
     {At(Kind::ByteOrderMark, 1)},
     1},
    {"ByteOrderMarkBeforeNoSeparator",
     "\xEF\xBB\xBF# note\n",
     {At(Kind::ByteOrderMark, 1), At(Kind::NoSeparator, 1)},
     1},
    {"ByteOrderMarkInLaterLine",
     "a = 1\n\xEF\xBB\xBF"
     "b = 2\n",
     {At(Kind::ByteOrderMark, 2)},
     2},
    {"ByteOrderMarkCutShort",
     "\xEF\xBB"
     "a = 1\n",
     {},
     1},
    {"CarriageReturnOnlyLineEnds",
     "a = 1\rb = 2\rc = 3\r",
     {At(Kind::CarriageReturn, 1)},
     1},
    {"CarriageReturnInsideComment",
     "# x\ra = 1\n",
     {At(Kind::CarriageReturn, 1)},
     1},
    {"CarriageReturnInsideValueOfCrLfFile",
     "a = 1\r\nb = 2\r3\r\n",
     {At(Kind::CarriageReturn, 2)},
     2},

    // Keys given more than once, each later line naming the first.
    {"RepeatedKey", "p = 1\nq = 2\np = 3\n", {Repeated(3, "p", 1)}, 3},
    {"RepeatedKeyThrice",
     "p = 1\np = 2\np = 3\n",
     {Repeated(2, "p", 1), Repeated(3, "p", 1)},
     3},
    {"RepeatedKeyAsTrimmed", "p=1\n  p \t= 2\n", {Repeated(2, "p", 1)}, 2},
    {"RepeatedKeyWithSameValue", "p = 1\np = 1\n", {Repeated(2, "p", 1)}, 2},
    {"RepeatedKeyWithNul",
     "n\0l = 1\nn\0l = 2\n"s,
     {Repeated(2, "n\0l"s, 1)},
     2},

    // Several kinds in one file, in line order.
    {"Mixed",
     "\xEF\xBB\xBF"
     "a = 1\n# fine\nport 80\n = x\na = 2\nb = 1\rc = 2\n",
     {At(Kind::ByteOrderMark, 1), At(Kind::NoSeparator, 3),
      At(Kind::EmptyKey, 4), At(Kind::CarriageReturn, 6)},
     6},
};

class LoadFindingsTest : public ::testing::TestWithParam<FindingCase> {};

TEST_P(LoadFindingsTest, FindsWhatTheInputHoldsAndLoadsAsWithoutReport) {
  const FindingCase& c = GetParam();
  // Each load consumes its stream, so the two runs get separate streams over the same bytes, and
  // separate recorders.
  std::istringstream plainIn(c.input);
  RecordingSettings plain;
  const bool plainResult = PlainKVFile::Load(&plain, plainIn);

  std::istringstream reportedIn(c.input);
  RecordingSettings reported;
  LoadReport report;
  EXPECT_EQ(PlainKVFile::Load(&reported, reportedIn, report), plainResult);
  // Every row is input that loads. Without this check, two loads that both failed would still
  // count as equal.
  EXPECT_TRUE(plainResult);
  // Comparing the calls, not just the final entries, shows that a report changes neither the order
  // of writes nor the repeated writes of one key.
  EXPECT_EQ(reported.calls, plain.calls);
  EXPECT_THAT(report.findings, ElementsAreArray(c.findings));
  EXPECT_EQ(report.failure, LoadFailure::None);
  EXPECT_EQ(report.lines, c.lines);
  EXPECT_EQ(report.Clean(), c.findings.empty());
  // The stream is left as the load without a report leaves it.
  EXPECT_EQ(reportedIn.rdstate(), plainIn.rdstate());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LoadFindingsTest, ::testing::ValuesIn(kFindingCases),
    [](const ::testing::TestParamInfo<FindingCase>& param) {
      return std::string(param.param.name);
    });

// Repeated keys among many: the first line of each key is remembered
// however many keys come between.
TEST(LoadReportTest, RepeatedKeysFoundAmongManyKeys) {
  std::string input;
  constexpr std::size_t kKeys = 5000;
  for (std::size_t i = 0; i < kKeys; ++i) {
    // Key number i stands on line i + 1, because lines are counted from 1.
    input += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  input += "key17 = again\nkey4999 = again\n";
  std::istringstream in(input);
  SettingsMap target;
  LoadReport report;
  ASSERT_TRUE(PlainKVFile::Load(&target, in, report));
  EXPECT_THAT(report.findings,
              ElementsAreArray({Repeated(kKeys + 1, "key17", 18),
                                Repeated(kKeys + 2, "key4999", kKeys)}));
  // The two repeats overwrite existing entries, so 5002 lines leave 5000 keys.
  EXPECT_EQ(target.Size(), kKeys);
}

// --- Failures ------------------------------------------------------------

class LoadReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process reuse the name, which works because each removes the directory when
    // it ends.
    directory_ = std::filesystem::temp_directory_path() /
                 ("zuv-load-report-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (directory_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path directory_;
};

TEST(LoadReportTest, NoTargetAndFailedStreamSayWhy) {
  std::istringstream in("a = 1\n");
  LoadReport report;
  EXPECT_FALSE(PlainKVFile::Load(nullptr, in, report));
  EXPECT_EQ(report.failure, LoadFailure::NoTarget);
  EXPECT_EQ(report.FailureMessage(), "no settings object to load into");

  RecordingSettings target;
  std::istringstream failed("a = 1\n");
  // The text is still unread, so the failure can come only from the state of the stream, not from
  // a lack of data.
  failed.setstate(std::ios_base::failbit);
  EXPECT_FALSE(PlainKVFile::Load(&target, failed, report));
  // The report still held NoTarget from the load before, so this also checks that the old reason
  // is replaced.
  EXPECT_EQ(report.failure, LoadFailure::StreamFailed);
  EXPECT_EQ(report.FailureMessage(),
            "the stream had failed before loading began");
  EXPECT_THAT(target.calls, IsEmpty());
}

TEST(LoadReportTest, ReadErrorSaysAfterWhichLineAndKeepsEarlierFindings) {
  // The buffer hands out this text and then fails. Three lines are complete by then, while
  // "c=trunc" has no line end and is neither counted nor reported.
  FailingBuffer buffer("port 80\na=1\nb=2\nc=trunc");
  std::istream in(&buffer);
  RecordingSettings target;
  LoadReport report;
  EXPECT_FALSE(PlainKVFile::Load(&target, in, report));
  EXPECT_EQ(report.failure, LoadFailure::ReadError);
  EXPECT_EQ(report.lines, 3U);
  EXPECT_THAT(report.findings, ElementsAreArray({At(Kind::NoSeparator, 1)}));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. What follows the line number is left open and is printed if the check fails.
  EXPECT_EQ(report.FailureMessage().rfind("read error after line 3", 0), 0U)
      << report.FailureMessage();
}

TEST_F(LoadReportFileTest, PathFormSaysWhyAFileCannotBeRead) {
  RecordingSettings target;
  LoadReport report;
  EXPECT_FALSE(PlainKVFile::Load(&target, (directory_ / "missing.cfg").string(),
                                 report));
  EXPECT_EQ(report.failure, LoadFailure::CannotOpen);
  EXPECT_EQ(report.systemError, ENOENT);
  // The part after the colon is the system's own text for ENOENT, so the expected wording depends
  // on the platform's C library.
  EXPECT_EQ(report.FailureMessage(),
            "cannot open the file: No such file or directory");

  // A directory opens, and its first read fails.
  EXPECT_FALSE(PlainKVFile::Load(&target, directory_.string(), report));
  EXPECT_EQ(report.failure, LoadFailure::ReadError);
  EXPECT_EQ(report.lines, 0U);
  EXPECT_EQ(report.systemError, EISDIR);
  EXPECT_EQ(report.FailureMessage(), "read error after line 0: Is a directory");

  // A null target is named before the file, as the result is false anyway.
  EXPECT_FALSE(PlainKVFile::Load(nullptr, (directory_ / "missing.cfg").string(),
                                 report));
  EXPECT_EQ(report.failure, LoadFailure::NoTarget);
  // One recorder served both loads that had a target, so an empty log covers the failed open as
  // well as the failed read.
  EXPECT_THAT(target.calls, IsEmpty());
}

TEST_F(LoadReportFileTest, PathFormReportsFindingsAndEveryReuseStartsClean) {
  const std::string path = Write("app.cfg", "a = 1\nport 80\na = 2\n");
  SettingsMap target;
  LoadReport report;
  report.findings.push_back(At(Kind::EmptyKey, 99));
  report.failure = LoadFailure::ReadError;
  ASSERT_TRUE(PlainKVFile::Load(&target, path, report));
  EXPECT_THAT(report.findings, ElementsAreArray({At(Kind::NoSeparator, 2),
                                                 Repeated(3, "a", 1)}));
  EXPECT_EQ(report.failure, LoadFailure::None);
  EXPECT_EQ(report.FailureMessage(), "");

  const std::string clean = Write("clean.cfg", "a = 1\n");
  // The target already holds "a" from the first load, yet the report is clean: a key counts as
  // repeated only within one load, not against what the target held before.
  ASSERT_TRUE(PlainKVFile::Load(&target, clean, report));
  EXPECT_TRUE(report.Clean());
}

// --- Messages ------------------------------------------------------------

TEST(LoadReportTest, EachFindingSaysWhatItIs) {
  // The message for a repeated key names the first line, 2, and not its own line, 4. In the last
  // row the bytes 0x1b, quote, backslash, line feed and 0xff each turn into "\x" and two hex
  // digits, while the printable "[2J" between them stays as it is.
  const struct {
    LoadFinding finding;
    const char* message;
  } cases[] = {
      {At(Kind::NoSeparator, 1), "no \"=\" in this line: it is ignored"},
      {At(Kind::EmptyKey, 1), "the key is empty: this line is ignored"},
      {At(Kind::ByteOrderMark, 1),
       "the line begins with a UTF-8 byte-order mark, which is read as part "
       "of the line"},
      {At(Kind::CarriageReturn, 1),
       "a carriage return inside the line: only a line feed ends a line (do "
       "the lines end in CR alone?)"},
      {Repeated(4, "net.port", 2),
       "key \"net.port\" was given on line 2 already (the last one wins)"},
      // Bytes that could garble a terminal are shown escaped.
      {Repeated(4, "a\x1b[2J\"\\\n\xff", 2),
       "key \"a\\x1b[2J\\x22\\x5c\\x0a\\xff\" was given on line 2 already "
       "(the last one wins)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.finding.Message(), c.message);
  }
}

}  // namespace
