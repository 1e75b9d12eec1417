#include "settings/EnvironmentSettings.h"

#include <cstdlib>
#include <string>

namespace ZUV {
namespace Settings {

EnvironmentSettings::EnvironmentSettings(const std::string& prefix)
    : prefix_(prefix) {}

EnvironmentSettings::~EnvironmentSettings() = default;

std::string EnvironmentSettings::VariableName(const std::string& key) const {
  std::string name = prefix_;
  name.reserve(prefix_.size() + key.size());
  for (const char c : key) {
    // Compared as ASCII codes, so no locale and no byte 0x80-0xFF counts
    // as a letter or a digit.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'a' && byte <= 'z') {
      name += static_cast<char>(byte - 'a' + 'A');
    } else if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte == '_') {
      name += c;
    } else {
      name += '_';
    }
  }
  return name;
}

bool EnvironmentSettings::Get(const std::string& key,
                              std::string& value) const {
  const std::string name = VariableName(key);
  // getenv matches the bytes before the first NUL, and an "=" in a name
  // would match inside another variable's value ("A=B" finds "x" in the
  // variable A set to "B=x"): such names are answered as never set.
  if (name.empty() ||
      name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    return false;
  }
  const char* const found = std::getenv(name.c_str());
  if (found == nullptr) {
    return false;
  }
  value = found;
  return true;
}

bool EnvironmentSettings::Set(const std::string& /*key*/,
                              const std::string& /*value*/) {
  return false;
}

bool EnvironmentSettings::Unset(const std::string& /*key*/) { return false; }

}  // namespace Settings
}  // namespace ZUV
