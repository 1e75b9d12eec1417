// The multi-key calls of EtcdSettings against one real member: a prefix read
// in pages at one revision, transactions of puts and deletes, compare-and-set,
// and the watcher's delivery of one revision's events together.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"
#include "tests/TestDoubles.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using std::chrono::milliseconds;
using Changes = std::map<std::string, std::optional<std::string>>;

// Tests that talk to the shared member keep to key prefixes of their own, so one test's keys do
// not turn up in another's reads. Expectations are checked from outside as well: raw writes go
// round EtcdSettings, and the member's revision, which counts writes under every prefix, tells
// whether a call wrote at all. Replies that a real member would not give on demand come from
// ScriptedServer, which hands them out by connection number and keeps the request bodies. BatchLog
// collects what a watcher's callback receives and lets the test wait for it. A watcher must be
// watching, or be given a start revision, before the writes it is expected to report.
class EtcdTransactionTest : public SharedMemberTest<EtcdTransactionTest> {};

// A key with a zero-padded number, so that key order is number order.
std::string NumberedKey(const std::string& stem, int number) {
  // Pads to six digits: 42 becomes "000042". The number has to be from 0 to 999999, since a longer
  // one would make the unsigned subtraction below wrap round.
  std::string digits = std::to_string(number);
  return stem + std::string(6 - digits.size(), '0') + digits;
}

// Writes `count` keys `stem`000000.. with `value` in transactions of 100.
bool WriteNumbered(EtcdSettings& settings, const std::string& stem, int count,
                   const std::string& value) {
  Changes batch;
  for (int i = 0; i < count; ++i) {
    batch[NumberedKey(stem, i)] = value;
    // The second condition sends the remainder: a count of 250 gives batches of 100, 100 and 50. A
    // count of 0 sends nothing and returns true.
    if (batch.size() == 100 || i + 1 == count) {
      if (!settings.Apply(batch)) {
        // Each batch is a transaction of its own, so the batches sent before a failure stay in the
        // store.
        return false;
      }
      // Without this the map would grow past 100, never equal it again, and go out whole at the
      // end.
      batch.clear();
    }
  }
  return true;
}

TEST_F(EtcdTransactionTest, GetPrefixReadsExactlyThePrefixUnderTheKeyPrefix) {
  EtcdSettings settings(Options("/apps/list/"));
  // The length is given because the key contains a zero byte, at which a plain C string would end.
  const std::string binary("svc.\0\xff", 6);
  ASSERT_TRUE(settings.Set("svc.a", "1"));
  ASSERT_TRUE(settings.Set("svc.b", ""));
  ASSERT_TRUE(settings.Set(binary, "\x80"));
  // This key and the next lie on either side of the range: "svc" sorts before "svc.", and "svd.a"
  // sorts after everything that starts with "svc.".
  ASSERT_TRUE(settings.Set("svc", "not under svc."));
  ASSERT_TRUE(settings.Set("svd.a", "after the prefix"));
  ASSERT_GT(cluster_->PutRaw(0, "/apps/other/svc.a", "another app"), 0);

  SettingsMap out;
  out.Set("stale", "cleared first");
  std::int64_t revision = 0;
  ASSERT_TRUE(settings.GetPrefix("svc.", out, &revision));
  // The raw put above raised the member's revision without this object's knowledge, so
  // LastRevision can match it only if the read itself updated it.
  EXPECT_EQ(revision, cluster_->Revision(0));
  EXPECT_EQ(settings.LastRevision(), revision);
  const Entries expected = {{"svc.a", "1"}, {"svc.b", ""}, {binary, "\x80"}};
  EXPECT_EQ(EntriesOf(out), expected);

  // The empty prefix is all of the key prefix; a prefix of nothing is empty.
  ASSERT_TRUE(settings.GetPrefix("", out));
  // The three entries above plus "svc" and "svd.a"; the other application's key is not among them.
  EXPECT_EQ(out.Size(), 5U);
  ASSERT_TRUE(settings.GetPrefix("nothing.", out));
  EXPECT_EQ(out.Size(), 0U);

  // A prefix ending in 0xFF covers its own keys only.
  ASSERT_TRUE(settings.Set("\xff", "itself"));
  ASSERT_TRUE(settings.Set("\xff\xff", "inside"));
  // 0xFF has no successor, so the first key past "/apps/list/\xff" and all its extensions comes
  // from raising the byte before it: '/' becomes '0', giving "/apps/list0". This key sits exactly
  // on that end and must be left out.
  ASSERT_GT(cluster_->PutRaw(0, "/apps/list0", "after the key prefix"), 0);
  ASSERT_TRUE(settings.GetPrefix("\xff", out));
  EXPECT_EQ(out.Size(), 2U);
}

