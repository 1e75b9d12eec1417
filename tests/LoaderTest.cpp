// The plain key=value loader: the format rules (one table of inputs against
// the writes they must produce), the stream states on entry and on return,
// read errors part way through, the path form, and what the loader does and
// does not do to its target.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;

using ZUV::Settings::Testing::Call;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::FailingBuffer;
using ZUV::Settings::Testing::RecordingSettings;
using ZUV::Settings::Testing::SetCall;
using ZUV::Settings::Testing::StoredValue;

// Entries in the order they are written, repeated keys included.
using Writes = std::vector<std::pair<std::string, std::string>>;

// The calls a recording target must have seen for these writes, in order:
// one Set each, and nothing else.
std::vector<Call> SetCalls(const Writes& writes) {
  std::vector<Call> calls;
  for (const auto& [key, value] : writes) {
    calls.push_back(SetCall(key, value));
  }
  return calls;
}

// Whatever is left to read in `in`, taken after clearing its state.
std::string Remaining(std::istream& in) {
  in.clear();
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// --- Format rules ---------------------------------------------------------

struct FormatCase {
  const char* name;
  std::string input;
  Writes writes;  // in order; a SettingsMap keeps the last of each key
};

const FormatCase kFormatCases[] = {
    {"EmptyInput", "", {}},
    {"OnlyLineFeeds", "\n\n\n", {}},
    {"CommentLineEvenWithSeparator", "#a=1\n", {}},
    {"HashAfterBlanksIsPartOfKey", "  #a=1\n", {{"#a", "1"}}},
    {"HashAfterBlanksWithoutSeparatorIgnored", "  # x\n", {}},
    {"HashAfterNulIsPartOfKey", "\0#a=1"s, {{"\0#a"s, "1"}}},
    {"HashInsideValueKept", "a = b # c\n", {{"a", "b # c"}}},
    {"FirstSeparatorSplits", "a=b=c\n", {{"a", "b=c"}}},
    {"DoubleSeparatorValueBeginsWithSeparator", "a==b\n", {{"a", "=b"}}},
    {"EmptyValueWritten", "a=\n", {{"a", ""}}},
    {"BlankValueWrittenEmpty", "a = \t \n", {{"a", ""}}},
    {"BlankKeyIgnored", " = x\n", {}},
    {"EmptyKeyIgnored", "=x\n", {}},
    {"SeparatorAloneIgnored", "=\n= =\n", {}},
    {"LineWithoutSeparatorIgnored", "just words\nkey only\n", {}},
    {"BlankLinesIgnored", "\n  \n\t\n\r\na=1\n\n", {{"a", "1"}}},
    {"QuotesKept",
     "a = \"b c\"\n'k' = 'v'\n",
     {{"a", "\"b c\""}, {"'k'", "'v'"}}},
    {"CrLfLoadsAsLf",
     "a=1\r\nb = 2 \r\n# c=3\r\nd=\r\n\r\n",
     {{"a", "1"}, {"b", "2"}, {"d", ""}}},
    {"CarriageReturnBeforeSeparatorTrimmed", "k\r=v\n", {{"k", "v"}}},
    {"CarriageReturnsAloneMakeOneLine",
     "a=1\rb=2\rc=3\r",
     {{"a", "1\rb=2\rc=3"}}},
    {"LastLineWithoutLineFeed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
    {"RepeatedKeysWrittenInLineOrder",
     "a=1\nb=2\na=3\n",
     {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
    {"NulBytesKeptAndNotTrimmed",
     "k\0ey = v\0al\n\0=\0\n"s,
     {{"k\0ey"s, "v\0al"s}, {"\0"s, "\0"s}}},
    {"HighBytesKeptAndNotTrimmed",
     "\xA0key\x85 = \xFFvalue\xA0\n",
     {{"\xA0key\x85", "\xFFvalue\xA0"}}},
    {"HighBytesNextToSeparatorKept",
     "k\x85=\x85v\n\xA0=\xA0\n",
     {{"k\x85", "\x85v"}, {"\xA0", "\xA0"}}},
    {"WhiteSpaceInsideKeyAndValueKept",
     "  my key \t=  a  b\tc \n",
     {{"my key", "a  b\tc"}}},
    // Only "#" makes a comment; other comment markers are ordinary bytes.
    {"SemicolonLineIsAnEntry", ";a=1\n", {{";a", "1"}}},
    {"DoubleSlashLineIsAnEntry", "//a=1\n", {{"//a", "1"}}},
    {"BangLineIsAnEntry", "!a=1\n", {{"!a", "1"}}},
    // The bytes just outside the white-space range 0x09-0x0D and 0x20 stay,
    // at either end of a key or a value, while the blanks around them go.
    {"BytesBesideWhiteSpaceRangeKept",
     " \x08k\x0E\t= \x1Fv\x21 \n",
     {{"\x08k\x0E", "\x1Fv\x21"}}},
    {"BytesBesideWhiteSpaceRangeKeptAtOtherEnds",
     "\t\x21k\x1F = \x0Ev\x08\t\n",
     {{"\x21k\x1F", "\x0Ev\x08"}}},
    // A UTF-8 byte-order mark is no white space: it stays in front of the
    // first key, and turns a first comment line into an entry.
    {"ByteOrderMarkStaysInFirstKey",
     "\xEF\xBB\xBFkey=1\nnext=2\n",
     {{"\xEF\xBB\xBFkey", "1"}, {"next", "2"}}},
    {"ByteOrderMarkBeforeHashMakesNoComment",
     "\xEF\xBB\xBF# x = 1\n",
     {{"\xEF\xBB\xBF# x", "1"}}},
    {"AllSixWhiteSpaceBytesTrimmed",
     "\v\f\t \rk\r \t\f\v=\f\v\t\r v \r\t\v\f\n",
     {{"k", "v"}}},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FormatCase& format, std::ostream* out) {
  *out << format.name;
}

class LoaderFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LoaderFormatTest, ProducesExactlyTheseWrites) {
  const FormatCase& format = GetParam();

  std::istringstream in(format.input);
  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, in));
  EXPECT_EQ(recorder.calls, SetCalls(format.writes));

  // The same input through a store leaves the last value of every key.
  std::istringstream again(format.input);
  SettingsMap store;
  EXPECT_TRUE(PlainKVFile::Load(&store, again));
  for (const auto& [key, ignored] : format.writes) {
    std::string last;
    for (const auto& [writtenKey, value] : format.writes) {
      if (writtenKey == key) {
        last = value;
      }
    }
    EXPECT_EQ(StoredValue(store, key), last) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, LoaderFormatTest,
                         ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(LoaderTest, LineOfSeveralMegabytesLoadsWhole) {
  // Separators and hashes inside the value must not cut it.
  std::string value(6 * 1024 * 1024, 'v');
  for (std::size_t i = 0; i < value.size(); i += 4096) {
    value[i + 1] = '=';
    value[i + 2] = '#';
  }
  const std::string input = "before=1\nbig = " + value + " \r\nafter=2";

  std::istringstream in(input);
  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, in));
  ASSERT_EQ(recorder.calls.size(), 3U);
  EXPECT_EQ(recorder.calls[0], SetCall("before", "1"));
  EXPECT_EQ(recorder.calls[1].op, "Set");
  EXPECT_EQ(recorder.calls[1].key, "big");
  EXPECT_TRUE(recorder.calls[1].value == value)
      << "value of " << recorder.calls[1].value.size() << " bytes differs";
  EXPECT_EQ(recorder.calls[2], SetCall("after", "2"));
}

// --- What the loader does to its target ----------------------------------

TEST(LoaderTest, RecordingTargetSeesEveryEntryInLineOrderAndNothingElse) {
  std::istringstream in("b=2\na=1\n# b=0\nb=3\nnoise\nd=\n a = 4 \n");
  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, in));
  EXPECT_THAT(recorder.calls, ElementsAre(SetCall("b", "2"), SetCall("a", "1"),
                                          SetCall("b", "3"), SetCall("d", ""),
                                          SetCall("a", "4")));
}

