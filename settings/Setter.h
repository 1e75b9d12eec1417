#ifndef ZUV_SETTINGS_SETTER_H
#define ZUV_SETTINGS_SETTER_H

#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// Writes typed values to a settings object (not owned, may be null) as text,
// or removes keys. Every result is the provider's, or false with no provider.
// Numbers are formatted into a fixed buffer on the stack, as snprintf
// formats them: "%d" in 16 bytes for int, "%ld" and "%lu" in 32 bytes
// (every value fits), "%f" in 32 bytes for double: six decimals, no
// exponent, so 1.2 is stored as "1.200000".
// A double text fits when it has at most 31 characters, which holds for the
// values above -10^23 and below 10^24 (and for inf, -inf and nan). A text
// that does not fit returns false without calling the provider, so the value
// stored before stays. Digits past the sixth decimal are rounded away (1e-7
// is stored as "0.000000"). Formatting is that of the "C" locale, whatever
// the current locale, so the decimal point is a full stop. There is no write
// for bool: a bool or char value is promoted to the int write (true is stored
// as "1"). The value's type picks the write: an unsigned int or long long value
// is ambiguous; write 3L, 3UL or 3.0.
class ZUV_SETTINGS_API Setter {
 public:
  explicit Setter(ISettings* provider) : provider_(provider) {}

  ISettings* Provider() const { return provider_; }

  bool Set(const std::string& key, int value) const;
  bool Set(const std::string& key, long value) const;
  bool Set(const std::string& key, unsigned long value) const;
  bool Set(const std::string& key, double value) const;
  bool Set(const std::string& key, const std::string& value) const;
  // A null text stores the empty value.
  bool Set(const std::string& key, const char* value) const;
  bool Unset(const std::string& key) const;

 private:
  ISettings* provider_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_SETTER_H
