// The write proxy's cache in front of a read-only provider and the cached
// proxy's copying reads: where reads, writes and removals go, what a null
// provider or cache leaves, stale copies, refusing caches, and that neither
// proxy owns what it points to.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ZUV::Settings::CachedProxy;
using ZUV::Settings::GroupProxy;
using ZUV::Settings::ISettings;
using ZUV::Settings::WriteProxy;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::GetCall;
using ZUV::Settings::Testing::RecordingSettings;
using ZUV::Settings::Testing::SetCall;
using ZUV::Settings::Testing::StoredValue;
using ZUV::Settings::Testing::UnsetCall;

// Reads never write through the provider of a write proxy: it is held, and
// handed out, as a pointer to const settings. The cache receives writes, so
// it is not const.
static_assert(
    std::is_same<decltype(std::declval<const WriteProxy&>().Provider()),
                 const ISettings*>::value,
    "a write proxy only reads its provider");
static_assert(std::is_same<decltype(std::declval<const WriteProxy&>().Cache()),
                           ISettings*>::value,
              "a write proxy writes its cache");
// A pointer to const does not convert to a plain pointer, so this stops compiling if the provider
// parameter loses its const.
static_assert(
    std::is_constructible<WriteProxy, const ISettings*, ISettings*>::value,
    "a read-only object can be a write proxy's provider");
// The cached proxy also stores what it reads, but the copy goes through the second, non-const
// pointer, so the provider can stay const here too.
static_assert(
    std::is_constructible<CachedProxy, const ISettings*, ISettings*>::value,
    "a read-only object can be a cached proxy's provider");
// --- WriteProxy, arranged as in the demonstration run --------------------

class WriteProxyDemoTest : public ::testing::Test {
 protected:
  // The store under the group proxy, and what it must still hold at the end.
  const Entries storeEntries{{"proxy2.name", "proxy2"},
                             {"proxy2.deleted", "true"}};
  // Members are built in declaration order and destroyed in reverse. The store is filled from
  // storeEntries, which must therefore come first, and each proxy follows the objects it points
  // to.
  RecordingSettings store{storeEntries};
  GroupProxy proxy2{&store, "proxy2", "."};
  RecordingSettings cache;
  WriteProxy writeProxy{&proxy2, &cache};

  // Runs after every test of this fixture, so each of them also proves that its writes and
  // removals stopped at the cache and left the store as it was filled.
  void TearDown() override {
    EXPECT_EQ(store.entries, storeEntries);
    EXPECT_TRUE(store.OnlyRead());
  }
};

// The cache is asked first for "name" and misses. The group proxy then turns the same key into
// "proxy2" + "." + "name" before it asks the store.
TEST_F(WriteProxyDemoTest, GetFallsBackToProviderUnderPrefixedKey) {
  std::string value;
  EXPECT_TRUE(writeProxy.Get("name", value));
  EXPECT_EQ(value, "proxy2");

  EXPECT_THAT(cache.calls, ElementsAre(GetCall("name")));
  EXPECT_THAT(store.calls, ElementsAre(GetCall("proxy2.name")));
  // Both were handed the caller's own string.
  EXPECT_EQ(cache.lastGetValue, &value);
  // Since no temporary string stands between the caller and either store, a cache miss must leave
  // the string untouched, or a failed read would show through to the caller.
  EXPECT_EQ(store.lastGetValue, &value);
}

// The prefix belongs to the provider's side, so the cache entry is "name" and not "proxy2.name". A
// later read looks in the cache under that same unprefixed key and finds it.
TEST_F(WriteProxyDemoTest, SetGoesToCacheUnderCallersKeyAndHidesProvider) {
  EXPECT_TRUE(writeProxy.Set("name", "writeproxy3"));
  EXPECT_EQ(cache.entries, (Entries{{"name", "writeproxy3"}}));

  EXPECT_EQ(StoredValue(writeProxy, "name"), "writeproxy3");
  // A cache hit does not consult the provider.
  EXPECT_THAT(store.calls, IsEmpty());
}

