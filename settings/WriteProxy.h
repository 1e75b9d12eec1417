#ifndef ZUV_SETTINGS_WRITE_PROXY_H
#define ZUV_SETTINGS_WRITE_PROXY_H

#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// Lays a writable cache over a read-only provider. Get looks in the cache
// first and falls back to the provider; Set and Unset go to the cache alone,
// so nothing done through the proxy changes the provider (it is held as a
// pointer to const). Unset therefore cannot remove what only the provider
// holds: it returns the cache's result and the provider's value stays
// readable. A plain write proxy copies nothing into the cache on a read.
// Null cache: Set and Unset return false, Get reads the provider alone.
// Null provider: Get answers from the cache alone. Neither: all false.
class ZUV_SETTINGS_API WriteProxy : public ISettings {
 public:
  // Neither pointer is owned; either may be null.
  WriteProxy(const ISettings* provider, ISettings* cache);
  ~WriteProxy() override;

  bool Get(const std::string& key, std::string& value) const override;
  bool Set(const std::string& key, const std::string& value) override;
  bool Unset(const std::string& key) override;

  const ISettings* Provider() const { return provider_; }
  ISettings* Cache() const { return cache_; }

 private:
  const ISettings* provider_;
  ISettings* cache_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_WRITE_PROXY_H
