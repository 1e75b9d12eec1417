#ifndef ZUV_SETTINGS_ENVIRONMENT_SETTINGS_H
#define ZUV_SETTINGS_ENVIRONMENT_SETTINGS_H

#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// A read-only view of the process environment. Get reads the variable named
// by the prefix, as given, followed by the key mapped to a variable name:
// ASCII letters upper-cased, digits and "_" kept, every other byte (a NUL
// or a byte 0x80-0xFF included) replaced by "_". With the prefix "APP_",
// "net.port" reads APP_NET_PORT. Distinct keys can map to one variable:
// "net.port", "NET_PORT" and "net-port" all read APP_NET_PORT.
// Get is true when the variable is set, with an empty value too. A name
// that no variable can have (empty, or with "=" or a NUL byte from the
// prefix) is never found. Set and Unset return false and change nothing:
// writing the environment is not safe while other threads read it.
// Reads are safe from several threads as long as nothing in the process
// changes the environment meanwhile (setenv, putenv, unsetenv).
class ZUV_SETTINGS_API EnvironmentSettings : public ISettings {
 public:
  // Keeps a copy of the prefix (any bytes, possibly empty).
  explicit EnvironmentSettings(const std::string& prefix);
  ~EnvironmentSettings() override;

  bool Get(const std::string& key, std::string& value) const override;
  // Always false.
  bool Set(const std::string& key, const std::string& value) override;
  // Always false.
  bool Unset(const std::string& key) override;

  std::string Prefix() const { return prefix_; }
  // The name of the variable that `key` reads.
  std::string VariableName(const std::string& key) const;

 private:
  std::string prefix_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ENVIRONMENT_SETTINGS_H
