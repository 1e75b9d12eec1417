// Reloading a settings file when it changes: every way a file is changed
// (in place, by rename, by PlainKVFile::Save in another process, by a copy,
// by delete and re-create, by the swap of a ConfigMap's "..data" link) is
// seen once, with inotify and without it; a touch or a save of the same
// contents is not reported; a file that cannot be read keeps the last good
// contents; a burst of saves gives few reloads. Also run under
// ThreadSanitizer by .ci/run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TemporaryDirectory.h"
#include "TestDoubles.h"
#include "settings/Settings.h"

extern char** environ;

namespace ZUV {
namespace Settings {
namespace {

using Testing::StoredValue;
using Clock = std::chrono::steady_clock;

// Long enough for any reload on a loaded machine; a test waits this long
// only when it fails.
constexpr auto kPatience = std::chrono::seconds(10);

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out) << path;
}

// Runs a program and waits for it; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto until = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh directory with the file "app.cfg" holding a = 1 and b = 1, and a
// store with a subscription that counts notifications.
class WatchedFileTest : public Testing::TemporaryDirectoryTest<> {
 protected:
  WatchedFileTest() : TemporaryDirectoryTest("watched-file", "app.cfg") {}

  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    WriteText(path_, "a = 1\nb = 1\n");
    subscription_ = store_.Subscribe("", [this](const auto& changes) {
      const std::lock_guard<std::mutex> lock(mutex_);
      notifications_.push_back(changes);
    });
  }

  void TearDown() override {
    subscription_.Reset();
    TemporaryDirectoryTest::TearDown();
  }

  std::size_t Notifications() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return notifications_.size();
  }
  std::vector<std::vector<SettingsChange>> TakeNotifications() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(notifications_);
  }

  // Waits for a = 2 and b = 2 and for one settle time and more, so that a
  // second reload, if one came, would have been seen.
  void ExpectOneReload(const WatchedFile& watched) {
    EXPECT_TRUE(WaitUntil([&] {
      return StoredValue(store_, "a") == "2" && Notifications() >= 1;
    })) << "last error: "
        << watched.LastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(StoredValue(store_, "b"), "2");
    EXPECT_EQ(Notifications(), 1u);
    EXPECT_EQ(watched.Reloads(), 1u);
    EXPECT_EQ(watched.LastError(), "");
  }

  SharedSettingsMap store_;
  std::mutex mutex_;
  std::vector<std::vector<SettingsChange>> notifications_;
  Subscription subscription_;
};

struct ChangeKind {
  const char* name;
  // Lays out the directory before the watch starts (the file is there).
  std::function<void(const std::string& dir, const std::string& path)> setUp;
  // Changes the file to a = 2, b = 2 (or to the same contents).
  std::function<void(const std::string& dir, const std::string& path)> change;
  bool changes;
};

void Nothing(const std::string&, const std::string&) {}

// The file as Kubernetes mounts a ConfigMap: app.cfg -> ..data/app.cfg,
// ..data -> ..v1, the contents in ..v1/app.cfg.
void ConfigMapLayout(const std::string& dir, const std::string& path) {
  ASSERT_EQ(mkdir((dir + "/..v1").c_str(), 0755), 0);
  WriteText(dir + "/..v1/app.cfg", "a = 1\nb = 1\n");
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(symlink("..v1", (dir + "/..data").c_str()), 0);
  ASSERT_EQ(symlink("..data/app.cfg", path.c_str()), 0);
}

void ConfigMapSwap(const std::string& dir, const std::string& contents) {
  ASSERT_EQ(mkdir((dir + "/..v2").c_str(), 0755), 0);
  WriteText(dir + "/..v2/app.cfg", contents);
  ASSERT_EQ(symlink("..v2", (dir + "/..data_tmp").c_str()), 0);
  ASSERT_EQ(rename((dir + "/..data_tmp").c_str(), (dir + "/..data").c_str()),
            0);
  ASSERT_TRUE(RunProgram({"/bin/rm", "-rf", dir + "/..v1"}));
}