TEST_F(EtcdTransactionTest, GetPrefixOfManyPagesIsOneRevision) {
  EtcdSettings settings(Options("/pages/"));
  // "a" and "z" bracket many keys, so they come in different pages; a
  // writer keeps them equal, changing both in one transaction.
  ASSERT_TRUE(WriteNumbered(settings, "m", 3000, "filler"));
  // Both keys exist before the writer starts, so that even the first read finds them and the size
  // is 3002 from the start.
  ASSERT_TRUE(settings.Apply({{"a", "0"}, {"z", "0"}}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer has an object of its own; the two threads meet in the store and in the done flag.
    EtcdSettings own(Options("/pages/"));
    for (int round = 1; !done; ++round) {
      const std::string value = std::to_string(round);
      // The result can be ignored: whether or not a round is applied, one transaction leaves the
      // two keys equal.
      own.Apply({{"a", value}, {"z", value}});
    }
  });
  for (int read = 0; read < 20; ++read) {
    SettingsMap out;
    std::int64_t revision = 0;
    ASSERT_TRUE(settings.GetPrefix("", out, &revision));
    ASSERT_EQ(out.Size(), 3002U);
    std::string a;
    std::string z;
    ASSERT_TRUE(out.Get("a", a));
    ASSERT_TRUE(out.Get("z", z));
    EXPECT_EQ(a, z) << "pages read at different revisions";
  }
  // Set before the join, as the writer's loop ends on nothing else.
  done = true;
  writer.join();
}

TEST_F(EtcdTransactionTest, GetPrefixOfLargeAndManyEntries) {
  struct Case {
    const char* name;
    int count;
    std::size_t valueBytes;
  };
  // One case has many small entries, the other has few but 40 MiB of values, so paging is tried by
  // number and by size.
  const Case cases[] = {
      {"a hundred thousand keys", 100000, 8},
      {"a megabyte each", 40, std::size_t{1} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EtcdOptions options = Options(std::string("/big/") + c.name + "/");
    options.requestTimeout = milliseconds(20000);
    EtcdSettings settings(options);
    const std::string value(c.valueBytes, 'v');
    // A hundred values of a megabyte would be far more than etcd takes in one request by default,
    // so large values are written one by one.
    if (c.valueBytes > 1000) {
      for (int i = 0; i < c.count; ++i) {
        ASSERT_TRUE(settings.Set(NumberedKey("k", i), value));
      }
    } else {
      ASSERT_TRUE(WriteNumbered(settings, "k", c.count, value));
    }
    SettingsMap out;
    ASSERT_TRUE(settings.GetPrefix("", out));
    ASSERT_EQ(out.Size(), static_cast<std::size_t>(c.count));
    // The map is walked in key order, which the padding makes number order, so a missing, repeated
    // or misplaced key shows at its index.
    int i = 0;
    for (const auto& [key, held] : out) {
      ASSERT_EQ(key, NumberedKey("k", i));
      ASSERT_EQ(held, value);
      ++i;
    }
  }
}

// A loopback HTTP server that answers the requests it gets, one after the
// other, with scripted replies (status and JSON body), closing each
// connection; it records the request bodies. A member whose answers a test
// chooses: here, a compaction that lands between two pages of a read.
class ScriptedServer {
 public:
  // The list needs at least one reply, because a request beyond its end is answered with the last
  // one.
  explicit ScriptedServer(std::vector<std::pair<int, std::string>> replies)
      : replies_(std::move(replies)),
        server_([this](int client, std::size_t number) {
          Answer(client, number);
        }) {}

  std::string Url() const { return server_.Url(); }
  bool Ready() const { return server_.Ready(); }
  // Returns a copy made under the lock, since the server's thread may still be appending.
  std::vector<std::string> Requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Answer(int client, std::size_t next) {
    std::string request;
    char buffer[4096];
    std::size_t bodyStart = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      // A request may arrive in several pieces, so reading goes on until the headers and the
      // announced body are both there.
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
      if (bodyStart == std::string::npos) {
        // The search covers all that has been received, because the blank line that ends the
        // headers can itself be split between two reads.
        bodyStart = request.find("\r\n\r\n");
        if (bodyStart == std::string::npos) {
          continue;
        }
        bodyStart += 4;
        // The field name with its colon and space is 16 characters, and stoul stops at the line
        // end: "Content-Length: 42" gives 42. Without the field the body counts as empty.
        const std::size_t field = request.find("Content-Length: ");
        length = field == std::string::npos
                     ? 0
                     : std::stoul(request.substr(field + 16));
      }
      if (request.size() >= bodyStart + length) {
        break;
      }
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the reply goes out, so a client that has its answer can count on finding
      // its request in the list. A connection without complete headers still adds an empty entry,
      // which keeps the count at one per connection.
      requests_.push_back(bodyStart == std::string::npos
                              ? std::string()
                              : request.substr(bodyStart));
    }
    const auto& [status, body] = next < replies_.size()
                                     ? replies_[next]
                                     : replies_.back();  // asked too often
    // The reply announces its length and the close, so the client opens a new connection for its
    // next request and the connection number selects the next scripted reply.
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  const std::vector<std::pair<int, std::string>> replies_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  LoopbackServer server_;  // last: its thread uses the members above
};

// The kvs of a range reply: keys and values base64-encoded.
std::string Kvs(const std::vector<std::pair<std::string, std::string>>& kvs) {
  std::string text = "[";
  for (const auto& [key, value] : kvs) {
    // A size above 1 means that an entry follows the bracket already, so a comma is due. For the
    // pair "p/a" and "1" the result is [{"key":"cC9h","value":"MQ=="}], and for no pairs it is [].
    text += std::string(text.size() > 1 ? "," : "") + R"({"key":")" +
            Base64Encode(key) + R"(","value":")" + Base64Encode(value) +
            R"("})";
  }
  return text + "]";
}

