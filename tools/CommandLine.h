// The command line of zuv-settings, taken apart: the command, its operands
// and the options, which may stand before or after the command. "--" ends
// the options, so that later arguments beginning with "-" are operands; a
// lone "-" is always an operand. Options take their value as the next
// argument or after "=" (--etcd=URL).
#ifndef ZUV_SETTINGS_TOOLS_COMMANDLINE_H
#define ZUV_SETTINGS_TOOLS_COMMANDLINE_H

#include <string>
#include <vector>

namespace ZUV {
namespace Settings {
namespace Tool {

// The exit statuses of the tool.
enum ExitStatus : int {
  kSuccess = 0,
  kAbsent = 1,      // get and unset: no such key; check: findings
  kUsageError = 2,  // the command line is wrong
  kFailure = 3      // anything else; the reason is on standard error
};

struct Invocation {
  bool help = false;
  std::string command;
  std::vector<std::string> operands;

  // The fleet options. `endpoints` is not empty exactly when --etcd was
  // given (each --etcd adds its comma-separated URLs).
  std::vector<std::string> endpoints;
  std::string prefix;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string user;
  std::string passwordFile;
  bool fleetOptionGiven = false;  // any of them, --etcd aside

  // list: NUL-separated output.
  bool null = false;
};

// Takes apart the arguments after the program name. False on a usage
// error, with `error` saying what is wrong; the operands are checked
// against the command as well, so that a true result can be run.
bool ParseCommandLine(const std::vector<std::string>& arguments,
                      Invocation& invocation, std::string& error);

// The text of --help.
const char* UsageText();

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TOOLS_COMMANDLINE_H
