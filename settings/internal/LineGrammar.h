// The line grammar of the plain key=value format, in one place: how a line
// read from a file is classified (PlainKVFile::Load and the merge of
// PlainKVFile::Save both go through ClassifyLine), and the inverse rules:
// which entries can be written so that they load back unchanged, and how
// an entry line is written or given a new value. Nothing else in the
// library knows the grammar. Internal: not installed.
//
// A line is what lies between line feeds, without its line feed; a CR is
// an ordinary byte (white space where it ends a key or a value). A line is
//  - empty: no bytes at all;
//  - a comment: its very first byte is "#" (a "#" after white space is not);
//  - without separator: it holds no "=";
//  - else split at its first "=" into key and value, each trimmed of white
//    space (IsWhiteSpace: space, \t, \n, \v, \f, \r; never a byte 0x80-0xFF
//    nor NUL): an entry, or, when the key trims to nothing, an entry with an
//    empty key, which is ignored.
#ifndef ZUV_SETTINGS_INTERNAL_LINE_GRAMMAR_H
#define ZUV_SETTINGS_INTERNAL_LINE_GRAMMAR_H

#include <cstddef>
#include <string>
#include <string_view>

#include "settings/SaveReport.h"

namespace ZUV {
namespace Settings {
namespace Internal {

enum class LineKind {
  kEmpty,
  kComment,
  kNoSeparator,
  kEmptyKey,
  kEntry,
};

// The parts of one classified line. The views point into the line given to
// ClassifyLine and are valid as long as its bytes are.
struct LineParts {
  LineKind kind;
  // kEntry: the trimmed key (never empty). Empty for every other kind.
  std::string_view key;
  // kEntry and kEmptyKey: the trimmed value. Empty for the other kinds.
  std::string_view value;
  // kEntry and kEmptyKey: the offset of the first "=". Zero otherwise.
  std::size_t separator;
};

// Classifies `line` (without its line feed) as described above. Looks at
// every byte at most twice and allocates nothing.
LineParts ClassifyLine(std::string_view line);

// Whether an entry line written for `key` loads back to `key`: not empty, no
// "=" and no line feed, no white space at either end. A key beginning with
// "#" qualifies: AppendEntry writes it behind a blank.
bool CanWriteKey(std::string_view key);

// Whether an entry line written with `value` loads back to `value`: empty,
// or no line feed and no white space at either end ("=" and "#" are fine).
bool CanWriteValue(std::string_view value);

// The first of those rules that `key`, or `value`, breaks, in the order
// listed in EntryFault; EntryFault::None when it can be written. A line feed
// is named before white space, though a trailing one is both.
EntryFault KeyFault(std::string_view key);
EntryFault ValueFault(std::string_view value);

inline bool CanWriteEntry(std::string_view key, std::string_view value) {
  return CanWriteKey(key) && CanWriteValue(value);
}

// Appends the line for one entry that CanWriteEntry accepts: "key = value",
// or "key =" for the empty value, then `ending`. A key beginning with "#"
// gets a blank in front, so that its line is an entry and not a comment.
void AppendEntry(std::string& out, std::string_view key, std::string_view value,
                 std::string_view ending);

// Appends the entry line `line` (one that ClassifyLine finds an entry, its
// first "=" at `separator`) with its value replaced by `value`, without a
// line ending. What stands before the old value is kept (key, spacing, "=",
// white space) and what trailed the old value is dropped. After an empty
// old value the white space may be the line's own CR, and before an empty
// new value it would only trail, so then only the line up to "=" is kept,
// and a new non-empty value gets the one blank the key has before "=".
void AppendWithValue(std::string& out, std::string_view line,
                     std::size_t separator, std::string_view value);

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_LINE_GRAMMAR_H