// Removal uncovers the provider's value rather than hiding the key: "deleted" reads "false" while
// the cache holds it and "true" afterwards. The second Unset returns false because the cache no
// longer has an entry, even though the key can still be read.
TEST_F(WriteProxyDemoTest, UnsetOfWrittenKeyLetsProviderValueShowThrough) {
  EXPECT_TRUE(writeProxy.Set("deleted", "false"));
  EXPECT_EQ(StoredValue(writeProxy, "deleted"), "false");

  EXPECT_TRUE(writeProxy.Unset("deleted"));
  EXPECT_EQ(StoredValue(writeProxy, "deleted"), "true");

  EXPECT_FALSE(writeProxy.Unset("deleted"));
  EXPECT_THAT(cache.entries, IsEmpty());
}

TEST_F(WriteProxyDemoTest, UnsetOfProviderOnlyKeyFailsAndKeyStaysReadable) {
  // The result is the cache's answer about its own entries, so false does not mean that the key is
  // absent from the proxy.
  EXPECT_FALSE(writeProxy.Unset("name"));

  EXPECT_EQ(StoredValue(writeProxy, "name"), "proxy2");
  // ElementsAre fixes both number and order: the removal reaches the cache directly, with no
  // lookup before it, and the one Get comes from the read above.
  EXPECT_THAT(cache.calls, ElementsAre(UnsetCall("name"), GetCall("name")));
}

// This is where the plain write proxy differs from the cached one: a value found in the provider
// is handed to the caller and not kept, however often it is read.
TEST_F(WriteProxyDemoTest, ReadsNeverAddToCache) {
  std::string value = "before";
  EXPECT_FALSE(writeProxy.Get("absent", value));
  EXPECT_EQ(value, "before");

  EXPECT_TRUE(writeProxy.Get("name", value));
  EXPECT_TRUE(writeProxy.Get("deleted", value));
  EXPECT_TRUE(writeProxy.Get("name", value));

  EXPECT_THAT(cache.entries, IsEmpty());
  // Empty entries alone would not rule out a write that was undone or refused, so the kind of
  // calls made is checked as well.
  EXPECT_TRUE(cache.OnlyRead());
}

// --- Provider is read-only for both write proxies ------------------------

TEST(WriteProxyTest, WorksOverProviderReachableOnlyAsConst) {
  // The object itself is const, so its address can be passed only where a pointer to const
  // settings is accepted.
  const RecordingSettings provider(Entries{{"k", "v"}});
  RecordingSettings cache;
  WriteProxy proxy(&provider, &cache);
  EXPECT_EQ(proxy.Provider(), &provider);
  EXPECT_EQ(proxy.Cache(), &cache);

  EXPECT_EQ(StoredValue(proxy, "k"), "v");
  EXPECT_TRUE(proxy.Set("k", "mine"));
  EXPECT_EQ(StoredValue(proxy, "k"), "mine");
}

// Lets one test body run against both classes. The factory returns a pointer to WriteProxy, which
// works because CachedProxy converts to it as a derived class, so tests see both through the base
// interface.
struct ProxyKind {
  const char* title;
  std::function<std::unique_ptr<WriteProxy>(const ISettings*, ISettings*)> make;
};

// The kinds live at namespace scope because the test parameters hold their addresses, which must
// stay valid for the whole run.
const ProxyKind kWriteProxy{
    "WriteProxy", [](const ISettings* provider, ISettings* cache) {
      return std::make_unique<WriteProxy>(provider, cache);
    }};
const ProxyKind kCachedProxy{
    "CachedProxy",
    [](const ISettings* provider,
       ISettings* cache) -> std::unique_ptr<WriteProxy> {
      return std::make_unique<CachedProxy>(provider, cache);
    }};

class WriteProxyKindTest : public ::testing::TestWithParam<const ProxyKind*> {};

