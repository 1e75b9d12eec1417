// Benchmarks of the checked typed reads and of the locking proxy, each
// paired with a baseline measured in the same run: "<name>/lib" against
// "<name>/base", followed by the store size.
//
//  - Checked.GetInt: Getter::TryGet into an int against a bare std::map
//    find and strtol with an end check on the stored text.
//  - Locale.Strtod, Locale.Snprintf: the cost of converting in the "C"
//    locale whatever the current one, as the library does (the calling
//    thread switched to a "C" locale object and back around the call),
//    against the bare call, on one fixed text or number, with no store
//    involved.
//  - Locking.Get: Get through a LockingProxy over a SettingsMap, with no
//    other thread about, against SettingsMap::Get on the same store.
//  - Locking.Threads: reads by 1, 2, 4 and 8 threads through one
//    LockingProxy (lib), against the same threads reading the SettingsMap
//    directly without a lock (base, safe here because nobody writes). The
//    figure of interest is items_per_second, summed over the threads.
//
// Keys look like real settings keys ("network.cache.key1234") and every
// loop walks them in a fixed pseudo-random order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::Bench::Compare;
using ZUV::Settings::Bench::kNoGoal;
using ZUV::Settings::Bench::kRateNoGoal;
using ZUV::Settings::Bench::MakeKey;
using ZUV::Settings::Bench::Random;
using ZUV::Settings::Bench::Shuffle;
using ZUV::Settings::Bench::TimeAtMost;

using ZUV::Settings::Getter;
using ZUV::Settings::ISettings;
using ZUV::Settings::LockingProxy;
using ZUV::Settings::SettingsMap;

using BareMap = std::map<std::string, std::string>;

std::string MakeIntValue(std::size_t n) {
  Random random(n ^ 0x1234);
  return std::to_string(static_cast<long>(random.Below(2000001)) - 1000000);
}

// One key set in a SettingsMap and in a bare std::map, filled in the same
// shuffled order, one entry into each in turn, so that their nodes take
// the same share of the heap.
struct Store {
  SettingsMap library;
  BareMap bare;
  std::vector<std::string> keys;   // stored keys, in lookup order
  std::vector<std::size_t> order;  // visit order over `keys`
};

Store& GetStore(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<Store>> stores;
  std::unique_ptr<Store>& slot = stores[size];
  if (slot) {
    return *slot;
  }
  slot = std::make_unique<Store>();
  std::vector<std::size_t> numbers(size);
  for (std::size_t i = 0; i < size; ++i) {
    numbers[i] = 2 * i;
  }
  Shuffle(numbers, size * 31 + 7);
  bool libraryFirst = true;
  for (const std::size_t n : numbers) {
    const std::string key = MakeKey(n);
    const std::string value = MakeIntValue(n);
    if (libraryFirst) {
      slot->library.Set(key, value);
    }
    slot->bare.emplace(key, value);
    if (!libraryFirst) {
      slot->library.Set(key, value);
    }
    libraryFirst = !libraryFirst;
  }
  Shuffle(numbers, size * 17 + 3);
  for (const std::size_t n : numbers) {
    slot->keys.push_back(MakeKey(n));
  }
  // Rounds of every key once, each round shuffled anew, at least 65536
  // visits before the order repeats.
  std::vector<std::size_t> round(size);
  for (std::size_t i = 0; i < size; ++i) {
    round[i] = i;
  }
  std::uint64_t seed = size;
  while (slot->order.size() < std::max<std::size_t>(size, 65536)) {
    if (!slot->order.empty()) {
      Shuffle(round, ++seed);
    }
    slot->order.insert(slot->order.end(), round.begin(), round.end());
  }
  return *slot;
}

