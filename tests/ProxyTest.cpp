// The proxy layers: the group proxy's key prefixing, the write proxy's cache
// in front of a read-only provider, and the cached proxy's copying reads.
// A recording settings double stands in for stores wherever the test must
// see which operations reached a provider or cache, under which keys, and
// with which value object.
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/Settings.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ZUV::Settings::CachedProxy;
using ZUV::Settings::GroupProxy;
using ZUV::Settings::ISettings;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::WriteProxy;

using Entries = std::map<std::string, std::string>;

// Reads never write through the provider of a write proxy: it is held, and
// handed out, as a pointer to const settings. The cache and the group
// proxy's provider receive writes, so they are not const.
static_assert(
    std::is_same<decltype(std::declval<const WriteProxy&>().Provider()),
                 const ISettings*>::value,
    "a write proxy only reads its provider");
// The member is asked of a const proxy, so the proxy's own constness must not spread to its cache.
// A const Get that copies what it read into the cache depends on this.
static_assert(std::is_same<decltype(std::declval<const WriteProxy&>().Cache()),
                           ISettings*>::value,
              "a write proxy writes its cache");
// A pointer to const does not convert to a plain ISettings pointer, so this stops compiling as
// soon as the constructor asks for a writable provider.
static_assert(
    std::is_constructible<WriteProxy, const ISettings*, ISettings*>::value,
    "a read-only object can be a write proxy's provider");
static_assert(
    std::is_constructible<CachedProxy, const ISettings*, ISettings*>::value,
    "a read-only object can be a cached proxy's provider");
// Set and Unset are forwarded to the provider, so the pointer stays writable even when it is
// obtained from a const proxy.
static_assert(
    std::is_same<decltype(std::declval<const GroupProxy&>().Provider()),
                 ISettings*>::value,
    "a group proxy writes through its provider");

// One operation as it reached the recording double.
struct Call {
  // Holds "Get", "Set" or "Unset", exactly as the helpers below spell them; printing and OnlyRead
  // compare against these texts.
  std::string op;
  std::string key;
  std::string value;  // what Set was given; empty for Get and Unset

  // Compares all three fields, so a list of expected calls checks the operation, the full key and
  // the written value of each call in one step.
  bool operator==(const Call& other) const {
    return op == other.op && key == other.key && value == other.value;
  }
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Call. SetCall("k", "v") prints as Set("k", "v"), and GetCall("k") as Get("k").
void PrintTo(const Call& call, std::ostream* os) {
  *os << call.op << "(\"" << call.key << "\"";
  // Get and Unset are given no value, so printing their empty field would suggest an argument that
  // was never passed.
  if (call.op == "Set") {
    *os << ", \"" << call.value << "\"";
  }
  *os << ")";
}

// The recording double and the expectations both build calls through these helpers. That keeps the
// empty value field identical on both sides, which the equality operator needs.
Call GetCall(const std::string& key) { return {"Get", key, ""}; }
Call SetCall(const std::string& key, const std::string& value) {
  return {"Set", key, value};
}
Call UnsetCall(const std::string& key) { return {"Unset", key, ""}; }

// An in-memory store that records every operation it receives. It behaves
// as a SettingsMap (Get writes the value only when found), can be told to
// refuse every Set, and remembers which value object the last Get was
// handed, so a test can tell that a proxy passed the caller's own string on.
class RecordingSettings final : public ISettings {
 public:
  RecordingSettings() = default;
  // Seeds the entries without logging anything, so calls holds just what arrives after
  // construction.
  explicit RecordingSettings(Entries initial) : entries(std::move(initial)) {}

  bool Get(const std::string& key, std::string& value) const override {
    // Logged before the lookup, so a read that finds nothing still shows up in calls.
    calls.push_back(GetCall(key));
    // Kept for comparing addresses and not for reading: the caller's string may be gone by the
    // time a test looks at the pointer.
    lastGetValue = &value;
    const auto found = entries.find(key);
    // A miss returns before the assignment below, which leaves the caller's string as it was.
    // Tests rely on this when they expect "before" to survive.
    if (found == entries.end()) {
      return false;
    }
    value = found->second;
    return true;
  }

