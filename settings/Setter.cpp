#include "settings/Setter.h"

#include <string>

#include "settings/internal/NumberText.h"

namespace ZUV {
namespace Settings {

// Each number is formatted into a buffer of the size the class comment
// states; a text that does not fit stores nothing.

bool Setter::Set(const std::string& key, int value) const {
  char buffer[16];
  return Internal::IntegerText(value, buffer) && Set(key, buffer);
}

bool Setter::Set(const std::string& key, long value) const {
  char buffer[32];
  return Internal::IntegerText(value, buffer) && Set(key, buffer);
}

bool Setter::Set(const std::string& key, unsigned long value) const {
  char buffer[32];
  return Internal::IntegerText(value, buffer) && Set(key, buffer);
}

bool Setter::Set(const std::string& key, double value) const {
  char buffer[32];
  return Internal::DoubleText(value, buffer, sizeof buffer) && Set(key, buffer);
}

bool Setter::Set(const std::string& key, const std::string& value) const {
  return provider_ != nullptr && provider_->Set(key, value);
}

bool Setter::Set(const std::string& key, const char* value) const {
  return Set(key, value != nullptr ? std::string(value) : std::string());
}

bool Setter::Unset(const std::string& key) const {
  return provider_ != nullptr && provider_->Unset(key);
}

}  // namespace Settings
}  // namespace ZUV
