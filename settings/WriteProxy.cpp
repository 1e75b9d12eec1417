/*
 * Forwards reads and writes to two borrowed stores, testing each pointer for null before the call
 * and passing the store's own result back.
 */
#include "settings/WriteProxy.h"

#include <string>

namespace ZUV {
namespace Settings {

WriteProxy::WriteProxy(const ISettings* provider, ISettings* cache)
    : provider_(provider), cache_(cache) {}

WriteProxy::~WriteProxy() = default;

bool WriteProxy::Get(const std::string& key, std::string& value) const {
  const ISettings* cache = Cache();
  // With "a" as 2 in the cache and 1 in the provider, this yields 2; after Unset("a"), the
  // provider's 1.
  if (cache != nullptr && cache->Get(key, value)) {
    return true;
  }
  const ISettings* provider = Provider();
  return provider != nullptr && provider->Get(key, value);
}

bool WriteProxy::Set(const std::string& key, const std::string& value) {
  ISettings* cache = Cache();
  return cache != nullptr && cache->Set(key, value);
}

bool WriteProxy::Unset(const std::string& key) {
  ISettings* cache = Cache();
  return cache != nullptr && cache->Unset(key);
}

}  // namespace Settings
}  // namespace ZUV
