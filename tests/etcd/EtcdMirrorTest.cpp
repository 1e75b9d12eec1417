// EtcdMirror against real members: the first list, live changes and
// deletions, transactions seen whole, writes read back at once, its snapshot
// files, starting with the cluster down, the state it reports, reads that
// never wait, and the ISettings contract.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"
#include "settings/SharedSettingsMap.h"
#include "tests/SettingsConformance.h"
#include "tests/TemporaryDirectory.h"
#include "tests/TestDoubles.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The tests write through one path (a separate EtcdSettings, the cluster's raw access or the
// mirror itself) and compare what the mirror then serves and notifies. A mirror learns of others'
// writes with a delay, so the usual order is WaitUntilSynced, write, then WaitForRevision on the
// writer's last revision before checking. The fixture's tests keep apart by taking a key prefix
// each, from /m1/ to /m6/. Tests that end or pause a member start an EtcdCluster of their own, so
// that the others are not disturbed. The conformance subjects at the end put the mirror through
// the general ISettings tests.
class EtcdMirrorTest : public SharedMemberTest<EtcdMirrorTest> {};

TEST_F(EtcdMirrorTest, ListsFirstThenFollowsChangesAndDeletions) {
  EtcdSettings writer(Options("/m1/"));
  ASSERT_TRUE(writer.Set("svc/a", "1"));
  ASSERT_TRUE(writer.Set("svc/b", "2"));
  // "svc" shares its letters with the mirror's prefix "svc/" but lacks the slash, and "other/a"
  // shares nothing. Neither may show up in the snapshot below, where "svc/a" appears as plain "a".
  ASSERT_TRUE(writer.Set("svc", "beside the prefix"));
  ASSERT_TRUE(writer.Set("other/a", "another prefix"));

  EtcdMirror mirror(Options("/m1/"), "svc/");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  EXPECT_EQ(mirror.State(), EtcdMirrorState::InSync);
  EXPECT_FALSE(mirror.StaleSince().has_value());
  EXPECT_EQ(EntriesOf(mirror.Snapshot()), (Entries{{"a", "1"}, {"b", "2"}}));
  // At least, not equal: an etcd revision counts changes to the whole store, so the first list may
  // carry a later one than this writer's last.
  EXPECT_GE(mirror.Revision(), writer.LastRevision());

  // Subscribed after the first list, so the log holds just the changes made from here on.
  ChangeLog log;
  const Subscription subscription = mirror.Subscribe("", log.Callback());
  ASSERT_TRUE(writer.Set("svc/c", "3"));
  ASSERT_TRUE(writer.Set("other/c", "not mirrored"));
  ASSERT_TRUE(writer.Unset("svc/a"));
  // The last write has to be under the mirrored prefix: the mirror then receives an event with
  // exactly this revision, which the wait and the equality below rely on.
  ASSERT_TRUE(writer.Set("svc/b", "two"));
  ASSERT_TRUE(
      mirror.WaitForRevision(writer.LastRevision(), milliseconds(5000)));
  EXPECT_EQ(mirror.Revision(), writer.LastRevision());
  EXPECT_EQ(EntriesOf(mirror.Snapshot()), (Entries{{"b", "two"}, {"c", "3"}}));
  std::string value = "untouched";
  EXPECT_FALSE(mirror.Get("a", value));
  EXPECT_EQ(value, "untouched");
  // Changes arrive in the order they were committed, a deletion is a key with no value, and
  // "other/c" leaves no trace between them.
  const std::vector<SettingsChange> expected = {
      {"c", "3"}, {"a", std::nullopt}, {"b", "two"}};
  EXPECT_EQ(log.All(), expected);
  // A revision that never comes under the prefix is not waited for long.
  EXPECT_FALSE(
      mirror.WaitForRevision(mirror.Revision() + 1000, milliseconds(50)));
}

