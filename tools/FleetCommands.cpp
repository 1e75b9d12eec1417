#include "FleetCommands.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX signal sets
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "FileCommands.h"
#include "Output.h"
#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Tool {

namespace {

// The environment variable that may hold the password of --user.
constexpr const char kPasswordVariable[] = "ZUV_SETTINGS_PASSWORD";

// How long watch waits for its stream to be established before it gives
// up on the cluster.
constexpr std::chrono::milliseconds kWatchStartTimeout{5000};

// The connection options from the command line: kSuccess, or kUsageError
// or kFailure (a password file that cannot be read) with `error` set.
int MakeOptions(const Invocation& invocation, EtcdOptions& options,
                std::string& error) {
  options.endpoints = invocation.endpoints;
  options.keyPrefix = invocation.prefix;
  options.caFile = invocation.caFile;
  options.certFile = invocation.certFile;
  options.keyFile = invocation.keyFile;
  options.user = invocation.user;
  const char* const fromEnvironment = std::getenv(kPasswordVariable);
  if (invocation.user.empty()) {
    if (!invocation.passwordFile.empty()) {
      error = "--password-file needs --user";
      return kUsageError;
    }
    return kSuccess;
  }
  if (!invocation.passwordFile.empty()) {
    if (!ReadWholeFile(invocation.passwordFile, options.password, error)) {
      return kFailure;
    }
    // A password file written with an editor or echo ends in a line feed
    // that is not part of the password.
    if (!options.password.empty() && options.password.back() == '\n') {
      options.password.pop_back();
    }
    return kSuccess;
  }
  if (fromEnvironment != nullptr) {
    options.password = fromEnvironment;
    return kSuccess;
  }
  error = std::string(
              "--user needs a password: --password-file FILE or the "
              "environment variable ") +
          kPasswordVariable;
  return kUsageError;
}

// Whether a false Get or Unset means that the cluster answered that the
// key is absent (and not that it could not be asked).
bool ClusterSaidAbsent(const EtcdSettings& store) {
  return store.LastFailure() == EtcdFailure::Absent;
}

// Why the last call on `store` was false, for standard error.
std::string FailureReason(const EtcdSettings& store) {
  switch (store.LastFailure()) {
    case EtcdFailure::None:
    case EtcdFailure::Absent:
      break;
    case EtcdFailure::Unreachable:
      return "no member of the cluster could be reached or answered in time; "
             "nothing was changed";
    case EtcdFailure::OutcomeUnknown:
      return "the write was sent but no answer came: it may or may not have "
             "taken effect";
    case EtcdFailure::Refused:
      return "the cluster refused the request (too large, no permission, the "
             "empty key, or an endpoint or certificate that cannot be used as "
             "configured)";
    case EtcdFailure::Unauthenticated:
      return "authentication failed (user or password)";
    case EtcdFailure::CompareFailed:
      return "the key did not hold what was expected";
  }
  return "the call failed";
}

int Get(const EtcdSettings& store, const std::string& key) {
  std::string value;
  if (!store.Get(key, value)) {
    if (ClusterSaidAbsent(store)) {
      PrintError("no key \"" + key + "\"");
      return kAbsent;
    }
    PrintError("get \"" + key + "\": " + FailureReason(store));
    return kFailure;
  }
  WriteOut(value + '\n');
  return FinishOutput() ? kSuccess : kFailure;
}

int Set(EtcdSettings& store, const std::string& key,
        const std::string& operand) {
  std::string value;
  if (!ValueOperand(operand, value)) {
    return kFailure;
  }
  if (!store.Set(key, value)) {
    PrintError("set \"" + key + "\": " + FailureReason(store));
    return kFailure;
  }
  return kSuccess;
}

int Unset(EtcdSettings& store, const std::string& key) {
  if (!store.Unset(key)) {
    if (ClusterSaidAbsent(store)) {
      PrintError("no key \"" + key + "\"");
      return kAbsent;
    }
    PrintError("unset \"" + key + "\": " + FailureReason(store));
    return kFailure;
  }
  return kSuccess;
}

int List(const EtcdSettings& store, const std::string& prefix, bool null) {
  SettingsMap entries;
  if (!store.GetPrefix(prefix, entries)) {
    PrintError("list: " + FailureReason(store));
    return kFailure;
  }
  for (const auto& [key, value] : entries) {
    if (!WriteOut(EntryText(key, value, null))) {
      break;
    }
  }
  return FinishOutput() ? kSuccess : kFailure;
}

// Set by the watcher's thread when standard output can no longer be
// written; the main thread then ends the watch with the failure status.
std::atomic<bool> outputFailed{false};

int Watch(const EtcdOptions& options, const std::string& prefix) {
  // Blocked before the watcher starts its thread, which inherits the mask,
  // so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const pid_t self = ::getpid();
  EtcdWatcher watcher(options, prefix, [self](const EtcdEvent& event) {
    if (outputFailed.load()) {
      return;
    }
    std::string line;
    switch (event.type) {
      case EtcdEvent::Type::Put:
        line = EntryText(event.key, event.value, false);
        break;
      case EtcdEvent::Type::Delete:
        line = event.key + " deleted\n";
        break;
      case EtcdEvent::Type::Resync:
        PrintError(
            "changes were lost to a compaction of the cluster's "
            "history; watching on from revision " +
            std::to_string(event.revision));
        return;
    }
    if (!WriteOutNow(line)) {
      outputFailed.store(true);
      // Wakes the main thread, which waits for this signal.
      ::kill(self, SIGTERM);
    }
  });
  if (!watcher.WaitUntilWatching(kWatchStartTimeout)) {
    PrintError("watch: no member of the cluster could be reached");
    return kFailure;
  }
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  if (outputFailed.load()) {
    FinishOutput();
    return kFailure;
  }
  return kSuccess;
}

}  // namespace

int RunFleetCommand(const Invocation& invocation) {
  EtcdOptions options;
  std::string error;
  const int made = MakeOptions(invocation, options, error);
  if (made != kSuccess) {
    Wipe(options.password);
    PrintError(error);
    return made;
  }
  const std::string& command = invocation.command;
  const auto& operands = invocation.operands;
  int status = kFailure;
  if (command == "watch") {
    status = Watch(options, operands.empty() ? "" : operands[0]);
  } else {
    EtcdSettings store(options);
    if (command == "get") {
      status = Get(store, operands[0]);
    } else if (command == "set") {
      status = Set(store, operands[0], operands[1]);
    } else if (command == "unset") {
      status = Unset(store, operands[0]);
    } else {
      status =
          List(store, operands.empty() ? "" : operands[0], invocation.null);
    }
  }
  Wipe(options.password);
  return status;
}

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV
