// Benchmarks of the store shared by many threads and of reloading a watched
// file, each paired with a baseline measured in the same run where it has
// one:
//
//  - Shared.Get: SharedSettingsMap::Get on one thread against
//    SettingsMap::Get on the same keys (100 and 10 000 keys).
//  - Readers.*: reads by 1, 2, 4 and 8 threads of one store of 10 000 keys:
//    a SharedSettingsMap, one LockingProxy over a SettingsMap, and a
//    SettingsMap behind a std::shared_mutex (readers take it shared), side
//    by side; the first two against the third, and each against its own
//    one-thread rate (the scaling, judged only on a machine with at least 8
//    cores).
//  - Readers.WithWriter: 8 threads reading the SharedSettingsMap while one
//    more thread Sets a key 1000 times a second, against the same readers
//    with no writer.
//  - Shared.Set, Shared.Update10: the cost of one Set, and of an Update of
//    10 keys, on stores of 100, 10 000 and 100 000 keys (each copies the
//    store), no baseline.
//  - WatchedFile.RenameToCallback: from the rename of a new version over a
//    watched file to the subscriber's callback, p50 and p99, with the
//    default settle time (20 ms, the wait for a burst to end) and with none.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::LockingProxy;
using ZUV::Settings::SettingsChange;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::SharedSettingsMap;
using ZUV::Settings::Subscription;
using ZUV::Settings::WatchedFile;
using ZUV::Settings::Bench::Compare;
using ZUV::Settings::Bench::Figure;
using ZUV::Settings::Bench::kRateNoGoal;
using ZUV::Settings::Bench::MakeKey;
using ZUV::Settings::Bench::RateAtLeast;
using ZUV::Settings::Bench::RecordScaling;
using ZUV::Settings::Bench::ReportLatencies;
using ZUV::Settings::Bench::Shuffle;
using ZUV::Settings::Bench::Side;
using ZUV::Settings::Bench::TimeAtMost;

using Clock = std::chrono::steady_clock;

// One key set as a SettingsMap and as a SharedSettingsMap holding a copy,
// with the keys in a shuffled visit order.
struct Store {
  explicit Store(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      map.Set(MakeKey(2 * i), std::to_string(i * 7919 % 1000003));
    }
    shared = std::make_unique<SharedSettingsMap>(map);
    for (const auto& entry : map) {
      keys.push_back(entry.first);
    }
    Shuffle(keys, size * 13 + 5);
  }

  SettingsMap map;
  std::unique_ptr<SharedSettingsMap> shared;
  std::vector<std::string> keys;
};

// Made once per size by the first thread to ask (a static's initialisation
// is thread-safe), never changed afterwards except through the shared
// store's own writes.
Store& GetStore(std::size_t size) {
  static std::mutex mutex;
  static std::map<std::size_t, std::unique_ptr<Store>> stores;
  const std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Store>& slot = stores[size];
  if (!slot) {
    slot = std::make_unique<Store>(size);
  }
  return *slot;
}

std::size_t Size(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// Calls `read(key)` once an iteration, each thread at its own place in the
// visit order.
template <class Read>
void ForEachKey(benchmark::State& state, const Store& store, Read read) {
  std::size_t visit = (static_cast<std::size_t>(state.thread_index()) * 7919) %
                      store.keys.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(store.keys[visit]));
    if (++visit == store.keys.size()) {
      visit = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- One thread ---------------------------------------------------------

void SharedGet(benchmark::State& state, Side side) {
  const Store& store = GetStore(Size(state));
  std::string value;
  if (side == Side::kLibrary) {
    ForEachKey(state, store, [&](const std::string& key) {
      return store.shared->Get(key, value);
    });
  } else {
    ForEachKey(state, store, [&](const std::string& key) {
      return store.map.Get(key, value);
    });
  }
}

// --- Many readers ---------------------------------------------------------

constexpr std::size_t kReaderStoreSize = 10000;

void ReadersShared(benchmark::State& state) {
  const Store& store = GetStore(kReaderStoreSize);
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    return store.shared->Get(key, value);
  });
}

void ReadersLocking(benchmark::State& state) {
  Store& store = GetStore(kReaderStoreSize);
  static LockingProxy proxy(&store.map);
  std::string value;
  ForEachKey(state, store,
             [&](const std::string& key) { return proxy.Get(key, value); });
}

void ReadersSharedMutex(benchmark::State& state) {
  const Store& store = GetStore(kReaderStoreSize);
  static std::shared_mutex mutex;
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    const std::shared_lock<std::shared_mutex> lock(mutex);
    return store.map.Get(key, value);
  });
}

// One thread Setting a key of the shared store 1000 times a second, started
// by the first reader thread before the timed loop and stopped after it.
class Writer {
 public:
  explicit Writer(SharedSettingsMap& store)
      : thread_([this, &store] {
          auto next = Clock::now();
          std::uint64_t n = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            store.Set("bench.writer.tick", std::to_string(++n));
            sets_.fetch_add(1, std::memory_order_relaxed);
          }
        }),
        start_(Clock::now()) {}

  // Stops the thread; the rate of Sets it achieved.
  double Stop() {
    stop_ = true;
    thread_.join();
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    return seconds > 0 ? static_cast<double>(sets_.load()) / seconds : 0;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sets_{0};
  std::thread thread_;
  Clock::time_point start_;
};

