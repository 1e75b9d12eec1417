// Settings read by many threads and reloaded when their file changes.
//
//   live-config FILE [--edit KEY=VALUE] [--seconds N]
//   live-config --save FILE KEY=VALUE
//
// The first form loads FILE into a SharedSettingsMap, keeps it loaded with
// a WatchedFile and starts four worker threads that read "greeting" over
// and over, as request handlers would. A subscription prints every change.
// With --edit it also plays the operator: once the watch is in place it
// runs a second process (this program, in the --save form) that changes
// KEY in FILE, then waits until every worker reads the new value, and a
// little longer so that a second, duplicate notification would show, and
// prints how many changes were reported. Without --edit it runs for N
// seconds (60) while you edit FILE yourself.
//
// The second form changes one entry of FILE with PlainKVFile::Save, which
// keeps the rest of the file as it was and replaces it atomically.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/Settings.h"

extern char** environ;

namespace {

using namespace ZUV::Settings;
using std::chrono::milliseconds;

int Usage() {
  std::cerr << "usage: live-config FILE [--edit KEY=VALUE] [--seconds N]\n"
               "       live-config --save FILE KEY=VALUE\n";
  return 2;
}

// The operator's edit, in a process of its own.
int SaveOne(const std::string& path, const std::string& entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string::npos) {
    return Usage();
  }
  SettingsMap contents;
  if (!PlainKVFile::Load(&contents, path)) {
    std::cerr << "live-config: cannot read " << path << "\n";
    return 1;
  }
  contents.Set(entry.substr(0, equals), entry.substr(equals + 1));
  if (!PlainKVFile::Save(contents, path)) {
    std::cerr << "live-config: cannot save " << path << "\n";
    return 1;
  }
  return 0;
}

// Runs this program again as `live-config --save FILE ENTRY` and waits.
bool RunEditor(const std::string& path, const std::string& entry) {
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {"live-config", "--save", path, entry};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) !=
      0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--save") == 0) {
    return SaveOne(argv[2], argv[3]);
  }
  if (argc < 2) {
    return Usage();
  }
  const std::string path = argv[1];
  std::string edit;
  long seconds = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--edit") == 0) {
      edit = argv[i + 1];
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 0) {
    return Usage();
  }

  SharedSettingsMap settings;
  // Changes are printed by the thread that publishes them: here, the file
  // watcher's. The mutex keeps lines whole and the count exact.
  std::mutex printing;
  bool loaded = false;
  int changes = 0;
  const Subscription printer =
      settings.Subscribe("", [&](const std::vector<SettingsChange>& changed) {
        const std::lock_guard<std::mutex> lock(printing);
        if (loaded) {
          ++changes;
        }
        for (const SettingsChange& change : changed) {
          if (change.value) {
            std::cout << (loaded ? "changed: " : "loaded: ") << change.key
                      << " = " << *change.value << "\n";
          } else {
            std::cout << "removed: " << change.key << "\n";
          }
        }
        std::cout << std::flush;
      });

  // Loads the file (printed by the subscription) and watches it.
  WatchedFile watched(path, &settings);
  if (!watched.LastError().empty()) {
    std::cerr << "live-config: " << watched.LastError() << "\n";
    return 1;
  }
  {
    const std::lock_guard<std::mutex> lock(printing);
    loaded = true;  // from now on, every notification is a change
    std::cout << "watching " << path << (watched.Polling() ? " (polling)" : "")
              << "\n"
              << std::flush;
  }

  // Request handlers: each reads the greeting on every "request", without
  // waiting for the others or for the watcher.
  constexpr int kWorkers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> sawEdit(kWorkers);
  const std::string editKey = edit.substr(0, edit.find('='));
  const std::string editValue = edit.find('=') == std::string::npos
                                    ? ""
                                    : edit.substr(edit.find('=') + 1);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const Getter read(&settings);
      while (!stop.load()) {
        if (!edit.empty() && read.Get(editKey, "") == editValue) {
          sawEdit[static_cast<std::size_t>(w)] = true;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }

  int status = 0;
  if (edit.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } else if (!RunEditor(path, edit)) {
    std::cerr << "live-config: the edit failed\n";
    status = 1;
  } else {
    // Every worker reads the new value within moments of the reload.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < until) {
      all = true;
      for (const auto& saw : sawEdit) {
        all = all && saw.load();
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Long enough for a second notification of the same edit to show.
    std::this_thread::sleep_for(milliseconds(500));
    const std::lock_guard<std::mutex> lock(printing);
    std::cout << (all ? "every worker reads " : "NOT every worker reads ")
              << editKey << " = " << editValue << "\n"
              << "changes reported: " << changes << "\n";
    status = all && changes == 1 ? 0 : 1;
  }
  stop = true;
  for (std::thread& worker : workers) {
    worker.join();
  }
  return status;
}
