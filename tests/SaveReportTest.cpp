// The save report: for each rule an entry can break, the entry and the rule
// named, in both forms, with nothing written; the stream's own failures;
// the paths that cannot name a file; and the steps of the replace.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TemporaryDirectory.h"
#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using namespace std::string_literals;
using ZUV::Settings::EntryFault;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SaveFailure;
using ZUV::Settings::SaveReport;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::ReadBytes;
using ZUV::Settings::Testing::ShortBuffer;
using ZUV::Settings::Testing::TemporaryDirectoryTest;

// Checks what PlainKVFile::Save puts into a SaveReport when it refuses or fails, through a stream
// and through a path. The table of entry cases feeds a parameterized test that saves one faulty
// entry beside a sound one and compares the failure, key, fault and message. The remaining tests
// cover which of several faults is named, reuse of a report, broken streams and unusable paths.
// They share a fixture that supplies dir_ and path_, and Others() shows whether a save left
// anything behind in that directory.
class SaveReportTest : public TemporaryDirectoryTest<> {
 protected:
  SaveReportTest() : TemporaryDirectoryTest("zuv-save-report", "app.cfg") {}

  // The names in the directory besides `name`: temporary files left over.
  std::vector<std::string> Others(const std::string& name) const {
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() != name) {
        others.push_back(entry.path().filename().string());
      }
    }
    return others;
  }
};

struct EntryCase {
  const char* name;
  std::string key;
  std::string value;
  EntryFault fault;
  const char* message;
};

// Keys hold the raw bytes, while the messages show control bytes escaped, so a tab appears as
// \x09. "ab\n" breaks two rules, since a line feed is also white space at the end; the line feed
// is the one reported. Faults in a value name only its key.
const EntryCase kEntryCases[] = {
    {"EmptyKey", "", "v", EntryFault::EmptyKey,
     "an entry has the empty key, which no line can give"},
    {"SeparatorInKey", "a=b", "v", EntryFault::SeparatorInKey,
     "the key \"a=b\" holds an \"=\", which would end the key when it is "
     "loaded"},
    {"LineFeedInKey", "a\nb", "v", EntryFault::LineFeedInKey,
     "the key \"a\\x0ab\" holds a line feed, which ends a line"},
    {"TrailingLineFeedInKey", "ab\n", "v", EntryFault::LineFeedInKey,
     "the key \"ab\\x0a\" holds a line feed, which ends a line"},
    {"BlankBeforeKey", " k", "v", EntryFault::WhiteSpaceAroundKey,
     "the key \" k\" begins or ends with white space, which loading trims"},
    {"TabAfterKey", "k\t", "v", EntryFault::WhiteSpaceAroundKey,
     "the key \"k\\x09\" begins or ends with white space, which loading "
     "trims"},
    {"LineFeedInValue", "k", "a\nb", EntryFault::LineFeedInValue,
     "the value of \"k\" holds a line feed, which ends a line"},
    {"BlankAfterValue", "k", "v ", EntryFault::WhiteSpaceAroundValue,
     "the value of \"k\" begins or ends with white space, which loading "
     "trims"},
    {"CarriageReturnBeforeValue", "k", "\rv", EntryFault::WhiteSpaceAroundValue,
     "the value of \"k\" begins or ends with white space, which loading "
     "trims"},
};

