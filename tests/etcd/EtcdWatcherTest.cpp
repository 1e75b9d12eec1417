// EtcdWatcher against one real member: which changes it delivers and how
// (order, keys without the key prefix, any bytes, deletes), replay from a
// start revision, a compacted start revision, and a prompt stop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

using std::chrono::milliseconds;

// CPU time this process has used so far, in milliseconds (the members are
// other processes and do not count).
double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 +
           static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A loopback HTTP server that answers every request with one fixed line
// of JSON and closes the connection: a member whose watch stream carries a
// message of the wrong shape.
class OneLineServer {
 public:
  explicit OneLineServer(std::string line)
      : line_(std::move(line)),
        server_([this](int client, std::size_t) { Answer(client); }) {}

  std::string Url() const { return server_.Url(); }
  bool Ready() const { return server_.Ready(); }

 private:
  void Answer(int client) const {
    // The request is small: its headers and body come in one read or
    // two; what is left unread does not matter.
    char buffer[4096];
    (void)::recv(client, buffer, sizeof buffer, 0);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\n\r\n" +
        line_ + "\n";
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  const std::string line_;
  LoopbackServer server_;  // last: its thread reads line_
};

class EtcdWatcherTest : public SharedMemberTest<EtcdWatcherTest> {};

TEST_F(EtcdWatcherTest, DeliversChangesUnderThePrefixInRevisionOrder) {
  const EtcdOptions options = Options("/app/");
  EtcdSettings settings(options);
  EventLog recorder;
  EtcdWatcher watcher(options, "svc.", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));

  const std::string binaryKey("svc.\0\xff", 6);
  const std::string binaryValue("\x80\0\xfe", 3);
  ASSERT_TRUE(settings.Set("svc.a", "1"));
  ASSERT_TRUE(settings.Set("other", "not watched"));
  ASSERT_TRUE(settings.Set("svc", "not under the prefix"));
  ASSERT_GT(cluster_->PutRaw(0, "/other-app/svc.a", "not watched"), 0);
  ASSERT_TRUE(settings.Set(binaryKey, binaryValue));
  ASSERT_TRUE(settings.Set("svc.a", ""));
  ASSERT_TRUE(settings.Unset("svc.a"));

  const std::vector<EtcdEvent> events = recorder.WaitFor(4);
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0].type, EtcdEvent::Type::Put);
  EXPECT_EQ(events[0].key, "svc.a");
  EXPECT_EQ(events[0].value, "1");
  EXPECT_EQ(events[1].type, EtcdEvent::Type::Put);
  EXPECT_EQ(events[1].key, binaryKey);
  EXPECT_EQ(events[1].value, binaryValue);
  EXPECT_EQ(events[2].type, EtcdEvent::Type::Put);
  EXPECT_EQ(events[2].key, "svc.a");
  EXPECT_EQ(events[2].value, "");
  EXPECT_EQ(events[3].type, EtcdEvent::Type::Delete);
  EXPECT_EQ(events[3].key, "svc.a");
  EXPECT_EQ(events[3].value, "");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(events[i - 1].revision, events[i].revision);
  }
  EXPECT_EQ(events.back().revision, cluster_->Revision(0));

  // Nothing else arrives: the writes outside the prefix stay unseen.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(recorder.Events().size(), 4U);
}

TEST_F(EtcdWatcherTest, PrefixEndingInByteFFCoversOnlyItsKeys) {
  const EtcdOptions options = Options("ff/");
  EtcdSettings settings(options);
  EventLog recorder;
  EtcdWatcher watcher(options, "\xff", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_TRUE(settings.Set("\xfe", "below"));
  ASSERT_TRUE(settings.Set("\xff", "itself"));
  ASSERT_TRUE(settings.Set("\xff\xff\x01", "inside"));
  ASSERT_GT(cluster_->PutRaw(0, "ff0", "after the key prefix"), 0);
  ASSERT_TRUE(settings.Set(std::string("\xff\x00", 2), "last"));

  const std::vector<EtcdEvent> events = recorder.WaitFor(3);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].key, "\xff");
  EXPECT_EQ(events[1].key, "\xff\xff\x01");
  EXPECT_EQ(events[2].key, std::string("\xff\x00", 2));
}

TEST_F(EtcdWatcherTest, EmptyPrefixWithoutKeyPrefixSeesEveryKey) {
  const EtcdOptions options = Options("");
  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_GT(cluster_->PutRaw(0, std::string(1, '\0'), "lowest"), 0);
  ASSERT_GT(cluster_->PutRaw(0, "\xff\xff", "highest"), 0);
  const std::vector<EtcdEvent> events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].key, std::string(1, '\0'));
  EXPECT_EQ(events[1].key, "\xff\xff");
}

