#ifndef ZUV_SETTINGS_LOCKING_PROXY_H
#define ZUV_SETTINGS_LOCKING_PROXY_H

#include <mutex>
#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// Runs each operation on its provider (not owned, may be null) while holding
// one mutex, so that a whole chain of settings objects below it (a cached
// proxy over a write proxy over stores, say) can be shared by many threads.
// The rule: every thread reaches the chain through the same LockingProxy,
// and nothing touches the objects below it in any other way while it is
// shared. Not covered, so left to the caller:
//  - direct use of an object in the chain (walking or clearing a
//    SettingsMap, renaming a GroupProxy, loading a file into a store);
//  - sequences: each operation is atomic on its own, but a Get followed by
//    a Set can interleave with other threads' operations;
//  - the caller's value string, which Get writes under the lock and which
//    must not be shared with another thread (Getter reads use their own);
//  - a chain that reaches this proxy again below it, which deadlocks.
// Typed reads and writes through a Getter, Setter or Accessor bound to the
// proxy are single Gets and Sets, and convert their text outside the lock.
// Null provider: Get, Set and Unset return false and do nothing.
class ZUV_SETTINGS_API LockingProxy : public ISettings {
 public:
  explicit LockingProxy(ISettings* provider);
  LockingProxy(const LockingProxy&) = delete;
  LockingProxy& operator=(const LockingProxy&) = delete;
  ~LockingProxy() override;

  // Each passes the provider's result on unchanged.
  bool Get(const std::string& key, std::string& value) const override;
  bool Set(const std::string& key, const std::string& value) override;
  bool Unset(const std::string& key) override;

  ISettings* Provider() const { return provider_; }

 private:
  ISettings* provider_;
  mutable std::mutex mutex_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_LOCKING_PROXY_H