TEST(EtcdPrefixPagesTest, CompactionBetweenPagesStartsTheReadOverOnce) {
  const std::string compacted =
      R"({"error":"etcdserver: mvcc: required revision has been compacted",)"
      R"("code":11,"message":"etcdserver: mvcc: required revision has been compacted"})";
  // The first attempt's values are "old" and the second's "new", so any entry kept from the
  // abandoned read would show in the result.
  ScriptedServer member({
      {200, R"({"header":{"revision":"10"},"kvs":)" +
                Kvs({{"p/a", "old"},
                     {"p/b", "old"},
                     {"p/c", "old"},
                     {"p/d", "old"}}) +
                R"(,"more":true,"count":"6"})"},
      {400, compacted},
      {200, R"({"header":{"revision":"12"},"kvs":)" +
                Kvs({{"p/a", "new"},
                     {"p/b", "new"},
                     {"p/c", "new"},
                     {"p/d", "new"}}) +
                R"(,"more":true,"count":"5"})"},
      {200, R"({"header":{"revision":"12"},"kvs":)" + Kvs({{"p/e", "new"}}) +
                R"(,"more":false,"count":"1"})"},
  });
  ASSERT_TRUE(member.Ready());
  EtcdOptions options;
  options.endpoints = {member.Url()};
  EtcdSettings settings(options);
  SettingsMap out;
  std::int64_t revision = 0;
  ASSERT_TRUE(settings.GetPrefix("p/", out, &revision));
  EXPECT_EQ(revision, 12);
  EXPECT_EQ(EntriesOf(out), (Entries{{"p/a", "new"},
                                     {"p/b", "new"},
                                     {"p/c", "new"},
                                     {"p/d", "new"},
                                     {"p/e", "new"}}));
  const std::vector<std::string> requests = member.Requests();
  ASSERT_EQ(requests.size(), 4U);
  // The first page at the current revision, the second at the first's;
  // after the compaction, again from the start and then at the new one.
  EXPECT_EQ(requests[0].find("\"revision\""), std::string::npos);
  EXPECT_NE(requests[1].find(R"("revision":10)"), std::string::npos);
  EXPECT_EQ(requests[2].find("\"revision\""), std::string::npos);
  EXPECT_NE(requests[3].find(R"("revision":12)"), std::string::npos);
  // The next page starts just after the last key of the one before.
  EXPECT_NE(requests[3].find(Base64Encode(std::string("p/d\0", 4))),
            std::string::npos);

  // Refused again when it starts over: false, refused, no third attempt.
  ScriptedServer twice({
      {200, R"({"header":{"revision":"10"},"kvs":)" + Kvs({{"p/a", "1"}}) +
                R"(,"more":true})"},
      {400, compacted},
  });
  // Three requests are expected from a script of two: the read that starts over is the third, and
  // gets the compaction error again as the last reply.
  ASSERT_TRUE(twice.Ready());
  options.endpoints = {twice.Url()};
  EtcdSettings again(options);
  // The map still holds the five entries of the read above; this one makes six.
  out.Set("kept", "on failure");
  EXPECT_FALSE(again.GetPrefix("p/", out));
  EXPECT_EQ(again.LastFailure(), EtcdFailure::Refused);
  EXPECT_EQ(twice.Requests().size(), 3U);
  EXPECT_EQ(out.Size(), 6U) << "out is written only on true";
}