TEST_F(EtcdMirrorTest, TransactionsAreNeverSeenHalfApplied) {
  const EtcdOptions options = Options("/m2/");
  EtcdMirror mirror(options, "");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  ChangeLog log;
  const Subscription subscription = mirror.Subscribe("", log.Callback());

  std::atomic<bool> done{false};
  std::atomic<int> halves{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        // Both keys are read from one snapshot. Two separate Get calls on the mirror could fall on
        // either side of a transaction and report a half that was never there.
        const SettingsMap seen = mirror.Snapshot();
        std::string host;
        std::string port;
        const bool hasHost = seen.Get("host", host);
        const bool hasPort = seen.Get("port", port);
        // Before the first round both keys are absent and both strings empty, which counts as
        // whole. One key without the other, or values of different rounds, counts as a half.
        if (hasHost != hasPort || host != port) {
          ++halves;
        }
      }
    });
  }
  EtcdSettings writer(options);
  constexpr int kRounds = 100;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string value = std::to_string(round);
    ASSERT_TRUE(writer.Apply({{"host", value}, {"port", value}}));
  }
  ASSERT_TRUE(
      mirror.WaitForRevision(writer.LastRevision(), milliseconds(5000)));
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(halves.load(), 0);
  // One notification per transaction, holding both keys.
  const auto batches = log.Batches();
  // Round n is batch n - 1, so batches[0] must hold "1" for both keys and batches[99] must hold
  // "100". Merged or split notifications would change the count.
  ASSERT_EQ(batches.size(), static_cast<std::size_t>(kRounds));
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const std::string value = std::to_string(i + 1);
    const std::vector<SettingsChange> expected = {{"host", value},
                                                  {"port", value}};
    EXPECT_EQ(batches[i], expected) << i;
  }
}

TEST_F(EtcdMirrorTest, OwnWritesAreReadBackAtOnce) {
  EtcdMirror mirror(Options("/m3/"), "svc/");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  struct Step {
    const char* key;
    std::optional<std::string> write;  // none: Unset
    bool result;
    std::optional<std::string> after;
  };
  // The steps build on each other. Writing the same value again still succeeds, an empty value is
  // stored and differs from absence, and the second Unset of "a" is false with Absent because the
  // first removed it. The last value is 65536 bytes long.
  const Step steps[] = {
      {"a", "1", true, "1"},
      {"a", "2", true, "2"},
      {"a", "2", true, "2"},
      {"b", "", true, ""},
      {"a", std::nullopt, true, std::nullopt},
      {"a", std::nullopt, false, std::nullopt},
      {"c", std::string(1 << 16, 'x'), true, std::string(1 << 16, 'x')},
  };
  for (int round = 0; round < 5; ++round) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.key);
      // No wait stands between the write and the Get below: the mirror's own write must be visible
      // as soon as the call returns.
      const bool result = step.write ? mirror.Set(step.key, *step.write)
                                     : mirror.Unset(step.key);
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(mirror.LastFailure(),
                step.result ? EtcdFailure::None : EtcdFailure::Absent);
      std::string value;
      EXPECT_EQ(mirror.Get(step.key, value), step.after.has_value());
      if (step.after) {
        EXPECT_EQ(value, *step.after);
      }
    }
    // "a" is already gone after the steps. Removing "c" and "b" as well makes each of the five
    // rounds create its keys anew instead of overwriting the last round's.
    ASSERT_TRUE(mirror.Unset("c"));
    ASSERT_TRUE(mirror.Unset("b"));
  }
  // What the mirror wrote is in the cluster, under the prefix.
  ASSERT_TRUE(mirror.Set("d", "4"));
  std::string raw;
  ASSERT_TRUE(cluster_->GetRaw(0, "/m3/svc/d", raw));
  EXPECT_EQ(raw, "4");
}

