#ifndef ZUV_SETTINGS_GETTER_H
#define ZUV_SETTINGS_GETTER_H

#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// Reads typed values from a settings object (not owned, may be null). Every
// value is text; a read converts the text found, or returns the caller's
// default unchanged when the key is absent or no provider is bound. A found
// text is never rejected: it is read as far as it begins with a number, and
// a text that does not begin with one (the empty text included) reads as 0.
// (TryGet with a typed value is the strict read.) Conversions are those of
// the "C" locale whatever the current locale, so the decimal point is a full
// stop. The type of the default picks the read; write 3L, 3UL or 3.0 to
// choose (an unsigned int default is ambiguous). A text is converted up to
// its first NUL byte. A Getter is a pointer; create one per use.
class ZUV_SETTINGS_API Getter {
 public:
  explicit Getter(const ISettings* provider) : provider_(provider) {}

  const ISettings* Provider() const { return provider_; }

  // The provider's Get passed through: the raw text, and whether the key was
  // found. False with no provider; `value` is written only by the provider.
  bool TryGet(const std::string& key, std::string& value) const {
    return provider_ != nullptr && provider_->Get(key, value);
  }

  // Checked reads: true, with the result in `value`, only when the key is
  // found and its whole text is valid; on false `value` is left as it was.
  // A number is valid when the lenient Get of its type would read the whole
  // text without saturating: the same syntax (leading white space and a
  // sign allowed, nothing after the number, not even white space), checked.
  // The empty text, a text of blanks, trailing bytes (an embedded NUL
  // included) and numbers outside the type's range are false.
  //  - int: decimal only ("0x10" is false, "010" is 10).
  //  - long, unsigned long: base prefixes as strtol base 0 ("0x10" is 16,
  //    "010" is 8, "08" is false). A minus sign is false for unsigned long,
  //    "-0" included.
  //  - double: the strtod forms (hexadecimal, exponents, inf, nan). A number
  //    too large for a double is false, and so is a nonzero number too small
  //    to be told from zero; subnormal results are true.
  //  - bool: exactly one of "1", "0", "true", "false", "yes", "no", "on",
  //    "off" in any ASCII case, with nothing around it.
  bool TryGet(const std::string& key, int& value) const;
  bool TryGet(const std::string& key, long& value) const;
  bool TryGet(const std::string& key, unsigned long& value) const;
  bool TryGet(const std::string& key, double& value) const;
  bool TryGet(const std::string& key, bool& value) const;

  // True when the text reads as a nonzero int (see the int read): "1", "2",
  // " 7" and "-1" are true; "0", "", "true" and "false" are false.
  bool Get(const std::string& key, bool defaultValue) const;
  // Decimal only, as atoi reads it: leading white space and a sign are
  // accepted, reading stops at the first non-digit, so "0x10" reads as 0 and
  // "010" as 10. A number outside the range of int saturates to INT_MAX or
  // INT_MIN ("99999999999" reads as INT_MAX).
  int Get(const std::string& key, int defaultValue) const;
  // strtol with base 0: "0x" prefix hexadecimal, other leading 0 octal;
  // out of range gives LONG_MAX or LONG_MIN.
  long Get(const std::string& key, long defaultValue) const;
  // strtoul with base 0; a leading minus negates in unsigned arithmetic
  // ("-1" reads as ULONG_MAX); out of range gives ULONG_MAX.
  unsigned long Get(const std::string& key, unsigned long defaultValue) const;
  // strtod: decimal or hexadecimal text, exponents, inf and nan forms; a
  // number too large reads as an infinity of its sign.
  double Get(const std::string& key, double defaultValue) const;
  // The text found, whatever it holds (the empty text too), or the default.
  std::string Get(const std::string& key,
                  const std::string& defaultValue) const;
  // As above; a null default yields the empty string.
  std::string Get(const std::string& key, const char* defaultValue) const;

 private:
  const ISettings* provider_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_GETTER_H