  bool Set(const std::string& key, const std::string& value) override {
    calls.push_back(SetCall(key, value));
    // The refusal comes after the logging and before the entries are touched: a refused Set can be
    // seen in calls but changes nothing.
    if (refuseSet) {
      return false;
    }
    // Overwrites an existing key; a plain insert would keep the old value and still look like a
    // success here.
    entries.insert_or_assign(key, value);
    return true;
  }

  bool Unset(const std::string& key) override {
    calls.push_back(UnsetCall(key));
    // A map erases at most one entry per key, so the result is true exactly when the key was
    // present. A second Unset of the same key returns false.
    return entries.erase(key) != 0;
  }

  // True when nothing but reads has reached this object.
  bool OnlyRead() const {
    // An empty log also counts as read-only. Direct changes to entries by a test are not logged
    // and so do not affect the result.
    for (const Call& call : calls) {
      if (call.op != "Get") {
        return false;
      }
    }
    return true;
  }

  // Public so that tests can compare it as a whole or change it behind a proxy's back without
  // leaving a trace in calls.
  Entries entries;
  bool refuseSet = false;
  // Mutable because Get is const in the interface and still has to be logged, even on a double
  // that is itself const.
  mutable std::vector<Call> calls;
  // Stays null until the first Get. A later Get replaces it, so check it before reading into
  // another string.
  mutable const std::string* lastGetValue = nullptr;
};

// --- GroupProxy ----------------------------------------------------------

TEST(GroupProxyTest, SetLandsInStoreUnderGroupPrefixAndReadsBack) {
  SettingsMap store;
  GroupProxy proxy1(&store, "proxy1", ".");

  EXPECT_TRUE(proxy1.Set("name", "proxy1"));

  std::string value;
  EXPECT_TRUE(store.Get("proxy1.name", value));
  EXPECT_EQ(value, "proxy1");
  // Emptied so that the next check cannot pass on text left over from the read through the store.
  value.clear();
  EXPECT_TRUE(proxy1.Get("name", value));
  EXPECT_EQ(value, "proxy1");
  // The caller's key itself is not in the store.
  value = "untouched";
  EXPECT_FALSE(store.Get("name", value));
  EXPECT_EQ(value, "untouched");
}

TEST(GroupProxyTest, TwoProxiesOverOneStoreDoNotSeeEachOthersKeys) {
  RecordingSettings store;
  GroupProxy proxy1(&store, "proxy1", ".");
  GroupProxy proxy2(&store, "proxy2", ".");

  EXPECT_TRUE(proxy1.Set("id", "1"));
  EXPECT_TRUE(proxy2.Set("id", "2"));
  // One caller's key has become two separate entries, which is the whole of the isolation: the
  // proxies share the store and differ only in prefix.
  EXPECT_EQ(store.entries, (Entries{{"proxy1.id", "1"}, {"proxy2.id", "2"}}));

  std::string value;
  EXPECT_TRUE(proxy1.Get("id", value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(proxy2.Get("id", value));
  EXPECT_EQ(value, "2");

  // Removing through one leaves the other's entry in place.
  EXPECT_TRUE(proxy1.Unset("id"));
  EXPECT_FALSE(proxy1.Get("id", value));
  EXPECT_EQ(store.entries, (Entries{{"proxy2.id", "2"}}));
}

TEST(GroupProxyTest, EntryPutDirectlyInStoreIsReachableWithoutPrefix) {
  RecordingSettings store(Entries{{"proxy2.deleted", "true"}});
  GroupProxy proxy2(&store, "proxy2", ".");

  std::string value;
  EXPECT_TRUE(proxy2.Get("deleted", value));
  EXPECT_EQ(value, "true");
  EXPECT_TRUE(proxy2.Unset("deleted"));
  EXPECT_THAT(store.entries, IsEmpty());
  EXPECT_FALSE(proxy2.Unset("deleted"));

  // The third call shows that the proxy does not look for the key first: an Unset that will fail
  // is still sent to the store, and the store's answer is returned.
  EXPECT_THAT(store.calls, ElementsAre(GetCall("proxy2.deleted"),
                                       UnsetCall("proxy2.deleted"),
                                       UnsetCall("proxy2.deleted")));
}

// How the caller's key reaches the provider: plain concatenation of group
// name, separator and key, whatever bytes each holds.
struct FullKeyCase {
  // Becomes part of the test's name, so it has to be unique within the suite and made of letters,
  // digits and underscores only.
  const char* title;
  std::string groupName;
  std::string groupSeparator;
  std::string key;
  // Written out by hand in each row instead of being joined in the test, so a mistake in the
  // joining rule cannot appear on both sides of the comparison.
  std::string fullKey;
};

class GroupProxyFullKeyTest : public ::testing::TestWithParam<FullKeyCase> {};

TEST_P(GroupProxyFullKeyTest, EveryOperationReachesProviderUnderFullKey) {
  const FullKeyCase& c = GetParam();
  RecordingSettings store;
  GroupProxy proxy(&store, c.groupName, c.groupSeparator);

  EXPECT_TRUE(proxy.Set(c.key, "v"));
  EXPECT_EQ(store.entries, (Entries{{c.fullKey, "v"}}));

  std::string value;
  EXPECT_TRUE(proxy.Get(c.key, value));
  EXPECT_EQ(value, "v");
  // The provider wrote straight into the caller's own string.
  EXPECT_EQ(store.lastGetValue, &value);

  EXPECT_TRUE(proxy.Unset(c.key));
  EXPECT_THAT(store.entries, IsEmpty());

  // Exactly three calls in this order: the proxy adds no lookup of its own before or after an
  // operation.
  EXPECT_THAT(store.calls,
              ElementsAre(SetCall(c.fullKey, "v"), GetCall(c.fullKey),
                          UnsetCall(c.fullKey)));
}

// The strings in AnyBytes are built with explicit lengths because a construction from a bare
// literal stops at the first zero byte. Name (2 bytes), separator (1) and key (2) join to the 5
// bytes expected.
INSTANTIATE_TEST_SUITE_P(
    Keys, GroupProxyFullKeyTest,
    ::testing::Values(
        FullKeyCase{"NameSeparatorKey", "proxy1", ".", "name", "proxy1.name"},
        FullKeyCase{"EmptyNameKeepsSeparator", "", ".", "id", ".id"},
        FullKeyCase{"EmptyNameAndSeparatorPassKeyOn", "", "", "id", "id"},
        FullKeyCase{"EmptySeparator", "g", "", "k", "gk"},
        FullKeyCase{"EmptyKeyIsPrefixAlone", "proxy1", ".", "", "proxy1."},
        FullKeyCase{"PrefixedKeyIsPrefixedAgain", "proxy1", ".", "proxy1.name",
                    "proxy1.proxy1.name"},
        FullKeyCase{"SeparatorInNameHasNoMeaning", "a.b", ".", "c", "a.b.c"},
        FullKeyCase{"LongSeparator", "grp", "::", "x", "grp::x"},
        FullKeyCase{"AnyBytes", std::string("n\0", 2), "\xff",
                    std::string("\0k", 2), std::string("n\0\xff\0k", 5)}),
    [](const ::testing::TestParamInfo<FullKeyCase>& testInfo) {
      return std::string(testInfo.param.title);
    });

TEST(GroupProxyTest, StackedProxiesNestPrefixesNearestStoreFirst) {
  RecordingSettings store;
  GroupProxy app(&store, "app", ".");
  // The proxy nearest the caller adds its prefix first: "name" becomes "module/name" here, and app
  // then turns that into "app.module/name" for the store.
  GroupProxy module(&app, "module", "/");

  EXPECT_TRUE(module.Set("name", "v"));
  EXPECT_EQ(store.entries, (Entries{{"app.module/name", "v"}}));

  std::string value;
  EXPECT_TRUE(module.Get("name", value));
  EXPECT_EQ(value, "v");
  value.clear();
  // To app the inner group is just part of a key, so the same entry can be read one layer down
  // with the inner prefix spelled out.
  EXPECT_TRUE(app.Get("module/name", value));
  EXPECT_EQ(value, "v");
  EXPECT_TRUE(module.Unset("name"));
  EXPECT_THAT(store.entries, IsEmpty());
}

TEST(GroupProxyTest, NullProviderFailsEveryOperationAndLeavesValueAlone) {
  GroupProxy proxy(nullptr, "proxy1", ".");
  // Get is called through a const reference, so the test also requires that reading works on a
  // const proxy.
  const GroupProxy& view = proxy;

  std::string value = "before";
  EXPECT_FALSE(view.Get("name", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(proxy.Set("name", "v"));
  EXPECT_FALSE(proxy.Unset("name"));
  EXPECT_EQ(proxy.Provider(), nullptr);
}

TEST(GroupProxyTest, ProviderFailuresArePassedOnUnchanged) {
  RecordingSettings store(Entries{{"g.present", "p"}});
  store.refuseSet = true;
  GroupProxy proxy(&store, "g", ".");

  std::string value = "before";
  EXPECT_FALSE(proxy.Get("absent", value));
  EXPECT_EQ(value, "before");
  // The key exists, so only the store's refusal can make this fail, and the old value "p" has to
  // survive it.
  EXPECT_FALSE(proxy.Set("present", "new"));
  EXPECT_FALSE(proxy.Unset("absent"));
  EXPECT_EQ(store.entries, (Entries{{"g.present", "p"}}));
  EXPECT_THAT(store.calls,
              ElementsAre(GetCall("g.absent"), SetCall("g.present", "new"),
                          UnsetCall("g.absent")));
}

TEST(GroupProxyTest, NameAndSeparatorAreHeldAndHandedOutAsCopies) {
  RecordingSettings store;
  std::string name = "proxy1";
  std::string separator = ".";
  GroupProxy proxy(&store, name, separator);
  // The originals change after construction; a proxy holding references to them would now report
  // "changed" and "/".
  name = "changed";
  separator = "/";

  std::string readName = proxy.GroupName();
  std::string readSeparator = proxy.GroupSeparator();
  EXPECT_EQ(readName, "proxy1");
  EXPECT_EQ(readSeparator, ".");
  readName += "x";
  readSeparator += "x";

  std::string newName = "renamed";
  proxy.GroupName(newName);
  // The setter has to copy as well: changing the argument afterwards must not rename the group
  // again.
  newName = "other";
  EXPECT_EQ(proxy.GroupName(), "renamed");
  EXPECT_EQ(proxy.GroupSeparator(), ".");

  // Checks the names where they matter: the key that reaches the store is "renamed" + "." + "k",
  // not just what the getters report.
  EXPECT_TRUE(proxy.Set("k", "v"));
  EXPECT_EQ(store.entries, (Entries{{"renamed.k", "v"}}));
}

TEST(GroupProxyTest, RenamedGroupHidesOldEntriesUntilRenamedBack) {
  RecordingSettings store;
  GroupProxy proxy(&store, "proxy1", ".");
  ASSERT_TRUE(proxy.Set("name", "v"));

  // Renaming changes only the prefix of later calls and moves no entries. "name" is now looked up
  // as "other.name", which the store does not hold, while "proxy1.name" stays where it is.
  proxy.GroupName("other");
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("name", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(proxy.Unset("name"));
  EXPECT_EQ(store.entries, (Entries{{"proxy1.name", "v"}}));

  proxy.GroupName("proxy1");
  EXPECT_TRUE(proxy.Get("name", value));
  EXPECT_EQ(value, "v");
}

TEST(GroupProxyTest, SeparatorChangeAppliesFromNextOperation) {
  RecordingSettings store;
  GroupProxy proxy(&store, "g", ".");
  ASSERT_TRUE(proxy.Set("a", "1"));

  // The full key is put together anew for each call, so "a", stored as "g.a", is from here on
  // looked up as "g/a" and not found.
  proxy.GroupSeparator("/");
  ASSERT_TRUE(proxy.Set("b", "2"));
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("a", value));
  EXPECT_EQ(value, "before");

  EXPECT_EQ(store.entries, (Entries{{"g.a", "1"}, {"g/b", "2"}}));
  EXPECT_THAT(store.calls, ElementsAre(SetCall("g.a", "1"), SetCall("g/b", "2"),
                                       GetCall("g/a")));
}

// --- WriteProxy, arranged as in the demonstration run --------------------

class WriteProxyDemoTest : public ::testing::Test {
 protected:
  // The store under the group proxy, and what it must still hold at the end.
  const Entries storeEntries{{"proxy2.name", "proxy2"},
                             {"proxy2.deleted", "true"}};
  // Copies storeEntries, which therefore has to be declared before it: members are initialised in
  // the order of declaration. A read through writeProxy asks cache first, then proxy2, which asks
  // store with "proxy2." put in front of the key.
  RecordingSettings store{storeEntries};
  GroupProxy proxy2{&store, "proxy2", "."};
  RecordingSettings cache;
  WriteProxy writeProxy{&proxy2, &cache};

  void TearDown() override {
    EXPECT_EQ(store.entries, storeEntries);
    // Comparing entries alone would miss a Set of the value already there or an Unset of an absent
    // key; the log shows both.
    EXPECT_TRUE(store.OnlyRead());
  }
};

TEST_F(WriteProxyDemoTest, GetFallsBackToProviderUnderPrefixedKey) {
  std::string value;
  EXPECT_TRUE(writeProxy.Get("name", value));
  EXPECT_EQ(value, "proxy2");

  // The cache is asked first and under the caller's key; the prefix is added only on the way down
  // to the store.
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("name")));
  EXPECT_THAT(store.calls, ElementsAre(GetCall("proxy2.name")));
  // Both were handed the caller's own string.
  EXPECT_EQ(cache.lastGetValue, &value);
  EXPECT_EQ(store.lastGetValue, &value);
}

TEST_F(WriteProxyDemoTest, SetGoesToCacheUnderCallersKeyAndHidesProvider) {
  EXPECT_TRUE(writeProxy.Set("name", "writeproxy3"));
  // The write is kept as "name" and not as "proxy2.name", because the group proxy lies on the
  // provider's side and is not involved in writes.
  EXPECT_EQ(cache.entries, (Entries{{"name", "writeproxy3"}}));

  std::string value;
  EXPECT_TRUE(writeProxy.Get("name", value));
  EXPECT_EQ(value, "writeproxy3");
  // A cache hit does not consult the provider.
  EXPECT_THAT(store.calls, IsEmpty());
}

TEST_F(WriteProxyDemoTest, UnsetOfWrittenKeyLetsProviderValueShowThrough) {
  std::string value;
  // The store says "true" for this key. The cached "false" hides it until the Unset below removes
  // the cached entry, and then "true" is read again.
  EXPECT_TRUE(writeProxy.Set("deleted", "false"));
  EXPECT_TRUE(writeProxy.Get("deleted", value));
  EXPECT_EQ(value, "false");

  EXPECT_TRUE(writeProxy.Unset("deleted"));
  EXPECT_TRUE(writeProxy.Get("deleted", value));
  EXPECT_EQ(value, "true");

  // Unset answers for the cache alone, so it returns false here although the key can still be read
  // from the provider.
  EXPECT_FALSE(writeProxy.Unset("deleted"));
  EXPECT_THAT(cache.entries, IsEmpty());
}

TEST_F(WriteProxyDemoTest, UnsetOfProviderOnlyKeyFailsAndKeyStaysReadable) {
  EXPECT_FALSE(writeProxy.Unset("name"));

  std::string value;
  EXPECT_TRUE(writeProxy.Get("name", value));
  EXPECT_EQ(value, "proxy2");
  // The failed Unset went to the cache and nowhere else, and it left no mark there that would hide
  // the provider's value from the next read.
  EXPECT_THAT(cache.calls, ElementsAre(UnsetCall("name"), GetCall("name")));
}

TEST_F(WriteProxyDemoTest, ReadsNeverAddToCache) {
  std::string value = "before";
  EXPECT_FALSE(writeProxy.Get("absent", value));
  EXPECT_EQ(value, "before");

  EXPECT_TRUE(writeProxy.Get("name", value));
  EXPECT_TRUE(writeProxy.Get("deleted", value));
  // Reads the same key a second time, and the cache still has to stay empty. This is where a write
  // proxy differs from a cached proxy, which would have kept a copy.
  EXPECT_TRUE(writeProxy.Get("name", value));

  EXPECT_THAT(cache.entries, IsEmpty());
  // Also rules out writes that would leave the entries empty, such as a Set followed by an Unset.
  EXPECT_TRUE(cache.OnlyRead());
}

// --- Provider is read-only for both write proxies ------------------------

TEST(WriteProxyTest, WorksOverProviderReachableOnlyAsConst) {
  const RecordingSettings provider(Entries{{"k", "v"}});
  RecordingSettings cache;
  WriteProxy proxy(&provider, &cache);
  EXPECT_EQ(proxy.Provider(), &provider);
  EXPECT_EQ(proxy.Cache(), &cache);

  std::string value;
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "v");
  // The provider holds this key too, but the write needs no access to it: the new value goes to
  // the cache and hides "v".
  EXPECT_TRUE(proxy.Set("k", "mine"));
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "mine");
}

// Pairs a name for failure messages with a factory, so that one test body can run against both
// kinds of proxy.
struct ProxyKind {
  const char* title;
  std::function<std::unique_ptr<WriteProxy>(const ISettings*, ISettings*)> make;
};

const ProxyKind kWriteProxy{
    "WriteProxy", [](const ISettings* provider, ISettings* cache) {
      return std::make_unique<WriteProxy>(provider, cache);
    }};
const ProxyKind kCachedProxy{
    "CachedProxy",
    [](const ISettings* provider,
       ISettings* cache) -> std::unique_ptr<WriteProxy> {
      // The explicit return type makes the lambda itself convert the derived pointer to the base
      // pointer that make is declared to return.
      return std::make_unique<CachedProxy>(provider, cache);
    }};

TEST(WriteProxyTest, ProviderNeverReceivesSetOrUnset) {
  for (const ProxyKind& kind : {kWriteProxy, kCachedProxy}) {
    SCOPED_TRACE(kind.title);
    const Entries providerEntries{{"shared", "p"}, {"providerOnly", "p"}};
    RecordingSettings provider(providerEntries);
    RecordingSettings cache;
    std::unique_ptr<WriteProxy> proxy = kind.make(&provider, &cache);

    std::string value;
    EXPECT_TRUE(proxy->Set("shared", "c"));
    EXPECT_TRUE(proxy->Set("new", "c"));
    EXPECT_TRUE(proxy->Unset("shared"));
    // The first Unset removed the cached "c". The provider still holds "shared", yet that must
    // neither make this succeed nor be removed.
    EXPECT_FALSE(proxy->Unset("shared"));
    // Has to come before the Get of this key: a cached proxy would by then hold a copy, and Unset
    // would remove it and return true.
    EXPECT_FALSE(proxy->Unset("providerOnly"));
    EXPECT_TRUE(proxy->Get("providerOnly", value));
    EXPECT_EQ(value, "p");
    EXPECT_FALSE(proxy->Get("absent", value));
    EXPECT_TRUE(proxy->Unset("new"));

    EXPECT_EQ(provider.entries, providerEntries);
    EXPECT_TRUE(provider.OnlyRead());
  }
}

// --- Null provider and null cache ----------------------------------------

struct NullCase {
  const char* title;
  // Points to one of the two constants above, which live as long as the program, so copying a case
  // is harmless.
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

TEST_P(WriteProxyNullTest, OperationsLeftWithNothingToActOnReturnFalse) {
  const NullCase& c = GetParam();
  const Entries providerEntries{{"p", "fromProvider"}};
  RecordingSettings provider(providerEntries);
  RecordingSettings cache(Entries{{"c", "fromCache"}});
  // Both doubles exist in each case, even when the proxy is given null in place of one; the end of
  // the test can then check that the one left out received nothing.
  const ISettings* providerPtr = c.hasProvider ? &provider : nullptr;
  ISettings* cachePtr = c.hasCache ? &cache : nullptr;
  std::unique_ptr<WriteProxy> proxy = c.kind->make(providerPtr, cachePtr);
  EXPECT_EQ(proxy->Provider(), providerPtr);
  EXPECT_EQ(proxy->Cache(), cachePtr);

  std::string value = "before";
  // The cached proxy without a cache has to succeed here too: having nowhere to keep the copy does
  // not spoil the read.
  EXPECT_EQ(proxy->Get("p", value), c.getProviderKey);
  EXPECT_EQ(value, c.getProviderKey ? "fromProvider" : "before");

  value = "before";
  EXPECT_EQ(proxy->Get("c", value), c.getCacheKey);
  EXPECT_EQ(value, c.getCacheKey ? "fromCache" : "before");

  value = "before";
  EXPECT_FALSE(proxy->Get("absent", value));
  EXPECT_EQ(value, "before");

  EXPECT_EQ(proxy->Set("new", "v"), c.set);
  // The cache was seeded with "c", so the only thing that can make this fail is that the proxy has
  // no cache.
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

// After the title and kind come hasProvider, hasCache and the four expected results. In each row
// the first result equals hasProvider and the other three equal hasCache, and the rows are the
// same for both kinds of proxy. WriteNoCache, for example, can read the provider's key and do
// nothing else.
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
  // The cache is asked, misses, and is then given the copy. The provider's read falls between
  // these two calls and is logged in the provider's own list.
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("k"), SetCall("k", "old")));
  EXPECT_EQ(provider.lastGetValue, &value);

  // The next read is answered by the copy alone.
  provider.calls.clear();
  // Emptied so that "old" has to come from this second read and not from the first.
  value.clear();
  EXPECT_TRUE(view.Get("k", value));
  EXPECT_EQ(value, "old");
  EXPECT_THAT(provider.calls, IsEmpty());
}

TEST_F(CachedProxyTest, CopyStaysStaleUntilUnsetThenIsFetchedAnew) {
  std::string value;
  ASSERT_TRUE(proxy.Get("k", value));
  // Changes the provider directly, without the proxy taking part, so the copy in the cache is now
  // out of date.
  provider.entries["k"] = "new";

  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "old");

  // Succeeds although the caller never Set this key: a copy made by a read is an ordinary cache
  // entry and is removed like one.
  EXPECT_TRUE(proxy.Unset("k"));
  EXPECT_EQ(provider.entries, (Entries{{"k", "new"}}));
  EXPECT_THAT(cache.entries, IsEmpty());

  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "new");
  EXPECT_EQ(cache.entries, (Entries{{"k", "new"}}));
}

TEST_F(CachedProxyTest, MissCopiesNothingAndLeavesValueAlone) {
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("absent", value));
  EXPECT_EQ(value, "before");
  EXPECT_THAT(cache.entries, IsEmpty());
  // No Set follows the lookup: a miss is not remembered in the cache, so the provider would be
  // asked again next time.
  EXPECT_THAT(cache.calls, ElementsAre(GetCall("absent")));
  EXPECT_THAT(provider.calls, ElementsAre(GetCall("absent")));
}

