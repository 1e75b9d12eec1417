#ifndef ZUV_SETTINGS_ACCESSOR_H
#define ZUV_SETTINGS_ACCESSOR_H

#include "settings/Export.h"
#include "settings/Getter.h"
#include "settings/ISettings.h"
#include "settings/Setter.h"

namespace ZUV {
namespace Settings {

// A Getter and a Setter bound to the same settings object (not owned, may
// be null).
class ZUV_SETTINGS_API Accessor : public Getter, public Setter {
 public:
  explicit Accessor(ISettings* provider) : Getter(provider), Setter(provider) {}

  ISettings* Provider() const { return Setter::Provider(); }
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ACCESSOR_H
