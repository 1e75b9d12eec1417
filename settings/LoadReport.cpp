/*
 * Words the findings and the failure of a load as English text, built on each call from the stored
 * fields. Both switches name every enumerator and have no default; the return after each gives an
 * empty string for a value outside the enumeration.
 */
#include "settings/LoadReport.h"

#include <string>

#include "settings/internal/QuotedText.h"

namespace ZUV {
namespace Settings {

std::string LoadFinding::Message() const {
  switch (kind) {
    case Kind::NoSeparator:
      return "no \"=\" in this line: it is ignored";
    case Kind::EmptyKey:
      return "the key is empty: this line is ignored";
    case Kind::ByteOrderMark:
      return "the line begins with a UTF-8 byte-order mark, which is read as "
             "part of the line";
    case Kind::CarriageReturn:
      return "a carriage return inside the line: only a line feed ends a "
             "line (do the lines end in CR alone?)";
    case Kind::RepeatedKey:
      return "key " + Internal::QuotedText(key) + " was given on line " +
             std::to_string(firstLine) + " already (the last one wins)";
  }
  return {};
}

std::string LoadReport::FailureMessage() const {
  // Only CannotOpen and ReadError append this; with systemError 0 it is empty, so their text ends
  // without a colon.
  const std::string reason = systemError != 0
                                 ? ": " + Internal::SystemMessage(systemError)
                                 : std::string();
  switch (failure) {
    case LoadFailure::None:
      return {};
    case LoadFailure::NoTarget:
      return "no settings object to load into";
    case LoadFailure::StreamFailed:
      return "the stream had failed before loading began";
    case LoadFailure::CannotOpen:
      return "cannot open the file" + reason;
    case LoadFailure::ReadError:
      return "read error after line " + std::to_string(lines) + reason;
  }
  return {};
}

// Assigning a fresh report puts every field back to the default its declaration gives.
void LoadReport::Clear() { *this = LoadReport{}; }

}  // namespace Settings
}  // namespace ZUV