TEST(LoaderTest, RefusingTargetStillGetsEveryEntryAndResultIsTrue) {
  std::istringstream in("a=1\nb=2\nc=3");
  RecordingSettings refusing;
  refusing.refuseSet = true;
  EXPECT_TRUE(PlainKVFile::Load(&refusing, in));
  EXPECT_THAT(refusing.calls, ElementsAre(SetCall("a", "1"), SetCall("b", "2"),
                                          SetCall("c", "3")));
  EXPECT_THAT(refusing.entries, IsEmpty());
}

TEST(LoaderTest, KeepsEntriesTheInputDoesNotMentionAndOverwritesTheOthers) {
  SettingsMap store;
  store.Set("kept", "old");
  store.Set("a", "old");
  std::istringstream in("a = new\nb = 2\n");
  EXPECT_TRUE(PlainKVFile::Load(&store, in));

  EXPECT_EQ(StoredValue(store, "kept"), "old");
  EXPECT_EQ(StoredValue(store, "a"), "new");
  EXPECT_EQ(StoredValue(store, "b"), "2");
}

TEST(LoaderTest, ExceptionFromTargetPropagatesWithEarlierEntriesKept) {
  std::istringstream in("a=1\nb=2\nc=3\n");
  RecordingSettings recorder;
  // The second write throws before it stores anything.
  recorder.onCall = [&recorder](const Call&) {
    if (recorder.calls.size() == 2) {
      throw std::logic_error("target refused by throwing");
    }
  };
  EXPECT_THROW(PlainKVFile::Load(&recorder, in), std::logic_error);
  EXPECT_EQ(recorder.entries, (Entries{{"a", "1"}}));
  // Nothing was read after the throw.
  EXPECT_THAT(recorder.calls,
              ElementsAre(SetCall("a", "1"), SetCall("b", "2")));
}