class SaveEntryFaultTest : public SaveReportTest,
                           public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SaveEntryFaultTest, NamesTheEntryAndTheRuleAndWritesNothing) {
  const EntryCase& c = GetParam();
  SettingsMap source;
  // For the key "k", this sound entry comes first in key order, so empty output proves that
  // checking ends before writing begins.
  source.Set("fine", "value");
  source.Set(c.key, c.value);

  std::ostringstream out;
  SaveReport report;
  EXPECT_FALSE(PlainKVFile::Save(source, out, report));
  EXPECT_EQ(report.failure, SaveFailure::Entry);
  EXPECT_EQ(report.key, c.key);
  EXPECT_EQ(report.fault, c.fault);
  EXPECT_EQ(report.Message(), c.message);
  EXPECT_EQ(out.str(), "");

  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // Save reads it.
  std::ofstream(path_, std::ios::binary) << "# kept\nfine = old\n";
  SaveReport fileReport;
  EXPECT_FALSE(PlainKVFile::Save(source, path_, fileReport));
  EXPECT_EQ(fileReport.failure, SaveFailure::Entry);
  EXPECT_EQ(fileReport.key, c.key);
  EXPECT_EQ(fileReport.fault, c.fault);
  // The store has another value for "fine", so even a partial merge would change these bytes.
  EXPECT_EQ(ReadBytes(path_), "# kept\nfine = old\n");
  EXPECT_TRUE(Others("app.cfg").empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, SaveEntryFaultTest,
                         ::testing::ValuesIn(kEntryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(SaveReportTest, NamesTheFirstUnwritableEntryInKeyOrder) {
  SettingsMap source;
  // Set first but last in key order: reporting "b" shows that entries are checked by key, not by
  // insertion.
  source.Set("z ", "v");
  source.Set("b", "v ");
  source.Set("a", "fine");
  SaveReport report;
  std::ostringstream out;
  EXPECT_FALSE(PlainKVFile::Save(source, out, report));
  EXPECT_EQ(report.key, "b");
  EXPECT_EQ(report.fault, EntryFault::WhiteSpaceAroundValue);
}

TEST_F(SaveReportTest, SuccessLeavesAnEmptyReportEvenWhenReused) {
  SettingsMap source;
  source.Set("a", "1");
  SaveReport report;
  // Stale values from an earlier failure, which a successful save has to clear.
  report.failure = SaveFailure::Replace;
  report.step = "left over";
  std::ostringstream out;
  EXPECT_TRUE(PlainKVFile::Save(source, out, report));
  EXPECT_EQ(report.failure, SaveFailure::None);
  EXPECT_EQ(report.Message(), "");
  EXPECT_TRUE(PlainKVFile::Save(source, dir_ + "/a.cfg", report));
  EXPECT_EQ(report.failure, SaveFailure::None);
  EXPECT_EQ(report.step, "");
}

TEST_F(SaveReportTest, StreamFailuresSayWhich) {
  SettingsMap source;
  // Each line takes at least 13 bytes ("key0 = value" and a line feed), so the output is far
  // longer than the 100 given to ShortBuffer below.
  for (int i = 0; i < 1000; ++i) {
    source.Set("key" + std::to_string(i), "value");
  }
  SaveReport report;
  std::ostringstream failed;
  failed.setstate(std::ios_base::badbit);
  EXPECT_FALSE(PlainKVFile::Save(source, failed, report));
  EXPECT_EQ(report.failure, SaveFailure::StreamFailed);
  EXPECT_EQ(report.Message(), "the stream had failed before saving began");

  ShortBuffer buffer(100);
  std::ostream shortOut(&buffer);
  // The report still holds StreamFailed from the save above and must be overwritten.
  EXPECT_FALSE(PlainKVFile::Save(source, shortOut, report));
  EXPECT_EQ(report.failure, SaveFailure::WriteFailed);
  EXPECT_EQ(report.Message(), "writing to the stream failed");
}

TEST_F(SaveReportTest, PathsThatNameNoFile) {
  SettingsMap source;
  source.Set("a", "1");
  SaveReport report;
  // The s suffix gives both list elements the type std::string, without which the list's type
  // could not be deduced.
  for (const std::string& path : {""s, dir_ + "/sub/"}) {
    EXPECT_FALSE(PlainKVFile::Save(source, path, report)) << path;
    // The directory "sub" does not exist either, yet the result is BadPath and not a failed step:
    // the form of the path is judged first.
    EXPECT_EQ(report.failure, SaveFailure::BadPath) << path;
    EXPECT_EQ(report.Message(), "the path is empty or ends in \"/\"");
  }
  // A missing directory is a failed step, with the system's reason.
  EXPECT_FALSE(PlainKVFile::Save(source, dir_ + "/none/a.cfg", report));
  EXPECT_EQ(report.failure, SaveFailure::Replace);
  EXPECT_EQ(report.systemError, ENOENT);
  // Only the system's reason is matched, so the words around it may change.
  EXPECT_NE(report.Message().find("No such file or directory"),
            std::string::npos)
      << report.Message();
}

}  // namespace
