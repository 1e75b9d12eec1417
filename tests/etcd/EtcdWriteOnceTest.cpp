// Writes under member failures: a write that returned true is applied
// exactly once, never again later over other clients' writes; a write whose
// outcome was left open is not sent again within the call. Checked against
// the cluster's own history (a watch from the first revision), with members
// stopped (SIGSTOP: connections hang, the member handles what it holds once
// it runs again), killed, and cut off by dropped packets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EtcdCluster.h"
#include "NetworkFault.h"
#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every put under `prefix` the cluster ever applied, in revision order, as
// a watch from revision 1 sees it (nothing is compacted in these tests).
// Ends once a marker written last has arrived.
std::vector<EtcdEvent> History(EtcdCluster& cluster, const std::string& prefix,
                               std::size_t member) {
  EventLog log;
  EtcdOptions options = cluster.Options();
  EtcdWatcher watcher(options, prefix, log.Callback(), 1);
  EXPECT_TRUE(watcher.WaitUntilWatching(milliseconds(10000)));
  const std::string marker = prefix + "~end";
  EXPECT_GT(cluster.PutRaw(member, marker, "end"), 0);
  const auto deadline = Clock::now() + milliseconds(20000);
  std::vector<EtcdEvent> events;
  while (Clock::now() < deadline) {
    events = log.Events();
    if (!events.empty() && events.back().key == marker) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(!events.empty() && events.back().key == marker)
      << "the history did not arrive";
  events.erase(std::remove_if(events.begin(), events.end(),
                              [&](const EtcdEvent& event) {
                                return event.key == marker ||
                                       event.type != EtcdEvent::Type::Put;
                              }),
               events.end());
  return events;
}

std::map<std::string, int> CountValues(const std::vector<EtcdEvent>& events) {
  std::map<std::string, int> counts;
  for (const EtcdEvent& event : events) ++counts[event.value];
  return counts;
}

// Writes on the cluster's own path until one is taken (an election may be
// under way after a member was stopped).
bool PutEventually(EtcdCluster& cluster, std::size_t member,
                   const std::string& key, const std::string& value) {
  const auto deadline = Clock::now() + milliseconds(15000);
  while (Clock::now() < deadline) {
    if (cluster.PutRaw(member, key, value) > 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// The first fault, repeated: a Set through a stopped first endpoint, then
// a write by another client, then the member resumed. The Set must not have
// been sent on to the other members, and a Set that returned true appears
// once in the history, before the other client's write.
TEST(EtcdWriteOnceTest, SetThroughAStoppedFirstEndpointIsNeverAppliedAgain) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  constexpr int kRounds = 8;
  int unknown = 0;
  int appliedLate = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto leader = cluster.WaitForLeader(milliseconds(10000));
    ASSERT_TRUE(leader.has_value());
    // The stopped member is the leader in every other round.
    const std::size_t stopped =
        round % 2 == 0 ? *leader : cluster.OtherMember(*leader);
    const std::size_t other = cluster.OtherMember(stopped);
    EtcdOptions options = cluster.OptionsWithFirst(stopped);
    options.requestTimeout = milliseconds(2000);
    EtcdSettings store(options);
    const std::string key = "g" + std::to_string(round);
    const std::string tag = std::to_string(round);
    ASSERT_TRUE(store.Set(key, "warm" + tag));  // its connection stays open

    ASSERT_TRUE(cluster.Pause(stopped));
    const bool old = store.Set(key, "old" + tag);
    const EtcdFailure failure = store.LastFailure();
    ASSERT_TRUE(cluster.WaitHealthy(other, milliseconds(15000)));
    std::string raw;
    ASSERT_TRUE(cluster.GetRaw(other, key, raw));
    if (!old) {
      ++unknown;
      EXPECT_EQ(static_cast<int>(failure),
                static_cast<int>(EtcdFailure::OutcomeUnknown));
      EXPECT_NE(raw, "old" + tag) << "sent again to another member";
    }
    // The same object goes on: the next write starts with another member.
    EXPECT_TRUE(store.Set(key, "mine" + tag));
    ASSERT_TRUE(PutEventually(cluster, other, key, "new" + tag));

    ASSERT_TRUE(cluster.Continue(stopped));
    ASSERT_TRUE(cluster.WaitHealthy(stopped, milliseconds(15000)));
    // Time for the resumed member to handle what it held.
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_TRUE(cluster.GetRaw(other, key, raw));
    if (raw == "old" + tag) ++appliedLate;
  }

  const std::vector<EtcdEvent> history = History(cluster, "g", 0);
  const std::map<std::string, int> counts = CountValues(history);
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = std::to_string(round);
    const auto count = [&](const std::string& value) {
      const auto found = counts.find(value + tag);
      return found == counts.end() ? 0 : found->second;
    };
    EXPECT_EQ(count("warm"), 1) << "round " << round;
    EXPECT_EQ(count("mine"), 1) << "round " << round;
    EXPECT_EQ(count("new"), 1) << "round " << round;
    EXPECT_LE(count("old"), 1) << "round " << round;
    // What returned true is never applied after the other client's write.
    std::vector<std::string> order;
    for (const EtcdEvent& event : history) {
      if (event.key == "g" + tag) order.push_back(event.value);
    }
    const auto mine = std::find(order.begin(), order.end(), "mine" + tag);
    const auto later = std::find(order.begin(), order.end(), "new" + tag);
    EXPECT_TRUE(mine < later) << "round " << round;
  }
  ReportCount("writes left open by a stopped member (of 8)", unknown);
  ReportCount("of those, carried out once the member ran again", appliedLate);
}

// A run of writes while members are killed and stopped in turn: every
// write that returned true is in the history exactly once; one that failed
// without being sent (Unreachable) never; one whose outcome was left open
// at most once.
TEST(EtcdWriteOnceTest, EverySuccessfulWriteIsAppliedExactlyOnceUnderFaults) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();

  struct Write {
    std::string value;
    bool ok;
    EtcdFailure failure;
  };
  std::vector<Write> writes;
  std::atomic<bool> done{false};
  EtcdOptions options = cluster.Options();
  options.requestTimeout = milliseconds(1000);
  std::thread writer([&] {
    EtcdSettings store(options);
    for (int n = 0; !done.load(); ++n) {
      const std::string value = "v" + std::to_string(n);
      const bool ok = store.Set("h/k" + std::to_string(n % 5), value);
      writes.push_back({value, ok, store.LastFailure()});
    }
  });

  // The faults, from this thread: the members it restarts are tied to it.
  for (int step = 0; step < 8; ++step) {
    const auto member = static_cast<std::size_t>(step % 3);
    std::this_thread::sleep_for(milliseconds(600));
    if (step % 2 == 0) {
      ASSERT_TRUE(cluster.Pause(member));
      std::this_thread::sleep_for(milliseconds(1200));
      ASSERT_TRUE(cluster.Continue(member));
    } else {
      ASSERT_TRUE(cluster.Kill(member));
      std::this_thread::sleep_for(milliseconds(700));
      ASSERT_TRUE(cluster.Restart(member));
    }
    ASSERT_TRUE(cluster.WaitHealthy(member, milliseconds(15000)))
        << cluster.LogTail(member);
  }
  done = true;
  writer.join();
  ASSERT_TRUE(cluster.WaitAllHealthy(milliseconds(15000)));
  std::this_thread::sleep_for(milliseconds(1000));

  const std::map<std::string, int> counts =
      CountValues(History(cluster, "h/", 0));
  int succeeded = 0;
  int unknown = 0;
  int unknownApplied = 0;
  int unsent = 0;
  for (const Write& write : writes) {
    const auto found = counts.find(write.value);
    const int applied = found == counts.end() ? 0 : found->second;
    EXPECT_LE(applied, 1) << write.value << " applied twice";
    if (write.ok) {
      ++succeeded;
      EXPECT_EQ(applied, 1) << write.value << " returned true";
    } else if (write.failure == EtcdFailure::OutcomeUnknown) {
      ++unknown;
      unknownApplied += applied;
    } else {
      ++unsent;
      EXPECT_EQ(static_cast<int>(write.failure),
                static_cast<int>(EtcdFailure::Unreachable))
          << write.value;
      EXPECT_EQ(applied, 0) << write.value << " failed unsent, yet applied";
    }
  }
  EXPECT_GT(succeeded, 0);
  ReportCount("writes that returned true", succeeded);
  ReportCount("writes whose outcome was unknown", unknown);
  ReportCount("of those, applied", unknownApplied);
  ReportCount("writes that failed unsent", unsent);
}

