// Standard output and standard error of zuv-settings. Output is written as
// bytes, unchanged (values may hold NUL and any other byte); a failed write
// (a full disk, a closed pipe) is remembered so that the command can end
// with the failure status instead of reporting success.
#ifndef ZUV_SETTINGS_TOOLS_OUTPUT_H
#define ZUV_SETTINGS_TOOLS_OUTPUT_H

#include <string>

namespace ZUV {
namespace Settings {
namespace Tool {

// Writes `bytes` to standard output; false when the write failed.
bool WriteOut(const std::string& bytes);
// Writes, then flushes at once (for watch, whose reader waits for each
// line).
bool WriteOutNow(const std::string& bytes);
// Flushes standard output; false, with the reason on standard error, when
// any write to it failed.
bool FinishOutput();

// Prints "zuv-settings: MESSAGE" and a line feed on standard error.
void PrintError(const std::string& message);

// Reads all of standard input into `bytes`; false on a read error.
bool ReadStandardInput(std::string& bytes);

// Reads the whole file at `path` into `bytes`; false, with `error` set, when
// it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes,
                   std::string& error);

// Overwrites the bytes of `secret` before it is released.
void Wipe(std::string& secret);

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TOOLS_OUTPUT_H