const ChangeKind kChangeKinds[] = {
    {"WriteInPlace", Nothing,
     [](const std::string&, const std::string& path) {
       WriteText(path, "a = 2\nb = 2\n");
     },
     true},
    {"RenameOver", Nothing,
     [](const std::string& dir, const std::string& path) {
       WriteText(dir + "/app.cfg.swp", "a = 2\nb = 2\n");
       ASSERT_EQ(rename((dir + "/app.cfg.swp").c_str(), path.c_str()), 0);
     },
     true},
    {"SaveFromAnotherProcess", Nothing,
     [](const std::string&, const std::string& path) {
       ASSERT_TRUE(RunProgram({ZUV_SETTINGS_SAVE_TOOL, path, "a=2", "b=2"}));
     },
     true},
    {"CopyOver", Nothing,
     [](const std::string& dir, const std::string& path) {
       WriteText(dir + "/elsewhere", "a = 2\nb = 2\n");
       ASSERT_TRUE(RunProgram({"/bin/cp", dir + "/elsewhere", path}));
     },
     true},
    {"DeleteAndRecreate", Nothing,
     [](const std::string&, const std::string& path) {
       ASSERT_EQ(std::remove(path.c_str()), 0);
       std::this_thread::sleep_for(std::chrono::milliseconds(50));
       WriteText(path, "a = 2\nb = 2\n");
     },
     true},
    {"ConfigMapLinkSwap", ConfigMapLayout,
     [](const std::string& dir, const std::string&) {
       ConfigMapSwap(dir, "a = 2\nb = 2\n");
     },
     true},
    {"LinkedFileElsewhereEditedInPlace",
     [](const std::string& dir, const std::string& path) {
       ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
       WriteText(dir + "/real/app.cfg", "a = 1\nb = 1\n");
       ASSERT_EQ(std::remove(path.c_str()), 0);
       ASSERT_EQ(symlink((dir + "/real/app.cfg").c_str(), path.c_str()), 0);
     },
     [](const std::string& dir, const std::string&) {
       WriteText(dir + "/real/app.cfg", "a = 2\nb = 2\n");
     },
     true},
    {"Touch", Nothing,
     [](const std::string&, const std::string& path) {
       ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
     },
     false},
    {"SaveOfTheSameContents", Nothing,
     [](const std::string&, const std::string& path) {
       ASSERT_TRUE(RunProgram({ZUV_SETTINGS_SAVE_TOOL, path, "a=1", "b=1"}));
     },
     false},
    {"ConfigMapSwapToTheSameContents", ConfigMapLayout,
     [](const std::string& dir, const std::string&) {
       ConfigMapSwap(dir, "b = 1\na = 1\n");
     },
     false},
};

WatchedFile::Options Polled() {
  WatchedFile::Options options;
  options.useInotify = false;
  options.pollInterval = std::chrono::milliseconds(20);
  return options;
}

class WatchedFileChangeTest
    : public WatchedFileTest,
      public ::testing::WithParamInterface<std::tuple<ChangeKind, bool>> {};

