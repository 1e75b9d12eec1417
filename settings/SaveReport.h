// Why PlainKVFile::Save returned false: the first entry that cannot be
// written, and the rule it breaks, or the step of writing or replacing the
// file that failed, with the system's reason.
//
// Pass a SaveReport to the Save overloads that take one; the report is
// cleared first. Saving itself does exactly what the overloads without a
// report do.
#ifndef ZUV_SETTINGS_SAVEREPORT_H
#define ZUV_SETTINGS_SAVEREPORT_H

#include <string>

#include "settings/Export.h"

namespace ZUV {
namespace Settings {

// The rule an entry breaks when it cannot be written so that Load reads it
// back unchanged.
enum class EntryFault {
  None,
  EmptyKey,               // the key is empty
  SeparatorInKey,         // the key holds an "="
  LineFeedInKey,          // the key holds a line feed
  WhiteSpaceAroundKey,    // the key begins or ends with white space
  LineFeedInValue,        // the value holds a line feed
  WhiteSpaceAroundValue,  // the value begins or ends with white space
};

// Why a Save returned false.
enum class SaveFailure {
  None,          // the save returned true
  Entry,         // an entry cannot be written (key, fault)
  StreamFailed,  // the stream had failed before anything was written
  WriteFailed,   // writing to the stream failed part way
  BadPath,       // the path is empty or ends in "/"
  Replace        // a step of replacing the file failed (step, systemError)
};

// A plain record the caller reads: its fields are the interface.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
struct ZUV_SETTINGS_API SaveReport {
  SaveFailure failure = SaveFailure::None;
  // Entry: the first entry, in key order, that cannot be written, and why.
  std::string key;
  EntryFault fault = EntryFault::None;
  // Replace: the step that failed, naming the files it worked on, such as
  // "rename .app.cfg.1x2y3z.tmp to app.cfg", and the errno value behind it
  // (0 when none is known).
  std::string step;
  int systemError = 0;

  // What failed, as one sentence, such as `the value of "name" ends in white
  // space` or "rename .app.cfg.1x2y3z.tmp to app.cfg: Permission denied";
  // empty when the save succeeded. Bytes of the key that are not printable
  // ASCII are shown as \xNN.
  std::string Message() const;
  // Empties the report.
  void Clear();
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_SAVEREPORT_H