TEST_F(EtcdTransactionTest, ApplyTakesEffectAtOneRevisionOrNotAtAll) {
  EtcdSettings settings(Options("/apply/"));
  ASSERT_TRUE(settings.Set("gone", "x"));
  ASSERT_TRUE(settings.Set("kept", "y"));
  // Deleting a key that does not exist changes nothing and does not make the transaction fail.
  ASSERT_TRUE(settings.Apply({{"host", "db2"},
                              {"port", "5433"},
                              {"gone", std::nullopt},
                              {"never.there", std::nullopt}}));
  const std::int64_t revision = settings.LastRevision();
  EXPECT_EQ(revision, cluster_->Revision(0));
  SettingsMap out;
  std::int64_t listed = 0;
  ASSERT_TRUE(settings.GetPrefix("", out, &listed));
  EXPECT_EQ(listed, revision) << "more than one revision for the changes";
  const Entries expected = {{"host", "db2"}, {"kept", "y"}, {"port", "5433"}};
  EXPECT_EQ(EntriesOf(out), expected);

  // Too many changes for one transaction: refused whole.
  Changes tooMany;
  for (int i = 0; i < 129; ++i) {
    tooMany[NumberedKey("n", i)] = "1";
  }
  // The key already holds "db2", so a transaction applied in part would show here as well as in
  // the number of keys. With it there are 130 changes.
  tooMany["host"] = "changed";
  EXPECT_FALSE(settings.Apply(tooMany));
  EXPECT_EQ(settings.LastFailure(), EtcdFailure::Refused);
  ASSERT_TRUE(settings.GetPrefix("", out));
  EXPECT_EQ(out.Size(), 3U);
  std::string host;
  ASSERT_TRUE(out.Get("host", host));
  EXPECT_EQ(host, "db2");
  tooMany.erase("host");
  // Taking out "host" and then the first numbered key brings 130 down to 128, the most that etcd
  // accepts in a transaction by default.
  tooMany.erase(tooMany.begin());
  EXPECT_TRUE(settings.Apply(tooMany)) << "128 changes fit";

  // A change that etcd refuses (the empty key without a key prefix) refuses
  // the rest with it.
  EtcdSettings bare(Options(""));
  // This object adds no prefix, so the second key is the very one that the other object calls
  // "host".
  EXPECT_FALSE(bare.Apply({{"", "refused"}, {"/apply/host", "changed"}}));
  EXPECT_EQ(bare.LastFailure(), EtcdFailure::Refused);
  ASSERT_TRUE(settings.Get("host", host));
  EXPECT_EQ(host, "db2");
}

TEST_F(EtcdTransactionTest, EmptyApplyIsTrueWithoutARequest) {
  EtcdOptions options;
  options.endpoints = {"http://127.0.0.1:1"};
  EtcdSettings unreachable(options);
  // Leaves a failure behind on purpose: the empty Apply below has to reset it to None, although it
  // contacts nobody.
  EXPECT_FALSE(unreachable.Apply({{"k", "v"}}));
  EXPECT_EQ(unreachable.LastFailure(), EtcdFailure::Unreachable);
  EXPECT_TRUE(unreachable.Apply({}));
  EXPECT_EQ(unreachable.LastFailure(), EtcdFailure::None);
  SettingsMap out;
  EXPECT_FALSE(unreachable.GetPrefix("", out));
  EXPECT_EQ(unreachable.LastFailure(), EtcdFailure::Unreachable);
  EXPECT_FALSE(unreachable.CompareAndSet("k", std::nullopt, "v"));
  EXPECT_EQ(unreachable.LastFailure(), EtcdFailure::Unreachable);
}

