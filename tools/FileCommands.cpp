/*
 * Carries out the commands that work on a settings file and turns each outcome into an exit
 * status. RunFileCommand picks the function; reading commands load the file into a SettingsMap and
 * print from it, while set and unset change that map and save it back whole. Check loads into a
 * target that stores nothing and prints the report's findings. Errors are printed where they
 * occur, so callers only pass the status on.
 */
#include "FileCommands.h"

#include <cerrno>
#include <string>

#include "Output.h"
#include "settings/Settings.h"

namespace ZUV {
namespace Settings {
namespace Tool {

namespace {

// A load target that keeps nothing: check needs only the report.
class Discard : public ISettings {
 public:
  bool Get(const std::string& /*key*/, std::string& /*value*/) const override {
    return false;
  }
  // Returns true so that the loader sees each entry as accepted.
  bool Set(const std::string& /*key*/, const std::string& /*value*/) override {
    return true;
  }
  bool Unset(const std::string& /*key*/) override { return false; }
};

// Loads `path` into `store`; false, with the reason printed, when it cannot
// be read. With `missingIsEmpty`, a file that does not exist loads as an
// empty store.
bool LoadFile(const std::string& path, SettingsMap& store,
              bool missingIsEmpty) {
  LoadReport report;
  if (PlainKVFile::Load(&store, path, report)) {
    return true;
  }
  // Only a file that does not exist counts as empty. Any other failure, such as a denied
  // permission, must stop the command, or set would go on to save a file holding just the new key.
  if (missingIsEmpty && report.failure == LoadFailure::CannotOpen &&
      report.systemError == ENOENT) {
    store.Clear();
    return true;
  }
  PrintError(path + ": " + report.FailureMessage());
  return false;
}

bool SaveFile(const std::string& path, const SettingsMap& store) {
  SaveReport report;
  if (PlainKVFile::Save(store, path, report)) {
    return true;
  }
  PrintError(path + ": not saved: " + report.Message());
  return false;
}

int Get(const std::string& path, const std::string& key) {
  SettingsMap store;
  if (!LoadFile(path, store, false)) {
    return kFailure;
  }
  std::string value;
  if (!store.Get(key, value)) {
    PrintError(path + ": no key \"" + key + "\"");
    return kAbsent;
  }
  WriteOut(value + '\n');
  return FinishOutput() ? kSuccess : kFailure;
}

int Set(const std::string& path, const std::string& key,
        const std::string& operand) {
  std::string value;
  // The value is fetched first, so a failed read from standard input ends the command before the
  // file is touched.
  if (!ValueOperand(operand, value)) {
    return kFailure;
  }
  SettingsMap store;
  // A missing file loads as empty here, which is how set creates one.
  if (!LoadFile(path, store, true)) {
    return kFailure;
  }
  store.Set(key, value);
  return SaveFile(path, store) ? kSuccess : kFailure;
}

int Unset(const std::string& path, const std::string& key) {
  SettingsMap store;
  if (!LoadFile(path, store, false)) {
    return kFailure;
  }
  // An absent key returns before the save, so the file is not rewritten for nothing.
  if (!store.Unset(key)) {
    PrintError(path + ": no key \"" + key + "\"");
    return kAbsent;
  }
  return SaveFile(path, store) ? kSuccess : kFailure;
}

int List(const std::string& path, const std::string& prefix, bool null) {
  SettingsMap store;
  if (!LoadFile(path, store, false)) {
    return kFailure;
  }
  for (const auto& [key, value] : store.WithPrefix(prefix)) {
    // Stops at the first failed write; the status still comes from FinishOutput below.
    if (!WriteOut(EntryText(key, value, null))) {
      break;
    }
  }
  return FinishOutput() ? kSuccess : kFailure;
}

int Check(const std::string& path) {
  Discard target;
  LoadReport report;
  const bool loaded = PlainKVFile::Load(&target, path, report);
  // Findings are printed even if the load failed, since the report may hold some from before the
  // failure.
  for (const LoadFinding& finding : report.findings) {
    WriteOut(path + ':' + std::to_string(finding.line) + ": " +
             finding.Message() + '\n');
  }
  if (!FinishOutput()) {
    return kFailure;
  }
  if (!loaded) {
    PrintError(path + ": " + report.FailureMessage());
    return kFailure;
  }
  // Findings give status 1, the same as an absent key.
  return report.findings.empty() ? kSuccess : kAbsent;
}

}  // namespace

bool ValueOperand(const std::string& operand, std::string& value) {
  if (operand != "-") {
    value = operand;
    return true;
  }
  if (!ReadStandardInput(value)) {
    PrintError("cannot read the value from standard input");
    return false;
  }
  // Removes one line feed at most: "a\n\n" becomes "a\n".
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
  }
  return true;
}

std::string EntryText(const std::string& key, const std::string& value,
                      bool null) {
  if (null) {
    std::string text = key;
    // Added as a single character; the literal "\0" would count as an empty text and add nothing.
    text += '\0';
    text += value;
    text += '\0';
    return text;
  }
  // An empty value is written as "key =", with no space at the end of the line.
  return key + (value.empty() ? " =" : " = ") + value + '\n';
}

// Indexes the operands without checking their number, so the invocation must have passed
// ParseCommandLine without --etcd and without help.
int RunFileCommand(const Invocation& invocation) {
  const std::string& command = invocation.command;
  const auto& operands = invocation.operands;
  if (command == "get") {
    return Get(operands[0], operands[1]);
  }
  if (command == "set") {
    return Set(operands[0], operands[1], operands[2]);
  }
  if (command == "unset") {
    return Unset(operands[0], operands[1]);
  }
  if (command == "list") {
    return List(operands[0], operands.size() > 1 ? operands[1] : "",
                invocation.null);
  }
  return Check(operands[0]);
}

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV
