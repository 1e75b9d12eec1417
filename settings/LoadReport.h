// What PlainKVFile::Load saw besides the entries it wrote: the lines it
// ignored although they look meant as settings, lines that hint at a file
// written for another format, keys given more than once, and, when the load
// returned false, what failed.
//
// Pass a LoadReport to the Load overloads that take one; the report is
// cleared first and filled as the input is read. Loading itself does
// exactly what the overloads without a report do.
#ifndef ZUV_SETTINGS_LOADREPORT_H
#define ZUV_SETTINGS_LOADREPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "settings/Export.h"

namespace ZUV {
namespace Settings {

// One finding about one line of the input.
// A plain record the caller reads: its fields are the interface.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
struct ZUV_SETTINGS_API LoadFinding {
  enum class Kind {
    // A line that is neither empty nor a comment and holds no "=": ignored.
    // A line of white space alone counts as blank and is not reported.
    NoSeparator,
    // A line with an "=" whose key trims to nothing: ignored.
    EmptyKey,
    // The line begins with a UTF-8 byte-order mark (EF BB BF), which is read
    // as part of the line: it becomes part of the first key, or keeps a "#"
    // behind it from making the line a comment.
    ByteOrderMark,
    // A carriage return stands inside the line, not only at its end: most
    // likely the lines of the file end in a carriage return alone, which
    // ends no line, so that several lines were read as one.
    CarriageReturn,
    // The key was given on an earlier line too (`firstLine`). Every line is
    // written in turn, so in a SettingsMap the last one wins.
    RepeatedKey
  };

  Kind kind = Kind::NoSeparator;
  // Counted from 1, as editors and compilers count lines.
  std::size_t line = 0;
  // RepeatedKey: the key (trimmed, as written to the target) and the line
  // that first gave it. Empty and 0 for the other kinds.
  std::string key;
  std::size_t firstLine = 0;

  // One sentence for a person, without the line number, such as
  // `no "=" in this line: it is ignored`. Bytes of the key that are not
  // printable ASCII are shown as \xNN.
  std::string Message() const;
};

// Why a Load returned false.
enum class LoadFailure {
  None,          // the load returned true
  NoTarget,      // the target was null; nothing was read
  StreamFailed,  // the stream had failed before anything was read
  CannotOpen,    // the file could not be opened (systemError tells why)
  ReadError      // reading stopped on an error after `lines` lines
};

struct ZUV_SETTINGS_API LoadReport {
  // In line order; two findings may name the same line.
  std::vector<LoadFinding> findings;
  LoadFailure failure = LoadFailure::None;
  // The errno value behind CannotOpen or ReadError, 0 when none is known.
  int systemError = 0;
  // The number of lines read (for ReadError: the error came after them).
  std::size_t lines = 0;

  // True when the load succeeded and found nothing to report.
  bool Clean() const {
    return findings.empty() && failure == LoadFailure::None;
  }
  // What failed, as one sentence, such as "cannot open the file: No such
  // file or directory"; empty when the load succeeded.
  std::string FailureMessage() const;
  // Empties the report.
  void Clear();
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_LOADREPORT_H
