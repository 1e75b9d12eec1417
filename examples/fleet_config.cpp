// A service that takes its settings from an etcd cluster shared by a fleet,
// and keeps working from its last known settings when the cluster is down.
//
//   fleet-config SNAPSHOT ENDPOINT... [--seconds N]
//
// One EtcdMirror of the service's prefix does the work. It loads the
// snapshot file at once, so a service started while the cluster is down
// serves what it last knew; then it reads the whole prefix from the
// cluster, watches it, and lists it again whenever it missed changes that
// were compacted away, so keys deleted meanwhile disappear too. Reads come
// from its local copy and never wait for the network, from any thread. It
// saves the snapshot (and the revision beside it) as changes arrive and when
// it is destroyed.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "etcd/EtcdSettings.h"

namespace {

using namespace ZUV::Settings;

bool ParseArguments(int argc, char** argv, std::string& snapshotPath,
                    EtcdOptions& options, int& seconds) {
  if (argc < 3) {
    return false;
  }
  snapshotPath = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      options.endpoints.emplace_back(argv[i]);
    }
  }
  return !options.endpoints.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string snapshotPath;
  EtcdOptions options;
  int seconds = 10;
  if (!ParseArguments(argc, argv, snapshotPath, options, seconds)) {
    std::cerr << "usage: fleet-config SNAPSHOT ENDPOINT... [--seconds N]\n";
    return 2;
  }
  options.keyPrefix = "/apps/demo/";
  options.requestTimeout = std::chrono::milliseconds(500);

  EtcdMirror settings(options, "", snapshotPath);
  // Give the cluster a moment to answer; without it, the snapshot serves.
  settings.WaitUntilSynced(options.requestTimeout);
  const Subscription changes =
      settings.Subscribe("", [](const std::vector<SettingsChange>& changed) {
        for (const SettingsChange& change : changed) {
          std::cerr << "fleet-config: " << change.key
                    << (change.value ? " = " + *change.value : " removed")
                    << "\n";
        }
      });

  for (int tick = 0; tick < seconds; ++tick) {
    const char* keys[] = {"greeting", "threads", "log.level"};
    for (const char* key : keys) {
      std::string value = "(unset)";
      settings.Get(key, value);
      std::cout << key << "=" << value
                << (std::strcmp(key, "log.level") == 0 ? "\n" : "  ");
    }
    std::cout.flush();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