TEST_F(CachedProxyTest, SetAndUnsetReachOnlyTheCache) {
  EXPECT_TRUE(proxy.Set("k", "mine"));
  std::string value;
  // Written before it was ever read, the key is answered from the cache, and the provider's "old"
  // is not fetched over it.
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "mine");
  EXPECT_EQ(cache.entries, (Entries{{"k", "mine"}}));

  EXPECT_TRUE(proxy.Unset("k"));
  EXPECT_FALSE(proxy.Unset("k"));
  EXPECT_EQ(provider.entries, (Entries{{"k", "old"}}));
  EXPECT_TRUE(provider.OnlyRead());
}

TEST_F(CachedProxyTest, RefusingCacheStillYieldsProviderValue) {
  cache.refuseSet = true;

  std::string value;
  EXPECT_TRUE(proxy.Get("k", value));
  EXPECT_EQ(value, "old");
  // The copy was tried and refused. The refusal does not reach the result of Get, which depends
  // only on whether a value was found.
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
  // Key and value refer to one string, so once the provider has written "old" into the value, the
  // key reads "old" as well. The proxy needs its own copy of the key from before that, or the
  // entry would be {"old", "old"}.
  EXPECT_TRUE(proxy.Get(keyAndValue, keyAndValue));
  EXPECT_EQ(keyAndValue, "old");
  EXPECT_EQ(cache.entries, (Entries{{"k", "old"}}));
}

