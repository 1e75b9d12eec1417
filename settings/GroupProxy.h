#ifndef ZUV_SETTINGS_GROUP_PROXY_H
#define ZUV_SETTINGS_GROUP_PROXY_H

#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// Forwards every operation to its provider under the group prefix: the
// group name followed by the group separator, put in front of the caller's
// key ("name" through group "app" with "." reaches the provider as
// "app.name"). Keys are never inspected: an already prefixed key is prefixed
// again, and an empty name with "." still inserts the ".". Stacked group
// proxies nest, the prefix of the one nearest the store coming first.
// With a null provider, Get, Set and Unset return false and do nothing.
// The full key is formed afresh for every operation, in a string that each
// thread keeps for the purpose, so that it costs no allocation once that
// string has grown to the longest full key used on the thread.
class ZUV_SETTINGS_API GroupProxy : public ISettings {
 public:
  // Stores the provider pointer (not owned, may be null) and copies of the
  // group name and separator (any bytes, possibly empty).
  GroupProxy(ISettings* provider, const std::string& groupName,
             const std::string& groupSeparator);
  ~GroupProxy() override;

  // Each passes the provider's result on unchanged.
  bool Get(const std::string& key, std::string& value) const override;
  bool Set(const std::string& key, const std::string& value) override;
  bool Unset(const std::string& key) override;

  // The current name and separator, as copies. Replacing either takes effect
  // from the next operation; entries stored under the old prefix stay in the
  // provider and become reachable again when the old prefix is set again.
  std::string GroupName() const;
  void GroupName(const std::string& groupName);
  std::string GroupSeparator() const;
  void GroupSeparator(const std::string& groupSeparator);

  ISettings* Provider() const { return provider_; }

 private:
  ISettings* provider_;
  std::string groupName_;
  std::string groupSeparator_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_GROUP_PROXY_H