TEST_F(EtcdMirrorTest, WritersOnManyThreadsEachReadTheirOwnWrite) {
  EtcdMirror mirror(Options("/m4/"), "");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  std::atomic<int> stale{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      // One key per thread: no other thread can overwrite it between the Set and the Get, so a
      // different value can only be a stale read.
      const std::string key = "t" + std::to_string(t);
      for (int i = 0; i < 30; ++i) {
        const std::string value = std::to_string(i);
        std::string seen;
        if (!mirror.Set(key, value) || !mirror.Get(key, seen) ||
            seen != value) {
          ++stale;
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(stale.load(), 0);
}

// The snapshot of values the file format cannot hold: the rest is saved.
TEST_F(EtcdMirrorTest, SnapshotLeavesOutWhatTheFileCannotHold) {
  const TemporaryDirectory dir("zuv-mirror-test");
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("snapshot.cfg");
  EtcdSettings writer(Options("/m5/"));
  // Two of these six entries reach the file. Spaces at the ends of a value, a line break in key or
  // value, and an equals sign in a key keep an entry out; a leading # in a key and an equals sign
  // inside a value do not.
  ASSERT_TRUE(writer.Set("plain", "1"));
  ASSERT_TRUE(writer.Set("padded", " 1 "));
  ASSERT_TRUE(writer.Set("two\nlines", "1"));
  ASSERT_TRUE(writer.Set("lines", "a\nb"));
  ASSERT_TRUE(writer.Set("a=b", "1"));
  ASSERT_TRUE(writer.Set("#hash", "fine = too"));
  std::int64_t revision = 0;
  {
    // The files are read right after this scope closes, so the test relies on the snapshot being
    // on disk once the mirror is destroyed. The revision is copied out before that.
    EtcdMirror mirror(Options("/m5/"), "", path);
    ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
    EXPECT_EQ(mirror.Snapshot().Size(), 6U);
    revision = mirror.Revision();
  }
  SettingsMap saved;
  ASSERT_TRUE(PlainKVFile::Load(&saved, path));
  EXPECT_EQ(EntriesOf(saved),
            (Entries{{"#hash", "fine = too"}, {"plain", "1"}}));
  SettingsMap revisionFile;
  ASSERT_TRUE(PlainKVFile::Load(&revisionFile, path + ".revision"));
  EXPECT_EQ(EntriesOf(revisionFile),
            (Entries{{"revision", std::to_string(revision)}}));
}

// The revision file on disk never claims more than the contents beside it
// hold: each write of "n" is known by its revision, and whenever the
// revision file says R, the contents read after it hold a value of "n"
// written at R or later.
TEST_F(EtcdMirrorTest, SnapshotOnDiskIsNeverOlderThanItsRevision) {
  const TemporaryDirectory dir("zuv-mirror-test");
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("snapshot.cfg");
  const EtcdOptions options = Options("/m6/");
  EtcdSettings writer(options);
  ASSERT_TRUE(writer.Set("n", "0"));
  std::map<std::int64_t, int> revisions;  // revision -> value written
  std::mutex mutex;
  // The mirror syncs after this write, so a revision it saves is not below this entry, and the
  // lookup in the loop finds a write to compare with.
  revisions[writer.LastRevision()] = 0;
  EtcdMirror mirror(options, "", path);
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));

  std::atomic<bool> done{false};
  std::thread changes([&] {
    for (int i = 1; !done; ++i) {
      if (writer.Set("n", std::to_string(i))) {
        const std::lock_guard<std::mutex> lock(mutex);
        // Recorded only after Set returns, so the mirror may save a revision before it is in the
        // map. The lookup then lands on the write before it and asks for a smaller value, which
        // weakens that one check but cannot fail it wrongly.
        revisions[writer.LastRevision()] = i;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  int checks = 0;
  int saves = 0;
  std::string lastRevisionText;
  const auto end = Clock::now() + milliseconds(3500);
  while (Clock::now() < end) {
    SettingsMap revisionFile;
    SettingsMap contents;
    std::string revisionText;
    std::string n;
    // The revision is read before the contents on purpose. A save between the two reads can then
    // only make the contents newer, which the check allows; in the other order, old contents could
    // be paired with a newer revision.
    if (!PlainKVFile::Load(&revisionFile, path + ".revision") ||
        !revisionFile.Get("revision", revisionText) ||
        !PlainKVFile::Load(&contents, path) || !contents.Get("n", n)) {
      std::this_thread::sleep_for(milliseconds(2));
      continue;
    }
    if (revisionText != lastRevisionText) {
      ++saves;
      lastRevisionText = revisionText;
    }
    const std::int64_t onDisk = std::stoll(revisionText);
    const std::lock_guard<std::mutex> lock(mutex);
    // The newest write at or before the revision on disk.
    auto at = revisions.upper_bound(onDisk);
    // With writes at revisions 10, 11 and 14 holding 0, 1 and 2, a file that says 12 makes
    // upper_bound stop at 14. One step back is 11, so "n" must be at least 1.
    ASSERT_NE(at, revisions.begin());
    --at;
    EXPECT_GE(std::stoi(n), at->second) << "revision " << onDisk;
    ++checks;
  }
  done = true;
  changes.join();
  EXPECT_GT(checks, 0);
  // About one save a second while changes arrive, not one per change.
  EXPECT_GE(saves, 2);
  // A change about every 5 ms for 3.5 s could mean hundreds of saves if each were written out. The
  // first revision text seen counts as a save too, hence the room on both sides of one per second.
  EXPECT_LE(saves, 6);
}

TEST_F(EtcdMirrorTest, ClusterOfNoMembersServesTheSnapshotAndNeverSyncs) {
  const TemporaryDirectory dir("zuv-mirror-test");
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("snapshot.cfg");
  SettingsMap last;
  last.Set("greeting", "hello");
  ASSERT_TRUE(PlainKVFile::Save(last, path));
  SettingsMap revision;
  revision.Set("revision", "42");
  ASSERT_TRUE(PlainKVFile::Save(revision, path + ".revision"));

  EtcdOptions nowhere;
  nowhere.endpoints = {"http://127.0.0.1:1"};
  nowhere.requestTimeout = milliseconds(200);
  const auto start = Clock::now();
  EtcdMirror mirror(nowhere, "", path);
  std::string value;
  // Read with no wait after construction: the constructor must have loaded both files by the time
  // it returns.
  EXPECT_TRUE(mirror.Get("greeting", value));
  EXPECT_EQ(value, "hello");
  EXPECT_EQ(mirror.Revision(), 42);
  EXPECT_EQ(mirror.State(), EtcdMirrorState::Starting);
  // Never having been in sync, the mirror counts as stale from its own construction, which lies
  // between `start` and now.
  ASSERT_TRUE(mirror.StaleSince().has_value());
  EXPECT_LE(*mirror.StaleSince(), Clock::now());
  EXPECT_GE(*mirror.StaleSince(), start);
  EXPECT_FALSE(mirror.WaitUntilSynced(milliseconds(300)));
  EXPECT_FALSE(mirror.Set("greeting", "bye"));
  EXPECT_EQ(mirror.LastFailure(), EtcdFailure::Unreachable);
  EXPECT_FALSE(mirror.Unset("greeting"));
  EXPECT_EQ(mirror.LastFailure(), EtcdFailure::Unreachable);
  // The refused Set and Unset must leave the local copy as it was, or readers would see a value
  // the cluster never took.
  EXPECT_TRUE(mirror.Get("greeting", value));
  EXPECT_EQ(value, "hello");
}

// --- With a member of its own: stopped, killed, restarted -----------------

TEST(EtcdMirrorMemberTest, StartsFromTheSnapshotWhileDownAndCatchesUp) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const TemporaryDirectory dir("zuv-mirror-test");
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("snapshot.cfg");
  EtcdOptions options = cluster.Options();
  options.keyPrefix = "/apps/";
  options.requestTimeout = milliseconds(500);
  std::int64_t savedRevision = 0;
  {
    EtcdMirror mirror(options, "svc/", path);
    ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
    ASSERT_TRUE(mirror.Set("kept", "1"));
    ASSERT_TRUE(mirror.Set("changed", "old"));
    ASSERT_TRUE(mirror.Set("deleted", "soon"));
    savedRevision = mirror.Revision();
  }
  ASSERT_TRUE(cluster.Terminate(0));

  EtcdMirror mirror(options, "svc/", path);
  EXPECT_EQ(mirror.State(), EtcdMirrorState::Starting);
  EXPECT_EQ(mirror.Revision(), savedRevision);
  EXPECT_EQ(EntriesOf(mirror.Snapshot()),
            (Entries{{"changed", "old"}, {"deleted", "soon"}, {"kept", "1"}}));
  ChangeLog log;
  // Subscribed while the member is still down, so that changes found while catching up are logged
  // as well as those that arrive live.
  const Subscription subscription = mirror.Subscribe("", log.Callback());
  EXPECT_FALSE(mirror.WaitUntilSynced(milliseconds(500)));

  // Back, and changed by others before the mirror gets to it.
  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(20000)));
  ASSERT_GT(cluster.PutRaw(0, "/apps/svc/changed", "new"), 0);
  EtcdSettings other(options);
  ASSERT_TRUE(other.Unset("svc/deleted"));
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(10000)));
  // The mirror may have synced between the restart and the two changes, in which case
  // WaitUntilSynced returns at once. Waiting for the later change's revision covers both.
  ASSERT_TRUE(mirror.WaitForRevision(other.LastRevision(), milliseconds(5000)));
  EXPECT_EQ(mirror.State(), EtcdMirrorState::InSync);
  EXPECT_EQ(EntriesOf(mirror.Snapshot()),
            (Entries{{"changed", "new"}, {"kept", "1"}}));
  std::vector<SettingsChange> all = log.All();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      SettingsChange{"deleted", std::nullopt}),
            all.end())
      << "the deletion was not notified";
}

