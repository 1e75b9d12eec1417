// The fixture itself: members start healthy, keep their data across a
// restart, elect a new leader, speak TLS and authentication, and leave no
// process or directory behind.
#include "EtcdCluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using std::chrono::milliseconds;

// Signal 0 delivers nothing and only asks whether the pid exists. A dead child that has not been
// waited for still exists as a zombie, so true means it was reaped as well as ended. A pid that
// exists but may not be signalled fails with EPERM and gives false.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// How many of the process's threads are, and are not, in the stopped
// state ('T' in /proc/PID/task/TID/stat).
struct ThreadStates {
  int stopped = 0;
  int other = 0;
};

// Both counts stay 0 when the process is gone, so a caller must check that `stopped` is above 0
// before reading anything into `other` being 0. A thread that ends between the directory read and
// the open yields an empty line and is skipped.
ThreadStates ReadThreadStates(pid_t pid) {
  ThreadStates states;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return states;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state follows the command name, which is in parentheses.
    const auto close = stat.rfind(')');
    // The search runs from the right because the command name may itself contain a parenthesis. In
    // "12 (etcd) S 1" the last one is at index 8, so the state is at index 10; a line too short to
    // hold it is skipped.
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    // The conditional yields the field itself, so the increment lands on the chosen counter.
    ++(stat[close + 2] == 'T' ? states.stopped : states.other);
  }
  ::closedir(dir);
  return states;
}

TEST(EtcdClusterTest, OneMemberRoundTripsAndLeavesNothingBehind) {
  ZUV_REQUIRE_ETCD();
  pid_t pid = -1;
  std::string directory;
  {
    // The inner scope makes the destructor run before the final checks; pid and directory are
    // copied out because the cluster is gone by then.
    EtcdCluster cluster;
    ASSERT_TRUE(cluster.Start()) << cluster.Error();
    pid = cluster.Pid(0);
    directory = cluster.Directory();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(PathExists(directory));
    // The explicit length 3 keeps the bytes after the embedded zero, where a plain literal would
    // end at "k". 0xff and 0x80 are not valid UTF-8 here, so this also covers keys and values that
    // JSON cannot carry as plain text.
    EXPECT_GT(
        cluster.PutRaw(0, std::string("k\0\xff", 3), std::string("v\0\x80", 3)),
        0);
    std::string value;
    ASSERT_TRUE(cluster.GetRaw(0, std::string("k\0\xff", 3), value));
    EXPECT_EQ(value, std::string("v\0\x80", 3));
    EXPECT_FALSE(cluster.GetRaw(0, "absent", value));
  }
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(PathExists(directory));
}

TEST(EtcdClusterTest, RestartedMemberKeepsItsData) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const std::string url = cluster.ClientUrl(0);
  ASSERT_GT(cluster.PutRaw(0, "kept", "yes"), 0);
  const pid_t first = cluster.Pid(0);
  ASSERT_TRUE(cluster.Kill(0));
  EXPECT_TRUE(ProcessGone(first));
  std::string value;
  // This read fails because the member is down, not because the key is lost; the read after the
  // restart tells the two apart.
  EXPECT_FALSE(cluster.GetRaw(0, "kept", value));
  ASSERT_TRUE(cluster.Restart(0));
  // Restart does not wait, so a read made straight after it could fail before the member serves.
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(10000)))
      << cluster.LogTail(0);
  EXPECT_EQ(cluster.ClientUrl(0), url);
  ASSERT_TRUE(cluster.GetRaw(0, "kept", value));
  EXPECT_EQ(value, "yes");
}