// "shared" exists on both sides after the first Set, so its first Unset succeeds on the cache's
// entry and the second fails although the provider still has the key. "providerOnly" is removed
// before it is read, because a cached proxy's read would copy it into the cache and the Unset
// would then succeed.
TEST_P(WriteProxyKindTest, ProviderNeverReceivesSetOrUnset) {
  const Entries providerEntries{{"shared", "p"}, {"providerOnly", "p"}};
  RecordingSettings provider(providerEntries);
  RecordingSettings cache;
  std::unique_ptr<WriteProxy> proxy = GetParam()->make(&provider, &cache);

  EXPECT_TRUE(proxy->Set("shared", "c"));
  EXPECT_TRUE(proxy->Set("new", "c"));
  EXPECT_TRUE(proxy->Unset("shared"));
  EXPECT_FALSE(proxy->Unset("shared"));
  EXPECT_FALSE(proxy->Unset("providerOnly"));
  EXPECT_EQ(StoredValue(*proxy, "providerOnly"), "p");
  EXPECT_EQ(StoredValue(*proxy, "absent"), std::nullopt);
  EXPECT_TRUE(proxy->Unset("new"));

  EXPECT_EQ(provider.entries, providerEntries);
  EXPECT_TRUE(provider.OnlyRead());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteProxyKindTest, ::testing::Values(&kWriteProxy, &kCachedProxy),
    [](const ::testing::TestParamInfo<const ProxyKind*>& testInfo) {
      // The title becomes part of the test name, so it must be unique within the suite and hold
      // only letters, digits and underscores.
      return std::string(testInfo.param->title);
    });

// --- Null provider and null cache ----------------------------------------

struct NullCase {
  // The rows below fill this struct by position, and six fields in a row are bool, so reordering
  // them would still compile while changing what each row means.
  const char* title;
  const ProxyKind* kind;
  bool hasProvider;
  bool hasCache;
  // Expected results of: Get of a key only the provider holds, Get of a key
  // only the cache holds, Set, and Unset of the cache's key.
  bool getProviderKey;
  bool getCacheKey;
  bool set;
  bool unset;
};

class WriteProxyNullTest : public ::testing::TestWithParam<NullCase> {};

// Both recording objects exist in every case and just the pointers are nulled, so an object that
// was withheld can still be checked for calls.
TEST_P(WriteProxyNullTest, OperationsLeftWithNothingToActOnReturnFalse) {
  const NullCase& c = GetParam();
  const Entries providerEntries{{"p", "fromProvider"}};
  RecordingSettings provider(providerEntries);
  RecordingSettings cache(Entries{{"c", "fromCache"}});
  const ISettings* providerPtr = c.hasProvider ? &provider : nullptr;
  ISettings* cachePtr = c.hasCache ? &cache : nullptr;
  std::unique_ptr<WriteProxy> proxy = c.kind->make(providerPtr, cachePtr);
  EXPECT_EQ(proxy->Provider(), providerPtr);
  EXPECT_EQ(proxy->Cache(), cachePtr);

  std::string value = "before";
  // Failure must leave "before" in place. The string is reset ahead of each later read because a
  // successful one overwrites it.
  EXPECT_EQ(proxy->Get("p", value), c.getProviderKey);
  EXPECT_EQ(value, c.getProviderKey ? "fromProvider" : "before");

  value = "before";
  EXPECT_EQ(proxy->Get("c", value), c.getCacheKey);
  EXPECT_EQ(value, c.getCacheKey ? "fromCache" : "before");

  value = "before";
  EXPECT_FALSE(proxy->Get("absent", value));
  EXPECT_EQ(value, "before");

  // Without a cache a write fails even when a provider is present; it is not redirected there.
  EXPECT_EQ(proxy->Set("new", "v"), c.set);
  EXPECT_EQ(proxy->Unset("c"), c.unset);

  EXPECT_EQ(provider.entries, providerEntries);
  EXPECT_TRUE(provider.OnlyRead());
  if (!c.hasProvider) {
    EXPECT_THAT(provider.calls, IsEmpty());
  }
  if (!c.hasCache) {
    EXPECT_THAT(cache.calls, IsEmpty());
  }
}

// Each row gives the provider flag, the cache flag, then the four expected results. The first
// result equals the provider flag and the other three equal the cache flag. For example,
// "WriteNoCache" is true, false, then true, false, false, false. Both kinds expect the same
// results, so copying on read changes none of them.
INSTANTIATE_TEST_SUITE_P(
    Pointers, WriteProxyNullTest,
    ::testing::Values(NullCase{"WriteBoth", &kWriteProxy, true, true, true,
                               true, true, true},
                      NullCase{"WriteNoCache", &kWriteProxy, true, false, true,
                               false, false, false},
                      NullCase{"WriteNoProvider", &kWriteProxy, false, true,
                               false, true, true, true},
                      NullCase{"WriteNeither", &kWriteProxy, false, false,
                               false, false, false, false},
                      NullCase{"CachedBoth", &kCachedProxy, true, true, true,
                               true, true, true},
                      NullCase{"CachedNoCache", &kCachedProxy, true, false,
                               true, false, false, false},
                      NullCase{"CachedNoProvider", &kCachedProxy, false, true,
                               false, true, true, true},
                      NullCase{"CachedNeither", &kCachedProxy, false, false,
                               false, false, false, false}),
    [](const ::testing::TestParamInfo<NullCase>& testInfo) {
      return std::string(testInfo.param.title);
    });

