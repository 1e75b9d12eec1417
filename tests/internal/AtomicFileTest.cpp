// The atomic file on its own and PlainKVFile::Save through it, with the
// file system reached through a FaultyFileSystem: every call of a save
// failing in turn (for both forms of the pending file), the order of the
// durable steps, how the pending file is created (mode, exclusiveness,
// directory, name), and the clean-up when nothing is committed.
#include "settings/internal/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FaultyFileSystem.h"
#include "settings/PlainKVFile.h"
#include "settings/SettingsMap.h"
#include "settings/internal/FileSystem.h"
#include "tests/TemporaryDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Internal::AtomicFile;
using ZUV::Settings::Internal::ScopedFileSystem;
using ZUV::Settings::Testing::FaultyFileSystem;
using ZUV::Settings::Testing::ReadBytes;
using ZUV::Settings::Testing::TemporaryDirectoryTest;
using ZUV::Settings::Testing::UnnamedFilesIn;
using ZUV::Settings::Testing::WriteBytes;

namespace fs = std::filesystem;

// The number of descriptors the process holds, to show that none leaks.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(
      fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The two forms of the pending file.
enum class Form { kUnnamed, kNamed };

const char* FormName(Form form) {
  return form == Form::kUnnamed ? "Unnamed" : "Named";
}

class AtomicFileTest : public TemporaryDirectoryTest<> {
 protected:
  AtomicFileTest()
      : TemporaryDirectoryTest("zuv-atomic-test", "settings.cfg") {}

  // Prepares `files` for `form`; false when this machine cannot show it.
  bool Use(Form form, FaultyFileSystem& files) const {
    if (form == Form::kNamed) {
      files.RefuseUnnamedFiles();
      return true;
    }
    return UnnamedFilesIn(dir_);
  }
};

// --- Every call failing in turn ---------------------------------------------

struct FaultCase {
  const char* call;
  int nth;    // which call of that name fails, from 1
  int error;  // the errno it fails with
};

// The calls of a save over an old file in which a repeated key changes, so
// that the merge reads it three times and starts the pending file again:
// each fails once. The old file is read in one block per pass, then its
// end: the first pass stops at the second line of the key, the count and
// the second merge read to the end.
const FaultCase kFaults[] = {
    {"Lstat", 1, EIO},      // resolving links
    {"Open", 1, EACCES},    // the directory
    {"OpenAt", 1, EACCES},  // the old file, unreadable: not taken for none
    {"Fstat", 1, EIO},      // the old file
    {"OpenAt", 2, ENOSPC},  // the pending file
    {"Fstat", 2, EIO},      // the pending file, for its owner
    {"Fchmod", 1, EPERM},   // the old file's permission bits
    {"Read", 1, EIO},       // the first merge
    {"Lseek", 1, EIO},      // back to the old file's start
    {"Read", 2, EIO},       // counting the lines
    {"Read", 3, EIO},       // the end of the count
    {"Lseek", 2, EIO},      // back to the start again
    {"Ftruncate", 1, EIO},  // the pending file started again
    {"Lseek", 3, EIO},      // and its offset
    {"Read", 4, EIO},       // the second merge
    {"Read", 5, EIO},       // its end
    {"Write", 1, ENOSPC},   // the merged content
    {"Fsync", 1, EIO},      // the pending file
    {"LinkAt", 1, EIO},     // naming an unnamed pending file
    {"Close", 1, EIO},      // the pending file (a late write error)
    {"RenameAt", 1, EIO},   // over the target
};

class SaveFaultTest : public AtomicFileTest,
                      public ::testing::WithParamInterface<Form> {};

TEST_P(SaveFaultTest, EveryFailingCallLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old = "# mine\na = 1\na = 2\nb = 0\n";
  SettingsMap source;
  source.Set("a", "3");
  source.Set("b", "0");
  for (const FaultCase& fault : kFaults) {
    if (GetParam() == Form::kNamed && std::string(fault.call) == "LinkAt") {
      continue;  // a named pending file is not linked
    }
    SCOPED_TRACE(std::string(fault.call) + " #" + std::to_string(fault.nth));
    WriteBytes(path_, old);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    const std::size_t descriptors = OpenDescriptors();
    FaultyFileSystem files;
    if (!Use(GetParam(), files)) {
      GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
    }
    files.FailAt(fault.call, fault.nth, fault.error);
    bool saved = true;
    {
      const ScopedFileSystem scope(files);
      saved = PlainKVFile::Save(source, path_);
    }
    EXPECT_TRUE(files.Injected()) << "the call was never made";
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadBytes(path_), old);
    EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

TEST_P(SaveFaultTest, FailingFsyncOfTheDirectoryLeavesTheNewFileAndReportsIt) {
  WriteBytes(path_, "# mine\na = 1\na = 2\n");
  SettingsMap source;
  source.Set("a", "3");
  FaultyFileSystem files;
  if (!Use(GetParam(), files)) {
    GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
  }
  files.FailAt("Fsync", 2, EIO);
  bool saved = true;
  {
    const ScopedFileSystem scope(files);
    saved = PlainKVFile::Save(source, path_);
  }
  EXPECT_TRUE(files.Injected());
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadBytes(path_), "# mine\na = 1\na = 3\n");
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
}

