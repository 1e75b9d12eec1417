// A fleet of EtcdMirrors in one process against a three-member cluster
// that this program starts itself: how long a change takes from the
// writer's acknowledgement to each mirror's notification, whether any
// mirror loses or doubles a change, and what a mirror costs in threads,
// connections and memory, for growing fleets. Then what a read from a
// mirror costs against SettingsMap::Get on the same keys (a ratio measured
// in the same run), and the worst read while a write is stuck on a
// stopped cluster.
//
//   fleet-bench [--mirrors 10,100,500,1000] [--seconds 20] [--rate 100]
//   fleet-bench --smoke      a few mirrors for two seconds (CI)
//
// Every mirror runs in this process, as a service would hold one; each is
// given the members in a different order, so the watches spread over the
// cluster.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"
#include "settings/Settings.h"
#include "settings/SharedSettingsMap.h"

namespace {

using namespace ZUV::Settings;
using ZUV::Settings::Testing::EtcdCluster;
using ZUV::Settings::Testing::EtcdClusterOptions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char kPrefix[] = "/fleet-bench/";
// The writer cycles over this many keys.
constexpr int kKeys = 50;

struct Options {
  std::vector<int> fleets = {10, 100, 500, 1000};
  int seconds = 20;
  int rate = 100;
};

// What one mirror was told: the number in each value, and when.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<int, Clock::time_point>> changes;
};

// Counts of this process's threads, open sockets and resident memory.
struct Usage {
  long threads = 0;
  long sockets = 0;
  long rssKiB = 0;
};

Usage Measure() {
  Usage usage;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      usage.threads += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length > 0 && std::strncmp(target, "socket:", 7) == 0) {
        ++usage.sockets;
      }
    }
    closedir(fds);
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) {
      usage.rssKiB = std::atol(line.c_str() + 6);
    }
  }
  return usage;
}

double Percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) {
    return 0.0;
  }
  const auto index = static_cast<std::size_t>(
      share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The cluster's endpoints, rotated by `first`.
EtcdOptions Rotated(const EtcdCluster& cluster, std::size_t first) {
  EtcdOptions options = cluster.Options();
  std::rotate(options.endpoints.begin(),
              options.endpoints.begin() +
                  static_cast<std::ptrdiff_t>(first % options.endpoints.size()),
              options.endpoints.end());
  options.keyPrefix = kPrefix;
  return options;
}

// One fleet of `count` mirrors and one writer: prints a row of the table.
bool RunFleet(const EtcdCluster& cluster, int count, const Options& options) {
  // Each fleet's writer writes numbers of its own: a value an earlier fleet
  // left in a key is never written again (which would notify nothing).
  static int fleetsRun = 0;
  const int base = 10000000 * ++fleetsRun;
  const Usage before = Measure();
  std::vector<std::unique_ptr<EtcdMirror>> mirrors;
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<Subscription> subscriptions;
  mirrors.reserve(static_cast<std::size_t>(count));
  const auto startup = Clock::now();
  for (int i = 0; i < count; ++i) {
    mirrors.push_back(std::make_unique<EtcdMirror>(
        Rotated(cluster, static_cast<std::size_t>(i)), ""));
  }
  for (const auto& mirror : mirrors) {
    if (!mirror->WaitUntilSynced(milliseconds(60000))) {
      std::fprintf(stderr, "fleet-bench: a mirror of %d did not sync\n", count);
      return false;
    }
  }
  const double startupMs = Milliseconds(Clock::now() - startup);
  const Usage after = Measure();
  for (const auto& mirror : mirrors) {
    seen.push_back(std::make_unique<Seen>());
    Seen* mine = seen.back().get();
    subscriptions.push_back(mirror->Subscribe(
        "", [mine, base](const std::vector<SettingsChange>& changes) {
          const auto now = Clock::now();
          const std::lock_guard<std::mutex> lock(mine->mutex);
          for (const SettingsChange& change : changes) {
            if (change.value) {
              mine->changes.emplace_back(
                  std::atoi(change.value->c_str()) - base, now);
            }
          }
        }));
  }

  // The writer: `rate` changes a second, each value a new number.
  EtcdOptions writeOptions = Rotated(cluster, 0);
  writeOptions.requestTimeout = milliseconds(5000);
  EtcdSettings writer(writeOptions);
  const int total = options.rate * options.seconds;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(total));
  std::vector<Clock::time_point> acknowledged(static_cast<std::size_t>(total));
  std::vector<bool> written(static_cast<std::size_t>(total), false);
  int failed = 0;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.rate));
  const auto begin = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(begin + period * i);
    const auto index = static_cast<std::size_t>(i);
    sent[index] = Clock::now();
    if (writer.Set("k" + std::to_string(i % kKeys), std::to_string(base + i))) {
      acknowledged[index] = Clock::now();
      written[index] = true;
    } else {
      ++failed;
    }
  }
  const std::int64_t last = writer.LastRevision();
  for (const auto& mirror : mirrors) {
    mirror->WaitForRevision(last, milliseconds(10000));
  }
  subscriptions.clear();

  // From the acknowledgement (0 when the notification came first), and
  // from the moment the write was sent.
  std::vector<double> delays;
  std::vector<double> fromSend;
  delays.reserve(static_cast<std::size_t>(total) * seen.size());
  fromSend.reserve(static_cast<std::size_t>(total) * seen.size());
  long lost = 0;
  long doubled = 0;
  std::vector<int> times(static_cast<std::size_t>(total));
  for (const auto& mine : seen) {
    std::fill(times.begin(), times.end(), 0);
    const std::lock_guard<std::mutex> lock(mine->mutex);
    for (const auto& [number, when] : mine->changes) {
      if (number < 0 || number >= total) {
        continue;  // from an earlier fleet's writer
      }
      const auto index = static_cast<std::size_t>(number);
      ++times[index];
      if (written[index]) {
        delays.push_back(
            std::max(0.0, Milliseconds(when - acknowledged[index])));
        fromSend.push_back(Milliseconds(when - sent[index]));
      }
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (written[i] && times[i] == 0) {
        ++lost;
      }
      if (times[i] > 1) {
        doubled += times[i] - 1;
      }
    }
  }
  std::sort(delays.begin(), delays.end());
  const double per = static_cast<double>(count);
  std::sort(fromSend.begin(), fromSend.end());
  std::printf(
      "%7d %8.1f %8.1f %9.0f %8.2f %8.2f %8.2f %8.2f %8.2f %6ld %7ld %6d "
      "%9.0f\n",
      count, static_cast<double>(after.threads - before.threads) / per,
      static_cast<double>(after.sockets - before.sockets) / per,
      static_cast<double>(after.rssKiB - before.rssKiB) / per,
      Percentile(delays, 0.50), Percentile(delays, 0.99),
      delays.empty() ? 0.0 : delays.back(), Percentile(fromSend, 0.50),
      Percentile(fromSend, 0.99), lost, doubled, failed, startupMs);
  std::fflush(stdout);
  return lost == 0 && doubled == 0;
}

// Reads from a mirror against SettingsMap::Get on the same 100 keys, the
// two timed in turn, round after round; the medians' ratio.
void CompareReads(const EtcdCluster& cluster, bool smoke) {
  EtcdOptions options = Rotated(cluster, 0);
  options.keyPrefix = "/fleet-bench-reads/";
  EtcdSettings writer(options);
  std::map<std::string, std::optional<std::string>> keys;
  for (int i = 0; i < 100; ++i) {
    keys["setting." + std::to_string(i)] = "value-" + std::to_string(i);
  }
  writer.Apply(keys);
  EtcdMirror mirror(options, "");
  mirror.WaitUntilSynced(milliseconds(10000));
  const SettingsMap map = mirror.Snapshot();
  std::vector<std::string> names;
  for (const auto& entry : map) {
    names.push_back(entry.first);
  }
  const int rounds = smoke ? 3 : 41;
  const int reads = smoke ? 10000 : 200000;
  std::vector<double> mirrorNs;
  std::vector<double> mapNs;
  std::string value;
  long found = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const ISettings* store : {static_cast<const ISettings*>(&mirror),
                                   static_cast<const ISettings*>(&map)}) {
      const auto start = Clock::now();
      for (int i = 0; i < reads; ++i) {
        found +=
            store->Get(names[static_cast<std::size_t>(i) % names.size()], value)
                ? 1
                : 0;
      }
      const double ns = Milliseconds(Clock::now() - start) * 1e6 / reads;
      (store == &map ? mapNs : mirrorNs).push_back(ns);
    }
  }
  std::sort(mirrorNs.begin(), mirrorNs.end());
  std::sort(mapNs.begin(), mapNs.end());
  const double mirrorMedian = Percentile(mirrorNs, 0.5);
  const double mapMedian = Percentile(mapNs, 0.5);
  std::printf(
      "\nReads, 100 keys: EtcdMirror::Get %.1f ns, SettingsMap::Get %.1f ns: "
      "%.2fx (goal at most 1.30x)%s\n",
      mirrorMedian, mapMedian, mirrorMedian / mapMedian,
      found == 2L * rounds * reads ? "" : " (keys missing)");
}

