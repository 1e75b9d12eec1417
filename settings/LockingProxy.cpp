/*
 * Serialises access to a provider: Get, Set and Unset each give up if the pointer is null, and
 * otherwise forward the call while holding the same mutex.
 */
#include "settings/LockingProxy.h"

#include <mutex>
#include <string>

namespace ZUV {
namespace Settings {

LockingProxy::LockingProxy(ISettings* provider) : provider_(provider) {}

LockingProxy::~LockingProxy() = default;

bool LockingProxy::Get(const std::string& key, std::string& value) const {
  // Needs no lock, as the pointer is not changed after construction.
  const ISettings* provider = Provider();
  if (provider == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return provider->Get(key, value);
}

bool LockingProxy::Set(const std::string& key, const std::string& value) {
  ISettings* provider = Provider();
  if (provider == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return provider->Set(key, value);
}

bool LockingProxy::Unset(const std::string& key) {
  ISettings* provider = Provider();
  if (provider == nullptr) {
    return false;
  }
  // Held until the provider's call ends, and released even when that call throws.
  const std::lock_guard<std::mutex> lock(mutex_);
  return provider->Unset(key);
}

}  // namespace Settings
}  // namespace ZUV