TEST_F(EtcdTransactionTest, CompareAndSetTakesEffectOnlyWhenTheCompareHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    // No value means that the key must be absent, which differs from an empty value.
    std::optional<std::string> expected;
    // No value means that the key is to be deleted.
    std::optional<std::string> desired;
    bool result;
    std::optional<std::string> after;
  };
  using std::nullopt;
  const Case cases[] = {
      {"create an absent key", nullopt, nullopt, "v", true, "v"},
      {"absent stays absent", nullopt, nullopt, nullopt, true, nullopt},
      {"present is not absent", "a", nullopt, "v", false, "a"},
      {"present compared absent, no change", "a", nullopt, nullopt, false, "a"},
      {"replace the expected value", "a", "a", "b", true, "b"},
      {"same value again", "a", "a", "a", true, "a"},
      {"another value", "a", "x", "b", false, "a"},
      {"delete the expected value", "a", "a", nullopt, true, nullopt},
      {"delete another value", "a", "x", nullopt, false, "a"},
      {"absent is no value", nullopt, "a", "b", false, nullopt},
      {"absent is not the empty value", nullopt, "", "b", false, nullopt},
      {"the empty value is not absent", "", nullopt, "b", false, ""},
      {"the empty value compared", "", "", "b", true, "b"},
      {"a value is not its prefix", "ab", "a", "b", false, "ab"},
  };
  EtcdSettings settings(Options("/cas/"));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key for each case, so that no case starts from what an earlier one left.
    const std::string key = "k" + std::to_string(index++);
    if (c.before) {
      ASSERT_TRUE(settings.Set(key, *c.before));
    }
    // Taken after the preparing write. The Get further down does not raise the revision, so a
    // difference could come only from the compare-and-set.
    const std::int64_t revision = cluster_->Revision(0);
    EXPECT_EQ(settings.CompareAndSet(key, c.expected, c.desired), c.result);
    EXPECT_EQ(settings.LastFailure(),
              c.result ? EtcdFailure::None : EtcdFailure::CompareFailed);
    std::string value;
    const bool present = settings.Get(key, value);
    EXPECT_EQ(present, c.after.has_value());
    if (present && c.after) {
      EXPECT_EQ(value, *c.after);
    }
    if (!c.result) {
      EXPECT_EQ(cluster_->Revision(0), revision) << "a failed compare wrote";
    }
  }
}

TEST_F(EtcdTransactionTest, RacingCompareAndSetHasExactlyOneWinnerEachRound) {
  constexpr int kRounds = 60;
  ASSERT_TRUE(EtcdSettings(Options("/race/")).Set("counter", "0"));
  std::atomic<int> arrived{0};
  std::vector<int> wins[2];
  auto racer = [&](int self) {
    EtcdSettings own(Options("/race/"));
    for (int round = 1; round <= kRounds; ++round) {
      // Both start each round together, from the same value.
      arrived.fetch_add(1);
      // Each racer adds one per round, so round 3 starts once the count reaches 6. At least is the
      // right test: the faster racer may already have announced the next round when the slower one
      // looks.
      while (arrived.load() < 2 * round) {
        std::this_thread::yield();
      }
      if (own.CompareAndSet("counter", std::to_string(round - 1),
                            std::to_string(round))) {
        wins[self].push_back(round);
      } else {
        // The other one won: the next round starts from its value.
        std::string value;
        // The value cannot run past this round while the loser waits, because the winner is held
        // at the start of the next one until the loser arrives.
        while (!own.Get("counter", value) || value != std::to_string(round)) {
        }
      }
    }
  };
  std::thread first(racer, 0);
  std::thread second(racer, 1);
  first.join();
  second.join();
  // A total of 60 alone could hide a round won twice and another won by nobody; with the check for
  // repeats below, each round has one winner.
  EXPECT_EQ(wins[0].size() + wins[1].size(), static_cast<std::size_t>(kRounds));
  std::vector<bool> won(kRounds + 1, false);
  for (const auto& list : wins) {
    for (const int round : list) {
      EXPECT_FALSE(won[static_cast<std::size_t>(round)]) << "round " << round;
      won[static_cast<std::size_t>(round)] = true;
    }
  }
  std::string value;
  ASSERT_TRUE(EtcdSettings(Options("/race/")).Get("counter", value));
  EXPECT_EQ(value, std::to_string(kRounds));
}

