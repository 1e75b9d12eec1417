#ifndef ZUV_SETTINGS_CACHED_PROXY_H
#define ZUV_SETTINGS_CACHED_PROXY_H

#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"
#include "settings/WriteProxy.h"

namespace ZUV {
namespace Settings {

// A write proxy whose Get also copies every value it had to fetch from the
// provider into the cache. Later reads of that key are answered from the
// copy, even after the provider's value changes, until the key is Unset
// through the proxy; the next read then copies the provider's current value.
// A cache that refuses the copy does not fail the read.
class ZUV_SETTINGS_API CachedProxy : public WriteProxy {
 public:
  CachedProxy(const ISettings* provider, ISettings* cache);
  ~CachedProxy() override;

  // Const: the proxy's own pointers never change; the cache is written
  // through a pointer to non-const settings.
  bool Get(const std::string& key, std::string& value) const override;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_CACHED_PROXY_H