TEST(EtcdMirrorMemberTest,
     StateGoesStaleWhenTheClusterGoesAndBackWhenItReturns) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.requestTimeout = milliseconds(500);
  EtcdMirror mirror(options, "state/");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  ASSERT_TRUE(mirror.Set("k", "1"));

  ASSERT_TRUE(cluster.Terminate(0));
  const auto gone = Clock::now();
  while (mirror.State() != EtcdMirrorState::Stale &&
         Clock::now() - gone < milliseconds(5000)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ReportFigure("mirror: member ended to state Stale", MillisecondsSince(gone));
  // The loop above ends on success and on its 5 s limit alike; this tells them apart.
  ASSERT_EQ(mirror.State(), EtcdMirrorState::Stale);
  ASSERT_TRUE(mirror.StaleSince().has_value());
  EXPECT_GE(*mirror.StaleSince(), gone);
  std::string value;
  EXPECT_TRUE(mirror.Get("k", value)) << "the last known value is served";
  const auto before = Clock::now();
  EXPECT_FALSE(mirror.Set("k", "2"));
  // The margin over the 500 ms request timeout is for a loaded machine; a Set that kept waiting
  // for the member to return would exceed it.
  EXPECT_LT(MillisecondsSince(before), 1500.0);

  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(20000)));
  const auto back = Clock::now();
  while (mirror.State() != EtcdMirrorState::InSync &&
         Clock::now() - back < milliseconds(10000)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(mirror.State(), EtcdMirrorState::InSync);
  EXPECT_FALSE(mirror.StaleSince().has_value());
  ASSERT_TRUE(mirror.Set("k", "3"));
  ASSERT_TRUE(mirror.Get("k", value));
  EXPECT_EQ(value, "3");
}