TEST_P(SaveFaultTest, DurableStepsComeInOrder) {
  WriteBytes(path_, "a = 1\n");
  SettingsMap source;
  source.Set("a", "2");
  FaultyFileSystem files;
  if (!Use(GetParam(), files)) {
    GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
  }
  {
    const ScopedFileSystem scope(files);
    ASSERT_TRUE(PlainKVFile::Save(source, path_));
  }
  // The calls that make the new content durable and put it in place, in
  // the order they were made.
  std::vector<std::string> steps;
  for (const FaultyFileSystem::Call& call : files.Log()) {
    if (call.name == "Fsync" || call.name == "LinkAt" ||
        call.name == "RenameAt" ||
        (call.name == "Close" && call.on == "pending") ||
        (call.name == "Write" && (steps.empty() || steps.back() != "Write"))) {
      steps.push_back(call.name == "Fsync" ? "Fsync " + call.on : call.name);
    }
  }
  if (GetParam() == Form::kUnnamed) {
    EXPECT_THAT(steps, ElementsAre("Write", "Fsync pending", "LinkAt", "Close",
                                   "RenameAt", "Fsync directory"));
  } else {
    EXPECT_THAT(steps, ElementsAre("Write", "Fsync pending", "Close",
                                   "RenameAt", "Fsync directory"));
  }
  EXPECT_EQ(ReadBytes(path_), "a = 2\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, SaveFaultTest,
                         ::testing::Values(Form::kUnnamed, Form::kNamed),
                         [](const ::testing::TestParamInfo<Form>& form) {
                           return std::string(FormName(form.param));
                         });

// --- How the pending file is made -------------------------------------------

class PendingFileTest : public AtomicFileTest,
                        public ::testing::WithParamInterface<Form> {};

TEST_P(PendingFileTest, ReplacementIsOpenToItsOwnerAloneUntilItHasTheOldBits) {
  for (const mode_t mode : {0600U, 0640U, 0644U, 0666U}) {
    SCOPED_TRACE(mode);
    WriteBytes(path_, "a = 0\n");
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    FaultyFileSystem files;
    if (!Use(GetParam(), files)) {
      GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
    }
    SettingsMap source;
    source.Set("a", "1");
    {
      const ScopedFileSystem scope(files);
      ASSERT_TRUE(PlainKVFile::Save(source, path_));
    }
    EXPECT_EQ(files.PendingMode(), 0600U);
    EXPECT_EQ(files.PendingModeAtCreation() & 077U, 0U);
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777U, mode);
  }
}

