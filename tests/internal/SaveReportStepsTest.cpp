// The save report's account of a failed replace: every file-system call of
// a save failing in turn through a FaultyFileSystem, for both forms of the
// pending file, and the step the report names, with the system's reason.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FaultyFileSystem.h"
#include "settings/Settings.h"
#include "tests/TemporaryDirectory.h"

namespace {

using ::testing::MatchesRegex;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SaveFailure;
using ZUV::Settings::SaveReport;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Internal::ScopedFileSystem;
using ZUV::Settings::Testing::FaultyFileSystem;
using ZUV::Settings::Testing::ReadBytes;
using ZUV::Settings::Testing::TemporaryDirectoryTest;
using ZUV::Settings::Testing::UnnamedFilesIn;

namespace fs = std::filesystem;

// One failure to inject: the nth call of the named function returns the given error, and the
// report must then match the message.
struct StepCase {
  const char* call;
  int nth;  // which call of that name fails, from 1
  int error;
  // What the report says, "@" standing for the directory; a regular
  // expression, as the pending file's name is random.
  const char* message;
  // True for a step that only the unnamed form of the pending file goes through; the named form
  // skips it.
  bool unnamedOnly;
};

// The messages are regular expressions, so literal dots and parentheses are escaped. Fsync stands
// here twice: its first call is for the new content, its second for the directory, after the
// rename.
const StepCase kSteps[] = {
    {"Lstat", 1, EIO,
     "follow the symbolic links of @/app\\.cfg: Input/output error", false},
    {"Open", 1, EACCES, "open the directory @: Permission denied", false},
    {"OpenAt", 1, EACCES, "open app\\.cfg: Permission denied", false},
    {"Fstat", 1, EIO, "inspect app\\.cfg: Input/output error", false},
    {"OpenAt", 2, ENOSPC,
     "create a temporary file in @: No space left on device", false},
    {"Fstat", 2, EIO,
     "inspect the temporary file for app\\.cfg: Input/output error", false},
    {"Fchmod", 1, EPERM,
     "give the temporary file for app\\.cfg its permissions: Operation not "
     "permitted",
     false},
    {"Read", 1, EIO, "read app\\.cfg: Input/output error", false},
    {"Write", 1, ENOSPC,
     "write the new content of app\\.cfg: No space left on device", false},
    {"Fsync", 1, EIO, "fsync the new content of app\\.cfg: Input/output error",
     false},
    {"LinkAt", 1, EIO,
     "give the new content of app\\.cfg a name to rename: Input/output error",
     true},
    {"Close", 1, EIO,
     "close \\.app\\.cfg\\.[0-9a-z]+\\.tmp: Input/output error", false},
    {"RenameAt", 1, EACCES,
     "rename \\.app\\.cfg\\.[0-9a-z]+\\.tmp to app\\.cfg: Permission denied",
     false},
    {"Fsync", 2, EIO,
     "fsync the directory of app\\.cfg \\(the new file is in place\\): "
     "Input/output error",
     false},
};

// The parameter is true for an unnamed pending file and false for a named one. The name "app.cfg"
// given to the base has to match the one in the messages above.
class SaveReportStepsTest
    : public TemporaryDirectoryTest<::testing::TestWithParam<bool>> {
 protected:
  SaveReportStepsTest() : TemporaryDirectoryTest("zuv-save-steps", "app.cfg") {}
};

// Makes one save per step with that step's call failing, then checks the result, the report's
// failure and errno value, its message and the file's content.
TEST_P(SaveReportStepsTest, NamesTheStepThatFailedAndWhy) {
  const bool unnamed = GetParam();
  if (unnamed && !UnnamedFilesIn(dir_)) {
    GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
  }
  const std::string old = "# mine\na = 1\n";
  SettingsMap source;
  source.Set("a", "2");
  for (const StepCase& step : kSteps) {
    if (step.unnamedOnly && !unnamed) {
      continue;
    }
    SCOPED_TRACE(std::string(step.call) + " #" + std::to_string(step.nth));
    // Written anew for each step, so that no step depends on what the one before left behind. The
    // temporary stream closes at the end of the statement, so the bytes are in the file before the
    // save starts.
    std::ofstream(path_, std::ios_base::binary | std::ios_base::trunc) << old;
    FaultyFileSystem files;
    if (!unnamed) {
      // Forces the named form even where the system offers unnamed files.
      files.RefuseUnnamedFiles();
    }
    files.FailAt(step.call, step.nth, step.error);
    SaveReport report;
    bool saved = true;
    {
      // The faulty file system is in place for the save alone; the scope ends before the checks
      // read the file.
      const ScopedFileSystem scope(files);
      saved = PlainKVFile::Save(source, path_, report);
    }
    // Guards the table itself: a step whose call is never reached would otherwise prove nothing.
    // ASSERT ends the test there, as the checks below would have no meaning.
    ASSERT_TRUE(files.Injected()) << "the call was never made";
    EXPECT_FALSE(saved);
    EXPECT_EQ(report.failure, SaveFailure::Replace);
    EXPECT_EQ(report.systemError, step.error);
    std::string expected = step.message;
    for (std::string::size_type at = expected.find('@');
         at != std::string::npos; at = expected.find('@', at)) {
      expected.replace(at, 1, dir_);
      // Moves past the inserted directory, so that an "@" in its own name is not replaced again.
      at += dir_.size();
    }
    EXPECT_THAT(report.Message(), MatchesRegex(expected));
    // A failure before or at the rename must leave the old content untouched. Only the second
    // Fsync comes after the new file is in place.
    if (std::string(step.call) != "Fsync" || step.nth != 2) {
      EXPECT_EQ(ReadBytes(path_), old);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SaveReportStepsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // Ends the test's name with the form, so a failure shows which one it
                           // was.
                           return param.param ? "Unnamed" : "Named";
                         });

// A plain TEST_F on the parameterized fixture, so it must not call GetParam, which has a value
// only in a TEST_P.
TEST_F(SaveReportStepsTest, WhatCannotBeReplacedAtAll) {
  SettingsMap source;
  source.Set("a", "1");
  SaveReport report;
  ASSERT_TRUE(fs::create_directory(dir_ + "/sub"));
  EXPECT_FALSE(PlainKVFile::Save(source, dir_ + "/sub", report));
  EXPECT_EQ(report.Message(), "replace sub, which is not a regular file");
  // The link's target is relative, and the message expected below shows it resolved against the
  // link's directory with its final "/" kept.
  ASSERT_EQ(::symlink("elsewhere/", (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(PlainKVFile::Save(source, dir_ + "/link", report));
  EXPECT_EQ(report.Message(), dir_ + "/link is a link to " + dir_ +
                                  "/elsewhere/, which ends in \"/\"");
}

}  // namespace
