// The shared store: what a write publishes (and what it does not), the
// notifications a scripted series of changes gives each subscriber, ending
// subscriptions while changes are passed on, and, under load from many
// threads, that no reader ever sees part of a write. The concurrency tests
// are also run under ThreadSanitizer by .ci/run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "TemporaryDirectory.h"
#include "TestDoubles.h"
#include "settings/Settings.h"

namespace ZUV {
namespace Settings {

// Shows a change as key=value or key (removed) in GoogleTest's messages.
inline void PrintTo(const SettingsChange& change, std::ostream* os) {
  *os << change.key;
  if (change.value) {
    *os << "=" << *change.value;
  } else {
    *os << " (removed)";
  }
}

namespace {

using Testing::ChangeLog;
using Testing::StoredValue;
using Testing::TemporaryDirectory;
using Changes = std::vector<SettingsChange>;

SettingsChange Changed(const std::string& key, const std::string& value) {
  return {key, value};
}
SettingsChange Removed(const std::string& key) { return {key, std::nullopt}; }

TEST(SharedSettingsMapTest, WritesPublishOnlyRealChanges) {
  SharedSettingsMap store(SettingsMap{});
  ChangeLog all;
  const Subscription subscription = store.Subscribe("", all.Callback());

  struct Step {
    const char* what;
    std::function<bool(SharedSettingsMap&)> write;
    bool result;
    bool publishes;
  };
  const Step steps[] = {
      {"set a new key", [](auto& s) { return s.Set("a", "1"); }, true, true},
      {"set the same value", [](auto& s) { return s.Set("a", "1"); }, true,
       false},
      {"set another value", [](auto& s) { return s.Set("a", "2"); }, true,
       true},
      {"set an empty value", [](auto& s) { return s.Set("a", ""); }, true,
       true},
      {"unset an absent key", [](auto& s) { return s.Unset("b"); }, false,
       false},
      {"unset a present key", [](auto& s) { return s.Unset("a"); }, true, true},
      {"update that changes nothing",
       [](auto& s) {
         return s.Update([](SettingsMap& m) {
           m.Set("x", "1");
           m.Unset("x");
         });
       },
       false, false},
      {"update of two keys",
       [](auto& s) {
         return s.Update([](SettingsMap& m) {
           m.Set("x", "1");
           m.Set("y", "1");
         });
       },
       true, true},
      {"replace with equal contents",
       [](auto& s) {
         SettingsMap same;
         same.Set("x", "1");
         same.Set("y", "1");
         return s.Replace(same);
       },
       false, false},
      {"replace with other contents",
       [](auto& s) {
         SettingsMap other;
         other.Set("y", "2");
         return s.Replace(other);
       },
       true, true},
      {"update with a null edit", [](auto& s) { return s.Update(nullptr); },
       false, false},
  };
  std::uint64_t version = 0;
  std::size_t notifications = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.write(store), step.result);
    if (step.publishes) {
      ++version;
      ++notifications;
    }
    EXPECT_EQ(store.Version(), version);
    EXPECT_EQ(all.Batches().size(), notifications);
  }
  EXPECT_EQ(StoredValue(store, "y"), "2");
  EXPECT_EQ(StoredValue(store, "x"), std::nullopt);
}

TEST(SharedSettingsMapTest, SnapshotAndViewKeepTheirMoment) {
  SettingsMap initial;
  initial.Set("a", "1");
  initial.Set("b", "1");
  SharedSettingsMap store(initial);
  EXPECT_EQ(store.Version(), 0u);
  EXPECT_EQ(StoredValue(store, "a"), "1");

  const SettingsMap snapshot = store.Snapshot();
  const std::shared_ptr<const SettingsMap> view = store.View();
  ASSERT_TRUE(store.Update([](SettingsMap& m) {
    m.Set("a", "2");
    m.Unset("b");
    m.Set("c", "3");
  }));
  for (const SettingsMap* old : {&snapshot, view.get()}) {
    EXPECT_EQ(StoredValue(*old, "a"), "1");
    EXPECT_EQ(StoredValue(*old, "b"), "1");
    EXPECT_EQ(old->Size(), 2u);
  }
  const SettingsMap now = store.Snapshot();
  EXPECT_EQ(now.Size(), 2u);
  EXPECT_EQ(StoredValue(now, "a"), "2");
  EXPECT_EQ(StoredValue(*store.View(), "c"), "3");
  // A write through the snapshot is the caller's own.
  SettingsMap own = store.Snapshot();
  own.Set("a", "mine");
  EXPECT_EQ(StoredValue(store, "a"), "2");
}

TEST(SharedSettingsMapTest, AnExceptionFromAnEditPublishesNothing) {
  SharedSettingsMap store;
  ASSERT_TRUE(store.Set("a", "1"));
  EXPECT_THROW(store.Update([](SettingsMap& m) {
    m.Set("a", "2");
    throw std::runtime_error("edit failed");
  }),
               std::runtime_error);
  EXPECT_EQ(store.Version(), 1u);
  EXPECT_EQ(StoredValue(store, "a"), "1");
  // The store still takes writes.
  EXPECT_TRUE(store.Set("a", "3"));
  EXPECT_EQ(StoredValue(store, "a"), "3");
}

std::vector<std::pair<std::string, std::string>> EntriesOf(
    const SettingsMap& map) {
  return {map.begin(), map.end()};
}

// A store large enough to be held in many pieces, written at random (keys
// inserted, replaced and removed one by one and in batches, ranges emptied
// and refilled, whole contents replaced) next to a SettingsMap given the
// same writes: after every write both hold the same entries, and the
// notification lists exactly the keys that differ.
TEST(SharedSettingsMapTest, LargeStoreMatchesASettingsMapUnderRandomWrites) {
  SettingsMap model;
  for (int i = 0; i < 3000; ++i) {
    model.Set("k" + std::to_string(i * 7 % 3000), std::to_string(i));
  }
  SharedSettingsMap store(model);
  ChangeLog recorder;
  const Subscription subscription = store.Subscribe("", recorder.Callback());
  unsigned state = 12345;
  const auto random = [&](unsigned bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  const auto key = [&] { return "k" + std::to_string(random(4000)); };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const SettingsMap before = model;
    const unsigned kind = random(10);
    if (kind < 4) {
      const std::string k = key();
      const std::string v = std::to_string(random(3));
      model.Set(k, v);
      EXPECT_TRUE(store.Set(k, v));
    } else if (kind < 7) {
      const std::string k = key();
      EXPECT_EQ(store.Unset(k), model.Unset(k));
    } else if (kind < 9) {
      // Empties or fills a run of neighbouring keys at once.
      const int first = static_cast<int>(random(3500));
      const bool fill = random(2) == 0;
      const auto edit = [&](SettingsMap& m) {
        for (int i = first; i < first + 400; ++i) {
          const std::string k = "k" + std::to_string(i);
          if (fill) {
            m.Set(k, "filled");
          } else {
            m.Unset(k);
          }
        }
      };
      edit(model);
      EXPECT_EQ(store.Update(edit), EntriesOf(before) != EntriesOf(model));
    } else {
      SettingsMap replacement;
      for (int i = 0; i < static_cast<int>(random(600)); ++i) {
        replacement.Set(key(), "r");
      }
      model = replacement;
      EXPECT_EQ(store.Replace(replacement),
                EntriesOf(before) != EntriesOf(model));
    }
    ASSERT_EQ(EntriesOf(store.Snapshot()), EntriesOf(model));
    for (int probe = 0; probe < 20; ++probe) {
      const std::string k = key();
      ASSERT_EQ(StoredValue(store, k), StoredValue(model, k)) << k;
    }
    // The last notification (if this step changed anything) names exactly
    // the keys that differ, with their new values.
    Changes expected;
    std::vector<std::string> keys;
    for (const auto& entry : before) keys.push_back(entry.first);
    for (const auto& entry : model) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& k : keys) {
      if (StoredValue(before, k) != StoredValue(model, k)) {
        expected.push_back({k, StoredValue(model, k)});
      }
    }
    const std::vector<Changes> calls = recorder.Batches();
    if (!expected.empty()) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), expected);
    }
  }
  EXPECT_EQ(recorder.Batches().size(), store.Version());
}

// Many stores read by one thread, more than it keeps versions of at once:
// each still answers with its own latest contents.
TEST(SharedSettingsMapTest, ManyStoresReadFromOneThread) {
  std::vector<std::unique_ptr<SharedSettingsMap>> stores;
  for (int i = 0; i < 20; ++i) {
    stores.push_back(std::make_unique<SharedSettingsMap>());
    ASSERT_TRUE(stores.back()->Set("id", std::to_string(i)));
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      const auto index = static_cast<std::size_t>(i);
      EXPECT_EQ(StoredValue(*stores[index], "id"),
                std::to_string(i + round * 100));
      ASSERT_TRUE(
          stores[index]->Set("id", std::to_string(i + (round + 1) * 100)));
    }
  }
  // A store made where a destroyed one was is not mistaken for it.
  stores[3].reset();
  stores[3] = std::make_unique<SharedSettingsMap>();
  EXPECT_EQ(StoredValue(*stores[3], "id"), std::nullopt);
}

TEST(SharedSettingsMapSubscriptionTest, ScriptedChangesReachEachPrefix) {
  SharedSettingsMap store;
  struct Subscriber {
    std::string prefix;
    std::vector<Changes> expected;
  };
  std::vector<Subscriber> subscribers = {
      {"",
       {{Changed("net.host", "a")},
        {Changed("db.name", "x")},
        {Changed("net.host", "b"), Changed("net.port", "80")},
        {Removed("db.name"), Changed("net.host", "c"), Removed("net.port")},
        {Removed("net.host")}}},
      {"net.",
       {{Changed("net.host", "a")},
        {Changed("net.host", "b"), Changed("net.port", "80")},
        {Changed("net.host", "c"), Removed("net.port")},
        {Removed("net.host")}}},
      {"net.port", {{Changed("net.port", "80")}, {Removed("net.port")}}},
      {"db", {{Changed("db.name", "x")}, {Removed("db.name")}}},
      {"none.", {}},
  };
  std::vector<ChangeLog> recorders(subscribers.size());
  std::vector<Subscription> handles;
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    handles.push_back(
        store.Subscribe(subscribers[i].prefix, recorders[i].Callback()));
    EXPECT_TRUE(handles.back());
  }

  ASSERT_TRUE(store.Set("net.host", "a"));
  ASSERT_TRUE(store.Set("net.host", "a"));  // the same value: nothing
  ASSERT_TRUE(store.Set("db.name", "x"));
  ASSERT_TRUE(store.Update([](SettingsMap& m) {
    m.Set("net.port", "80");
    m.Set("net.host", "b");
    m.Set("db.name", "x");  // unchanged: not reported
  }));
  SettingsMap replacement;
  replacement.Set("net.host", "c");
  ASSERT_TRUE(store.Replace(replacement));
  ASSERT_FALSE(store.Unset("net.port"));
  ASSERT_TRUE(store.Unset("net.host"));

  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    SCOPED_TRACE("prefix \"" + subscribers[i].prefix + "\"");
    EXPECT_EQ(recorders[i].Batches(), subscribers[i].expected);
  }
}

