// ZUV Settings: byte-string key/value settings behind one small interface.
//
// The umbrella header: includes every public header of the library, so that
// this one include reaches every name. The conventions that hold for every
// type are stated in settings/ISettings.h; each class is declared in the
// header named after it.
#ifndef ZUV_SETTINGS_SETTINGS_H
#define ZUV_SETTINGS_SETTINGS_H

#include "settings/Accessor.h"
#include "settings/CachedProxy.h"
#include "settings/EnvironmentSettings.h"
#include "settings/Export.h"
#include "settings/Getter.h"
#include "settings/GroupProxy.h"
#include "settings/ISettings.h"
#include "settings/LoadReport.h"
#include "settings/LockingProxy.h"
#include "settings/PlainKVFile.h"
#include "settings/SaveReport.h"
#include "settings/Setter.h"
#include "settings/SettingsMap.h"
#include "settings/SharedSettingsMap.h"
#include "settings/WatchedFile.h"
#include "settings/WriteProxy.h"

#endif  // ZUV_SETTINGS_SETTINGS_H