TEST(EtcdClusterTest, ThreeMembersElectANewLeaderWhenTheLeaderDies) {
  ZUV_REQUIRE_ETCD();
  EtcdClusterOptions options;
  options.members = 3;
  EtcdCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EXPECT_EQ(cluster.ClientUrls().size(), 3U);
  const auto leader = cluster.WaitForLeader(milliseconds(5000));
  ASSERT_TRUE(leader.has_value());
  // Two of three members are still a majority, so the survivors can elect a leader.
  ASSERT_TRUE(cluster.Kill(*leader));
  const auto next = cluster.WaitForLeader(milliseconds(10000));
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *leader);
  // A write needs a majority to commit, so this shows the new leader works, beyond being named.
  EXPECT_GT(cluster.PutRaw(*next, "after", "election"), 0);
}

TEST(EtcdClusterTest, PausedMemberIsSkippedAndContinues) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  ASSERT_TRUE(cluster.Pause(0));
  // The only member is stopped, so none can answer who leads.
  EXPECT_FALSE(cluster.Leader().has_value());
  ASSERT_TRUE(cluster.Continue(0));
  EXPECT_TRUE(cluster.WaitHealthy(0, milliseconds(5000)));
  // A paused member is ended too: the destructor continues it first.
  ASSERT_TRUE(cluster.Pause(0));
}

TEST(EtcdClusterTest, PauseReturnsOnlyOnceEveryThreadHasStopped) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const pid_t pid = cluster.Pid(0);
  // Threads of a process stop one by one, so several rounds give a Pause that returns too early
  // more chances to show.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(cluster.Pause(0));
    const ThreadStates paused = ReadThreadStates(pid);
    EXPECT_GT(paused.stopped, 0);
    EXPECT_EQ(paused.other, 0);
    ASSERT_TRUE(cluster.Continue(0));
    EXPECT_EQ(ReadThreadStates(pid).stopped, 0);
  }
  EXPECT_TRUE(cluster.WaitHealthy(0, milliseconds(5000)));
}

TEST(EtcdClusterTest, MemberThatDiesInsteadOfPausingIsReaped) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const pid_t pid = cluster.Pid(0);
  // Killed behind the fixture's back: Pause sees it die, not stop.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Pause has to reap the child here, or the ProcessGone check below would still find a zombie.
  EXPECT_FALSE(cluster.Pause(0));
  EXPECT_FALSE(cluster.Running(0));
  EXPECT_TRUE(ProcessGone(pid));
  // It can be started again as after any other death.
  ASSERT_TRUE(cluster.Restart(0));
  EXPECT_TRUE(cluster.WaitHealthy(0, milliseconds(10000)));
}

TEST(EtcdClusterTest, TlsWithClientCertificatesAndAuthentication) {
  ZUV_REQUIRE_ETCD();
  EtcdClusterOptions options;
  options.tls = true;
  options.auth = true;
  EtcdCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(cluster.ClientUrl(0).rfind("https://127.0.0.1:", 0), 0U);
  const EtcdOptions etcd = cluster.Options();
  EXPECT_EQ(etcd.caFile, cluster.CaFile());
  EXPECT_EQ(etcd.certFile, cluster.ClientCertFile());
  EXPECT_EQ(etcd.user, "root");
  EXPECT_FALSE(etcd.password.empty());
  EXPECT_TRUE(PathExists(cluster.OtherCaFile()));
  // Client certificates are required by default with TLS, so success needs the certificate and the
  // root token to be accepted.
  EXPECT_GT(cluster.PutRaw(0, "secure", "value"), 0);
  std::string value;
  ASSERT_TRUE(cluster.GetRaw(0, "secure", value));
  EXPECT_EQ(value, "value");
}

TEST(EtcdClusterTest, CompactionMovesTheOldestRevision) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const std::int64_t first = cluster.PutRaw(0, "c", "1");
  const std::int64_t second = cluster.PutRaw(0, "c", "2");
  ASSERT_GT(first, 0);
  // Each put raises the store's revision by one and nothing else writes in between: if the first
  // returns 2, the second returns 3.
  ASSERT_EQ(second, first + 1);
  EXPECT_EQ(cluster.Revision(0), second);
  // The current revision is the highest that can be compacted; a later one would be refused.
  EXPECT_TRUE(cluster.Compact(0, second));
}

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