// The whole cluster stopped, a thread stuck in Set: the worst read on
// eight reader threads.
void StuckWriteReads(EtcdCluster& cluster, bool smoke) {
  EtcdOptions options = Rotated(cluster, 0);
  options.keyPrefix = "/fleet-bench-stuck/";
  EtcdMirror mirror(options, "");
  mirror.WaitUntilSynced(milliseconds(10000));
  mirror.Set("key", "value");
  for (std::size_t member = 0; member < cluster.Size(); ++member) {
    cluster.Pause(member);
  }
  std::thread writer([&] { mirror.Set("key", "stuck"); });
  std::atomic<bool> done{false};
  std::vector<double> worst(8, 0.0);
  std::vector<long> counts(8, 0);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < worst.size(); ++t) {
    readers.emplace_back([&, t] {
      std::string value;
      while (!done) {
        const auto start = Clock::now();
        mirror.Get("key", value);
        worst[t] = std::max(worst[t], Milliseconds(Clock::now() - start));
        ++counts[t];
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(smoke ? 200 : 1500));
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  for (std::size_t member = 0; member < cluster.Size(); ++member) {
    cluster.Continue(member);
  }
  writer.join();
  long total = 0;
  for (const long count : counts) {
    total += count;
  }
  std::printf(
      "Reads on 8 threads, cluster stopped and a Set stuck: worst %.3f ms, "
      "%.1f M reads in all (request timeout %lld ms)\n",
      *std::max_element(worst.begin(), worst.end()),
      static_cast<double>(total) / 1e6,
      static_cast<long long>(options.requestTimeout.count()));
}

bool ParseArguments(int argc, char** argv, Options& options, bool& smoke) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--smoke") {
      smoke = true;
      options.fleets = {5};
      options.seconds = 2;
    } else if (arg == "--mirrors" && hasValue) {
      options.fleets.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        options.fleets.push_back(std::atoi(item.c_str()));
      }
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--rate" && hasValue) {
      options.rate = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return options.seconds > 0 && options.rate > 0 && !options.fleets.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool smoke = false;
  if (!ParseArguments(argc, argv, options, smoke)) {
    std::fprintf(stderr,
                 "usage: fleet-bench [--mirrors N,N,...] [--seconds S] "
                 "[--rate R] | --smoke\n");
    return 2;
  }
  if (!ZUV::Settings::Testing::EtcdAvailable()) {
    std::printf("%s\n", ZUV::Settings::Testing::kEtcdInstallHint);
    return 0;
  }
  EtcdClusterOptions clusterOptions;
  clusterOptions.members = 3;
  EtcdCluster cluster(clusterOptions);
  if (!cluster.Start()) {
    std::fprintf(stderr, "%s\n", cluster.Error().c_str());
    return 1;
  }
  std::printf(
      "Fleet of mirrors in one process, 3 members, a writer doing %d changes "
      "a second for %d s; %u cores\n",
      options.rate, options.seconds, std::thread::hardware_concurrency());
  std::printf(
      "mirrors  threads  sockets  KiB/mirr   p50 ms   p99 ms   max ms "
      " p50 snd  p99 snd   lost doubled failed  start ms\n");
  bool exact = true;
  for (const int count : options.fleets) {
    exact = RunFleet(cluster, count, options) && exact;
  }
  std::printf(
      "(threads, sockets and KiB are per mirror; p50/p99/max: from the "
      "writer's acknowledgement to each mirror's notification, 0 when the "
      "notification came first; snd: from the moment the write was sent; "
      "start: listing and watching for the whole fleet)\n");
  CompareReads(cluster, smoke);
  StuckWriteReads(cluster, smoke);
  if (!exact) {
    std::fprintf(stderr, "fleet-bench: changes were lost or doubled\n");
    return 1;
  }
  return 0;
}
