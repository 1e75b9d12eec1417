// The commands of zuv-settings on settings files: get, set, unset, list and
// check. They read a file with PlainKVFile::Load and write it with the
// atomic, comment-keeping PlainKVFile::Save.
#ifndef ZUV_SETTINGS_TOOLS_FILECOMMANDS_H
#define ZUV_SETTINGS_TOOLS_FILECOMMANDS_H

#include <string>

#include "CommandLine.h"

namespace ZUV {
namespace Settings {
namespace Tool {

// Runs a command whose operands ParseCommandLine has checked; returns the
// exit status.
int RunFileCommand(const Invocation& invocation);

// The value operand of set: the operand itself, or for "-" standard input
// without its one final line feed. False, with the reason printed, when
// standard input cannot be read.
bool ValueOperand(const std::string& operand, std::string& value);

// "key = value" and a line feed ("key =" for the empty value), or, with
// `null`, key, NUL, value, NUL: one entry as list and watch print it.
std::string EntryText(const std::string& key, const std::string& value,
                      bool null);

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TOOLS_FILECOMMANDS_H
