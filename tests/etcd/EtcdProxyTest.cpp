// The proxies over an EtcdSettings, against one real member: a group proxy
// gives each service its own key space in the cluster, a write proxy keeps
// a machine's own overrides over the fleet's values, a cached proxy answers
// repeated reads locally until the key is dropped from its cache (which is
// what a watcher's callback does on a change).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"
#include "settings/Settings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using std::chrono::milliseconds;

class EtcdProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUV_REQUIRE_ETCD();
    ASSERT_TRUE(cluster_.Start()) << cluster_.Error();
    options_ = cluster_.Options();
    options_.keyPrefix = "/fleet/";
    store_ = std::make_unique<EtcdSettings>(options_);
  }

  // What the cluster holds under a full key on the wire.
  std::string Raw(const std::string& key) {
    std::string value;
    return cluster_.GetRaw(0, key, value) ? value : "<absent>";
  }

  EtcdCluster cluster_;
  EtcdOptions options_;
  std::unique_ptr<EtcdSettings> store_;
};

TEST_F(EtcdProxyTest, GroupProxyPutsItsPrefixAfterTheKeyPrefix) {
  GroupProxy billing(store_.get(), "billing", ".");
  GroupProxy search(store_.get(), "search", ".");
  ASSERT_TRUE(billing.Set("threads", "4"));
  ASSERT_TRUE(search.Set("threads", "16"));
  EXPECT_EQ(Raw("/fleet/billing.threads"), "4");
  EXPECT_EQ(Raw("/fleet/search.threads"), "16");

  std::string value;
  EXPECT_TRUE(billing.Get("threads", value));
  EXPECT_EQ(value, "4");
  EXPECT_TRUE(search.Get("threads", value));
  EXPECT_EQ(value, "16");
  EXPECT_TRUE(billing.Unset("threads"));
  EXPECT_FALSE(billing.Unset("threads"));
  value = "untouched";
  EXPECT_FALSE(billing.Get("threads", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(Raw("/fleet/search.threads"), "16");

  // Nested groups: the one nearest the store comes first.
  GroupProxy inner(&billing, "eu", "/");
  ASSERT_TRUE(inner.Set("rate", "7"));
  EXPECT_EQ(Raw("/fleet/billing.eu/rate"), "7");
}

TEST_F(EtcdProxyTest, WriteProxyKeepsLocalOverridesOverTheFleet) {
  ASSERT_TRUE(store_->Set("threads", "4"));
  ASSERT_TRUE(store_->Set("region", "eu"));
  SettingsMap local;
  WriteProxy machine(store_.get(), &local);

  ASSERT_TRUE(machine.Set("threads", "2"));
  std::string value;
  EXPECT_TRUE(machine.Get("threads", value));
  EXPECT_EQ(value, "2");
  EXPECT_TRUE(machine.Get("region", value));
  EXPECT_EQ(value, "eu");
  // Nothing written through the proxy reaches the cluster.
  EXPECT_EQ(Raw("/fleet/threads"), "4");
  // A read that fell through copied nothing.
  EXPECT_FALSE(local.Get("region", value));

  // Dropping the override shows the fleet's value again; what only the
  // cluster holds cannot be removed through the proxy.
  EXPECT_TRUE(machine.Unset("threads"));
  EXPECT_TRUE(machine.Get("threads", value));
  EXPECT_EQ(value, "4");
  EXPECT_FALSE(machine.Unset("region"));
  EXPECT_EQ(Raw("/fleet/region"), "eu");
}

TEST_F(EtcdProxyTest, CachedProxyServesItsCopyUntilTheKeyIsDropped) {
  ASSERT_TRUE(store_->Set("threads", "4"));
  SettingsMap cache;
  CachedProxy cached(store_.get(), &cache);

  std::string value;
  ASSERT_TRUE(cached.Get("threads", value));
  EXPECT_EQ(value, "4");
  EXPECT_TRUE(cache.Get("threads", value));

  // The fleet changes; the copy answers until it is dropped.
  ASSERT_GT(cluster_.PutRaw(0, "/fleet/threads", "8"), 0);
  EXPECT_TRUE(cached.Get("threads", value));
  EXPECT_EQ(value, "4");
  EXPECT_TRUE(cached.Unset("threads"));
  EXPECT_TRUE(cached.Get("threads", value));
  EXPECT_EQ(value, "8");
  // An absent key is not cached as absent.
  value = "untouched";
  EXPECT_FALSE(cached.Get("missing", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(cache.Get("missing", value));
}

// The cached copy keeps answering when the cluster is gone: the fallback a
// service relies on while its cluster is down.
TEST_F(EtcdProxyTest, CachedProxyAnswersFromItsCopyWhileTheClusterIsDown) {
  options_.requestTimeout = milliseconds(500);
  EtcdSettings store(options_);
  ASSERT_TRUE(store.Set("threads", "4"));
  SettingsMap cache;
  CachedProxy cached(&store, &cache);
  std::string value;
  ASSERT_TRUE(cached.Get("threads", value));
  ASSERT_TRUE(cluster_.Kill(0));

  value.clear();
  EXPECT_TRUE(cached.Get("threads", value));
  EXPECT_EQ(value, "4");
  value = "untouched";
  EXPECT_FALSE(cached.Get("never.read", value));
  EXPECT_EQ(value, "untouched");
}

// A watcher's callback dropping each changed key from the cache: the next
// read through the cached proxy fetches the new value.
TEST_F(EtcdProxyTest, WatcherKeepsACachedProxyCurrent) {
  SettingsMap cache;
  CachedProxy cached(store_.get(), &cache);
  ASSERT_TRUE(store_->Set("threads", "4"));
  std::string value;
  ASSERT_TRUE(cached.Get("threads", value));

  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t seen = 0;
  EtcdWatcher watcher(options_, "", [&](const EtcdEvent& event) {
    std::lock_guard<std::mutex> lock(mutex);
    // The test thread reads the cache only after waiting on `mutex`.
    cache.Unset(event.key);
    seen = event.revision;
    changed.notify_all();
  });
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  const std::int64_t revision = cluster_.PutRaw(0, "/fleet/threads", "8");
  ASSERT_GT(revision, 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, milliseconds(5000),
                                 [&] { return seen >= revision; }));
    EXPECT_TRUE(cached.Get("threads", value));
  }
  EXPECT_EQ(value, "8");
}

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