// With the only member stopped, a writer is stuck in Set for up to the
// request timeout; readers on eight threads go on at full speed.
TEST(EtcdMirrorMemberTest, ReadsNeverWaitForAStuckWrite) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.requestTimeout = milliseconds(2000);
  EtcdMirror mirror(options, "");
  ASSERT_TRUE(mirror.WaitUntilSynced(milliseconds(5000)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(mirror.Set("k" + std::to_string(i), std::to_string(i)));
  }
  // Paused, not ended: the request gets no answer instead of a failed connection, so Set waits out
  // its timeout and cannot know whether the write was taken. That is why OutcomeUnknown is
  // expected below, not Unreachable.
  ASSERT_TRUE(cluster.Pause(0));
  std::atomic<bool> writing{false};
  std::atomic<bool> writeResult{true};
  std::thread writer([&] {
    writing = true;
    writeResult = mirror.Set("k1", "stuck");
  });
  while (!writing) {
    std::this_thread::yield();
  }
  std::atomic<bool> done{false};
  // One slot per reader thread, so the figures need no lock; they are read only after the joins.
  std::vector<double> worst(8, 0.0);
  std::vector<long> reads(8, 0);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::string value;
      while (!done) {
        const auto start = Clock::now();
        const bool found =
            mirror.Get("k" + std::to_string(reads[t] % 100), value);
        worst[t] = std::max(worst[t], MillisecondsSince(start));
        if (!found) {
          // A key not found fails the test through the same limit: the maximum taken above never
          // lets a later, quicker read lower this figure.
          worst[t] = 1e9;
        }
        ++reads[t];
      }
    });
  }
  // Shorter than the writer's 2000 ms timeout, so the reads fall within the time Set is stuck.
  std::this_thread::sleep_for(milliseconds(1500));
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  writer.join();
  ASSERT_TRUE(cluster.Continue(0));
  EXPECT_FALSE(writeResult.load());
  EXPECT_EQ(mirror.LastFailure(), EtcdFailure::OutcomeUnknown);
  const double worstRead = *std::max_element(worst.begin(), worst.end());
  ReportFigure("mirror: worst read with a write stuck on a stopped member",
               worstRead);
  // Far below the request timeout the writer waits out.
  EXPECT_LT(worstRead, 200.0);
  // A low worst time would mean little if a reader had hardly run; more than 1000 reads in 1.5 s
  // shows that each kept going.
  for (const long count : reads) {
    EXPECT_GT(count, 1000);
  }
}