TEST(SharedSettingsMapSubscriptionTest, EndedSubscriptionsAreNotCalled) {
  SharedSettingsMap store;
  ChangeLog kept, reset, destroyed, movedFrom;
  const Subscription keptHandle = store.Subscribe("", kept.Callback());
  Subscription resetHandle = store.Subscribe("", reset.Callback());
  auto destroyedHandle =
      std::make_unique<Subscription>(store.Subscribe("", destroyed.Callback()));
  Subscription original = store.Subscribe("", movedFrom.Callback());
  Subscription moved = std::move(original);
  EXPECT_FALSE(original);  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(store.Set("k", "1"));

  resetHandle.Reset();
  EXPECT_FALSE(resetHandle);
  resetHandle.Reset();  // twice is harmless
  destroyedHandle.reset();
  // Assigning a handle ends the subscription it held before.
  moved = store.Subscribe("other.", movedFrom.Callback());
  ASSERT_TRUE(store.Set("k", "2"));

  EXPECT_EQ(kept.Batches().size(), 2u);
  EXPECT_EQ(reset.Batches().size(), 1u);
  EXPECT_EQ(destroyed.Batches().size(), 1u);
  EXPECT_EQ(movedFrom.Batches().size(), 1u);
  // A null callback subscribes nothing.
  EXPECT_FALSE(store.Subscribe("", nullptr));
}

