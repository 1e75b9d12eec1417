// The ISettings contract for EtcdSettings against a real member, alone and
// under the proxies. Each test gets a fresh member, so the store starts
// empty. Without a key prefix etcd refuses the empty key: Set of it is
// false; with a prefix (or under a group proxy) the empty key is stored.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"
#include "settings/Settings.h"
#include "tests/SettingsConformance.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

// A fresh member and a store on it, made in SetUp so that a missing etcd
// skips the test (or fails it under CI).
class EtcdSubjectBase : public ConformanceSubject {
 public:
  void SetUp() { StartMember(EtcdOptions()); }

 protected:
  void StartMember(const EtcdOptions& extra) {
    ZUV_REQUIRE_ETCD();
    ASSERT_TRUE(cluster_.Start()) << cluster_.Error();
    EtcdOptions options = cluster_.Options();
    options.keyPrefix = extra.keyPrefix;
    options.serializableReads = extra.serializableReads;
    store_ = std::make_unique<EtcdSettings>(options);
  }

  EtcdSettings& Store() { return *store_; }

 private:
  EtcdCluster cluster_;
  std::unique_ptr<EtcdSettings> store_;
};

struct EtcdSubject : EtcdSubjectBase {
  static constexpr bool kStoresEmptyKey = false;
  ISettings& Settings() { return Store(); }
};

struct EtcdWithKeyPrefixSubject : EtcdSubjectBase {
  void SetUp() {
    EtcdOptions options;
    options.keyPrefix = "/apps/billing/";
    StartMember(options);
  }
  ISettings& Settings() { return Store(); }
};

struct EtcdSerializableReadsSubject : EtcdSubjectBase {
  static constexpr bool kStoresEmptyKey = false;
  void SetUp() {
    EtcdOptions options;
    options.serializableReads = true;
    StartMember(options);
  }
  ISettings& Settings() { return Store(); }
};

// The group prefix makes even the empty key a non-empty one on the wire.
struct GroupOverEtcdSubject : EtcdSubjectBase {
  void SetUp() {
    EtcdSubjectBase::SetUp();
    if (!::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure()) {
      group_ = std::make_unique<GroupProxy>(&Store(), "service", ".");
    }
  }
  ISettings& Settings() { return *group_; }
  std::unique_ptr<GroupProxy> group_;
};

// The cluster as the cache of a write proxy: every write goes to etcd, and
// reads find it there before the (empty) provider.
struct WriteProxyIntoEtcdSubject : EtcdSubjectBase {
  static constexpr bool kStoresEmptyKey = false;
  void SetUp() {
    EtcdSubjectBase::SetUp();
    if (!::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure()) {
      proxy_ = std::make_unique<WriteProxy>(&provider_, &Store());
    }
  }
  ISettings& Settings() { return *proxy_; }
  SettingsMap provider_;
  std::unique_ptr<WriteProxy> proxy_;
};

struct CachedProxyIntoEtcdSubject : EtcdSubjectBase {
  static constexpr bool kStoresEmptyKey = false;
  void SetUp() {
    EtcdSubjectBase::SetUp();
    if (!::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure()) {
      proxy_ = std::make_unique<CachedProxy>(&provider_, &Store());
    }
  }
  ISettings& Settings() { return *proxy_; }
  SettingsMap provider_;
  std::unique_ptr<CachedProxy> proxy_;
};

using EtcdSubjects =
    ::testing::Types<EtcdSubject, EtcdWithKeyPrefixSubject,
                     EtcdSerializableReadsSubject, GroupOverEtcdSubject,
                     WriteProxyIntoEtcdSubject, CachedProxyIntoEtcdSubject>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Etcd, SettingsConformance, EtcdSubjects,
                               NumberedCases);

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
