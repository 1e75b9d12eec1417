// Benchmarks of the etcd component against one local member that this
// program starts (and stops) itself, each beside a baseline measured in the
// same run:
//  - EtcdSettings::Get and ::Set against a bare libcurl keep-alive loop that
//    sends the same request to the same member (the library's own cost
//    beside the round trip), with p50 and p99 latency and throughput, each
//    side on its own and both interleaved call by call (the ratio);
//  - a CachedProxy hit over EtcdSettings against SettingsMap::Get (a hit
//    never touches the network);
//  - an EtcdWatcher's delay from the start of a put to its callback.
// Without etcd installed it says what to install and exits with status 0.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::CachedProxy;
using ZUV::Settings::EtcdEvent;
using ZUV::Settings::EtcdOptions;
using ZUV::Settings::EtcdSettings;
using ZUV::Settings::EtcdWatcher;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Bench::Compare;
using ZUV::Settings::Bench::CompareInterleaved;
using ZUV::Settings::Bench::Figure;
using ZUV::Settings::Bench::kNoGoal;
using ZUV::Settings::Bench::RecordFigure;
using ZUV::Settings::Bench::ReportInterleaved;
using ZUV::Settings::Bench::ReportLatencies;
using ZUV::Settings::Bench::SortedQuantile;
using ZUV::Settings::Bench::TimeAtMost;
using ZUV::Settings::Testing::Base64Encode;
using ZUV::Settings::Testing::EtcdCluster;
using Clock = std::chrono::steady_clock;

EtcdCluster* cluster = nullptr;

const std::string kKey = "bench.key";
const std::string kValue(64, 'v');

EtcdOptions Options() {
  EtcdOptions options = cluster->Options();
  options.requestTimeout = std::chrono::milliseconds(5000);
  return options;
}

// Per-iteration latencies, reported as p50 and p99 counters (microseconds)
// beside the items per second.
class Latencies {
 public:
  explicit Latencies(benchmark::State& state) : state_(state) {
    samples_.reserve(1 << 16);
  }
  ~Latencies() {
    state_.SetItemsProcessed(state_.iterations());
    ReportLatencies(state_, samples_);
  }
  Latencies(const Latencies&) = delete;
  Latencies& operator=(const Latencies&) = delete;

  void Add(Clock::time_point start) {
    samples_.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start)
            .count());
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

// --- Round trips: the library against bare libcurl ------------------------

std::size_t Collect(char* data, std::size_t size, std::size_t count,
                    void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One keep-alive handle set up as the library sets up its own, sending one
// fixed request again and again.
class BareCurl {
 public:
  BareCurl(const std::string& url, const std::string& body)
      : handle_(curl_easy_init()), url_(url), body_(body) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response_);
  }
  ~BareCurl() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  bool Send() {
    response_.clear();
    long status = 0;
    return curl_easy_perform(handle_) == CURLE_OK &&
           curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) ==
               CURLE_OK &&
           status == 200;
  }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
  std::string response_;
};

void BM_EtcdGet(benchmark::State& state) {
  EtcdSettings store(Options());
  if (!store.Set(kKey, kValue)) {
    state.SkipWithError("Set failed");
    return;
  }
  std::string value;
  Latencies latencies(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!store.Get(kKey, value)) state.SkipWithError("Get failed");
    latencies.Add(start);
    benchmark::DoNotOptimize(value);
  }
}

void BM_BareCurlRange(benchmark::State& state) {
  BareCurl curl(cluster->ClientUrl(0) + "/v3/kv/range",
                R"({"key":")" + Base64Encode(kKey) + "\"}");
  Latencies latencies(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!curl.Send()) state.SkipWithError("range failed");
    latencies.Add(start);
  }
}

void BM_EtcdSet(benchmark::State& state) {
  EtcdSettings store(Options());
  Latencies latencies(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!store.Set(kKey, kValue)) state.SkipWithError("Set failed");
    latencies.Add(start);
  }
}

void BM_BareCurlPut(benchmark::State& state) {
  BareCurl curl(cluster->ClientUrl(0) + "/v3/kv/put",
                R"({"key":")" + Base64Encode(kKey) + R"(","value":")" +
                    Base64Encode(kValue) + "\"}");
  Latencies latencies(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!curl.Send()) state.SkipWithError("put failed");
    latencies.Add(start);
  }
}

// The same two loops interleaved call by call, so that the load of the
// machine falls on both sides alike: the counters give each side's p50 and
// the ratio of their total times (library / bare).
double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return SortedQuantile(samples, q);
}

template <class LibraryCall>
void RunPaired(benchmark::State& state, BareCurl& bare, LibraryCall library) {
  std::vector<double> libraryUs;
  std::vector<double> bareUs;
  double libraryTotal = 0;
  double bareTotal = 0;
  bool libraryFirst = true;
  for (auto _ : state) {
    // Each side goes first every other time, so that neither always
    // follows the other's request on the member.
    double l = 0;
    double b = 0;
    for (int side = 0; side < 2; ++side) {
      const bool runLibrary = (side == 0) == libraryFirst;
      const auto start = Clock::now();
      if (runLibrary ? !library() : !bare.Send())
        state.SkipWithError("call failed");
      const double us =
          std::chrono::duration<double, std::micro>(Clock::now() - start)
              .count();
      (runLibrary ? l : b) = us;
    }
    libraryFirst = !libraryFirst;
    libraryUs.push_back(l);
    bareUs.push_back(b);
    libraryTotal += l;
    bareTotal += b;
  }
  state.counters["library_p50_us"] = Percentile(libraryUs, 0.50);
  state.counters["bare_p50_us"] = Percentile(bareUs, 0.50);
  ReportInterleaved(state, libraryTotal, bareTotal);
}