void ReadersWithWriter(benchmark::State& state, Side side) {
  Store& store = GetStore(kReaderStoreSize);
  std::unique_ptr<Writer> writer;
  if (side == Side::kLibrary && state.thread_index() == 0) {
    writer = std::make_unique<Writer>(*store.shared);
  }
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    return store.shared->Get(key, value);
  });
  if (writer) {
    state.counters["writer_sets_per_s"] = writer->Stop();
  }
}

void ReadersWithWriterLib(benchmark::State& state) {
  ReadersWithWriter(state, Side::kLibrary);
}
void ReadersWithWriterBase(benchmark::State& state) {
  ReadersWithWriter(state, Side::kBaseline);
}

// --- Writes ---------------------------------------------------------------

void SharedSet(benchmark::State& state) {
  // A store of its own: the readers' store stays as it is.
  SharedSettingsMap store(GetStore(Size(state)).map);
  const std::vector<std::string>& keys = GetStore(Size(state)).keys;
  std::size_t n = 0;
  for (auto _ : state) {
    store.Set(keys[n % keys.size()], "set" + std::to_string(n));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

void SharedUpdate10(benchmark::State& state) {
  SharedSettingsMap store(GetStore(Size(state)).map);
  const std::vector<std::string>& keys = GetStore(Size(state)).keys;
  std::size_t n = 0;
  for (auto _ : state) {
    store.Update([&](SettingsMap& contents) {
      for (std::size_t k = 0; k < 10; ++k) {
        contents.Set(keys[(n * 10 + k) % keys.size()],
                     "update" + std::to_string(n));
      }
    });
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

// --- Reload delay ---------------------------------------------------------

void RenameToCallback(benchmark::State& state) {
  char dir[] = "/tmp/settings-bench-watch-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/app.cfg";
  const std::string next = std::string(dir) + "/app.cfg.new";
  { std::ofstream(path) << "n = 0\n"; }
  SharedSettingsMap store;
  WatchedFile::Options options;
  options.settle = std::chrono::milliseconds(state.range(0));
  std::vector<double> delays;
  {
    WatchedFile watched(path, &store, options);
    std::mutex mutex;
    std::condition_variable arrived;
    std::string seen;
    Clock::time_point seenAt;
    const Subscription subscription =
        store.Subscribe("n", [&](const std::vector<SettingsChange>& changes) {
          const std::lock_guard<std::mutex> lock(mutex);
          seen = changes[0].value.value_or("");
          seenAt = Clock::now();
          arrived.notify_all();
        });
    std::uint64_t n = 0;
    for (auto _ : state) {
      const std::string value = std::to_string(++n);
      { std::ofstream(next) << "n = " << value << "\n"; }
      const Clock::time_point start = Clock::now();
      if (rename(next.c_str(), path.c_str()) != 0) {
        state.SkipWithError("rename failed");
        break;
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (!arrived.wait_for(lock, std::chrono::seconds(5),
                            [&] { return seen == value; })) {
        state.SkipWithError("reload not seen");
        break;
      }
      delays.push_back(
          std::chrono::duration<double, std::micro>(seenAt - start).count());
    }
  }
  unlink(path.c_str());
  unlink(next.c_str());
  rmdir(dir);
  ReportLatencies(state, delays);
}

using Benchmark = benchmark::internal::Benchmark;

void RegisterAll() {
  Compare("Shared.Get/lib", "Shared.Get/base", TimeAtMost(1.30), {100, 10000},
          SharedGet);

  const auto threads = [](Benchmark* side) {
    side->ThreadRange(1, 8)->UseRealTime();
  };
  // Each against the shared_mutex map, at every thread count.
  Compare("Readers.SharedSettingsMap", "Readers.SharedMutexMap", kRateNoGoal,
          ReadersShared, ReadersSharedMutex, threads);
  benchmark::RegisterBenchmark("Readers.LockingProxy", ReadersLocking)
      ->ThreadRange(1, 8)
      ->UseRealTime();
  ZUV::Settings::Bench::RecordPair("Readers.LockingProxy",
                                   "Readers.SharedMutexMap", kRateNoGoal);
  // Each against its own one-thread rate.
  RecordScaling("Readers.SharedSettingsMap", 8, RateAtLeast(6.0));
  RecordScaling("Readers.SharedMutexMap", 8, kRateNoGoal);
  RecordScaling("Readers.LockingProxy", 8, kRateNoGoal);

  Compare("Readers.WithWriter/lib", "Readers.WithWriter/base",
          RateAtLeast(0.80), ReadersWithWriterLib, ReadersWithWriterBase,
          [](Benchmark* side) { side->Threads(8)->UseRealTime(); });
  ZUV::Settings::Bench::RecordFigure("Readers.WithWriter/lib");

  Figure("Shared.Set", SharedSet)->Arg(100)->Arg(10000)->Arg(100000);
  Figure("Shared.Update10", SharedUpdate10)->Arg(100)->Arg(10000)->Arg(100000);
  Figure("WatchedFile.RenameToCallback", RenameToCallback)
      ->Arg(20)
      ->Arg(0)
      ->Iterations(100)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  return ZUV::Settings::Bench::RunBenchmarks(argc, argv, RegisterAll);
}