TEST(SharedSettingsMapSubscriptionTest, SubscriptionsEndedDuringAChange) {
  SharedSettingsMap store;
  ChangeLog later;
  Subscription self;
  Subscription other;
  int selfCalls = 0;
  // The first subscriber ends its own subscription and the next one's while
  // the first change is passed on: the next one is not called for it.
  self = store.Subscribe("", [&](const Changes&) {
    ++selfCalls;
    self.Reset();
    other.Reset();
  });
  other = store.Subscribe("", later.Callback());
  ASSERT_TRUE(store.Set("k", "1"));
  ASSERT_TRUE(store.Set("k", "2"));
  EXPECT_EQ(selfCalls, 1);
  EXPECT_TRUE(later.Batches().empty());
  // A handle may outlive its store.
  Subscription outliving;
  {
    SharedSettingsMap shortLived;
    outliving = shortLived.Subscribe("", later.Callback());
  }
  outliving.Reset();
}

TEST(SharedSettingsMapSubscriptionTest, CallbackReadsAndWritesTheStore) {
  SharedSettingsMap store;
  std::vector<std::string> seen;
  // Reads in the callback see the store at least as new as the change it
  // is told about.
  const Subscription reader = store.Subscribe("", [&](const Changes& changes) {
    const SettingsMap now = store.Snapshot();
    seen.push_back(std::to_string(store.Version()) + ":" + changes[0].key +
                   "=" + StoredValue(store, changes[0].key).value_or("-") +
                   " size " + std::to_string(now.Size()));
  });
  // A write from a callback follows the change being passed on, for every
  // subscriber, in order.
  const Subscription writer =
      store.Subscribe("trigger", [&](const Changes& changes) {
        if (changes[0].value == std::optional<std::string>("go")) {
          EXPECT_TRUE(store.Set("echo", "1"));
          EXPECT_TRUE(store.Set("echo", "2"));
        }
      });
  ChangeLog after;
  const Subscription last = store.Subscribe("", after.Callback());
  ASSERT_TRUE(store.Set("trigger", "go"));
  // Both nested writes were published before either was passed on, so the
  // reads then see the later one.
  const std::vector<std::string> expected = {
      "1:trigger=go size 1", "3:echo=2 size 2", "3:echo=2 size 2"};
  EXPECT_EQ(seen, expected);
  const std::vector<Changes> expectedAfter = {{Changed("trigger", "go")},
                                              {Changed("echo", "1")},
                                              {Changed("echo", "2")}};
  EXPECT_EQ(after.Batches(), expectedAfter);
  EXPECT_EQ(StoredValue(store, "echo"), "2");
}

TEST(SharedSettingsMapConcurrencyTest, EndingWaitsForARunningCallback) {
  SharedSettingsMap store;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto handle =
      std::make_unique<Subscription>(store.Subscribe("", [&](const Changes&) {
        inCallback = true;
        while (!release) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
      }));
  std::thread writer([&] { store.Set("k", "v"); });
  while (!inCallback) {
    std::this_thread::yield();
  }
  std::thread ender([&] {
    handle.reset();
    // Only once the callback has returned.
    EXPECT_TRUE(finished);
  });
  release = true;
  ender.join();
  writer.join();
}

