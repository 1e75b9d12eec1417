// A service that takes its settings from an etcd cluster shared by a fleet,
// and keeps working from its last known settings when the cluster is down.
//
//   fleet-config SNAPSHOT ENDPOINT... [--seconds N]
//
// Reads go through CachedProxy(&fleet, &local): `local` answers what it
// holds, the cluster the rest (copied into `local` on the way). `local` is
// loaded from the snapshot file at start, so a service started while the
// cluster is down serves what it last knew. A watcher writes every change
// under the service's keys into `local` and the snapshot is saved again,
// so the service follows the fleet within moments. Once the watch is
// established the service reads its keys from the fleet again, catching up
// on what changed while it was away; the snapshot also keeps the last
// revision seen, so a restarted service resumes the watch from there and
// sees the deletions too.
//
// Two threads touch the cache (this one through the proxy's reads, the
// watcher's through its writes), so both go through one LockingProxy laid
// over the cached proxy: a read that misses and copies the fleet's value
// into the cache cannot interleave with a change being written there, and
// the EtcdSettings object is only ever used under that lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "etcd/EtcdSettings.h"
#include "settings/Settings.h"

namespace {

using namespace ZUV::Settings;

// The settings this service reads; the snapshot holds these.
const std::vector<std::string> kKeys = {"greeting", "threads", "log.level"};
// Kept in the snapshot beside the settings, never read through the proxy.
const std::string kRevisionKey = "_fleet.revision";

std::int64_t ParseRevision(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return (end != text.c_str() && *end == '\0' && value > 0) ? value : 0;
}

// Writes the service's keys as the cache holds them, and the revision, to
// the snapshot file (atomically: readers see the old file or the new one).
bool SaveSnapshot(const ISettings& settings, std::int64_t revision,
                  const std::string& path) {
  SettingsMap snapshot;
  for (const std::string& key : kKeys) {
    std::string value;
    if (settings.Get(key, value)) {
      snapshot.Set(key, value);
    }
  }
  if (revision > 0) {
    snapshot.Set(kRevisionKey, std::to_string(revision));
  }
  return PlainKVFile::Save(snapshot, path);
}

// Puts one change seen by the watcher into the cache, through the lock.
// A proxy's Set and Unset go to the cache alone: the fleet is not written
// back.
void ApplyChange(const EtcdEvent& event, ISettings& settings,
                 const ISettings& reloader) {
  switch (event.type) {
    case EtcdEvent::Type::Put:
      settings.Set(event.key, event.value);
      break;
    case EtcdEvent::Type::Delete:
      settings.Unset(event.key);
      break;
    case EtcdEvent::Type::Resync:
      // Changes were lost: read what the fleet holds now. A key the
      // cluster cannot give keeps its last known value.
      for (const std::string& key : kKeys) {
        std::string value;
        if (reloader.Get(key, value)) {
          settings.Set(key, value);
        }
      }
      break;
  }
}

// Once the watch is established every later change is delivered; what
// changed before (while the service was away, or before its first watch)
// is read now. Unset and then Get through the lock: the read from the
// fleet and its copy into the cache happen under one lock, so a change the
// watcher delivers meanwhile is never overwritten by an older value. A key
// the cluster cannot give keeps its last known value.
void CatchUp(ISettings& settings) {
  for (const std::string& key : kKeys) {
    std::string known;
    const bool hadValue = settings.Get(key, known);
    settings.Unset(key);
    std::string current;
    if (!settings.Get(key, current) && hadValue) {
      settings.Set(key, known);
    }
  }
}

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

  // The last known settings; a missing snapshot is a first start.
  SettingsMap local;
  PlainKVFile::Load(&local, snapshotPath);
  std::string revisionText;
  std::int64_t resumeAfter = 0;
  if (local.Get(kRevisionKey, revisionText)) {
    resumeAfter = ParseRevision(revisionText);
  }
  local.Unset(kRevisionKey);

  EtcdSettings fleet(options);
  CachedProxy cached(&fleet, &local);
  LockingProxy settings(&cached);

  std::atomic<std::int64_t> lastRevision{resumeAfter};
  std::atomic<bool> changed{false};
  // The watcher's own connection, for reloading after a resync.
  const EtcdSettings reloader(options);
  const EtcdWatcher watcher(
      options, "",
      [&](const EtcdEvent& event) {
        ApplyChange(event, settings, reloader);
        lastRevision = event.revision;
        changed = true;
      },
      resumeAfter > 0 ? resumeAfter + 1 : 0);

  bool caughtUp = false;
  for (int tick = 0; tick < seconds; ++tick) {
    if (!caughtUp && watcher.WaitUntilWatching(std::chrono::milliseconds(0))) {
      CatchUp(settings);
      caughtUp = true;
      changed = true;
    }
    for (const std::string& key : kKeys) {
      std::string value = "(unset)";
      settings.Get(key, value);
      std::cout << key << "=" << value << (key == kKeys.back() ? "\n" : "  ");
    }
    std::cout.flush();
    if (changed.exchange(false) &&
        !SaveSnapshot(settings, lastRevision.load(), snapshotPath)) {
      std::cerr << "fleet-config: cannot save " << snapshotPath << "\n";
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // What was read from the fleet on a miss is worth keeping too.
  if (!SaveSnapshot(settings, lastRevision.load(), snapshotPath)) {
    std::cerr << "fleet-config: cannot save " << snapshotPath << "\n";
    return 1;
  }
  return 0;
}
