// How the benchmark programs register what bench/report.py puts in its
// tables. Every library benchmark is paired with a baseline measured in the
// same run, and the pair, with its goal where it has one, is recorded in the
// benchmark output's context next to the registration:
//
//   "pair <lib name>"        = "<base name> <measure>[<bound><ratio>[@<size>]]"
//   "interleaved <name>"     = "<measure>[<bound><ratio>]"
//   "figure <name>"          = ""
//   "scaling <name>"         = "<threads> <measure>[>=<ratio>]"
//
// <measure> is "time" (the median real time of each side) or "rate" (bytes
// per second where both sides report it, else items per second); <bound> is
// "<=" for time and ">=" for rate, and "@<size>" limits the goal to that
// size. An interleaved benchmark runs both sides call by call in one loop
// and reports them itself (see ReportInterleaved). A figure is a benchmark
// without a baseline whose time, rate and counters are printed as they are.
// A scaling compares a benchmark run on <threads> threads with the same
// benchmark on one (items per second, summed over the threads); its goal
// is judged only on a machine with at least <threads> cores.
#ifndef ZUV_SETTINGS_BENCH_BENCHSUPPORT_H
#define ZUV_SETTINGS_BENCH_BENCHSUPPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ZUV {
namespace Settings {
namespace Bench {

// Which side of a pair a shared body measures.
enum class Side { kLibrary, kBaseline };

// What the library side of a pair should achieve against its baseline, as a
// ratio of their medians: "time" at most the given multiple of the
// baseline's time, "rate" at least the given share of its rate.
struct Goal {
  const char* measure;  // "time" or "rate"
  const char* bound;    // "<=", ">=", or null for no goal
  double ratio;
  std::int64_t onlyAtSize;  // 0: the goal holds at every size

