// EtcdSettings and EtcdWatcher when members fail: killed, paused (so that
// connections hang instead of being refused), all gone, restarted; a watch
// across a member failure and across a compaction; a value over the
// server's request size limit. Each case reports the time its operations
// took, for the notes on a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a call may take beyond its requestTimeout: scheduling, the last
// connection's teardown, a slow sanitizer build.
constexpr milliseconds kMargin{1000};
constexpr milliseconds kRequestTimeout{2000};

// The endpoints with `first` moved to the front, so that a client tries
// that member before any other.
EtcdOptions WithFirst(const EtcdCluster& cluster, std::size_t first) {
  EtcdOptions options = cluster.OptionsWithFirst(first);
  options.requestTimeout = kRequestTimeout;
  return options;
}

// --- One member of three killed ------------------------------------------

enum class Victim { Follower, Leader };

struct KillCase {
  const char* name;
  Victim victim;
};

class KillOneMemberTest : public ::testing::TestWithParam<KillCase> {};

// The killed member is the first endpoint, and the client had a live
// connection to it, so the first call after the kill must notice the dead
// connection and go on to another member within the same call.
TEST_P(KillOneMemberTest, EveryLaterOperationSucceeds) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const auto leader = cluster.WaitForLeader(milliseconds(5000));
  ASSERT_TRUE(leader.has_value());
  const std::size_t victim = GetParam().victim == Victim::Leader
                                 ? *leader
                                 : cluster.OtherMember(*leader);

  EtcdSettings store(WithFirst(cluster, victim));
  ASSERT_TRUE(store.Set("before", "1"));
  std::string value;
  ASSERT_TRUE(store.Get("before", value));

  ASSERT_TRUE(cluster.Kill(victim));
  const auto start = Clock::now();
  const bool first = store.Set("first", "after the kill");
  ReportFigure(std::string("first Set after killing the ") + GetParam().name,
               MillisecondsSince(start));
  if (GetParam().victim == Victim::Leader && !first) {
    // Sent to a member that forwarded it to the dead leader before it knew:
    // the write was sent and no answer came, so it is not sent again.
    EXPECT_EQ(static_cast<int>(store.LastFailure()),
              static_cast<int>(EtcdFailure::OutcomeUnknown));
    EXPECT_TRUE(store.Set("first", "after the kill"));
  } else {
    EXPECT_TRUE(first);
  }

  const auto rest = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const std::string key = "key" + std::to_string(i);
    EXPECT_TRUE(store.Set(key, std::to_string(i))) << key;
    value.clear();
    EXPECT_TRUE(store.Get(key, value)) << key;
    EXPECT_EQ(value, std::to_string(i));
    EXPECT_TRUE(store.Unset(key)) << key;
  }
  ReportFigure(
      std::string("60 later operations after killing the ") + GetParam().name,
      MillisecondsSince(rest));
  value.clear();
  EXPECT_TRUE(store.Get("first", value));
  EXPECT_EQ(value, "after the kill");
  EXPECT_TRUE(store.Get("before", value));
  EXPECT_EQ(value, "1");
}

// Serializable reads need no leader: they keep being answered while the
// remaining members elect a new one.
TEST_P(KillOneMemberTest, SerializableReadsAreAnsweredAtOnce) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const auto leader = cluster.WaitForLeader(milliseconds(5000));
  ASSERT_TRUE(leader.has_value());
  const std::size_t victim = GetParam().victim == Victim::Leader
                                 ? *leader
                                 : cluster.OtherMember(*leader);
  EtcdOptions options = WithFirst(cluster, victim);
  options.serializableReads = true;
  EtcdSettings store(options);
  ASSERT_TRUE(store.Set("read", "me"));
  // Wait until every member has applied the write, so that whichever one
  // answers knows the key.
  std::string raw;
  for (std::size_t i = 0; i < cluster.Size(); ++i) {
    const auto until = Clock::now() + milliseconds(2000);
    while (!cluster.GetRaw(i, "read", raw) && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  ASSERT_TRUE(cluster.Kill(victim));
  const auto start = Clock::now();
  std::string value;
  EXPECT_TRUE(store.Get("read", value));
  EXPECT_EQ(value, "me");
  ReportFigure(std::string("first serializable Get after killing the ") +
                   GetParam().name,
               MillisecondsSince(start));
}

INSTANTIATE_TEST_SUITE_P(
    Members, KillOneMemberTest,
    ::testing::Values(KillCase{"follower", Victim::Follower},
                      KillCase{"leader", Victim::Leader}),
    [](const ::testing::TestParamInfo<KillCase>& testCase) {
      return testCase.param.victim == Victim::Leader ? "Leader" : "Follower";
    });

// --- Members that hang -----------------------------------------------------

// A paused member still accepts connections (the kernel completes them) but
// never answers: each call must give up within its requestTimeout.
TEST(EtcdHangingMemberTest, PausedOnlyMemberFailsWithinTheTimeout) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.requestTimeout = milliseconds(1000);
  EtcdSettings store(options);
  ASSERT_TRUE(store.Set("kept", "old"));
  ASSERT_TRUE(cluster.Pause(0));

  double slowest = 0;
  std::string value = "untouched";
  auto start = Clock::now();
  EXPECT_FALSE(store.Get("kept", value));
  slowest = std::max(slowest, MillisecondsSince(start));
  EXPECT_EQ(value, "untouched");
  start = Clock::now();
  EXPECT_FALSE(store.Set("kept", "new"));
  slowest = std::max(slowest, MillisecondsSince(start));
  start = Clock::now();
  EXPECT_FALSE(store.Unset("kept"));
  slowest = std::max(slowest, MillisecondsSince(start));
  ReportFigure("slowest call to a paused member (requestTimeout 1000 ms)",
               slowest);
  EXPECT_LE(slowest,
            static_cast<double>((options.requestTimeout + kMargin).count()));

  // Continued, it answers again. The calls that timed out had sent their
  // requests, and the member reads them once it runs: what they asked for
  // may still happen, even after later calls, so "kept" may hold "old",
  // "new" or nothing. The checks use a fresh key.
  ASSERT_TRUE(cluster.Continue(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(5000))) << cluster.LogTail(0);
  EXPECT_TRUE(store.Set("fresh", "value"));
  EXPECT_TRUE(store.Get("fresh", value));
  EXPECT_EQ(value, "value");
}

// A paused follower as the first endpoint: its attempt is cut short so that
// the call still succeeds through another member in time.
TEST(EtcdHangingMemberTest, PausedFirstEndpointIsPassedOver) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const auto leader = cluster.WaitForLeader(milliseconds(5000));
  ASSERT_TRUE(leader.has_value());
  const std::size_t follower = cluster.OtherMember(*leader);
  EtcdSettings store(WithFirst(cluster, follower));
  ASSERT_TRUE(store.Set("k", "1"));
  ASSERT_TRUE(cluster.Pause(follower));

  // A read goes on to another member.
  auto start = Clock::now();
  std::string value;
  EXPECT_TRUE(store.Get("k", value));
  EXPECT_EQ(value, "1");
  ReportFigure("Get with a paused first endpoint", MillisecondsSince(start));

  // A write sent on the paused member's open connection may yet be carried
  // out: it is not sent again, and the next write starts elsewhere.
  EtcdSettings writer(WithFirst(cluster, follower));
  ASSERT_TRUE(cluster.Continue(follower));
  ASSERT_TRUE(writer.Set("k", "1"));
  ASSERT_TRUE(cluster.Pause(follower));
  start = Clock::now();
  EXPECT_FALSE(writer.Set("k", "2"));
  EXPECT_EQ(writer.LastFailure(), EtcdFailure::OutcomeUnknown);
  EXPECT_LT(MillisecondsSince(start),
            static_cast<double>((kRequestTimeout / 2 + kMargin).count()));
  std::string raw;
  ASSERT_TRUE(cluster.GetRaw(*leader, "k", raw));
  EXPECT_EQ(raw, "1") << "the write was sent again to another member";
  start = Clock::now();
  EXPECT_TRUE(writer.Set("k", "3"));
  EXPECT_TRUE(writer.Get("k", value));
  EXPECT_EQ(value, "3");
  ReportFigure("Set and Get after a write left open on a paused member",
               MillisecondsSince(start));
}

// --- Every member gone, then back -----------------------------------------

enum class Loss { Killed, Paused };

struct LossCase {
  const char* name;
  Loss loss;
};

class AllMembersGoneTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(AllMembersGoneTest, EveryCallFailsInTimeAndSucceedsOnceTheyAreBack) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.requestTimeout = kRequestTimeout;
  EtcdSettings store(options);
  ASSERT_TRUE(store.Set("kept", "old"));

  for (std::size_t i = 0; i < cluster.Size(); ++i) {
    ASSERT_TRUE(GetParam().loss == Loss::Killed ? cluster.Kill(i)
                                                : cluster.Pause(i));
  }
  double slowest = 0;
  std::string value = "untouched";
  for (int round = 0; round < 2; ++round) {
    auto start = Clock::now();
    EXPECT_FALSE(store.Get("kept", value));
    slowest = std::max(slowest, MillisecondsSince(start));
    start = Clock::now();
    EXPECT_FALSE(store.Set("kept", "new"));
    slowest = std::max(slowest, MillisecondsSince(start));
    start = Clock::now();
    EXPECT_FALSE(store.Unset("kept"));
    slowest = std::max(slowest, MillisecondsSince(start));
  }
  EXPECT_EQ(value, "untouched");
  ReportFigure(std::string("slowest call with every member ") +
                   GetParam().name + " (requestTimeout 2000 ms)",
               slowest);
  EXPECT_LE(slowest,
            static_cast<double>((options.requestTimeout + kMargin).count()));

  const auto back = Clock::now();
  for (std::size_t i = 0; i < cluster.Size(); ++i) {
    ASSERT_TRUE(GetParam().loss == Loss::Killed ? cluster.Restart(i)
                                                : cluster.Continue(i));
  }
  // The same object, once the members have a leader again.
  bool answered = false;
  while (!answered && Clock::now() - back < milliseconds(15000)) {
    answered = store.Set("probe", "1");
  }
  ReportFigure(std::string("first successful Set after every member ") +
                   GetParam().name + " came back",
               MillisecondsSince(back));
  ASSERT_TRUE(answered);
  if (GetParam().loss == Loss::Killed) {
    // Refused connections carried nothing: the old value is intact.
    EXPECT_TRUE(store.Get("kept", value));
    EXPECT_EQ(value, "old");
  }
  // Paused members read the requests of the calls that timed out once they
  // run again, so those may still take effect, even after later calls have
  // succeeded: nothing is asserted on "kept", the checks use a fresh key.
  EXPECT_TRUE(store.Set("fresh", "again"));
  EXPECT_TRUE(store.Get("fresh", value));
  EXPECT_EQ(value, "again");
  EXPECT_TRUE(store.Unset("fresh"));
}

INSTANTIATE_TEST_SUITE_P(
    Members, AllMembersGoneTest,
    ::testing::Values(LossCase{"killed", Loss::Killed},
                      LossCase{"paused", Loss::Paused}),
    [](const ::testing::TestParamInfo<LossCase>& testCase) {
      return testCase.param.loss == Loss::Killed ? "Killed" : "Paused";
    });

// --- The watcher across failures ------------------------------------------

struct Change {
  EtcdEvent::Type type;
  std::string key;
  std::string value;
};

// Writes through `writer`: puts and deletes in a fixed pattern. A failed
// put is a fatal failure: call it inside ASSERT_NO_FATAL_FAILURE.
void WriteChanges(EtcdSettings& writer, const std::string& tag,
                  std::vector<Change>& expected) {
  for (int i = 0; i < 10; ++i) {
    const std::string key = tag + std::to_string(i % 4);
    if (i % 3 == 2) {
      if (writer.Unset(key))
        expected.push_back({EtcdEvent::Type::Delete, key, ""});
    } else {
      const std::string value = tag + "-value-" + std::to_string(i);
      ASSERT_TRUE(writer.Set(key, value))
          << key << ", reason " << static_cast<int>(writer.LastFailure());
      expected.push_back({EtcdEvent::Type::Put, key, value});
    }
  }
}

// The watcher reaches members 0 and 1 only; writes go through any member.
// Each of its members is killed in turn while changes are written, so
// whichever one it was watching through, it had to reconnect and resume.
TEST(EtcdWatcherFaultTest, ChangesMadeWhileItsMemberWasDownArriveOnceInOrder) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions watchOptions = cluster.Options();
  watchOptions.endpoints = {cluster.ClientUrl(0), cluster.ClientUrl(1)};
  watchOptions.keyPrefix = "/fleet/";
  // The writer may use any member, and may have to wait out an election.
  EtcdOptions writeOptions = cluster.Options();
  writeOptions.keyPrefix = "/fleet/";
  writeOptions.requestTimeout = milliseconds(5000);
  EtcdSettings writer(writeOptions);

  EventLog log;
  EtcdWatcher watcher(watchOptions, "app.",
                      [&](const EtcdEvent& event) { log.Add(event); });
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));

  std::vector<Change> expected;
  ASSERT_NO_FATAL_FAILURE(WriteChanges(writer, "app.before.", expected));
  // Not under the watched prefix: never delivered.
  ASSERT_TRUE(writer.Set("other.key", "x"));
  for (std::size_t member = 0; member < 2; ++member) {
    ASSERT_TRUE(log.WaitForCount(expected.size(), milliseconds(5000)));
    ASSERT_TRUE(cluster.Kill(member));
    const auto killed = Clock::now();
    // A write is not sent twice: one that meets an election ("leader
    // changed") is false. Write once the members left have a leader.
    ASSERT_TRUE(cluster.WaitHealthy(2, milliseconds(10000)));
    const std::size_t first = expected.size();
    ASSERT_NO_FATAL_FAILURE(WriteChanges(
        writer, "app.down" + std::to_string(member) + ".", expected));
    ASSERT_TRUE(log.WaitForCount(first + 1, milliseconds(10000)));
    ReportFigure("watcher: kill of member " + std::to_string(member) +
                     " to delivery of the first change made meanwhile",
                 MillisecondsSince(killed));
    ASSERT_TRUE(cluster.Restart(member));
    ASSERT_TRUE(cluster.WaitHealthy(member, milliseconds(10000)))
        << cluster.LogTail(member);
  }
  ASSERT_NO_FATAL_FAILURE(WriteChanges(writer, "app.after.", expected));
  ASSERT_TRUE(log.WaitForCount(expected.size(), milliseconds(10000)));
  // Give a duplicate the chance to show up.
  std::this_thread::sleep_for(milliseconds(200));

  const std::vector<EtcdEvent> events = log.Events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].key, expected[i].key) << i;
    EXPECT_EQ(events[i].value, expected[i].value) << i;
    if (i > 0) {
      EXPECT_GT(events[i].revision, events[i - 1].revision) << i;
    }
  }
}