// --- CachedProxy ---------------------------------------------------------

class CachedProxyTest : public ::testing::Test {
 protected:
  // The provider is not const here, so a test can change its entries behind the proxy's back.
  RecordingSettings provider{Entries{{"k", "old"}}};
  RecordingSettings cache;
  CachedProxy proxy{&provider, &cache};
};

TEST_F(CachedProxyTest, FirstGetCopiesProviderValueIntoCache) {
  // Reading is const, and still fills the cache.
  const CachedProxy& view = proxy;
  std::string value;
  EXPECT_TRUE(view.Get("k", value));
  EXPECT_EQ(value, "old");
  EXPECT_EQ(cache.entries, (Entries{{"k", "old"}}));
  // The lookup comes first and the copy is stored after the provider has answered, under the same
  // key.
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("k"), SetCall("k", "old")));
  EXPECT_EQ(provider.lastGetValue, &value);

  // The next read is answered by the copy alone.
  provider.calls.clear();
  // Cleared so that the "old" left by the first read cannot satisfy the check after the second.
  value.clear();
  EXPECT_TRUE(view.Get("k", value));
  EXPECT_EQ(value, "old");
  EXPECT_THAT(provider.calls, IsEmpty());
}

TEST_F(CachedProxyTest, CacheHitWritesNothingBack) {
  // Written straight into the map, which leaves no call in the log. The provider holds "old" for
  // the same key, so reading "mine" shows that the cache wins.
  cache.entries["k"] = "mine";
  std::string value;
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "mine");
  // Answered by the cache alone: no copy is made of what it already holds.
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("k")));
  EXPECT_THAT(provider.calls, IsEmpty());
}

// A provider change is not noticed while a copy exists: after "old" becomes "new", reads still
// give "old". Unset drops the copy, and the next read misses, fetches "new" and caches that.
TEST_F(CachedProxyTest, CopyStaysStaleUntilUnsetThenIsFetchedAnew) {
  ASSERT_EQ(StoredValue(proxy, "k"), "old");
  provider.entries["k"] = "new";

  EXPECT_EQ(StoredValue(proxy, "k"), "old");

  EXPECT_TRUE(proxy.Unset("k"));
  EXPECT_EQ(provider.entries, (Entries{{"k", "new"}}));
  EXPECT_THAT(cache.entries, IsEmpty());

  EXPECT_EQ(StoredValue(proxy, "k"), "new");
  EXPECT_EQ(cache.entries, (Entries{{"k", "new"}}));
}

// A stored copy of a failed read would turn the next miss into a hit, so the cache must see the
// lookup and no Set.
TEST_F(CachedProxyTest, MissCopiesNothingAndLeavesValueAlone) {
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("absent", value));
  EXPECT_EQ(value, "before");
  EXPECT_THAT(cache.entries, IsEmpty());
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("absent")));
  EXPECT_THAT(provider.calls, ElementsAre(GetCall("absent")));
}

TEST_F(CachedProxyTest, SetAndUnsetReachOnlyTheCache) {
  EXPECT_TRUE(proxy.Set("k", "mine"));
  EXPECT_EQ(StoredValue(proxy, "k"), "mine");
  EXPECT_EQ(cache.entries, (Entries{{"k", "mine"}}));

  // No read may come between these two removals: it would copy "old" back into the cache, and the
  // second Unset would succeed.
  EXPECT_TRUE(proxy.Unset("k"));
  EXPECT_FALSE(proxy.Unset("k"));
  EXPECT_EQ(provider.entries, (Entries{{"k", "old"}}));
  EXPECT_TRUE(provider.OnlyRead());
}