void BM_GetPairedWithBareCurl(benchmark::State& state) {
  EtcdSettings store(Options());
  if (!store.Set(kKey, kValue)) {
    state.SkipWithError("Set failed");
    return;
  }
  BareCurl bare(cluster->ClientUrl(0) + "/v3/kv/range",
                R"({"key":")" + Base64Encode(kKey) + "\"}");
  std::string value;
  RunPaired(state, bare, [&] { return store.Get(kKey, value); });
}

void BM_SetPairedWithBareCurl(benchmark::State& state) {
  EtcdSettings store(Options());
  BareCurl bare(cluster->ClientUrl(0) + "/v3/kv/put",
                R"({"key":")" + Base64Encode(kKey) + R"(","value":")" +
                    Base64Encode(kValue) + "\"}");
  RunPaired(state, bare, [&] { return store.Set(kKey, kValue); });
}

// --- A cache hit against the bare in-memory store -------------------------

// Both sides hold the same 1000 keys, so the lookups walk trees of the same
// depth.
void FillKeys(SettingsMap& map) {
  for (int i = 0; i < 1000; ++i) map.Set("app.key" + std::to_string(i), kValue);
}

void BM_CachedProxyHitOverEtcd(benchmark::State& state) {
  EtcdSettings store(Options());
  SettingsMap cache;
  FillKeys(cache);
  CachedProxy proxy(&store, &cache);
  std::string value;
  for (auto _ : state) {
    if (!proxy.Get("app.key500", value)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(value);
  }
}

void BM_SettingsMapGet(benchmark::State& state) {
  SettingsMap map;
  FillKeys(map);
  std::string value;
  for (auto _ : state) {
    if (!map.Get("app.key500", value)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(value);
  }
}

// --- The watcher's delay --------------------------------------------------

void BM_WatcherDelay(benchmark::State& state) {
  EtcdSettings store(Options());
  std::mutex mutex;
  std::condition_variable arrived;
  std::int64_t delivered = 0;
  Clock::time_point deliveredAt;
  EtcdWatcher watcher(Options(), "watched.", [&](const EtcdEvent&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++delivered;
    deliveredAt = Clock::now();
    arrived.notify_all();
  });
  if (!watcher.WaitUntilWatching(std::chrono::milliseconds(5000))) {
    state.SkipWithError("watch not established");
    return;
  }
  std::vector<double> delays;
  std::int64_t expected = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!store.Set("watched.key", kValue)) state.SkipWithError("Set failed");
    ++expected;
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(5),
                          [&] { return delivered >= expected; })) {
      state.SkipWithError("event not delivered");
      break;
    }
    delays.push_back(
        std::chrono::duration<double, std::micro>(deliveredAt - start).count());
  }
  ReportLatencies(state, delays);
}

using Benchmark = benchmark::internal::Benchmark;

void RegisterAll() {
  const auto realTime = [](Benchmark* side) { side->UseRealTime(); };
  // Each side in a loop of its own: latency (p50_us, p99_us) and throughput.
  Compare("Etcd.Get/lib", "Etcd.Get/base", kNoGoal, BM_EtcdGet,
          BM_BareCurlRange, realTime);
  Compare("Etcd.Set/lib", "Etcd.Set/base", kNoGoal, BM_EtcdSet, BM_BareCurlPut,
          realTime);
  for (const char* const name :
       {"Etcd.Get/lib", "Etcd.Get/base", "Etcd.Set/lib", "Etcd.Set/base",
        "Etcd.Get.Interleaved", "Etcd.Set.Interleaved"}) {
    RecordFigure(name);
  }
  // The ratios against bare libcurl, the two interleaved call by call.
  CompareInterleaved("Etcd.Get.Interleaved", TimeAtMost(1.15),
                     BM_GetPairedWithBareCurl)
      ->UseRealTime();
  CompareInterleaved("Etcd.Set.Interleaved", kNoGoal, BM_SetPairedWithBareCurl)
      ->UseRealTime();
  Compare("Etcd.CachedProxyHit/lib", "Etcd.CachedProxyHit/base",
          TimeAtMost(1.10), BM_CachedProxyHitOverEtcd, BM_SettingsMapGet,
          [](Benchmark*) {});
  Figure("Etcd.WatcherDelay", BM_WatcherDelay)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!ZUV::Settings::Testing::EtcdAvailable()) {
    std::printf("%s\n", ZUV::Settings::Testing::kEtcdInstallHint);
    return 0;
  }
  RegisterAll();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    EtcdCluster member;
    if (!member.Start()) {
      std::fprintf(stderr, "%s\n", member.Error().c_str());
      status = 1;
    } else {
      cluster = &member;
      benchmark::RunSpecifiedBenchmarks();
      cluster = nullptr;
    }
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return status;
}