// --- Stream states --------------------------------------------------------

TEST(LoaderStreamTest, NullTargetReadsNothing) {
  std::istringstream in("a=1\n");
  EXPECT_FALSE(PlainKVFile::Load(nullptr, in));
  EXPECT_TRUE(in.good());
  EXPECT_EQ(Remaining(in), "a=1\n");

  std::istringstream failed("a=1\n");
  failed.setstate(std::ios_base::failbit);
  EXPECT_FALSE(PlainKVFile::Load(nullptr, failed));
}

TEST(LoaderStreamTest, StreamFailedOnEntryIsLeftUntouched) {
  const std::ios_base::iostate states[] = {
      std::ios_base::failbit, std::ios_base::badbit,
      std::ios_base::failbit | std::ios_base::badbit,
      std::ios_base::failbit | std::ios_base::eofbit};
  for (const std::ios_base::iostate state : states) {
    SCOPED_TRACE(testing::Message() << "state " << state);
    std::istringstream in("a=1\nb=2\n");
    in.setstate(state);
    RecordingSettings recorder;
    EXPECT_FALSE(PlainKVFile::Load(&recorder, in));
    EXPECT_THAT(recorder.calls, IsEmpty());
    EXPECT_EQ(in.rdstate(), state);
    EXPECT_EQ(Remaining(in), "a=1\nb=2\n");
  }
}

TEST(LoaderStreamTest, StreamOnlyAtItsEndOnEntryGivesTrue) {
  std::istringstream in("first=word");
  std::string word;
  in >> word;  // reads to the end: end flag alone
  ASSERT_TRUE(in.eof());
  ASSERT_FALSE(in.fail());

  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, in));
  EXPECT_THAT(recorder.calls, IsEmpty());
}

TEST(LoaderStreamTest, TrueLeavesStreamFailedWithEndFlag) {
  const std::string inputs[] = {"", "a=1", "a=1\n"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    SettingsMap store;
    ASSERT_TRUE(PlainKVFile::Load(&store, in));
    EXPECT_TRUE(in.fail());
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
  }
}