// --- Packets dropped, no process dead --------------------------------------

TEST(EtcdNetworkFaultTest, MemberWhosePacketsAreDroppedIsPassedOver) {
  ZUV_REQUIRE_ETCD();
  ZUV_REQUIRE_DROPPED_PORTS();
  EtcdCluster cluster(ThreeMembers());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const std::size_t cut = 0;
  EtcdOptions options = cluster.OptionsWithFirst(cut);
  options.requestTimeout = milliseconds(2000);
  options.watchCheckInterval = milliseconds(1000);
  const milliseconds bound = options.requestTimeout + milliseconds(1500);

  EventLog log;
  EtcdOptions watchOptions = options;
  watchOptions.endpoints.resize(2);  // the cut member, then another
  EtcdWatcher watcher(watchOptions, "net/", log.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(10000)));
  EtcdSettings warm(options);
  ASSERT_TRUE(warm.Set("net/before", "1"));
  ASSERT_TRUE(log.WaitForCount(1, milliseconds(5000)));

  const DroppedPort drop(PortOf(cluster.ClientUrl(cut)));
  ASSERT_TRUE(drop.Ok()) << "could not add the nftables rule";
  const auto dropped = Clock::now();

  // A fresh object: its connection to the cut member is never made, so the
  // write was certainly not sent there and goes on to another member.
  EtcdSettings fresh(options);
  auto start = Clock::now();
  EXPECT_TRUE(fresh.Set("net/fresh", "2"));
  EXPECT_LT(MillisecondsSince(start), static_cast<double>(bound.count()));
  ReportFigure("Set through a cut first member, new connection",
               MillisecondsSince(start));
  std::string value;
  start = Clock::now();
  EXPECT_TRUE(fresh.Get("net/fresh", value));
  EXPECT_EQ(value, "2");
  EXPECT_LT(MillisecondsSince(start), static_cast<double>(bound.count()));

  // An object whose connection to it was open: a read goes on; a write
  // sent into the void is false, in time, with its outcome unknown.
  start = Clock::now();
  EXPECT_TRUE(warm.Get("net/fresh", value));
  EXPECT_LT(MillisecondsSince(start), static_cast<double>(bound.count()));
  ReportFigure("Get through a cut first member, open connection",
               MillisecondsSince(start));
  start = Clock::now();
  if (!warm.Set("net/warm", "3")) {
    EXPECT_EQ(static_cast<int>(warm.LastFailure()),
              static_cast<int>(EtcdFailure::OutcomeUnknown));
  }
  EXPECT_LT(MillisecondsSince(start), static_cast<double>(bound.count()));
  EXPECT_TRUE(warm.Set("net/warm", "4"));

  // The watcher leaves the silent stream and delivers what followed.
  ASSERT_TRUE(log.WaitForCount(2, milliseconds(10000)));
  const double delay = MillisecondsSince(dropped);
  ReportFigure(
      "watcher: drop to the first change delivered through another "
      "member (check interval 1000 ms)",
      delay);
  const std::vector<EtcdEvent> events = log.Events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[1].key, "net/fresh");
}

