/*
 * Turns raw bytes and errno values into text for messages, through two independent functions
 * without shared mutable state.
 */
#include "settings/internal/QuotedText.h"

#include <cstring>
#include <system_error>

namespace ZUV {
namespace Settings {
namespace Internal {

std::string QuotedText(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char c : bytes) {
    // Unsigned, so that a byte from 0x80 up cannot give a negative digit index.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      text += c;
    } else {
      text += "\\x";
      // High half first: a line feed, 0x0A, becomes \x0a.
      text += kDigits[byte >> 4U];
      text += kDigits[byte & 0x0FU];
    }
  }
  text += '"';
  return text;
}

std::string SystemMessage(int error) {
  // std::error_code's message is strerror's text, without strerror's
  // shared buffer.
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