TEST(LoaderStreamTest, ReadsFromWhereTheStreamStands) {
  std::istringstream in("a=1\nb=2\nc=3\n");
  std::string skipped;
  std::getline(in, skipped);
  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, in));
  EXPECT_THAT(recorder.calls,
              ElementsAre(SetCall("b", "2"), SetCall("c", "3")));

  // Also from the middle of a line: no rewinding to its start.
  std::istringstream midLine("alpha=1\nb=2");
  midLine.seekg(2);
  RecordingSettings fromMiddle;
  EXPECT_TRUE(PlainKVFile::Load(&fromMiddle, midLine));
  EXPECT_THAT(fromMiddle.calls,
              ElementsAre(SetCall("pha", "1"), SetCall("b", "2")));
}

TEST(LoaderStreamTest, ReadErrorPartWayGivesFalseAndKeepsEarlierEntries) {
  // The error strikes in the middle of the third line, which is not written.
  FailingBuffer buffer("a=1\nb=2\nc=trunc");
  std::istream in(&buffer);
  RecordingSettings recorder;
  EXPECT_FALSE(PlainKVFile::Load(&recorder, in));
  EXPECT_TRUE(in.bad());
  EXPECT_THAT(recorder.calls,
              ElementsAre(SetCall("a", "1"), SetCall("b", "2")));

  // Also when the error comes right after a complete line.
  FailingBuffer atLineEnd("a=1\n");
  std::istream second(&atLineEnd);
  RecordingSettings secondRecorder;
  EXPECT_FALSE(PlainKVFile::Load(&secondRecorder, second));
  EXPECT_THAT(secondRecorder.calls, ElementsAre(SetCall("a", "1")));
}

TEST(LoaderStreamTest, ReadErrorThrowsWhenCallerEnabledBadBitExceptions) {
  FailingBuffer buffer("a=1\nb=2\nc=trunc");
  std::istream in(&buffer);
  in.exceptions(std::ios_base::badbit);
  RecordingSettings recorder;
  EXPECT_THROW(PlainKVFile::Load(&recorder, in), FailingBuffer::ReadError);
  EXPECT_TRUE(in.bad());
  EXPECT_THAT(recorder.calls,
              ElementsAre(SetCall("a", "1"), SetCall("b", "2")));
}

// --- Path form ------------------------------------------------------------

// Files and directories under the test temporary directory, named after the
// running test so that tests run in parallel do not meet, removed afterwards.
class LoaderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string("zuv-loader-") + info->test_suite_name() + "-" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream out(path, std::ios_base::binary);
    out << bytes;
    EXPECT_TRUE(out.good());
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(LoaderFileTest, LoadsAFileByteForByte) {
  const std::string path = WriteFile(
      "settings.cfg", "# settings\r\na = 1\r\nn\0ul = \xFF\n\nlast=x"s);
  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, path));
  EXPECT_THAT(recorder.calls,
              ElementsAre(SetCall("a", "1"), SetCall("n\0ul"s, "\xFF"),
                          SetCall("last", "x")));
}

TEST_F(LoaderFileTest, EmptyFileGivesTrue) {
  RecordingSettings recorder;
  EXPECT_TRUE(PlainKVFile::Load(&recorder, WriteFile("empty.cfg", "")));
  EXPECT_THAT(recorder.calls, IsEmpty());
}

TEST_F(LoaderFileTest, PathsThatCannotBeLoadedGiveFalseAndWriteNothing) {
  const std::string paths[] = {(dir_ / "missing.cfg").string(), "",
                               dir_.string()};
  for (const std::string& path : paths) {
    SCOPED_TRACE("path \"" + path + "\"");
    SettingsMap store;
    store.Set("kept", "old");
    RecordingSettings recorder;
    EXPECT_FALSE(PlainKVFile::Load(&recorder, path));
    EXPECT_THAT(recorder.calls, IsEmpty());
    EXPECT_FALSE(PlainKVFile::Load(&store, path));
    EXPECT_EQ(StoredValue(store, "kept"), "old");
  }
}

TEST_F(LoaderFileTest, NullTargetGivesFalseForAnExistingFile) {
  EXPECT_FALSE(PlainKVFile::Load(nullptr, WriteFile("a.cfg", "a=1\n")));
}

}  // namespace