// Reads one HTTP request with a Content-Length body from `client`; its
// body, or nothing when the connection ended first.
std::string ReadBody(int client) {
  std::string request;
  char buffer[4096];
  for (;;) {
    const std::size_t head = request.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::size_t field = request.find("Content-Length: ");
      const std::size_t length = field == std::string::npos
                                     ? 0
                                     : std::stoul(request.substr(field + 16));
      if (request.size() >= head + 4 + length) {
        return request.substr(head + 4, length);
      }
    }
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return {};
    }
    request.append(buffer, static_cast<std::size_t>(got));
  }
}

void Reply(int client) {
  const std::string body = R"({"header":{"revision":"7"}})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A kept-alive connection that dies after the member took a write, before
// any answer: libcurl would send the write again on a fresh connection by
// itself, and the member would apply it twice. The write is sent once and
// its outcome said to be unknown.
TEST(EtcdWriteOnceTest, WriteOnAConnectionThatDiesAfterTakingItIsNotSentAgain) {
  std::mutex mutex;
  std::vector<std::string> bodies;
  LoopbackServer member([&](int client, std::size_t number) {
    // The first connection answers one write, then takes the second and
    // closes without a word; later connections answer.
    for (int request = 0; request < (number == 0 ? 2 : 1); ++request) {
      const std::string body = ReadBody(client);
      if (body.empty()) {
        return;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex);
        bodies.push_back(body);
      }
      if (number != 0 || request == 0) {
        Reply(client);
      }
    }
  });
  ASSERT_TRUE(member.Ready());
  EtcdOptions options;
  options.endpoints = {member.Url()};
  EtcdSettings store(options);
  ASSERT_TRUE(store.Set("first", "1"));
  EXPECT_FALSE(store.Set("second", "2"));
  EXPECT_EQ(static_cast<int>(store.LastFailure()),
            static_cast<int>(EtcdFailure::OutcomeUnknown));
  const std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(bodies.size(), 2U) << "the second write was sent again";
}

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
