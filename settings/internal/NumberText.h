// Numbers as text: the reads behind Getter (lenient and whole-text checked)
// and the writes behind Setter, all as in the "C" locale whatever locale
// the process or the calling thread has chosen, so that a text means the
// same number in every process. Internal: not installed.
#ifndef ZUV_SETTINGS_INTERNAL_NUMBER_TEXT_H
#define ZUV_SETTINGS_INTERNAL_NUMBER_TEXT_H

#include <locale.h>  // NOLINT(modernize-deprecated-headers): POSIX locale_t

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

namespace ZUV {
namespace Settings {
namespace Internal {

// A decimal number read from the start of a NUL-terminated text.
struct Decimal {
  long number;      // saturated to LONG_MIN or LONG_MAX on overflow
  const char* end;  // past the last digit, or the text when it has none
  bool overflow;
};

// Reads a decimal number exactly as strtol with base 10 reads it in the
// "C" locale: white space (IsWhiteSpace), an optional sign, then the
// longest run of digits, the result saturated to the range of long.
// Written out, so that no locale can change what it reads and no switch of
// locale is needed around it.
Decimal ReadDecimal(const char* text);

// atoi's reading of a decimal integer, without its undefined behaviour for
// numbers outside int: the texts strtol with base 10 reads (which are the
// texts atoi reads), the long result clamped to the range of int.
int ReadInt(const char* text);

// The whole-text checks of Getter::TryGet: true, with the number, only when
// the whole of `text` (at least one byte, an embedded NUL failing) is one
// number of the type, in range. The caller's errno is kept.
//  - int: decimal only.
//  - long, unsigned long: strtol/strtoul with base 0; a minus sign is
//    refused for unsigned long.
//  - double: the strtod forms; overflow and underflow to zero refused,
//    subnormal results accepted.
//  - bool: one of the eight words, in any ASCII case.
bool ReadWholeInt(const std::string& text, int& number);
bool ReadWholeLong(const std::string& text, long& number);
bool ReadWholeUnsignedLong(const std::string& text, unsigned long& number);
bool ReadWholeDouble(const std::string& text, double& number);
bool ReadBoolWord(const std::string& text, bool& flag);

// The lenient reads of Getter::Get: strtol and strtoul with base 0, and
// strtod, of the text up to its first NUL, in the "C" locale.
long ReadLong(const std::string& text);
unsigned long ReadUnsignedLong(const std::string& text);
double ReadDouble(const std::string& text);

// Writes `value` into `buffer` as snprintf writes it with "%d", "%ld" or
// "%lu": a minus sign for a negative value, then its decimal digits, then
// a NUL. to_chars writes exactly that text and never depends on a locale.
// False when it does not fit.
template <std::size_t Size, class Integer>
bool IntegerText(Integer value, char (&buffer)[Size]) {
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + Size - 1, value);
  if (result.ec != std::errc()) {
    return false;
  }
  *result.ptr = '\0';
  return true;
}

// Writes `value` into `buffer` of `size` bytes as snprintf writes it with
// "%f" in the "C" locale; false when the text does not fit whole.
bool DoubleText(double value, char* buffer, std::size_t size);

// The "C" locale object, made once and kept for the life of the process.
// Null only if it could not be made, in which case conversions run in the
// current locale.
locale_t CLocale();

// Switches the calling thread to the "C" locale for the scope's lifetime
// and back to whatever it used before (its own locale or the global one).
// POSIX offers no strto* or snprintf that takes a locale, so each such call
// runs inside one; this touches only the calling thread, never the
// process-wide locale.
class CLocaleScope {
 public:
  CLocaleScope();
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;
  ~CLocaleScope();

 private:
  locale_t previous_;
};

// The result of `convert()`, run in the "C" locale.
template <class Convert>
auto InCLocale(Convert convert) -> decltype(convert()) {
  const CLocaleScope scope;
  return convert();
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_NUMBER_TEXT_H