TEST(CachedProxyOverGroupTest, CopyIsKeptUnderCallersKey) {
  RecordingSettings store(Entries{{"proxy2.name", "proxy2"}});
  GroupProxy proxy2(&store, "proxy2", ".");
  RecordingSettings cache;
  CachedProxy proxy(&proxy2, &cache);

  std::string value;
  EXPECT_TRUE(proxy.Get("name", value));
  EXPECT_EQ(value, "proxy2");
  // The cached proxy sits above the group proxy and never sees the prefix, so the copy is found
  // again under the key the caller uses.
  EXPECT_EQ(cache.entries, (Entries{{"name", "proxy2"}}));
  EXPECT_THAT(store.calls, ElementsAre(GetCall("proxy2.name")));
}

// --- Nothing is owned ----------------------------------------------------

struct OwnershipCase {
  const char* title;
  // Takes both doubles for a uniform signature; the group proxy's factory ignores the cache.
  std::function<std::unique_ptr<ISettings>(RecordingSettings*,
                                           RecordingSettings*)>
      make;
};

class ProxyOwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(ProxyOwnershipTest, DestroyingProxyLeavesProviderAndCacheAlone) {
  RecordingSettings provider(Entries{{"g.p", "1"}, {"p", "1"}});
  RecordingSettings cache(Entries{{"c", "2"}});
  std::unique_ptr<ISettings> proxy = GetParam().make(&provider, &cache);