  // The same goal, for the rows of one size only.
  Goal OnlyAt(std::int64_t size) const {
    Goal goal = *this;
    goal.onlyAtSize = size;
    return goal;
  }
};

// Time compared, no goal.
constexpr Goal kNoGoal{"time", nullptr, 0.0, 0};
// Rate compared, no goal.
constexpr Goal kRateNoGoal{"rate", nullptr, 0.0, 0};

inline Goal TimeAtMost(double ratio) { return {"time", "<=", ratio, 0}; }
inline Goal RateAtLeast(double ratio) { return {"rate", ">=", ratio, 0}; }

inline std::string DescribeGoal(const Goal& goal) {
  std::string text = goal.measure;
  if (goal.bound != nullptr) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", goal.ratio);
    text += goal.bound;
    text += ratio;
    if (goal.onlyAtSize != 0) {
      text += "@" + std::to_string(goal.onlyAtSize);
    }
  }
  return text;
}

// Records that `libName` is measured against `baseName`, and its goal.
inline void RecordPair(const char* libName, const char* baseName,
                       const Goal& goal) {
  benchmark::AddCustomContext(std::string("pair ") + libName,
                              std::string(baseName) + " " + DescribeGoal(goal));
}

// Registers the library side and the baseline side of one body for every
// size, both run with `args`, and records the pair.
template <class... Args>
void Compare(const char* libName, const char* baseName, const Goal& goal,
             const std::vector<std::int64_t>& sizes,
             void (*body)(benchmark::State&, Side, Args...), Args... args) {
  RecordPair(libName, baseName, goal);
  for (const std::int64_t size : sizes) {
    benchmark::RegisterBenchmark(libName, body, Side::kLibrary, args...)
        ->Arg(size);
    benchmark::RegisterBenchmark(baseName, body, Side::kBaseline, args...)
        ->Arg(size);
  }
}

// Registers a pair written as two functions, records it, and hands each
// side to `setup` (sizes, unit, threads), which must treat both alike.
template <class Setup>
void Compare(const char* libName, const char* baseName, const Goal& goal,
             void (*libBody)(benchmark::State&),
             void (*baseBody)(benchmark::State&), Setup setup) {
  RecordPair(libName, baseName, goal);
  setup(benchmark::RegisterBenchmark(libName, libBody));
  setup(benchmark::RegisterBenchmark(baseName, baseBody));
}

// Registers a benchmark that runs the library and the baseline call by call
// in one loop and reports both through ReportInterleaved, and records it.
inline benchmark::internal::Benchmark* CompareInterleaved(
    const char* name, const Goal& goal, void (*body)(benchmark::State&)) {
  benchmark::AddCustomContext(std::string("interleaved ") + name,
                              DescribeGoal(goal));
  return benchmark::RegisterBenchmark(name, body);
}

// The counters of an interleaved benchmark: each side's mean time per call
// in microseconds and the ratio of their total times (library / baseline).
inline void ReportInterleaved(benchmark::State& state, double libraryTotalUs,
                              double baselineTotalUs) {
  const double calls =
      state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["library_us"] = libraryTotalUs / calls;
  state.counters["bare_us"] = baselineTotalUs / calls;
  state.counters["ratio"] =
      baselineTotalUs > 0 ? libraryTotalUs / baselineTotalUs : 0;
}

// Records that a benchmark registered elsewhere (one side of a pair, say)
// also has figures worth printing on their own, such as latency counters.
inline void RecordFigure(const char* name) {
  benchmark::AddCustomContext(std::string("figure ") + name, "");
}

// Records that `name`, registered with thread counts 1 and `threads`, is
// judged by its rate on `threads` threads against its rate on one.
inline void RecordScaling(const char* name, int threads, const Goal& goal) {
  benchmark::AddCustomContext(
      std::string("scaling ") + name,
      std::to_string(threads) + " " + DescribeGoal(goal));
}

// The sample at share `q` (0 to 1) of `sorted`, which is in ascending
// order and not empty: the one at index q times the count, the last one at
// most.
inline double SortedQuantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(
      sorted.size() - 1,
      static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// Sorts per-iteration latencies in microseconds and reports their p50 and
// p99 as the counters p50_us and p99_us; nothing when there are none.
inline void ReportLatencies(benchmark::State& state,
                            std::vector<double>& microseconds) {
  std::sort(microseconds.begin(), microseconds.end());
  if (microseconds.empty()) {
    return;
  }
  state.counters["p50_us"] = SortedQuantile(microseconds, 0.50);
  state.counters["p99_us"] = SortedQuantile(microseconds, 0.99);
}

// Registers a benchmark that has no baseline; its figures are reported.
inline benchmark::internal::Benchmark* Figure(const char* name,
                                              void (*body)(benchmark::State&)) {
  RecordFigure(name);
  return benchmark::RegisterBenchmark(name, body);
}

// The usual main: flags, registration, run.
inline int RunBenchmarks(int argc, char** argv, void (*registerAll)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// --- Data shared by the programs ---------------------------------------

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::size_t Below(std::size_t bound) {
    return static_cast<std::size_t>(Next() % bound);
  }

 private:
  std::uint64_t state_;
};

template <class T>
void Shuffle(std::vector<T>& items, std::uint64_t seed) {
  Random random(seed);
  for (std::size_t i = items.size(); i > 1; --i) {
    std::swap(items[i - 1], items[random.Below(i)]);
  }
}

inline const char* const kSections[] = {"network", "display", "audio",
                                        "storage", "session", "plugins",
                                        "logging", "security"};
inline const char* const kSubsections[] = {"general", "advanced", "cache",
                                           "limits",  "paths",    "colors",
                                           "devices", "history"};

// Key number `n`: a section and subsection picked by a hash of n, then n.
// The stores hold the even numbers; odd numbers are absent keys that sort
// between the present ones.
inline std::string MakeKey(std::size_t n) {
  Random random(n);
  const std::uint64_t pick = random.Next();
  std::string key = kSections[pick % 8];
  key += '.';
  key += kSubsections[(pick >> 8) % 8];
  key += ".key";
  key += std::to_string(n);
  return key;
}

}  // namespace Bench
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_BENCH_BENCHSUPPORT_H
