/*
 * Turns the outcome of a save into one English sentence. Message chooses the text by the kind of
 * failure and reads just the fields that go with it: key and fault for an entry, step and
 * systemError for a replacement. The sentence is built anew on each call, so it follows what the
 * fields hold at that moment.
 */
#include "settings/SaveReport.h"

#include <string>

#include "settings/internal/QuotedText.h"

namespace ZUV {
namespace Settings {

namespace {

std::string EntryMessage(const std::string& key, EntryFault fault) {
  const std::string quoted = Internal::QuotedText(key);
  switch (fault) {
    case EntryFault::None:
      break;
    case EntryFault::EmptyKey:
      return "an entry has the empty key, which no line can give";
    case EntryFault::SeparatorInKey:
      return "the key " + quoted +
             " holds an \"=\", which would end the key when it is loaded";
    case EntryFault::LineFeedInKey:
      return "the key " + quoted + " holds a line feed, which ends a line";
    case EntryFault::WhiteSpaceAroundKey:
      return "the key " + quoted +
             " begins or ends with white space, which loading trims";
    case EntryFault::LineFeedInValue:
      return "the value of " + quoted + " holds a line feed, which ends a line";
    case EntryFault::WhiteSpaceAroundValue:
      return "the value of " + quoted +
             " begins or ends with white space, which loading trims";
  }
  // Reached with EntryFault::None or a value outside the enumeration, so an Entry failure without
  // a fault still names its key.
  return "the entry " + quoted + " cannot be written";
}

}  // namespace

std::string SaveReport::Message() const {
  switch (failure) {
    case SaveFailure::None:
      return {};
    case SaveFailure::Entry:
      return EntryMessage(key, fault);
    case SaveFailure::StreamFailed:
      return "the stream had failed before saving began";
    case SaveFailure::WriteFailed:
      return "writing to the stream failed";
    case SaveFailure::BadPath:
      return "the path is empty or ends in \"/\"";
    case SaveFailure::Replace:
      // With errno 0 the step stands alone, without a dangling colon.
      return systemError != 0
                 ? step + ": " + Internal::SystemMessage(systemError)
                 : step;
  }
  return {};
}

// Assigning a fresh report restores the default member initializers, so a field added later is
// reset here too.
void SaveReport::Clear() { *this = SaveReport{}; }

}  // namespace Settings
}  // namespace ZUV