TEST_P(WatchedFileChangeTest, EachChangeIsSeenOnce) {
  const auto& [kind, polling] = GetParam();
  kind.setUp(dir_, path_);
  WatchedFile watched(path_, &store_,
                      polling ? Polled() : WatchedFile::Options());
  ASSERT_EQ(watched.Polling(), polling);
  ASSERT_EQ(StoredValue(store_, "a"), "1") << watched.LastError();
  ASSERT_EQ(TakeNotifications().size(), 1u);  // the load at construction

  kind.change(dir_, path_);
  if (kind.changes) {
    ExpectOneReload(watched);
    const std::vector<SettingsChange> expected = {{"a", "2"}, {"b", "2"}};
    EXPECT_EQ(TakeNotifications().at(0), expected);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Notifications(), 0u);
    EXPECT_EQ(watched.Reloads(), 0u);
    EXPECT_EQ(StoredValue(store_, "a"), "1");
    EXPECT_EQ(watched.LastError(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchedFileChangeTest,
                         ::testing::Combine(::testing::ValuesIn(kChangeKinds),
                                            ::testing::Bool()),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  (std::get<1>(param.param) ? "_Polled"
                                                            : "_Inotify");
                         });

// States in which the file cannot be read: the last good contents stay and
// LastError names the path, until a good version is there.
TEST_F(WatchedFileTest, UnreadableFileKeepsTheLastGoodContents) {
  struct BadState {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::function<void(const std::string& path)> undo;
    bool skipAsRoot;
  };
  const BadState states[] = {
      {"vanished", [](const std::string& p) { std::remove(p.c_str()); },
       [](const std::string&) {}, false},
      {"a directory",
       [](const std::string& p) {
         std::remove(p.c_str());
         mkdir(p.c_str(), 0755);
       },
       [](const std::string& p) { rmdir(p.c_str()); }, false},
      {"a FIFO",
       [](const std::string& p) {
         std::remove(p.c_str());
         mkfifo(p.c_str(), 0644);
       },
       [](const std::string& p) { std::remove(p.c_str()); }, false},
      {"no read permission", [](const std::string& p) { chmod(p.c_str(), 0); },
       [](const std::string& p) { std::remove(p.c_str()); }, true},
  };
  for (const bool polling : {false, true}) {
    WriteText(path_, "a = 1\n");
    WatchedFile watched(path_, &store_,
                        polling ? Polled() : WatchedFile::Options());
    int value = 1;
    for (const BadState& state : states) {
      SCOPED_TRACE(std::string(state.name) + (polling ? ", polled" : ""));
      if (state.skipAsRoot && geteuid() == 0) {
        continue;  // root reads it all the same
      }
      const std::size_t before = Notifications();
      state.make(path_);
      EXPECT_TRUE(WaitUntil([&] { return !watched.LastError().empty(); }));
      EXPECT_NE(watched.LastError().find(path_), std::string::npos)
          << watched.LastError();
      EXPECT_FALSE(watched.Reload());
      EXPECT_EQ(StoredValue(store_, "a"), std::to_string(value));
      EXPECT_EQ(Notifications(), before);

      state.undo(path_);
      ++value;
      WriteText(path_, "a = " + std::to_string(value) + "\n");
      EXPECT_TRUE(WaitUntil([&] {
        return StoredValue(store_, "a") == std::to_string(value);
      })) << watched.LastError();
      EXPECT_TRUE(WaitUntil([&] { return watched.LastError().empty(); }));
    }
  }
}

TEST_F(WatchedFileTest, BurstOfSavesEndsWithTheLastContents) {
  // Each save flushes to the storage; a quiet time of 100 ms, rather than
  // the default 20, keeps saves on a slow disk within one burst.
  WatchedFile::Options options;
  options.settle = std::chrono::milliseconds(100);
  options.maxDelay = std::chrono::milliseconds(1000);
  WatchedFile watched(path_, &store_, options);
  TakeNotifications();
  for (int i = 0; i < 100; ++i) {
    SettingsMap contents;
    contents.Set("a", std::to_string(i));
    contents.Set("b", std::to_string(i));
    ASSERT_TRUE(PlainKVFile::Save(contents, path_));
  }
  EXPECT_TRUE(WaitUntil([&] { return StoredValue(store_, "a") == "99"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(StoredValue(store_, "b"), "99");
  EXPECT_EQ(Notifications(), watched.Reloads());
  EXPECT_LE(watched.Reloads(), 20u) << "a burst should give few reloads";
  std::printf("100 saves gave %llu reloads\n",
              static_cast<unsigned long long>(watched.Reloads()));
}

TEST_F(WatchedFileTest, ManualReloadAndPromptStop) {
  WatchedFile::Options slow = Polled();
  slow.pollInterval = std::chrono::hours(1);
  const auto start = Clock::now();
  {
    WatchedFile watched(path_, &store_, slow);
    EXPECT_EQ(watched.Path(), path_);
    EXPECT_EQ(watched.Reloads(), 0u);
    EXPECT_TRUE(watched.Reload());  // same contents: read, nothing published
    EXPECT_EQ(watched.Reloads(), 0u);
    WriteText(path_, "a = 5\n");
    EXPECT_TRUE(watched.Reload());
    EXPECT_EQ(watched.Reloads(), 1u);
    EXPECT_EQ(StoredValue(store_, "a"), "5");
    EXPECT_EQ(StoredValue(store_, "b"), std::nullopt);
    // An empty file is a good version.
    WriteText(path_, "");
    EXPECT_TRUE(watched.Reload());
    EXPECT_EQ(store_.Snapshot().Size(), 0u);
  }
  // Far less than the hour the thread would otherwise sleep.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WatchedFileTest, NoTargetLoadsNothing) {
  WatchedFile watched(path_, nullptr);
  EXPECT_FALSE(watched.Reload());
  EXPECT_FALSE(watched.LastError().empty());
}

// The directory is missing at first, then appears: the file is loaded
// once it does, with inotify and without.
TEST_F(WatchedFileTest, DirectoryThatAppearsLater) {
  for (const bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polled" : "inotify");
    const std::string later = dir_ + (polling ? "/later-p" : "/later-i");
    WatchedFile::Options options = Polled();
    options.useInotify = !polling;
    WatchedFile watched(later + "/app.cfg", &store_, options);
    EXPECT_NE(watched.LastError(), "");
    ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
    WriteText(later + "/app.cfg", polling ? "p = 1\n" : "i = 1\n");
    EXPECT_TRUE(WaitUntil([&] {
      return StoredValue(store_, polling ? "p" : "i") == "1";
    })) << watched.LastError();
    EXPECT_EQ(watched.LastError(), "");
  }
}

// A subscriber of the target asks for the error while a reload is passing
// its change on: on the watching thread, and on the thread that calls
// Reload.
TEST_F(WatchedFileTest, SubscriberMayAskForTheLastError) {
  for (const bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polled" : "inotify");
    WriteText(path_, "a = 1\n");
    std::atomic<const WatchedFile*> asked{nullptr};
    std::mutex seenMutex;
    std::vector<std::string> seen;
    Subscription asking =
        store_.Subscribe("a", [&](const std::vector<SettingsChange>&) {
          if (const WatchedFile* watched = asked.load()) {
            const std::string error = watched->LastError();
            const std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(error);
          }
        });
    WatchedFile watched(path_, &store_,
                        polling ? Polled() : WatchedFile::Options());
    asked = &watched;
    WriteText(path_, "a = 2\n");
    EXPECT_TRUE(WaitUntil([&] { return StoredValue(store_, "a") == "2"; }))
        << watched.LastError();
    WriteText(path_, "a = 3\n");
    if (polling) {
      EXPECT_TRUE(WaitUntil([&] { return StoredValue(store_, "a") == "3"; }));
    } else {
      // Before the watching thread would have read it.
      EXPECT_TRUE(watched.Reload());
      EXPECT_EQ(StoredValue(store_, "a"), "3");
    }
    asked = nullptr;
    asking.Reset();
    const std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen, std::vector<std::string>(2, ""));
  }
}

// The directory that holds the file is renamed or deleted and made again:
// the watch follows the path, not the old directory, so every later change
// is seen, each once.
TEST_F(WatchedFileTest, DirectoryReplacedUnderThePath) {
  struct Replacement {
    const char* name;
    std::function<void(const std::string& dir, const std::string& away)> take;
  };
  const Replacement replacements[] = {
      {"renamed",
       [](const std::string& dir, const std::string& away) {
         ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
       }},
      {"deleted",
       [](const std::string& dir, const std::string&) {
         ASSERT_TRUE(RunProgram({"/bin/rm", "-rf", dir}));
       }},
  };
  int round = 0;
  for (const bool polling : {false, true}) {
    for (const Replacement& replacement : replacements) {
      SCOPED_TRACE(std::string(replacement.name) +
                   (polling ? ", polled" : ", inotify"));
      ++round;
      const std::string dir = dir_ + "/conf" + std::to_string(round);
      const std::string path = dir + "/app.cfg";
      const std::string staged = dir_ + "/staged.cfg";
      // Put in place whole, so that no read sees a file half written.
      const auto put = [&](const std::string& text) {
        WriteText(staged, text);
        ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
      };
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      put("a = 1\n");
      WatchedFile::Options options = Polled();
      options.useInotify = !polling;
      WatchedFile watched(path, &store_, options);
      ASSERT_EQ(StoredValue(store_, "a"), "1") << watched.LastError();
      TakeNotifications();

      replacement.take(dir, dir + ".old");
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      put("a = 2\n");
      EXPECT_TRUE(WaitUntil([&] { return StoredValue(store_, "a") == "2"; }))
          << watched.LastError();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      put("a = 3\n");
      EXPECT_TRUE(WaitUntil([&] { return StoredValue(store_, "a") == "3"; }))
          << watched.LastError();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::vector<std::vector<SettingsChange>> expected = {{{"a", "2"}},
                                                                 {{"a", "3"}}};
      EXPECT_EQ(TakeNotifications(), expected);
      EXPECT_EQ(watched.Reloads(), 2u);
      EXPECT_EQ(watched.LastError(), "");
      // Moved on, so that the next round starts with a value of its own.
      ASSERT_TRUE(store_.Replace(SettingsMap()));
      TakeNotifications();
    }
  }
}

// When the wake-up descriptor cannot be made the constructor throws, and
// the inotify descriptor it made first is closed, not leaked.
TEST_F(WatchedFileTest, FailedConstructionLeavesNoDescriptor) {
  // The lowest free descriptor is the only one the limit leaves: inotify
  // takes it, and the eventfd finds none.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  // Nothing but the constructor runs under the limit: even a sanitizer's
  // checks may want a descriptor. The undefined-behaviour sanitizer checks
  // the error's category once and remembers it; that first check, which
  // needs a descriptor, is made here, before the limit.
  EXPECT_FALSE(
      std::error_code(EMFILE, std::generic_category()).message().empty());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::exception_ptr thrown;
  try {
    WatchedFile watched(path_, &store_);
  } catch (...) {
    thrown = std::current_exception();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(thrown) << "expected the constructor to throw";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EMFILE) << error.what();
  }
  const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, lowest) << "a descriptor was left open";
  if (after >= 0) {
    ::close(after);
  }
}

}  // namespace
}  // namespace Settings
}  // namespace ZUV