// Writers keep "a" and "b" equal with every Update, and count in "n";
// readers check the pair on every view and snapshot and that no value goes
// backwards; one thread saves snapshots to a file meanwhile.
TEST(SharedSettingsMapConcurrencyTest, ReadersNeverSeePartOfAnUpdate) {
  SharedSettingsMap store;
  ASSERT_TRUE(store.Update([](SettingsMap& m) {
    m.Set("a", "0");
    m.Set("b", "0");
    m.Set("n", "0");
  }));
  constexpr int kWriters = 3;
  constexpr int kUpdatesEach = 300;
  constexpr int kReaders = 6;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // Every notification of "n" in order: 1, 2, 3, ... with no gap.
  std::mutex countsMutex;
  std::vector<long> counts;
  const Subscription counter = store.Subscribe("n", [&](const Changes& c) {
    const std::lock_guard<std::mutex> lock(countsMutex);
    counts.push_back(
        std::strtol(c.at(0).value.value_or("-1").c_str(), nullptr, 10));
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        const std::string value = std::to_string(w) + "-" + std::to_string(i);
        store.Update([&](SettingsMap& m) {
          m.Set("a", value);
          m.Set("b", value);
          std::string n;
          m.Get("n", n);
          m.Set("n", std::to_string(std::strtol(n.c_str(), nullptr, 10) + 1));
        });
        store.Set("writer" + std::to_string(w), std::to_string(i));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      long lastN = 0;
      std::uint64_t lastVersion = 0;
      while (!done) {
        const std::shared_ptr<const SettingsMap> view = store.View();
        const SettingsMap snapshot = store.Snapshot();
        for (const SettingsMap* map : {view.get(), &snapshot}) {
          if (StoredValue(*map, "a") != StoredValue(*map, "b")) {
            ++failures;
          }
        }
        std::string n;
        if (!store.Get("n", n) || std::strtol(n.c_str(), nullptr, 10) < lastN) {
          ++failures;
        }
        lastN = std::strtol(n.c_str(), nullptr, 10);
        const std::uint64_t version = store.Version();
        if (version < lastVersion) {
          ++failures;
        }
        lastVersion = version;
        if (r == 0) {
          std::this_thread::yield();
        }
      }
    });
  }
  // Saves while the writers run, each file loaded back whole.
  const TemporaryDirectory dir("shared-settings");
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("saved.cfg");
  threads.emplace_back([&] {
    while (!done) {
      const std::shared_ptr<const SettingsMap> view = store.View();
      if (!PlainKVFile::Save(*view, path)) {
        ++failures;
        continue;
      }
      SettingsMap loaded;
      if (!PlainKVFile::Load(&loaded, path) ||
          StoredValue(loaded, "a") != StoredValue(loaded, "b") ||
          loaded.Size() != view->Size()) {
        ++failures;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) {
    threads[static_cast<std::size_t>(w)].join();
  }
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) {
    threads[t].join();
  }

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StoredValue(store, "n"), std::to_string(kWriters * kUpdatesEach));
  // Each Update and each Set published exactly one version.
  EXPECT_EQ(store.Version(), 1u + 2u * kWriters * kUpdatesEach);
  const std::lock_guard<std::mutex> lock(countsMutex);
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kWriters * kUpdatesEach));
  for (std::size_t i = 0; i < counts.size(); ++i) {
    ASSERT_EQ(counts[i], static_cast<long>(i + 1)) << "notification #" << i;
  }
}

// Subscribing and ending subscriptions while other threads publish: each
// subscription sees a contiguous, ordered run of changes.
TEST(SharedSettingsMapConcurrencyTest, SubscribersComeAndGoDuringWrites) {
  SharedSettingsMap store;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) {
      store.Set("n", std::to_string(i));
    }
    done = true;
  });
  std::vector<std::thread> subscribers;
  for (int t = 0; t < 3; ++t) {
    subscribers.emplace_back([&] {
      while (!done) {
        long last = -1;
        Subscription handle = store.Subscribe("", [&](const Changes& c) {
          const long n = std::strtol(c.at(0).value->c_str(), nullptr, 10);
          if (last != -1 && n != last + 1) {
            ++failures;
          }
          last = n;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  writer.join();
  for (auto& thread : subscribers) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.Version(), 2000u);
}

}  // namespace
}  // namespace Settings
}  // namespace ZUV
