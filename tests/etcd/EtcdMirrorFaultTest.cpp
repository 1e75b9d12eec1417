// EtcdMirror and the multi-key calls against three real members, some of
// them killed along the way: the mirror resumes, lists again when the
// changes it missed were compacted away (deletions included), and a
// transaction or a compare-and-set is never seen half done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EtcdCluster.h"
#include "NetworkFault.h"
#include "etcd/EtcdSettings.h"
#include "settings/SharedSettingsMap.h"
#include "tests/TestDoubles.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits until the mirror holds `expected`; false when it does not within
// `timeout`.
bool WaitForContents(const EtcdMirror& mirror, const Entries& expected,
                     milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (EntriesOf(mirror.Snapshot()) != expected) {
    if (Clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A write while members die may be false with its outcome unknown (it was
// sent, and never sent again): the key is read to learn whether it landed,
// and the write made again when it did not.
bool WriteSurely(EtcdSettings& writer, const std::string& key,
                 const std::optional<std::string>& value) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (value ? writer.Set(key, *value) : writer.Unset(key)) {
      return true;
    }
    std::string held;
    const bool present = writer.Get(key, held);
    if (writer.LastFailure() != EtcdFailure::None &&
        writer.LastFailure() != EtcdFailure::Absent) {
      continue;  // not known yet: ask again
    }
    if (value ? present && held == *value : !present) {
      return true;
    }
  }
  return false;
}

// The mirror reaches members 0 and 1 only; each is killed in turn while
// changes are made, so whichever one it watched through, it had to resume.
TEST(EtcdMirrorFaultTest, ResumesAfterItsMemberIsKilled) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions mirrorOptions = cluster.Options();
  mirrorOptions.endpoints = {cluster.ClientUrl(0), cluster.ClientUrl(1)};
  mirrorOptions.keyPrefix = "/fleet/";
  EtcdOptions writeOptions = cluster.Options();
  writeOptions.keyPrefix = "/fleet/";
  writeOptions.requestTimeout = milliseconds(5000);
  EtcdSettings writer(writeOptions);

  EtcdMirror mirror(mirrorOptions, "app/");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  Entries expected;
  for (std::size_t member = 0; member < 2; ++member) {
    ASSERT_TRUE(cluster.Kill(member));
    const auto killed = Clock::now();
    for (int i = 0; i < 5; ++i) {
      const std::string key =
          "m" + std::to_string(member) + "." + std::to_string(i);
      ASSERT_TRUE(WriteSurely(writer, "app/" + key, "v" + std::to_string(i)));
      expected[key] = "v" + std::to_string(i);
    }
    ASSERT_TRUE(WriteSurely(writer, "app/m" + std::to_string(member) + ".0",
                            std::nullopt));
    expected.erase("m" + std::to_string(member) + ".0");
    EXPECT_TRUE(WaitForContents(mirror, expected, milliseconds(10000)))
        << testing::PrintToString(EntriesOf(mirror.Snapshot()));
    ReportFigure("mirror: kill of member " + std::to_string(member) +
                     " to the changes made meanwhile",
                 MillisecondsSince(killed));
    ASSERT_TRUE(cluster.Restart(member));
    ASSERT_TRUE(cluster.WaitHealthy(member, milliseconds(10000)))
        << cluster.LogTail(member);
  }
  SettingsMap listed;
  ASSERT_TRUE(writer.GetPrefix("app/", listed));
  EXPECT_EQ(listed.Size(), expected.size());
}

// The mirror's only member is down while keys are changed and deleted
// elsewhere and the history compacted: when it returns the watch cannot
// resume, and the mirror lists again, deletions included and notified.
TEST(EtcdMirrorFaultTest, ListsAgainAfterACompactionAndDropsWhatWasDeleted) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  ASSERT_GT(cluster.PutRaw(1, "c/kept", "1"), 0);
  ASSERT_GT(cluster.PutRaw(1, "c/changed", "old"), 0);
  ASSERT_GT(cluster.PutRaw(1, "c/deleted", "soon"), 0);
  EtcdOptions options = cluster.MemberOptions(0);
  options.requestTimeout = milliseconds(1000);
  EtcdMirror mirror(options, "c/");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  ChangeLog told;
  const Subscription subscription = mirror.Subscribe("", told.Callback());

  ASSERT_TRUE(cluster.Kill(0));
  // Member 0 may have been the leader: the writes may meet the election.
  EtcdOptions elsewhere = cluster.MemberOptions(1);
  elsewhere.requestTimeout = milliseconds(5000);
  EtcdSettings other(elsewhere);
  ASSERT_TRUE(WriteSurely(other, "c/changed", "new"));
  ASSERT_TRUE(WriteSurely(other, "c/added", "2"));
  ASSERT_TRUE(WriteSurely(other, "c/deleted", std::nullopt));
  ASSERT_TRUE(cluster.Compact(1, cluster.Revision(1)));
  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(10000)))
      << cluster.LogTail(0);

  const Entries expected = {{"added", "2"}, {"changed", "new"}, {"kept", "1"}};
  EXPECT_TRUE(WaitForContents(mirror, expected, milliseconds(15000)))
      << "the mirror holds "
      << testing::PrintToString(EntriesOf(mirror.Snapshot()));
  EXPECT_GE(mirror.Revision(), other.LastRevision());
  EXPECT_TRUE(told.Saw({"deleted", std::nullopt}));
  EXPECT_TRUE(told.Saw({"changed", "new"}));
  // And it goes on following changes.
  ASSERT_TRUE(other.Set("c/later", "3"));
  EXPECT_TRUE(mirror.WaitForRevision(other.LastRevision(), milliseconds(5000)));
  EXPECT_EQ(mirror.State(), EtcdMirrorState::InSync)
      << "changes arrive, so the watch stands";
}

