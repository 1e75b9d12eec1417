// The fleet example end to end against a real member: it serves what the
// cluster holds, keeps serving its last known settings from its snapshot
// while the cluster is down, and catches up once the cluster is back.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EtcdCluster.h"

namespace {

using ZUV::Settings::Testing::EtcdCluster;

// Runs the example for `seconds` ticks and returns the lines it printed, one
// line a tick; `ok` tells whether it exited with status 0.
std::vector<std::string> RunExample(const std::string& snapshot,
                                    const std::string& endpoint, int seconds,
                                    bool& ok) {
  const std::string command = std::string("'") + ZUV_FLEET_CONFIG_PROGRAM +
                              "' '" + snapshot + "' '" + endpoint +
                              "' --seconds " + std::to_string(seconds);
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ok = false;
    return lines;
  }
  std::string line;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  const int status = pclose(pipe);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return lines;
}

TEST(FleetExampleTest, ServesLastKnownSettingsWhileDownAndCatchesUp) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  // Under TMPDIR when it is set, as the cluster fixture's directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                    "/zuv-fleet-example-XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr) << dir;
  const std::string snapshot = dir + "/snapshot.cfg";
  const std::string endpoint = cluster.ClientUrl(0);

  ASSERT_GT(cluster.PutRaw(0, "/apps/demo/greeting", "hello"), 0);
  bool ok = false;
  std::vector<std::string> lines = RunExample(snapshot, endpoint, 1, ok);
  EXPECT_TRUE(ok);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "greeting=hello  threads=(unset)  log.level=(unset)");

  // The cluster is down: the snapshot still answers.
  ASSERT_TRUE(cluster.Terminate(0));
  lines = RunExample(snapshot, endpoint, 1, ok);
  EXPECT_TRUE(ok);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "greeting=hello  threads=(unset)  log.level=(unset)");

  // Back up, and changed meanwhile: the example follows within its run.
  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, std::chrono::seconds(20)));
  ASSERT_GT(cluster.PutRaw(0, "/apps/demo/greeting", "bye"), 0);
  ASSERT_GT(cluster.PutRaw(0, "/apps/demo/threads", "4"), 0);
  lines = RunExample(snapshot, endpoint, 3, ok);
  EXPECT_TRUE(ok);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "greeting=bye  threads=4  log.level=(unset)");

  std::remove(snapshot.c_str());
  rmdir(dir.c_str());
}

}  // namespace