std::size_t Size(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// Calls `operation(key)` once an iteration over the store's visit order,
// each thread starting at its own place in it.
template <class Operation>
void ForEachKey(benchmark::State& state, const Store& store,
                Operation operation) {
  const std::vector<std::size_t>& order = store.order;
  std::size_t visit =
      (static_cast<std::size_t>(state.thread_index()) * 7919) % order.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(operation(store.keys[order[visit]]));
    if (++visit == order.size()) {
      visit = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- Checked int read ----------------------------------------------------

void CheckedGetIntLib(benchmark::State& state) {
  Store& store = GetStore(Size(state));
  ForEachKey(state, store, [&](const std::string& key) {
    int value = 0;
    const bool found = Getter(&store.library).TryGet(key, value);
    benchmark::DoNotOptimize(value);
    return found;
  });
}

void CheckedGetIntBase(benchmark::State& state) {
  Store& store = GetStore(Size(state));
  ForEachKey(state, store, [&](const std::string& key) {
    const auto found = store.bare.find(key);
    if (found == store.bare.end()) {
      return false;
    }
    const char* const text = found->second.c_str();
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    benchmark::DoNotOptimize(number);
    return end != text && end == text + found->second.size();
  });
}

// --- Conversions in the "C" locale ---------------------------------------

// The same switch the library makes around each conversion.
template <class Convert>
auto InCLocale(Convert convert) -> decltype(convert()) {
  static const locale_t cLocale =
      ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const locale_t previous = ::uselocale(cLocale);
  auto result = convert();
  ::uselocale(previous);
  return result;
}

const char* const kDoubleText = "12345.678000";

void LocaleStrtodLib(benchmark::State& state) {
  const char* text = kDoubleText;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(
        InCLocale([&] { return std::strtod(text, nullptr); }));
  }
}

void LocaleStrtodBase(benchmark::State& state) {
  const char* text = kDoubleText;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(std::strtod(text, nullptr));
  }
}

void LocaleSnprintfLib(benchmark::State& state) {
  double value = 12345.678;
  char buffer[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(InCLocale(
        [&] { return std::snprintf(buffer, sizeof buffer, "%f", value); }));
    benchmark::ClobberMemory();
  }
}

void LocaleSnprintfBase(benchmark::State& state) {
  double value = 12345.678;
  char buffer[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%f", value));
    benchmark::ClobberMemory();
  }
}

// --- Locking proxy -------------------------------------------------------

void LockingGetLib(benchmark::State& state) {
  Store& store = GetStore(Size(state));
  LockingProxy proxy(&store.library);
  const ISettings& settings = proxy;
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    const bool found = settings.Get(key, value);
    benchmark::DoNotOptimize(value);
    return found;
  });
}

void LockingGetBase(benchmark::State& state) {
  Store& store = GetStore(Size(state));
  const ISettings& settings = store.library;
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    const bool found = settings.Get(key, value);
    benchmark::DoNotOptimize(value);
    return found;
  });
}

// The store and the one proxy that every thread of a run shares, each made
// once by whichever thread comes first (GetStore itself is not for
// concurrent use).
constexpr std::size_t kThreadedSize = 10000;

Store& ThreadedStore() {
  static Store& store = GetStore(kThreadedSize);
  return store;
}

LockingProxy& SharedProxy() {
  static LockingProxy proxy(&ThreadedStore().library);
  return proxy;
}

void LockingThreadsLib(benchmark::State& state) {
  const Store& store = ThreadedStore();
  const ISettings& settings = SharedProxy();
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    const bool found = settings.Get(key, value);
    benchmark::DoNotOptimize(value);
    return found;
  });
}

void LockingThreadsBase(benchmark::State& state) {
  const Store& store = ThreadedStore();
  const ISettings& settings = store.library;
  std::string value;
  ForEachKey(state, store, [&](const std::string& key) {
    const bool found = settings.Get(key, value);
    benchmark::DoNotOptimize(value);
    return found;
  });
}

using Benchmark = benchmark::internal::Benchmark;

void RegisterAll() {
  const auto sizes = [](Benchmark* side) { side->Arg(100)->Arg(10000); };
  const auto plain = [](Benchmark*) {};
  Compare("Checked.GetInt/lib", "Checked.GetInt/base", TimeAtMost(1.20),
          CheckedGetIntLib, CheckedGetIntBase, sizes);
  Compare("Locale.Strtod/lib", "Locale.Strtod/base", kNoGoal, LocaleStrtodLib,
          LocaleStrtodBase, plain);
  Compare("Locale.Snprintf/lib", "Locale.Snprintf/base", kNoGoal,
          LocaleSnprintfLib, LocaleSnprintfBase, plain);
  Compare("Locking.Get/lib", "Locking.Get/base", TimeAtMost(1.15),
          LockingGetLib, LockingGetBase, sizes);
  // Throughput summed over the threads, without a goal.
  Compare("Locking.Threads/lib", "Locking.Threads/base", kRateNoGoal,
          LockingThreadsLib, LockingThreadsBase,
          [](Benchmark* side) { side->ThreadRange(1, 8)->UseRealTime(); });
}

}  // namespace

int main(int argc, char** argv) {
  return ZUV::Settings::Bench::RunBenchmarks(argc, argv, RegisterAll);
}
