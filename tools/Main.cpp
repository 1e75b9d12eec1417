// zuv-settings: reads and changes settings files and a fleet's etcd
// cluster from the shell. See UsageText() and the README.
#include <csignal>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "FileCommands.h"
#include "Output.h"
#ifdef ZUV_SETTINGS_TOOL_WITH_ETCD
#include "FleetCommands.h"
#endif

int main(int argc, char** argv) {
  using namespace ZUV::Settings::Tool;
  // A closed pipe on standard output is a failed write, reported with the
  // failure status, rather than an end by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  Invocation invocation;
  std::string error;
  if (!ParseCommandLine(arguments, invocation, error)) {
    PrintError(error);
    PrintError("try zuv-settings --help");
    return kUsageError;
  }
  if (invocation.help) {
    WriteOut(UsageText());
    return FinishOutput() ? kSuccess : kFailure;
  }
  if (invocation.endpoints.empty()) {
    return RunFileCommand(invocation);
  }
#ifdef ZUV_SETTINGS_TOOL_WITH_ETCD
  return RunFleetCommand(invocation);
#else
  PrintError("this zuv-settings was built without the etcd component");
  return kFailure;
#endif
}