TEST_P(PendingFileTest, IsCreatedExclusivelyInTheTargetsDirectory) {
  // TMPDIR names another directory; the pending file must not go there,
  // since a rename cannot cross file systems.
  const char* const tmpdir = std::getenv("TMPDIR");
  const std::string savedTmpdir = tmpdir != nullptr ? tmpdir : "";
  ASSERT_EQ(::setenv("TMPDIR", "/", 1), 0);
  std::vector<std::string> names;
  for (int save = 0; save < 2; ++save) {
    WriteBytes(path_, "a = 0\n");
    FaultyFileSystem files;
    if (!Use(GetParam(), files)) {
      GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
    }
    SettingsMap source;
    source.Set("a", std::to_string(save));
    {
      const ScopedFileSystem scope(files);
      ASSERT_TRUE(PlainKVFile::Save(source, path_));
    }
    struct stat directory {};
    ASSERT_EQ(::stat(dir_.c_str(), &directory), 0);
    EXPECT_EQ(files.DirectoryInode(), directory.st_ino);
    EXPECT_TRUE(files.PendingInDirectory());
    if (GetParam() == Form::kNamed) {
      EXPECT_EQ(files.PendingFlags() & (O_CREAT | O_EXCL), O_CREAT | O_EXCL);
    }
    ASSERT_EQ(files.PendingNames().size(), 1U);
    names.push_back(files.PendingNames().front());
    EXPECT_THAT(names.back(), StartsWith(".settings.cfg."));
  }
  if (tmpdir != nullptr) {
    ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_NE(names[0], names[1]);
}

TEST_P(PendingFileTest, LeftoversOfOtherSavesAreLeftAlone) {
  // Files that look like pending files (leftovers of killed saves, or
  // another process's save under way) neither block a save nor are
  // removed by one.
  FaultyFileSystem probe;
  if (!Use(GetParam(), probe)) {
    GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
  }
  SettingsMap source;
  source.Set("a", "1");
  for (int save = 0; save < 3; ++save) {
    WriteBytes(dir_ + "/.settings.cfg.leftover" + std::to_string(save) + ".tmp",
               "old");
    FaultyFileSystem files;
    Use(GetParam(), files);
    const ScopedFileSystem scope(files);
    ASSERT_TRUE(PlainKVFile::Save(source, path_));
  }
  EXPECT_EQ(Listing().size(), 4U);
  EXPECT_EQ(ReadBytes(dir_ + "/.settings.cfg.leftover0.tmp"), "old");
}

TEST_P(PendingFileTest, FileDirectlyUnderTheRootDirectoryIsSavedThere) {
  // The root directory is redirected to the test's directory, so that the
  // test writes nothing into "/": the save must open "/" as the directory
  // and name the file in it.
  FaultyFileSystem files;
  if (!Use(GetParam(), files)) {
    GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
  }
  files.Redirect("/", dir_);
  const std::string name =
      "zuv-atomic-test-" + std::to_string(::getpid()) + ".cfg";
  ASSERT_FALSE(fs::exists("/" + name));
  SettingsMap source;
  source.Set("a", "1");
  {
    const ScopedFileSystem scope(files);
    ASSERT_TRUE(PlainKVFile::Save(source, "/" + name));
  }
  EXPECT_EQ(ReadBytes(dir_ + "/" + name), "a = 1\n");
  EXPECT_FALSE(fs::exists("/" + name));
}

TEST_P(PendingFileTest, GroupIsKeptWhereOnlyTheGroupMayBeSet) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the test gives the old file to another user";
  }
  WriteBytes(path_, "a = 0\n");
  ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0);
  FaultyFileSystem files;
  if (!Use(GetParam(), files)) {
    GTEST_SKIP() << "no unnamed files (O_TMPFILE) here";
  }
  files.FailAt("Fchown", 1, EPERM);  // as for a user who is not root
  SettingsMap source;
  source.Set("a", "1");
  {
    const ScopedFileSystem scope(files);
    ASSERT_TRUE(PlainKVFile::Save(source, path_));
  }
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_gid, 4322U);
}

INSTANTIATE_TEST_SUITE_P(Forms, PendingFileTest,
                         ::testing::Values(Form::kUnnamed, Form::kNamed),
                         [](const ::testing::TestParamInfo<Form>& form) {
                           return std::string(FormName(form.param));
                         });

// --- The atomic file without the merge --------------------------------------

TEST_F(AtomicFileTest, CommitReplacesAndAnUncommittedFileLeavesNothing) {
  WriteBytes(path_, "old");
  const std::size_t descriptors = OpenDescriptors();
  {
    AtomicFile file;
    ASSERT_TRUE(file.Open(path_));
    ASSERT_GE(file.OldFile(), 0);
    char buffer[8] = {};
    EXPECT_EQ(file.ReadOld(buffer, sizeof buffer), 3);
    ASSERT_TRUE(file.Write("discarded", 9));
    // Given up: the destructor cleans up.
  }
  EXPECT_EQ(ReadBytes(path_), "old");
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
  EXPECT_EQ(OpenDescriptors(), descriptors);
  {
    AtomicFile file;
    ASSERT_TRUE(file.Open(path_));
    ASSERT_TRUE(file.Write("first", 5));
    ASSERT_TRUE(file.Restart());
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Commit());
  }
  EXPECT_EQ(ReadBytes(path_), "new");
  EXPECT_THAT(Listing(), ElementsAre("settings.cfg"));
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(AtomicFileTest, NewFileHasNoOldFileToRead) {
  AtomicFile file;
  ASSERT_TRUE(file.Open(dir_ + "/new.cfg"));
  EXPECT_EQ(file.OldFile(), -1);
  ASSERT_TRUE(file.Write("x", 1));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadBytes(dir_ + "/new.cfg"), "x");
}

TEST_F(AtomicFileTest, RefusesWhatItCannotReplace) {
  ASSERT_TRUE(fs::create_directory(dir_ + "/sub"));
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string(), dir_ + "/", dir_ + "/sub",
                                  dir_ + "/fifo", dir_ + "/missing/file"}) {
    SCOPED_TRACE(path);
    AtomicFile file;
    EXPECT_FALSE(file.Open(path));
  }
  EXPECT_THAT(Listing(), ElementsAre("fifo", "sub"));
}

}  // namespace