// --- The ISettings contract ----------------------------------------------

class MirrorSubjectBase : public ConformanceSubject {
 protected:
  // Returns void because the ASSERT macros need it. If one of them fails, mirror_ stays null, so
  // Settings() may be used only after a start that passed.
  void Start(const std::string& keyPrefix, const std::string& prefix) {
    ZUV_REQUIRE_ETCD();
    ASSERT_TRUE(cluster_.Start()) << cluster_.Error();
    EtcdOptions options = cluster_.Options();
    options.keyPrefix = keyPrefix;
    mirror_ = std::make_unique<EtcdMirror>(options, prefix);
    ASSERT_TRUE(mirror_->WaitUntilSynced(milliseconds(5000)));
  }

 public:
  ISettings& Settings() { return *mirror_; }

 private:
  // Declared before mirror_ so that it is destroyed after it: the mirror shuts down while its
  // cluster still exists.
  EtcdCluster cluster_;
  std::unique_ptr<EtcdMirror> mirror_;
};

// Without any prefix etcd refuses the empty key.
struct MirrorSubject : MirrorSubjectBase {
  static constexpr bool kStoresEmptyKey = false;
  void SetUp() { Start("", ""); }
};

struct MirrorOfPrefixSubject : MirrorSubjectBase {
  // Here the empty key becomes "/apps/svc/" in the cluster, which etcd accepts, so this subject
  // does not set kStoresEmptyKey to false.
  void SetUp() { Start("/apps/", "svc/"); }
};

using MirrorSubjects = ::testing::Types<MirrorSubject, MirrorOfPrefixSubject>;

}  // namespace

// Runs the conformance suite once for each subject type, so the mirror has to meet the same
// contract with and without prefixes.
INSTANTIATE_TYPED_TEST_SUITE_P(EtcdMirror, SettingsConformance, MirrorSubjects,
                               NumberedCases);

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