TEST_F(EtcdWatcherTest, StartRevisionReplaysFromThere) {
  const EtcdOptions options = Options("replay/");
  const std::int64_t first = cluster_->PutRaw(0, "replay/k", "1");
  const std::int64_t second = cluster_->PutRaw(0, "replay/k", "2");
  const std::int64_t third = cluster_->PutRaw(0, "replay/k", "3");
  ASSERT_GT(first, 0);
  ASSERT_GT(third, second);

  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback(), second);
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_GT(cluster_->PutRaw(0, "replay/k", "4"), 0);
  const std::vector<EtcdEvent> events = recorder.WaitFor(3);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].revision, second);
  EXPECT_EQ(events[0].value, "2");
  EXPECT_EQ(events[1].revision, third);
  EXPECT_EQ(events[2].value, "4");
}

TEST_F(EtcdWatcherTest, CompactedStartRevisionGivesOneResyncThenChanges) {
  const EtcdOptions options = Options("compacted/");
  const std::int64_t old = cluster_->PutRaw(0, "compacted/k", "old");
  ASSERT_GT(cluster_->PutRaw(0, "compacted/k", "newer"), old);
  const std::int64_t current = cluster_->Revision(0);
  ASSERT_TRUE(cluster_->Compact(0, current));

  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback(), old);
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  std::vector<EtcdEvent> events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].type, EtcdEvent::Type::Resync);
  EXPECT_EQ(events[0].key, "");
  EXPECT_GE(events[0].revision, current);

  const std::int64_t after = cluster_->PutRaw(0, "compacted/k", "after");
  events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].type, EtcdEvent::Type::Put);
  EXPECT_EQ(events[1].value, "after");
  EXPECT_EQ(events[1].revision, after);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(recorder.Events().size(), 2U) << "more than one resync";
}

TEST_F(EtcdWatcherTest, DestructionIsPromptAndEndsTheCallbacks) {
  const EtcdOptions options = Options("stop/");
  EtcdSettings settings(options);
  EventLog recorder;
  auto watcher =
      std::make_unique<EtcdWatcher>(options, "", recorder.Callback());
  ASSERT_TRUE(watcher->WaitUntilWatching(milliseconds(5000)));
  ASSERT_TRUE(settings.Set("k", "1"));
  ASSERT_EQ(recorder.WaitFor(1).size(), 1U);

  const auto start = std::chrono::steady_clock::now();
  watcher.reset();
  const double stopMs = MillisecondsSince(start);
  // Room for a loaded machine under sanitizers, yet below the second that
  // waiting out the quiet stream (or a reconnection backoff) would take.
  EXPECT_LT(stopMs, 1000.0);
  RecordProperty("watcher_stop_ms", std::to_string(stopMs));

  ASSERT_TRUE(settings.Set("k", "2"));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(recorder.Events().size(), 1U);
}

TEST_F(EtcdWatcherTest, UnreachableClusterNeverWatchesAndStopsPromptly) {
  EtcdOptions options = Options("unreachable/");
  options.endpoints = {"http://127.0.0.1:1"};
  EventLog recorder;
  auto watcher =
      std::make_unique<EtcdWatcher>(options, "", recorder.Callback());
  EXPECT_FALSE(watcher->WaitUntilWatching(milliseconds(500)));
  const auto start = std::chrono::steady_clock::now();
  watcher.reset();
  // Below the 1 s connect timeout and the backoff cap.
  EXPECT_LT(MillisecondsSince(start), 1000.0);
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(EtcdWatcherTest, NoEndpointNeverWatchesAndSaysSoAtOnce) {
  EtcdOptions options = Options("none/");
  options.endpoints.clear();
  EventLog recorder;
  const EtcdWatcher watcher(options, "", recorder.Callback());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watcher.WaitUntilWatching(milliseconds(2000)));
  // Well below the 2 s it would wait if it did not know at once.
  EXPECT_LT(MillisecondsSince(start), 1000.0);
}

TEST_F(EtcdWatcherTest, UnreachableFirstEndpointIsPassedOver) {
  EtcdOptions options = Options("second/");
  options.endpoints = {"http://127.0.0.1:1", cluster_->ClientUrl(0)};
  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_GT(cluster_->PutRaw(0, "second/k", "v"), 0);
  const std::vector<EtcdEvent> events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].key, "k");
}

TEST_F(EtcdWatcherTest, QuietStreamIsCheckedWithoutBusyWaiting) {
  EtcdOptions options = Options("quiet/");
  options.requestTimeout = milliseconds(300);
  options.watchCheckInterval = milliseconds(1000);  // a check every second
  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  const double cpuBefore = CpuMs();
  std::this_thread::sleep_for(milliseconds(2600));
  const double idleCpu = CpuMs() - cpuBefore;
  // Two or three small checks (slower under sanitizers); a spinning thread
  // would use the whole 2.6 s.
  EXPECT_LT(idleCpu, 1000.0);
  RecordProperty("idle_watcher_cpu_ms", std::to_string(idleCpu));

  // The checks passed, so the stream stayed and still delivers, once.
  ASSERT_GT(cluster_->PutRaw(0, "quiet/k", "v"), 0);
  ASSERT_EQ(recorder.WaitFor(1).size(), 1U);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(recorder.Events().size(), 1U);
}

