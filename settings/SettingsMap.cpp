#include "settings/SettingsMap.h"

#include <string>

namespace ZUV {
namespace Settings {

SettingsMap::SettingsMap() = default;

SettingsMap::~SettingsMap() = default;

bool SettingsMap::Get(const std::string& key, std::string& value) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return false;
  }
  value = found->second;
  return true;
}

bool SettingsMap::Set(const std::string& key, const std::string& value) {
  // Copies the key only when inserting; the value is always copied.
  entries_.insert_or_assign(key, value);
  return true;
}

bool SettingsMap::Unset(const std::string& key) {
  return entries_.erase(key) != 0;
}

void SettingsMap::Clear() { entries_.clear(); }

SettingsMap::Range SettingsMap::WithPrefix(const std::string& prefix) const {
  const auto first = entries_.lower_bound(prefix);
  // The keys beginning with `prefix` are those from the prefix itself up to
  // the least string above all of them: the prefix without its trailing
  // 0xFF bytes, its last byte then raised by one. A prefix of 0xFF bytes
  // alone (or the empty one) is a prefix of every key from `first` on.
  std::string bound = prefix;
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) {
    bound.pop_back();
  }
  if (bound.empty()) {
    return {first, entries_.end()};
  }
  bound.back() =
      static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return {first, entries_.lower_bound(bound)};
}

}  // namespace Settings
}  // namespace ZUV
