#include "settings/CachedProxy.h"

#include <string>

namespace ZUV {
namespace Settings {

CachedProxy::CachedProxy(const ISettings* provider, ISettings* cache)
    : WriteProxy(provider, cache) {}

CachedProxy::~CachedProxy() = default;

bool CachedProxy::Get(const std::string& key, std::string& value) const {
  ISettings* cache = Cache();
  if (cache != nullptr && cache->Get(key, value)) {
    return true;
  }
  // A caller may pass one string as both key and value. The provider's read
  // then overwrites the key, so read and copy under a saved copy of it.
  const bool aliased = &key == &value;
  std::string savedKey;
  if (aliased) {
    savedKey = key;
  }
  const std::string& readKey = aliased ? savedKey : key;
  const ISettings* provider = Provider();
  if (provider == nullptr || !provider->Get(readKey, value)) {
    return false;
  }
  if (cache != nullptr) {
    // A refused copy does not fail the read: the caller has the value.
    static_cast<void>(cache->Set(readKey, value));
  }
  return true;
}

}  // namespace Settings
}  // namespace ZUV