// A watch asked to start at a revision that was compacted away reports a
// resync first, then goes on with the changes that follow.
TEST(EtcdWatcherFaultTest, CompactedStartRevisionGivesOneResync) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const std::int64_t old = cluster.PutRaw(0, "w.a", "1");
  ASSERT_GT(old, 0);
  cluster.PutRaw(0, "w.a", "2");
  const std::int64_t compacted = cluster.PutRaw(0, "w.a", "3");
  ASSERT_TRUE(cluster.Compact(0, compacted));

  EventLog log;
  EtcdWatcher watcher(
      cluster.Options(), "w.", [&](const EtcdEvent& event) { log.Add(event); },
      old);
  ASSERT_TRUE(log.WaitForCount(1, milliseconds(5000)));
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  const std::int64_t next = cluster.PutRaw(0, "w.b", "after");
  ASSERT_TRUE(log.WaitForCount(2, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(100));

  const std::vector<EtcdEvent> events = log.Events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].type, EtcdEvent::Type::Resync);
  EXPECT_TRUE(events[0].key.empty());
  EXPECT_GE(events[0].revision, compacted - 1);
  EXPECT_EQ(events[1].type, EtcdEvent::Type::Put);
  EXPECT_EQ(events[1].key, "w.b");
  EXPECT_EQ(events[1].value, "after");
  EXPECT_EQ(events[1].revision, next);
}

// The watcher's only member is down while changes are made and compacted
// away elsewhere; when it comes back, the watcher cannot resume and says
// so with a resync.
TEST(EtcdWatcherFaultTest, CompactionWhileDisconnectedGivesAResync) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EventLog log;
  EtcdWatcher watcher(cluster.MemberOptions(0), "c.",
                      [&](const EtcdEvent& event) { log.Add(event); });
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_GT(cluster.PutRaw(1, "c.seen", "1"), 0);
  ASSERT_TRUE(log.WaitForCount(1, milliseconds(5000)));

  ASSERT_TRUE(cluster.Kill(0));
  cluster.PutRaw(1, "c.lost", "1");
  cluster.PutRaw(1, "c.lost", "2");
  const std::int64_t compacted = cluster.PutRaw(1, "c.lost", "3");
  ASSERT_GT(compacted, 0);
  ASSERT_TRUE(cluster.Compact(1, compacted));
  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(10000)))
      << cluster.LogTail(0);

  ASSERT_TRUE(log.WaitForCount(2, milliseconds(10000)));
  const std::int64_t next = cluster.PutRaw(1, "c.next", "1");
  ASSERT_TRUE(log.WaitForCount(3, milliseconds(10000)));
  const std::vector<EtcdEvent> events = log.Events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[0].key, "c.seen");
  EXPECT_EQ(events[1].type, EtcdEvent::Type::Resync);
  EXPECT_EQ(events.back().key, "c.next");
  EXPECT_EQ(events.back().revision, next);
}

// --- Bad input the server refuses -----------------------------------------

TEST(EtcdLimitTest, ValueOverTheRequestSizeLimitIsRefusedAndTheOldOneKept) {
  ZUV_REQUIRE_ETCD();
  EtcdClusterOptions clusterOptions;
  clusterOptions.maxRequestBytes = 4096;
  EtcdCluster cluster(clusterOptions);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdSettings store(cluster.Options());
  const std::string fits(1000, 'a');
  ASSERT_TRUE(store.Set("big", fits));

  const auto start = Clock::now();
  EXPECT_FALSE(store.Set("big", std::string(8192, 'b')));
  ReportFigure("Set of a value over --max-request-bytes",
               MillisecondsSince(start));
  std::string value;
  ASSERT_TRUE(store.Get("big", value));
  EXPECT_EQ(value, fits);
  // The object is still usable after the refusal.
  EXPECT_TRUE(store.Set("small", "ok"));
}

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