// What a quiet watcher costs the cluster: the checks of its stream, counted
// by the member itself (the unary Range calls it served), against the
// interval the options give.
struct CheckRateCase {
  const char* name;
  std::optional<milliseconds> interval;  // none: the default
  milliseconds quiet;
  double fewest;
  double most;
};

class EtcdWatcherCheckRateTest
    : public ::testing::TestWithParam<CheckRateCase> {};

TEST_P(EtcdWatcherCheckRateTest, QuietWatcherChecksOncePerInterval) {
  ZUV_REQUIRE_ETCD();
  const CheckRateCase& param = GetParam();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  if (param.interval) options.watchCheckInterval = *param.interval;
  const std::string ranges = R"(grpc_server_started_total{grpc_method="Range")";
  EventLog log;
  EtcdWatcher watcher(options, "quiet/", log.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  double before = 0;
  // The counter appears with the first Range call the member serves.
  cluster.Metric(0, ranges, before);
  std::this_thread::sleep_for(param.quiet);
  double after = 0;
  ASSERT_TRUE(cluster.Metric(0, ranges, after))
      << "the member served no Range call";
  const double checks = after - before;
  ReportCount(std::string("checks of a quiet watcher, ") + param.name,
              static_cast<long long>(checks));
  EXPECT_GE(checks, param.fewest);
  EXPECT_LE(checks, param.most);
  // The checks passed: the stream stays and delivers.
  ASSERT_GT(cluster.PutRaw(0, "quiet/k", "v"), 0);
  EXPECT_TRUE(log.WaitForCount(1, milliseconds(5000)));
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, EtcdWatcherCheckRateTest,
    ::testing::Values(
        // At most one request per 10 s by default.
        CheckRateCase{"Default", std::nullopt, milliseconds(12500), 1, 2},
        CheckRateCase{"EverySecond", milliseconds(1000), milliseconds(3600), 2,
                      4}),
    [](const ::testing::TestParamInfo<CheckRateCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

// A member that hangs (SIGSTOP) keeps its connections open and silent; the
// watcher finds out with its check and goes on through another member,
// from where it left off.
TEST(EtcdWatcherHangTest, HangingMemberIsLeftForAnother) {
  ZUV_REQUIRE_ETCD();
  EtcdClusterOptions clusterOptions;
  clusterOptions.members = 3;
  EtcdCluster cluster(clusterOptions);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.endpoints = {cluster.ClientUrl(0), cluster.ClientUrl(1)};
  options.requestTimeout = milliseconds(500);
  options.watchCheckInterval = milliseconds(1000);
  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_GT(cluster.PutRaw(2, "k", "before"), 0);
  ASSERT_EQ(recorder.WaitFor(1).size(), 1U);

  ASSERT_TRUE(cluster.Pause(0));  // the member it watches through
  const auto paused = std::chrono::steady_clock::now();
  // Member 0 answered no heartbeats: wait for the others to agree on a
  // leader before writing.
  ASSERT_TRUE(cluster.WaitHealthy(2, milliseconds(10000)));
  const std::int64_t first = cluster.PutRaw(2, "k", "while paused 1");
  const std::int64_t second = cluster.PutRaw(2, "k", "while paused 2");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  const std::vector<EtcdEvent> events =
      recorder.WaitFor(3, milliseconds(10000));
  const double delay = MillisecondsSince(paused);
  RecordProperty("hang_to_delivery_ms", std::to_string(delay));
  ASSERT_TRUE(cluster.Continue(0));
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1].revision, first);
  EXPECT_EQ(events[2].revision, second);
  EXPECT_EQ(events[2].value, "while paused 2");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(recorder.Events().size(), 3U) << "a change came twice";
}

// A stream message with a field of the wrong type ends that stream as
// failed (nothing escapes into libcurl) and the watcher goes on through the
// next member.
struct MalformedCase {
  const char* name;
  const char* line;
};

class EtcdWatcherMalformedTest
    : public EtcdWatcherTest,
      public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(EtcdWatcherMalformedTest, StreamIsLeftForTheNextMember) {
  OneLineServer server(GetParam().line);
  ASSERT_TRUE(server.Ready());
  EtcdOptions options = Options("bad/");
  options.endpoints = {server.Url(), cluster_->ClientUrl(0)};
  EventLog recorder;
  EtcdWatcher watcher(options, "", recorder.Callback());
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_GT(cluster_->PutRaw(0, "bad/k", "real"), 0);
  const std::vector<EtcdEvent> events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].key, "k");
  EXPECT_EQ(events[0].value, "real");
}

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, EtcdWatcherMalformedTest,
    ::testing::Values(
        MalformedCase{"CreatedString", R"({"result":{"created":"yes"}})"},
        MalformedCase{"CanceledNumber", R"({"result":{"canceled":1}})"},
        MalformedCase{"HeaderNotObject",
                      R"({"result":{"created":true,"header":[1]}})"},
        MalformedCase{
            "EventTypeNumber",
            R"({"result":{"events":[{"type":7,"kv":{"key":"YmFkL2s=",)"
            R"("mod_revision":"9","value":"ZmFrZQ=="}}]}})"}),
    [](const ::testing::TestParamInfo<MalformedCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
