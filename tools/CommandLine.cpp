/*
 * Turns the argument list into an Invocation and checks it against a table of commands.
 * ParseCommandLine walks the arguments once: options go to TakeOption, which may use up the next
 * argument as a value, the first other argument becomes the command and the rest become operands.
 * Only then does CheckOperands compare the result with the table, because an option after the
 * command can still change the mode. The mode follows from the endpoints: with any, the command
 * works on the fleet, without, on a file. The first error ends the parse with its text in `error`.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace ZUV {
namespace Settings {
namespace Tool {

namespace {

// How many operands a command takes, in each of the two modes.
struct CommandShape {
  const char* name;
  const char* fileOperands;  // null: not a file command
  // The least and most counts are both inclusive, and FILE counts as an operand.
  std::size_t fileLeast;
  std::size_t fileMost;
  const char* fleetOperands;  // null: not a fleet command
  std::size_t fleetLeast;
  std::size_t fleetMost;
};

// The operand texts serve twice: they are printed in the usage error, and a null one marks a mode
// the command does not have. A changed text needs its counts changed with it, and UsageText lists
// the commands separately.
constexpr CommandShape kCommands[] = {
    {"get", "FILE KEY", 2, 2, "KEY", 1, 1},
    {"set", "FILE KEY VALUE", 3, 3, "KEY VALUE", 2, 2},
    {"unset", "FILE KEY", 2, 2, "KEY", 1, 1},
    {"list", "FILE [PREFIX]", 1, 2, "[PREFIX]", 0, 1},
    {"check", "FILE", 1, 1, nullptr, 0, 0},
    {"watch", nullptr, 0, 0, "[PREFIX]", 0, 1},
};

// The pointer leads into the constant table, so it stays valid for the whole run; null means there
// is no such command.
const CommandShape* FindCommand(const std::string& name) {
  const auto* const found = std::find_if(
      std::begin(kCommands), std::end(kCommands),
      [&](const CommandShape& shape) { return name == shape.name; });
  return found == std::end(kCommands) ? nullptr : found;
}

// Splits "a,b,c" into its parts; false when a part is empty.
bool SplitEndpoints(const std::string& list, std::vector<std::string>& out) {
  // For "a,b" the first round takes "a" and moves start to 2, and the second finds no comma, takes
  // "b" and returns true.
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type comma = list.find(',', start);
    const std::string part = list.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty list, a doubled comma and a comma at either end all arrive here. For "a," the
    // second start equals the length, where substr still returns an empty text. Parts already
    // found stay in `out`.
    if (part.empty()) {
      return false;
    }
    out.push_back(part);
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
  }
}

// Checks the operands against the command once every argument is read.
bool CheckOperands(const Invocation& invocation, std::string& error) {
  // The order of the checks decides which error is told when several apply: the command first,
  // then the mode, then the operand count, then --null.
  if (invocation.command.empty()) {
    error = "no command given";
    return false;
  }
  const CommandShape* const shape = FindCommand(invocation.command);
  if (shape == nullptr) {
    error = "unknown command \"" + invocation.command + "\"";
    return false;
  }
  const bool fleet = !invocation.endpoints.empty();
  // Without this, a forgotten --etcd would leave options such as --prefix silently without effect
  // on a file command.
  if (!fleet && invocation.fleetOptionGiven) {
    error =
        "--prefix, --cacert, --cert, --key, --user and --password-file "
        "need --etcd";
    return false;
  }
  const char* const operands =
      fleet ? shape->fleetOperands : shape->fileOperands;
  // Reached by "check" with --etcd and by "watch" without it.
  if (operands == nullptr) {
    error = fleet ? invocation.command + " reads a file and takes no --etcd"
                  : invocation.command + " needs --etcd";
    return false;
  }
  const std::size_t least = fleet ? shape->fleetLeast : shape->fileLeast;
  const std::size_t most = fleet ? shape->fleetMost : shape->fileMost;
  const std::size_t count = invocation.operands.size();
  // "list" with no operands is fine for the fleet, where the least is 0, but an error for a file,
  // where it is 1.
  if (count < least || count > most) {
    error = std::string("usage: zuv-settings ") + (fleet ? "--etcd URL " : "") +
            invocation.command + (*operands != '\0' ? " " : "") + operands;
    return false;
  }
  if (invocation.null && invocation.command != "list") {
    error = "--null is an option of list";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Where the value of an option that takes one goes; null for any other
// name.
std::string* ValueTarget(const std::string& name, Invocation& invocation) {
  // The pointer leads into the caller's Invocation. --etcd is not found here, because it adds to a
  // list and does not fill a single text; TakeOption treats it separately.
  if (name == "--prefix") {
    return &invocation.prefix;
  }
  if (name == "--cacert") {
    return &invocation.caFile;
  }
  if (name == "--cert") {
    return &invocation.certFile;
  }
  if (name == "--key") {
    return &invocation.keyFile;
  }
  if (name == "--user") {
    return &invocation.user;
  }
  if (name == "--password-file") {
    return &invocation.passwordFile;
  }
  return nullptr;
}

// Takes the option at arguments[at] (and its value, which may be the next
// argument, moving `at` on); false on a usage error.
bool TakeOption(const std::vector<std::string>& arguments, std::size_t& at,
                Invocation& invocation, std::string& error) {
  const std::string& argument = arguments[at];
  // Options without a value are compared whole, so "--help=x" does not match here and ends as an
  // unknown option.
  if (argument == "--help" || argument == "-h") {
    invocation.help = true;
    return true;
  }
  if (argument == "--null") {
    invocation.null = true;
    return true;
  }
  // The options that take a value, as "--name VALUE" or "--name=VALUE".
  const std::string::size_type equals = argument.find('=');
  // Only the first "=" divides: "--prefix=a=b" gives the name "--prefix" and the value "a=b". With
  // no "=", substr takes the whole argument.
  const std::string name = argument.substr(0, equals);
  std::string* const target = ValueTarget(name, invocation);
  // Checked before a value is looked for, so an unknown option does not use up the next argument.
  // The error repeats at most the name, never what follows the "=".
  if (target == nullptr && name != "--etcd") {
    error = name == "--password"
                ? "a password is never taken from the command line, where "
                  "other users can see it: use --password-file FILE or the "
                  "environment variable ZUV_SETTINGS_PASSWORD"
                : "unknown option " + name;
    return false;
  }
  std::string value;
  if (equals != std::string::npos) {
    // May be empty: "--prefix=" sets an empty prefix, while "--etcd=" is refused by
    // SplitEndpoints.
    value = argument.substr(equals + 1);
  } else if (at + 1 < arguments.size()) {
    // Moves the caller's index on, so the value is not read again as an argument. It is taken as
    // it stands, even if it begins with "-".
    value = arguments[++at];
  } else {
    error = name + " needs a value";
    return false;
  }
  // A null target can only mean --etcd by now. Repeated --etcd options add up, while for the
  // others the last value wins.
  if (target == nullptr) {
    if (!SplitEndpoints(value, invocation.endpoints)) {
      error = "--etcd needs one or more URLs separated by commas";
      return false;
    }
    return true;
  }
  invocation.fleetOptionGiven = true;
  *target = value;
  return true;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments,
                      Invocation& invocation, std::string& error) {
  // Starts from the defaults, so nothing from an earlier parse remains in the caller's object.
  invocation = Invocation{};
  bool optionsEnded = false;
  bool commandSeen = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Only the first "--" is dropped; a later one is an ordinary argument. In "set -- FILE KEY -5"
    // the value "-5" is thus an operand.
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
      // May move i on past the option's value.
      if (!TakeOption(arguments, i, invocation, error)) {
        return false;
      }
    } else if (!commandSeen) {
      invocation.command = argument;
      commandSeen = true;
    } else {
      invocation.operands.push_back(argument);
    }
  }
  // Help needs no command, so it skips the operand checks; a bad option anywhere in the list has
  // already failed above.
  return invocation.help || CheckOperands(invocation, error);
}

// The text starts right after the opening parenthesis, as a line break there would be printed too.
// The literal lives as long as the program, so the caller frees nothing.
const char* UsageText() {
  return R"(usage: zuv-settings [OPTIONS] COMMAND [OPERANDS]

Settings files (the plain key=value format):
  get FILE KEY            print the value of KEY and a line feed
  set FILE KEY VALUE      set KEY (VALUE "-": read it from standard input,
                          without its final line feed); creates FILE
  unset FILE KEY          remove KEY
  list FILE [PREFIX]      print "key = value" for every key (under PREFIX),
                          in key order
  check FILE              print what the loader would ignore or misread,
                          one "FILE:LINE: message" a line

The fleet (an etcd cluster), with --etcd:
  get KEY | set KEY VALUE | unset KEY | list [PREFIX]
  watch [PREFIX]          print every change as it arrives ("key = value"
                          or "key deleted") until interrupted

Options (before or after the command; "--" ends them):
  --etcd URL[,URL...]     the cluster's members
  --prefix P              put P in front of every key on the wire
  --cacert FILE           CA bundle for the members' certificates
  --cert FILE, --key FILE client certificate and its key
  --user NAME             etcd user; the password is read from
                          --password-file FILE or from the environment
                          variable ZUV_SETTINGS_PASSWORD, never from the
                          command line
  --null                  list: write key, NUL, value, NUL for each entry
  -h, --help              print this text

Exit status: 0 success; 1 the key is absent (get, unset) or check found
something; 2 usage error; 3 any other failure (the reason is printed on
standard error).
)";
}

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV
