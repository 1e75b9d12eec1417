// The locking proxy: each operation reaches its provider unchanged, and a
// chain of proxies and stores shared through one locking proxy stays whole
// when many threads read, write and remove through it at once. The
// concurrency test is also run under ThreadSanitizer by .ci/run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TemporaryDirectory.h"
#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::Accessor;
using ZUV::Settings::CachedProxy;
using ZUV::Settings::GroupProxy;
using ZUV::Settings::ISettings;
using ZUV::Settings::LockingProxy;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::GetCall;
using ZUV::Settings::Testing::RecordingSettings;
using ZUV::Settings::Testing::SetCall;
using ZUV::Settings::Testing::StoredValue;
using ZUV::Settings::Testing::TemporaryDirectory;
using ZUV::Settings::Testing::UnsetCall;

TEST(LockingProxyTest, OperationsReachProviderUnchanged) {
  RecordingSettings provider(Entries{{" k", "v"}});
  LockingProxy proxy(&provider);
  EXPECT_EQ(proxy.Provider(), &provider);

  std::string value = "before";
  EXPECT_TRUE(proxy.Get(" k", value));
  EXPECT_EQ(value, "v");
  EXPECT_EQ(provider.lastGetValue, &value);
  value = "before";
  EXPECT_FALSE(proxy.Get("absent", value));
  EXPECT_EQ(value, "before");
  EXPECT_TRUE(proxy.Set("new", std::string("a\0b", 3)));
  EXPECT_TRUE(proxy.Unset(" k"));
  EXPECT_FALSE(proxy.Unset(" k"));

  const std::vector<ZUV::Settings::Testing::Call> expected = {
      GetCall(" k"), GetCall("absent"), SetCall("new", std::string("a\0b", 3)),
      UnsetCall(" k"), UnsetCall(" k")};
  EXPECT_EQ(provider.calls, expected);
  EXPECT_EQ(provider.entries, (Entries{{"new", std::string("a\0b", 3)}}));
}