// Collects the batches a revision watcher delivers. A batch is kept before
// its events are counted, so that a wait for a count of events sees every
// batch that brought them.
class BatchLog {
 public:
  // The callback keeps a pointer to this log, so the log must outlive the watcher; the tests
  // declare it first.
  EtcdWatcher::RevisionCallback Callback() {
    return [this](const std::vector<EtcdEvent>& events) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        batches_.push_back(events);
      }
      for (const EtcdEvent& event : events) {
        all_.Add(event);
      }
    };
  }
  std::vector<std::vector<EtcdEvent>> WaitForEvents(std::size_t count) {
    // After a timeout the batches so far are returned, and the caller's check of their number
    // fails.
    all_.WaitForCount(count, milliseconds(5000));
    const std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  EventLog all_;
  std::mutex mutex_;
  std::vector<std::vector<EtcdEvent>> batches_;
};

TEST_F(EtcdTransactionTest, RevisionWatcherDeliversEachRevisionTogether) {
  const EtcdOptions options = Options("/batch/");
  EtcdSettings settings(options);
  BatchLog log;
  EtcdWatcher watcher(options, "", log.Callback());
  // No start revision is given, so a write made before the watch is in place could be missed.
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  ASSERT_TRUE(settings.Set("single", "1"));
  ASSERT_TRUE(settings.Apply(
      {{"z", "last"}, {"a", "first"}, {"m", "middle"}, {"single", {}}}));
  ASSERT_TRUE(settings.Unset("a"));

  // One event from the first write, four from the transaction and one from the last delete.
  const auto batches = log.WaitForEvents(6);
  ASSERT_EQ(batches.size(), 3U);
  EXPECT_EQ(batches[0].size(), 1U);
  ASSERT_EQ(batches[1].size(), 4U);
  // The changes are held in a map, so the transaction lists them in key order and not in the order
  // written above.
  const char* order[] = {"a", "m", "single", "z"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batches[1][i].key, order[i]);
    EXPECT_EQ(batches[1][i].revision, batches[1][0].revision);
  }
  EXPECT_EQ(batches[1][2].type, EtcdEvent::Type::Delete);
  ASSERT_EQ(batches[2].size(), 1U);
  EXPECT_EQ(batches[2][0].type, EtcdEvent::Type::Delete);
  EXPECT_LT(batches[1][0].revision, batches[2][0].revision);
}

TEST_F(EtcdTransactionTest, RevisionWatcherReplaysByRevisionAndResyncsAlone) {
  const EtcdOptions options = Options("/batch-replay/");
  EtcdSettings settings(options);
  ASSERT_TRUE(settings.Apply({{"a", "1"}, {"b", "1"}}));
  const std::int64_t first = settings.LastRevision();
  ASSERT_TRUE(settings.Apply({{"a", "2"}, {"b", "2"}}));
  {
    BatchLog log;
    // The start revision is included in the replay, so both transactions arrive, with two events
    // each.
    EtcdWatcher watcher(options, "", log.Callback(), first);
    const auto batches = log.WaitForEvents(4);
    ASSERT_EQ(batches.size(), 2U);
    EXPECT_EQ(batches[0].size(), 2U);
    EXPECT_EQ(batches[1].size(), 2U);
    EXPECT_EQ(batches[1][0].value, "2");
  }
  // Compacting at the current revision discards the history that a watch from the first
  // transaction would need.
  ASSERT_TRUE(cluster_->Compact(0, cluster_->Revision(0)));
  BatchLog log;
  EtcdWatcher watcher(options, "", log.Callback(), first);
  // The resync tells the callback to reload; later changes follow it.
  ASSERT_EQ(log.WaitForEvents(1).size(), 1U);
  ASSERT_TRUE(settings.Set("a", "3"));
  // The count runs from the creation of the log, so the resync is the first of the two events.
  const auto batches = log.WaitForEvents(2);
  ASSERT_EQ(batches.size(), 2U);
  ASSERT_EQ(batches[0].size(), 1U);
  EXPECT_EQ(batches[0][0].type, EtcdEvent::Type::Resync);
  ASSERT_EQ(batches[1].size(), 1U);
  EXPECT_EQ(batches[1][0].value, "3");
}

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
