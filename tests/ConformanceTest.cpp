// The ISettings contract for the in-memory store and for each proxy laid
// over in-memory stores: a proxy stands in for a store wherever one is
// expected, so it must keep the same promises.
#include <gtest/gtest.h>

#include <string>

#include "SettingsConformance.h"
#include "settings/Settings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

struct MapSubject : ConformanceSubject {
  ISettings& Settings() { return map; }
  SettingsMap map;
};

struct GroupOverMapSubject : ConformanceSubject {
  ISettings& Settings() { return group; }
  SettingsMap map;
  GroupProxy group{&map, "app", "."};
};

// The provider stays empty: everything written lands in the cache, which
// then answers like a store of its own.
struct WriteProxyOverMapsSubject : ConformanceSubject {
  ISettings& Settings() { return proxy; }
  SettingsMap provider;
  SettingsMap cache;
  WriteProxy proxy{&provider, &cache};
};

struct CachedProxyOverMapsSubject : ConformanceSubject {
  ISettings& Settings() { return proxy; }
  SettingsMap provider;
  SettingsMap cache;
  CachedProxy proxy{&provider, &cache};
};

// A group nested in a group over a write proxy: the layers together keep
// the contract too.
struct StackedProxiesSubject : ConformanceSubject {
  ISettings& Settings() { return inner; }
  SettingsMap provider;
  SettingsMap cache;
  WriteProxy proxy{&provider, &cache};
  GroupProxy outer{&proxy, "service", "/"};
  GroupProxy inner{&outer, "module", "."};
};

// The store shared by many threads, used from one.
struct SharedMapSubject : ConformanceSubject {
  ISettings& Settings() { return map; }
  SharedSettingsMap map;
};

using InMemorySubjects =
    ::testing::Types<MapSubject, GroupOverMapSubject, WriteProxyOverMapsSubject,
                     CachedProxyOverMapsSubject, StackedProxiesSubject,
                     SharedMapSubject>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, SettingsConformance, InMemorySubjects,
                               NumberedCases);

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