  // Leave something behind through the proxy before destroying it.
  std::string value;
  // Lands in the provider for the group proxy and in the cache for the other two, so each kind
  // leaves an entry behind.
  ASSERT_TRUE(proxy->Set("w", "3"));
  ASSERT_TRUE(proxy->Get("p", value));
  // Taken after the Set and the Get, since either may change the doubles: the cached proxy's Get,
  // for one, adds a copy of "p" to the cache.
  const Entries providerEntries = provider.entries;
  const Entries cacheEntries = cache.entries;
  const std::size_t providerCalls = provider.calls.size();
  const std::size_t cacheCalls = cache.calls.size();

  proxy.reset();

  EXPECT_EQ(provider.entries, providerEntries);
  EXPECT_EQ(cache.entries, cacheEntries);
  // Equal entries would not reveal a destructor that rewrites or reads something; the number of
  // logged calls does.
  EXPECT_EQ(provider.calls.size(), providerCalls);
  EXPECT_EQ(cache.calls.size(), cacheCalls);
  // Both are still alive and usable.
  EXPECT_TRUE(provider.Get("p", value));
  EXPECT_TRUE(cache.Get("c", value));
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyOwnershipTest,
    ::testing::Values(
        OwnershipCase{"GroupProxy",
                      [](RecordingSettings* provider,
                         RecordingSettings*) -> std::unique_ptr<ISettings> {
                        // With an empty name and separator keys pass through unchanged, so the
                        // shared test body finds "p" here just as it does with the other proxies.
                        return std::make_unique<GroupProxy>(provider, "", "");
                      }},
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
