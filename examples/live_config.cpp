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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/Settings.h"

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
  argv.reserve(args.size() + 1);
  std::transform(args.begin(), args.end(), std::back_inserter(argv),
                 [](std::string& arg) { return arg.data(); });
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

struct Arguments {
  std::string path;
  std::string editKey;  // empty: no edit
  std::string editValue;
  long seconds = 60;
};

bool Parse(int argc, char** argv, Arguments& arguments) {
  if (argc < 2 || argc % 2 != 0) {
    return false;
  }
  arguments.path = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string value = argv[i + 1];
    if (std::strcmp(argv[i], "--edit") == 0) {
      const std::size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos) {
        return false;
      }
      arguments.editKey = value.substr(0, equals);
      arguments.editValue = value.substr(equals + 1);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      arguments.seconds = std::strtol(value.c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  return true;
}

// Prints what each notification says, from whichever thread publishes it
// (here, the file watcher's), and counts the changes after the first load.
class ChangePrinter {
 public:
  SharedSettingsMap::Callback Callback() {
    return [this](const std::vector<SettingsChange>& changed) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (loaded_) {
        ++changes_;
      }
      for (const SettingsChange& change : changed) {
        if (change.value) {
          std::cout << (loaded_ ? "changed: " : "loaded: ") << change.key
                    << " = " << *change.value << "\n";
        } else {
          std::cout << "removed: " << change.key << "\n";
        }
      }
      std::cout << std::flush;
    };
  }

  // From now on every notification is a change; prints `line` first.
  void Loaded(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = true;
    std::cout << line << "\n" << std::flush;
  }

  // Prints `line` and returns the number of changes so far.
  int Changes(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::cout << line << "\n" << std::flush;
    return changes_;
  }

 private:
  std::mutex mutex_;
  bool loaded_ = false;
  int changes_ = 0;
};

// Request handlers: each reads `key` on every "request", without waiting
// for the others or for the watcher, and notes when it reads `value`.
class Workers {
 public:
  static constexpr std::size_t kCount = 4;

  Workers(const SharedSettingsMap& settings, const std::string& key,
          const std::string& value)
      : saw_(kCount) {
    threads_.reserve(kCount);
    for (std::size_t w = 0; w < kCount; ++w) {
      threads_.emplace_back([this, &settings, key, value, w] {
        const Getter read(&settings);
        while (!stop_.load()) {
          if (!key.empty() && read.Get(key, "") == value) {
            saw_[w] = true;
          }
          std::this_thread::sleep_for(milliseconds(1));
        }
      });
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // Waits up to `patience` for every worker to have read the value.
  bool AllSaw(std::chrono::seconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      bool all = true;
      for (const std::atomic<bool>& saw : saw_) {
        all = all && saw.load();
      }
      if (all || std::chrono::steady_clock::now() > until) {
        return all;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<bool>> saw_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--save") == 0) {
    return SaveOne(argv[2], argv[3]);
  }
  Arguments arguments;
  if (!Parse(argc, argv, arguments)) {
    return Usage();
  }

  SharedSettingsMap settings;
  ChangePrinter printer;
  const Subscription subscription = settings.Subscribe("", printer.Callback());
  // Loads the file (printed by the subscription) and watches it.
  const WatchedFile watched(arguments.path, &settings);
  if (!watched.LastError().empty()) {
    std::cerr << "live-config: " << watched.LastError() << "\n";
    return 1;
  }
  printer.Loaded("watching " + arguments.path +
                 (watched.Polling() ? " (polling)" : ""));

  const Workers workers(settings, arguments.editKey, arguments.editValue);
  if (arguments.editKey.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(arguments.seconds));
    return 0;
  }
  const std::string entry = arguments.editKey + "=" + arguments.editValue;
  if (!RunEditor(arguments.path, entry)) {
    std::cerr << "live-config: the edit failed\n";
    return 1;
  }
  // Every worker reads the new value within moments of the reload.
  const bool all = workers.AllSaw(std::chrono::seconds(10));
  // Long enough for a second notification of the same edit to show.
  std::this_thread::sleep_for(milliseconds(500));
  const int changes = printer.Changes(
      std::string(all ? "every worker reads " : "NOT every worker reads ") +
      arguments.editKey + " = " + arguments.editValue);
  std::cout << "changes reported: " << changes << "\n";
  return all && changes == 1 ? 0 : 1;
}