// Members are killed and restarted one after another while one writer
// changes three keys together, another counts with compare-and-set, and
// readers check every state the mirror shows: the three keys always agree,
// and every compare-and-set that returned true counted exactly once.
TEST(EtcdMirrorFaultTest, TransactionsStayWholeUnderMemberKills) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.keyPrefix = "/kills/";
  options.requestTimeout = milliseconds(3000);
  EtcdSettings setup(options);
  ASSERT_TRUE(setup.Apply({{"a", "0"}, {"b", "0"}, {"c", "0"}, {"n", "0"}}));
  EtcdMirror mirror(options, "");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> checks{0};
  std::thread reader([&] {
    while (!done) {
      const SettingsMap seen = mirror.Snapshot();
      std::string a;
      std::string b;
      std::string c;
      if (!seen.Get("a", a) || !seen.Get("b", b) || !seen.Get("c", c) ||
          a != b || b != c) {
        ++torn;
      }
      ++checks;
    }
  });
  std::atomic<int> applied{0};
  std::thread transactions([&] {
    EtcdSettings own(options);
    for (int i = 1; !done; ++i) {
      const std::string value = std::to_string(i);
      if (own.Apply({{"a", value}, {"b", value}, {"c", value}})) {
        ++applied;
      }
    }
  });
  std::vector<int> counted;
  std::thread counter([&] {
    EtcdSettings own(options);
    std::string current = "0";
    while (!done) {
      const std::string next = std::to_string(std::stoi(current) + 1);
      if (own.CompareAndSet("n", current, next)) {
        counted.push_back(std::stoi(next));
        current = next;
      } else {
        std::string read;
        if (own.Get("n", read)) {
          current = read;
        }
      }
    }
  });
  for (std::size_t round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(milliseconds(700));
    ASSERT_TRUE(cluster.Kill(round));
    std::this_thread::sleep_for(milliseconds(700));
    ASSERT_TRUE(cluster.Restart(round));
    ASSERT_TRUE(cluster.WaitHealthy(round, milliseconds(10000)))
        << cluster.LogTail(round);
  }
  std::this_thread::sleep_for(milliseconds(500));
  done = true;
  reader.join();
  transactions.join();
  counter.join();

  EXPECT_EQ(torn.load(), 0) << "of " << checks.load() << " states seen";
  EXPECT_GT(applied.load(), 0);
  SettingsMap listed;
  std::int64_t revision = 0;
  ASSERT_TRUE(setup.GetPrefix("", listed, &revision));
  std::string a;
  std::string b;
  std::string c;
  ASSERT_TRUE(listed.Get("a", a));
  ASSERT_TRUE(listed.Get("b", b));
  ASSERT_TRUE(listed.Get("c", c));
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_GE(std::stoi(a), applied.load());
  // Each true compare-and-set moved the counter by one, once.
  std::string n;
  ASSERT_TRUE(listed.Get("n", n));
  const std::set<int> distinct(counted.begin(), counted.end());
  EXPECT_EQ(distinct.size(), counted.size());
  EXPECT_GE(std::stoi(n), static_cast<int>(counted.size()));
  if (!counted.empty()) {
    EXPECT_GE(std::stoi(n), counted.back());
  }
  EXPECT_TRUE(mirror.WaitForRevision(revision, milliseconds(10000)));
  EXPECT_EQ(EntriesOf(mirror.Snapshot()), EntriesOf(listed));
}

// Packets to the mirror's first member are dropped, not refused: its watch
// goes quiet, its check finds the member silent, and it goes on through
// another member; writes through it end within the request timeout.
TEST(EtcdMirrorFaultTest, KeepsUpWhenItsMembersPacketsAreDropped) {
  ZUV_REQUIRE_ETCD();
  ZUV_REQUIRE_DROPPED_PORTS();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();  // member 0 first
  options.keyPrefix = "/net/";
  options.requestTimeout = milliseconds(2000);
  options.watchCheckInterval = milliseconds(1000);
  EtcdMirror mirror(options, "");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(10000)));
  ASSERT_TRUE(mirror.Set("before", "1"));  // a writer's connection to it

  const DroppedPort drop(PortOf(cluster.ClientUrl(0)));
  ASSERT_TRUE(drop.Ok()) << "could not add the nftables rule";
  const auto dropped = Clock::now();
  EtcdOptions elsewhere = cluster.MemberOptions(1);
  elsewhere.keyPrefix = "/net/";
  EtcdSettings other(elsewhere);
  ASSERT_TRUE(WriteSurely(other, "during", "2"));
  ASSERT_TRUE(WaitForContents(mirror, {{"before", "1"}, {"during", "2"}},
                              milliseconds(10000)));
  ReportFigure("mirror: packets dropped to the change made meanwhile",
               MillisecondsSince(dropped));

  // A write from the mirror: through the silent member's open connection
  // it may be sent into the void (false, outcome unknown), never for longer
  // than the request timeout; the next one goes elsewhere.
  const milliseconds bound = options.requestTimeout + milliseconds(1000);
  auto start = Clock::now();
  if (!mirror.Set("write", "3")) {
    EXPECT_EQ(mirror.LastFailure(), EtcdFailure::OutcomeUnknown);
  }
  EXPECT_LT(MillisecondsSince(start), static_cast<double>(bound.count()));
  start = Clock::now();
  bool written = false;
  for (int attempt = 0; attempt < 3 && !written; ++attempt) {
    written = mirror.Set("write", "4");
  }
  EXPECT_TRUE(written);
  std::string value;
  EXPECT_TRUE(mirror.Get("write", value));
  EXPECT_EQ(value, "4");
  EXPECT_EQ(mirror.State(), EtcdMirrorState::InSync);
}

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
