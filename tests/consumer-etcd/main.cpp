// A program outside the library that uses the etcd component the way an
// adopter would, with no server to talk to: a store and a watcher aimed at
// a port where nothing listens, read through a cache over a local store, and
// a mirror of the same prefix that has nothing to list. It prints one line
// that the caller compares.
#include <chrono>
#include <iostream>
#include <string>

#include "etcd/EtcdSettings.h"
#include "settings/Settings.h"

int main() {
  using ZUV::Settings::CachedProxy;
  using ZUV::Settings::EtcdEvent;
  using ZUV::Settings::EtcdMirror;
  using ZUV::Settings::EtcdMirrorState;
  using ZUV::Settings::EtcdOptions;
  using ZUV::Settings::EtcdSettings;
  using ZUV::Settings::EtcdWatcher;
  using ZUV::Settings::SettingsMap;

  EtcdOptions options;
  options.endpoints = {"http://127.0.0.1:1"};
  options.keyPrefix = "/consumer/";
  options.connectTimeout = std::chrono::milliseconds(100);
  options.requestTimeout = std::chrono::milliseconds(200);

  EtcdSettings fleet(options);
  SettingsMap local;
  local.Set("mode", "last known");
  const CachedProxy settings(&fleet, &local);

  std::string mode;
  const bool fromLocal = settings.Get("mode", mode);
  std::string missing = "untouched";
  const bool reached = fleet.Get("mode", missing);

  int events = 0;
  const EtcdWatcher watcher(options, "",
                            [&events](const EtcdEvent&) { ++events; });
  const bool watching =
      watcher.WaitUntilWatching(std::chrono::milliseconds(50));

  const EtcdMirror mirror(options, "");
  const bool starting = mirror.State() == EtcdMirrorState::Starting;

  std::cout << "zuv-settings-etcd consumer: mode=" << mode
            << " local=" << fromLocal << " reached=" << reached
            << " missing=" << missing << " watching=" << watching
            << " events=" << events << " mirror starting=" << starting << '\n';
  return 0;
}