// Storing the copy is a side effect of Get and does not decide its result: the read succeeds
// because the provider answered. The refused attempt still appears in the cache's call log.
TEST_F(CachedProxyTest, RefusingCacheStillYieldsProviderValue) {
  cache.refuseSet = true;

  std::string value;
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "old");
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("k"), SetCall("k", "old")));
  EXPECT_THAT(cache.entries, IsEmpty());

  // Nothing was kept, so the next read asks the provider again; a write
  // through the proxy reports the cache's refusal.
  value.clear();
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "old");
  EXPECT_THAT(provider.calls, ElementsAre(GetCall("k"), GetCall("k")));
  EXPECT_FALSE(proxy.Set("k", "mine"));
}

TEST_F(CachedProxyTest, OneStringAsKeyAndValueKeepsCopyUnderTheKey) {
  // The provider's read overwrites the caller's string; the copy must still
  // land under the key that was read, not under the value.
  std::string keyAndValue = "k";
  // After the provider's read the shared string holds "old", so the key has to be kept aside
  // beforehand. Otherwise the copy would be stored as "old" = "old" and the next read of "k" would
  // miss.
  EXPECT_TRUE(proxy.Get(keyAndValue, keyAndValue));
  EXPECT_EQ(keyAndValue, "old");
  EXPECT_EQ(cache.entries, (Entries{{"k", "old"}}));
}

// The cache sits above the group proxy, so its keys carry no prefix. Two groups sharing one cache
// would therefore meet on the same "name" entry.
TEST(CachedProxyOverGroupTest, CopyIsKeptUnderCallersKey) {
  RecordingSettings store(Entries{{"proxy2.name", "proxy2"}});
  GroupProxy proxy2(&store, "proxy2", ".");
  RecordingSettings cache;
  CachedProxy proxy(&proxy2, &cache);

  EXPECT_EQ(StoredValue(proxy, "name"), "proxy2");
  EXPECT_EQ(cache.entries, (Entries{{"name", "proxy2"}}));
  EXPECT_THAT(store.calls, ElementsAre(GetCall("proxy2.name")));
}

// --- Nothing is owned ----------------------------------------------------

struct OwnershipCase {
  // The factory returns the interface type, so the test destroys each proxy through a pointer to
  // ISettings.
  const char* title;
  std::function<std::unique_ptr<ISettings>(RecordingSettings*,
                                           RecordingSettings*)>
      make;
};

class ProxyOwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

// Provider and cache are local objects, so a proxy that deleted either would break the program.
// The snapshots are taken after the write and the read, which makes the destructor the only thing
// that could change them.
TEST_P(ProxyOwnershipTest, DestroyingProxyLeavesProviderAndCacheAlone) {
  RecordingSettings provider(Entries{{"p", "1"}});
  RecordingSettings cache(Entries{{"c", "2"}});
  std::unique_ptr<ISettings> proxy = GetParam().make(&provider, &cache);

  // Leave something behind through the proxy before destroying it.
  ASSERT_TRUE(proxy->Set("w", "3"));
  ASSERT_EQ(StoredValue(*proxy, "p"), "1");
  const Entries providerEntries = provider.entries;
  const Entries cacheEntries = cache.entries;
  // Call counts catch what equal entries would miss, such as a destructor that writes back a value
  // already stored.
  const std::size_t providerCalls = provider.calls.size();
  const std::size_t cacheCalls = cache.calls.size();

  proxy.reset();

  EXPECT_EQ(provider.entries, providerEntries);
  EXPECT_EQ(cache.entries, cacheEntries);
  EXPECT_EQ(provider.calls.size(), providerCalls);
  EXPECT_EQ(cache.calls.size(), cacheCalls);
  // Both are still alive and usable.
  EXPECT_EQ(StoredValue(provider, "p"), "1");
  EXPECT_EQ(StoredValue(cache, "c"), "2");
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyOwnershipTest,
    ::testing::Values(
        OwnershipCase{"WriteProxy",
                      [](RecordingSettings* provider, RecordingSettings* cache)
                          -> std::unique_ptr<ISettings> {
                        return std::make_unique<WriteProxy>(provider, cache);
                      }},
        OwnershipCase{"CachedProxy",
                      [](RecordingSettings* provider, RecordingSettings* cache)
                          -> std::unique_ptr<ISettings> {
                        return std::make_unique<CachedProxy>(provider, cache);
                      }}),
    [](const ::testing::TestParamInfo<OwnershipCase>& testInfo) {
      return std::string(testInfo.param.title);
    });

}  // namespace
