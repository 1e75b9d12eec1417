#ifndef ZUV_SETTINGS_PLAIN_KV_FILE_H
#define ZUV_SETTINGS_PLAIN_KV_FILE_H

#include <iosfwd>
#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"
#include "settings/LoadReport.h"
#include "settings/SaveReport.h"
#include "settings/SettingsMap.h"

namespace ZUV {
namespace Settings {

// Loader of the plain key=value format, one entry a line:
//  - A line ends at a line feed; the bytes after the last line feed form a
//    last line. A carriage return is an ordinary byte (trimmed where it ends
//    a key or value), so CR-only input is one line.
//  - A line is ignored when it is empty, when its very first byte is "#", or
//    when it holds no "=".
//  - Otherwise the first "=" splits it into key and value, and each is
//    trimmed of leading and trailing white space (space, \t, \n, \v, \f, \r;
//    never a byte 0x80-0xFF). An entry whose key trims to nothing is ignored.
//  - No quotes, escapes, trailing comments, sections or continuations.
//  - Every entry is handed to the target's Set in line order (the last of
//    repeated keys wins in a SettingsMap); Set's result is ignored. Nothing
//    is read from or removed in the target.
// Memory grows with the longest line, not with the size of the input.
class ZUV_SETTINGS_API PlainKVFile {
 public:
  PlainKVFile() = delete;

  // Reads `in` from where it stands to its end; neither the target nor the
  // stream is owned, and the stream is not closed. Returns false, reading
  // nothing, when `target` is null or `in` has already failed (fail or bad
  // flag). Returns true when reading ended at the end of the input (a stream
  // already at its end included), leaving `in` failed with its end flag
  // set. Returns false when reading stopped on a read error; entries written
  // before the error remain in the target. Exceptions from `in` (when the
  // caller enabled them) or from the target propagate.
  static bool Load(ISettings* target, std::istream& in);

  // Opens `path` for reading and loads it as above. False when the file
  // cannot be opened, when the target is null, or when reading fails (a
  // directory opens and then fails to read).
  static bool Load(ISettings* target, const std::string& path);

  // Both forms again, filling `report` (cleared first) with the lines that
  // were ignored or may be misread and the keys given more than once, and
  // on a false result with what failed; see LoadReport. What is loaded,
  // and the result, are those of the forms above. To find repeated keys the
  // report remembers every key read: memory then follows the size of the
  // distinct keys too.
  static bool Load(ISettings* target, std::istream& in, LoadReport& report);
  static bool Load(ISettings* target, const std::string& path,
                   LoadReport& report);

  // Saving writes files that Load reads back to exactly the saved store.
  // An entry can be written only when it loads back unchanged: its key is
  // not empty, holds no "=" and no line feed and neither begins nor ends
  // with white space; its value holds no line feed and neither begins nor
  // ends with white space ("=" and "#" are fine in a value). A key that
  // begins with "#" is written with one leading blank (" #key = value"), so
  // that its line is no comment line and loads back to "#key". When any
  // entry cannot be written, both forms return false and write nothing.

  // Writes every entry of `source` as one line "key = value" and a line
  // feed ("key =" for an empty value), in key order. False, writing
  // nothing, when an entry cannot be written or `out` has failed on entry
  // (fail or bad flag); false when writing fails part way (what was written
  // stays in the stream); true otherwise. The stream is neither owned nor
  // flushed. Exceptions from `out` (when the caller enabled them) propagate.
  // The text is gathered whole, in the one walk over the store that checks
  // every entry, before it is written: memory follows the size of the
  // output.
  static bool Save(const SettingsMap& source, std::ostream& out);

  // Replaces the file at `path` so that Load of it gives exactly `source`,
  // keeping what the user wrote in it:
  //  - empty lines, comment lines, lines without "=" and entries whose key
  //    trims to nothing stay byte for byte where they are;
  //  - an entry whose key is in `source` stays where it is, byte for byte
  //    when it already holds the value; otherwise its value is replaced,
  //    everything before the value (key, spacing, "=") kept and what
  //    trailed the old value dropped ("a =" becomes "a = x", "b=" becomes
  //    "b=y", and an emptied value leaves "a ="). Of a key the file holds on
  //    several lines, only the last decides what Load gives, so only the
  //    last is given the value; the earlier ones stay as they are. Saving
  //    exactly what Load read from the file therefore leaves it byte for
  //    byte as it was;
  //  - an entry whose key is not in `source` is removed, every line of it;
  //  - the keys the file does not hold are appended, in key order, as in
  //    the stream form.
  // Kept lines keep their own line endings. Every line written ends as the
  // file's first line does: in CR LF when it ends so, else in LF. A last
  // line without a line feed stays so unless lines are appended after it,
  // which first ends it (with the LF alone when it is kept as it was and
  // already ends in CR in a CR LF file). With no file at `path`, the result is
  // the stream form's output. Hard links to the old file keep the old content,
  // as with any replacement by rename.
  //
  // The new content goes to a new file in the same directory, which is
  // written, flushed with fsync, renamed over `path`, after which the
  // directory is flushed with fsync. A reader sees the old file or the new
  // one, never a mix, and once Save returns true the new content is on the
  // storage. On Linux, where the file system offers unnamed files
  // (O_TMPFILE), the new file has no name until it is complete and is then
  // named ".<name>.<random>.tmp" just before the rename; elsewhere it has
  // that name from the start, created exclusively. While it is being
  // written it is open to its owner alone when it replaces a file; it then
  // gets the old file's permission bits, its owner and group where the
  // process may set them (its group alone where only that is allowed), and
  // on Linux its extended attributes, ACLs included, where the process may
  // set them (one it may not, a security label say, is dropped, as by any
  // other rewrite). A new file is created with 0666 less the umask. When
  // `path` is a symbolic link, or a chain of them, the file it finally
  // names is replaced (or created, for a dangling link) and the links stay.
  //
  // False, with the old file left exactly as it was and no temporary file
  // left behind, when an entry cannot be written, the path is empty or ends
  // in "/", the directory is missing, the old file cannot be opened (no
  // permission to read it, say) or read or is not a regular file (a
  // directory, say, or a FIFO, which is not waited on), the temporary file
  // cannot be created or written (full disk, file-size limit), or fsync,
  // naming, close or rename fails. The one exception: when the final fsync
  // of the directory fails the new file is already in place, and the result
  // is false because its durability is not assured. A bad_alloc out of the
  // merge propagates, likewise leaving the old file as it was and no
  // temporary file behind. A process killed part way leaves the old file or
  // the new one; with unnamed files, a temporary file only when killed
  // between naming the complete file and the rename, otherwise possibly a
  // part-written temporary file. Nothing reads or removes such files: a
  // name like it may belong to a save still running in another process.
  //
  // Memory follows the longest line of the old file and the size of
  // `source`, never the size of the old file. The old file is read once,
  // or up to three times when a key it holds on several lines has changed (once
  // to find that, once to count the lines, once to merge). A write beyond a
  // file-size limit raises SIGXFSZ, which ends the process unless it is ignored
  // or handled; the library leaves signal dispositions to the application.
  static bool Save(const SettingsMap& source, const std::string& path);

  // Both forms again, filling `report` (cleared first), on a false result,
  // with why: the first entry in key order that cannot be written and the
  // rule it breaks, or the step that failed; see SaveReport. What is
  // written, and the result, are those of the forms above.
  static bool Save(const SettingsMap& source, std::ostream& out,
                   SaveReport& report);
  static bool Save(const SettingsMap& source, const std::string& path,
                   SaveReport& report);
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_PLAIN_KV_FILE_H
