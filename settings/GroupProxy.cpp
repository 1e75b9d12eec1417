#include "settings/GroupProxy.h"

#include <string>

namespace ZUV {
namespace Settings {

GroupProxy::GroupProxy(ISettings* provider, const std::string& groupName,
                       const std::string& groupSeparator)
    : provider_(provider),
      groupName_(groupName),
      groupSeparator_(groupSeparator) {}

GroupProxy::~GroupProxy() = default;

std::string GroupProxy::FullKey(const std::string& key) const {
  // Built in one allocation from the name and separator as they stand now:
  // sized once, then filled with plain copies (cheaper than appending,
  // which checks the capacity and the length again for every part).
  const std::string::size_type nameSize = groupName_.size();
  const std::string::size_type separatorSize = groupSeparator_.size();
  std::string fullKey(nameSize + separatorSize + key.size(), '\0');
  char* const out = fullKey.data();
  groupName_.copy(out, nameSize);
  groupSeparator_.copy(out + nameSize, separatorSize);
  key.copy(out + nameSize + separatorSize, key.size());
  return fullKey;
}

bool GroupProxy::Get(const std::string& key, std::string& value) const {
  const ISettings* provider = Provider();
  return provider != nullptr && provider->Get(FullKey(key), value);
}

bool GroupProxy::Set(const std::string& key, const std::string& value) {
  ISettings* provider = Provider();
  return provider != nullptr && provider->Set(FullKey(key), value);
}

bool GroupProxy::Unset(const std::string& key) {
  ISettings* provider = Provider();
  return provider != nullptr && provider->Unset(FullKey(key));
}

std::string GroupProxy::GroupName() const { return groupName_; }

void GroupProxy::GroupName(const std::string& groupName) {
  groupName_ = groupName;
}

std::string GroupProxy::GroupSeparator() const { return groupSeparator_; }

void GroupProxy::GroupSeparator(const std::string& groupSeparator) {
  groupSeparator_ = groupSeparator;
}

}  // namespace Settings
}  // namespace ZUV