TEST(LockingProxyTest, RefusalsPassThrough) {
  RecordingSettings provider(Entries{{"k", "v"}});
  provider.RefuseAll();
  LockingProxy proxy(&provider);
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("k", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(proxy.Set("k", "w"));
  EXPECT_FALSE(proxy.Unset("k"));
  EXPECT_EQ(provider.entries, (Entries{{"k", "v"}}));
}

TEST(LockingProxyTest, NullProviderRefusesEverything) {
  LockingProxy proxy(nullptr);
  EXPECT_EQ(proxy.Provider(), nullptr);
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("k", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(proxy.Set("k", "v"));
  EXPECT_FALSE(proxy.Unset("k"));
}

TEST(LockingProxyTest, WithLockRunsWorkAndReleasesTheLock) {
  RecordingSettings provider;
  LockingProxy proxy(&provider);
  int runs = 0;
  proxy.WithLock([&] {
    ++runs;
    provider.Set("direct", "1");  // the chain itself, under the lock
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(StoredValue(proxy, "direct"), "1");
  // An exception leaves the lock released.
  EXPECT_THROW(proxy.WithLock([] { throw std::runtime_error("work failed"); }),
               std::runtime_error);
  EXPECT_TRUE(proxy.Set("after", "2"));
  proxy.WithLock(nullptr);  // nothing to run
  // Without a provider the work still runs.
  LockingProxy empty(nullptr);
  empty.WithLock([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// Other threads' operations wait while the work runs.
TEST(LockingProxyConcurrencyTest, WithLockHoldsOffOtherThreads) {
  SettingsMap store;
  LockingProxy proxy(&store);
  std::atomic<bool> working{false};
  std::atomic<bool> setDone{false};
  std::thread other;
  proxy.WithLock([&] {
    working = true;
    other = std::thread([&] {
      proxy.Set("k", "other");
      setDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(setDone);
    store.Set("k", "work");
  });
  other.join();
  EXPECT_TRUE(setDone);
  EXPECT_EQ(StoredValue(store, "k"), "other");
}

// The local store behind a shared chain is written by several threads
// through the proxy (pairs of keys kept equal, each pair written inside
// WithLock) while another thread copies and saves it inside WithLock: every
// copy and every saved file holds equal pairs.
TEST(LockingProxyConcurrencyTest, SaveInsideWithLockWhileOthersWrite) {
  SettingsMap local;
  LockingProxy shared(&local);
  const TemporaryDirectory dir("locking-proxy");
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("local.cfg");
  std::atomic<bool> done{false};
  std::atomic<int> mistakes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string value = std::to_string(t) + "." + std::to_string(i);
        shared.Set("writer" + std::to_string(t), value);
        shared.WithLock([&] {
          local.Set("a", value);
          local.Set("b", value);
        });
      }
    });
  }
  std::thread saver([&] {
    while (!done) {
      SettingsMap copy;
      bool saved = false;
      shared.WithLock([&] {
        copy = local;
        saved = PlainKVFile::Save(local, path);
      });
      SettingsMap loaded;
      if (!saved || !PlainKVFile::Load(&loaded, path) ||
          StoredValue(copy, "a") != StoredValue(copy, "b") ||
          StoredValue(loaded, "a") != StoredValue(loaded, "b") ||
          loaded.Size() != copy.Size()) {
        ++mistakes;
      }
    }
  });
  for (std::thread& writer : writers) {
    writer.join();
  }
  done = true;
  saver.join();
  EXPECT_EQ(mistakes.load(), 0);
  EXPECT_EQ(local.Size(), 6u);
}

// Several threads share one chain: a cached proxy over a group proxy over a

// A provider whose Set stays inside until another thread is about to call
// the proxy, and a little longer, and which notes any call that comes in
// while another is inside it. Behind a proxy that locks every operation no
// call can come in while Set is inside.
class BlockingSetSettings : public ISettings {
 public:
  bool Get(const std::string& /*key*/, std::string& value) const override {
    Enter();
    value = "v";
    Leave();
    return true;
  }
  bool Set(const std::string& /*key*/, const std::string& /*value*/) override {
    Enter();
    setInside_ = true;
    while (!otherCalling_) {
      std::this_thread::yield();
    }
    // Long enough for an unlocked call to arrive, whatever the scheduler.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Leave();
    return true;
  }
  bool Unset(const std::string& /*key*/) override {
    Enter();
    Leave();
    return true;
  }

  bool SetInside() const { return setInside_; }
  void OtherCalling() { otherCalling_ = true; }
  bool Overlapped() const { return overlapped_; }

 private:
  void Enter() const {
    if (inside_.fetch_add(1) != 0) {
      overlapped_ = true;
    }
  }
  void Leave() const { inside_.fetch_sub(1); }

  mutable std::atomic<int> inside_{0};
  mutable std::atomic<bool> overlapped_{false};
  std::atomic<bool> setInside_{false};
  std::atomic<bool> otherCalling_{false};
};

TEST(LockingProxyTest, NoOperationReachesTheProviderWhileASetIsInside) {
  struct Case {
    const char* name;
    std::function<void(LockingProxy&)> call;
  };
  const Case cases[] = {
      {"Get",
       [](LockingProxy& proxy) {
         std::string value;
         proxy.Get("k", value);
       }},
      {"Set", [](LockingProxy& proxy) { proxy.Set("k", "w"); }},
      {"Unset", [](LockingProxy& proxy) { proxy.Unset("k"); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BlockingSetSettings provider;
    LockingProxy proxy(&provider);
    std::thread setter([&proxy] { proxy.Set("k", "v"); });
    while (!provider.SetInside()) {
      std::this_thread::yield();
    }
    std::thread other([&] {
      provider.OtherCalling();
      test.call(proxy);
    });
    setter.join();
    other.join();
    EXPECT_FALSE(provider.Overlapped());
  }
}

// store, reached only through one LockingProxy. Each thread writes, reads
// back and removes keys of its own (so it knows what it must read), reads
// keys that only the store holds (which the cached proxy copies into its
// cache on first read, a write on every thread's first read), and all of
// them overwrite one common key.
TEST(LockingProxyConcurrencyTest, SharedChainStaysConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  constexpr int kSharedKeys = 16;

  SettingsMap store;
  for (int k = 0; k < kSharedKeys; ++k) {
    store.Set("app.shared." + std::to_string(k), std::to_string(k * 1000));
  }
  GroupProxy group(&store, "app", ".");
  SettingsMap cache;
  CachedProxy cached(&group, &cache);
  LockingProxy shared(&cached);

  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, &wrong, t] {
      const Accessor access(&shared);
      const std::string own = "t" + std::to_string(t) + ".";
      int& mistakes = wrong[static_cast<std::size_t>(t)];
      for (int r = 0; r < kRounds; ++r) {
        // Own keys: exactly what this thread last wrote.
        access.Set(own + "count", r);
        int count = -1;
        if (!access.TryGet(own + "count", count) || count != r) ++mistakes;

        const double ratio = r + 0.5;
        access.Set(own + "ratio", ratio);
        if (access.Get(own + "ratio", -1.0) != ratio) ++mistakes;

        if (r % 2 == 0) {
          if (!access.Set(own + "flag", "on")) ++mistakes;
          bool flag = false;
          if (!access.TryGet(own + "flag", flag) || !flag) ++mistakes;
        } else {
          if (!access.Unset(own + "flag")) ++mistakes;
          if (access.Get(own + "flag", "absent") != "absent") ++mistakes;
        }

        // Store keys, read through the cache.
        const int k = (r + t) % kSharedKeys;
        if (access.Get("shared." + std::to_string(k), -1L) != k * 1000L) {
          ++mistakes;
        }

        // The common key: whoever wrote last, it holds some thread's number.
        access.Set("last", t);
        const int last = access.Get("last", -1);
        if (last < 0 || last >= kThreads) ++mistakes;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0);
    const std::string own = "t" + std::to_string(t) + ".";
    EXPECT_EQ(StoredValue(cache, own + "count"), std::to_string(kRounds - 1));
    EXPECT_EQ(StoredValue(cache, own + "ratio"), "999.500000");
    // The last round was odd: the flag was removed.
    EXPECT_EQ(StoredValue(cache, own + "flag"), std::nullopt);
    // Nothing written through the chain reached the store.
    EXPECT_EQ(StoredValue(store, "app." + own + "count"), std::nullopt);
  }
  const std::optional<std::string> last = StoredValue(cache, "last");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 1U);
  EXPECT_GE((*last)[0], '0');
  EXPECT_LT((*last)[0], '0' + kThreads);
  for (int k = 0; k < kSharedKeys; ++k) {
    // Every store key was read, so each has its copy in the cache, and the
    // store still holds what it held.
    const std::string key = "shared." + std::to_string(k);
    EXPECT_EQ(StoredValue(cache, key), std::to_string(k * 1000));
    EXPECT_EQ(StoredValue(store, "app." + key), std::to_string(k * 1000));
  }
}

}  // namespace
