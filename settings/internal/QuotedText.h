// Byte strings shown inside messages for people: in double quotes, with
// every byte that is not printable ASCII, and the quote and backslash
// themselves, written as \xNN, so that a key holding a line feed or a
// terminal escape cannot garble the message. Not installed.
#ifndef ZUV_SETTINGS_INTERNAL_QUOTEDTEXT_H
#define ZUV_SETTINGS_INTERNAL_QUOTEDTEXT_H

#include <string>
#include <string_view>

namespace ZUV {
namespace Settings {
namespace Internal {

std::string QuotedText(std::string_view bytes);

// The system's message for an errno value, as strerror gives it.
std::string SystemMessage(int error);

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_QUOTEDTEXT_H
