// The group proxy: how the caller's key reaches the provider under the group
// prefix, stacked proxies, a missing provider, results passed on, and
// renaming the group or changing its separator.
#include <cstddef>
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
using ZUV::Settings::GroupProxy;
using ZUV::Settings::ISettings;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::Entries;
using ZUV::Settings::Testing::GetCall;
using ZUV::Settings::Testing::RecordingSettings;
using ZUV::Settings::Testing::SetCall;
using ZUV::Settings::Testing::StoredValue;
using ZUV::Settings::Testing::UnsetCall;

// A group proxy writes through its provider, so it holds and hands it out
// as a pointer to non-const settings.
static_assert(
    std::is_same<decltype(std::declval<const GroupProxy&>().Provider()),
                 ISettings*>::value,
    "a group proxy writes through its provider");

TEST(GroupProxyTest, SetLandsInStoreUnderGroupPrefixAndReadsBack) {
  SettingsMap store;
  // The proxy is given the store's address, not a copy, so whatever is set through it can be read
  // from the store itself.
  GroupProxy proxy1(&store, "proxy1", ".");

  EXPECT_TRUE(proxy1.Set("name", "proxy1"));

  // "proxy1" + "." + "name" gives "proxy1.name". The first read asks the store for that full key,
  // the second asks the proxy for the short one, and both must end at the same entry.
  EXPECT_EQ(StoredValue(store, "proxy1.name"), "proxy1");
  EXPECT_EQ(StoredValue(proxy1, "name"), "proxy1");
  // The caller's key itself is not in the store.
  std::string value = "untouched";
  EXPECT_FALSE(store.Get("name", value));
  EXPECT_EQ(value, "untouched");
}

TEST(GroupProxyTest, TwoProxiesOverOneStoreDoNotSeeEachOthersKeys) {
  RecordingSettings store;
  GroupProxy proxy1(&store, "proxy1", ".");
  GroupProxy proxy2(&store, "proxy2", ".");

  EXPECT_TRUE(proxy1.Set("id", "1"));
  EXPECT_TRUE(proxy2.Set("id", "2"));
  // Comparing the whole map, not two lookups, also shows that neither Set overwrote the other's
  // entry or left a stray key behind.
  EXPECT_EQ(store.entries, (Entries{{"proxy1.id", "1"}, {"proxy2.id", "2"}}));

  EXPECT_EQ(StoredValue(proxy1, "id"), "1");
  EXPECT_EQ(StoredValue(proxy2, "id"), "2");

  // Removing through one leaves the other's entry in place.
  EXPECT_TRUE(proxy1.Unset("id"));
  EXPECT_EQ(StoredValue(proxy1, "id"), std::nullopt);
  EXPECT_EQ(store.entries, (Entries{{"proxy2.id", "2"}}));
}

TEST(GroupProxyTest, EntryPutDirectlyInStoreIsReachableWithoutPrefix) {
  // The entry is seeded through the constructor, so the call log checked at the end starts with
  // the first read and holds no Set.
  RecordingSettings store(Entries{{"proxy2.deleted", "true"}});
  GroupProxy proxy2(&store, "proxy2", ".");

  EXPECT_EQ(StoredValue(proxy2, "deleted"), "true");
  EXPECT_TRUE(proxy2.Unset("deleted"));
  EXPECT_THAT(store.entries, IsEmpty());
  // The entry is already gone, so the result is false, yet the call still goes to the provider.
  // That is why the log below ends with two equal Unset calls.
  EXPECT_FALSE(proxy2.Unset("deleted"));

  EXPECT_THAT(store.calls, ElementsAre(GetCall("proxy2.deleted"),
                                       UnsetCall("proxy2.deleted"),
                                       UnsetCall("proxy2.deleted")));
}

// How the caller's key reaches the provider: plain concatenation of group
// name, separator and key, whatever bytes each holds.
struct FullKeyCase {
  // Used as the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* title;
  std::string groupName;
  std::string groupSeparator;
  std::string key;
  // Written out in each row instead of being joined from the three fields above, so the check does
  // not repeat the concatenation it is testing.
  std::string fullKey;
};

class GroupProxyFullKeyTest : public ::testing::TestWithParam<FullKeyCase> {};

TEST_P(GroupProxyFullKeyTest, EveryOperationReachesProviderUnderFullKey) {
  const FullKeyCase& c = GetParam();
  RecordingSettings store;
  GroupProxy proxy(&store, c.groupName, c.groupSeparator);

  EXPECT_TRUE(proxy.Set(c.key, "v"));
  EXPECT_EQ(store.entries, (Entries{{c.fullKey, "v"}}));

  // Get is called directly here, not through StoredValue, because the address check below needs
  // the very string that was passed in.
  std::string value;
  EXPECT_TRUE(proxy.Get(c.key, value));
  EXPECT_EQ(value, "v");
  // The provider wrote straight into the caller's own string.
  EXPECT_EQ(store.lastGetValue, &value);

  EXPECT_TRUE(proxy.Unset(c.key));
  EXPECT_THAT(store.entries, IsEmpty());

  // An exact list of three calls also rules out extra traffic, such as a lookup before a Set or an
  // Unset.
  EXPECT_THAT(store.calls,
              ElementsAre(SetCall(c.fullKey, "v"), GetCall(c.fullKey),
                          UnsetCall(c.fullKey)));
}

// The last row gives explicit lengths because a plain literal would end at its first NUL byte: 2
// bytes of name, 1 of separator and 2 of key make a full key of 5.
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
  // The outer proxy turns "name" into "module/name" and hands it to app, which makes it
  // "app.module/name". Declaring store, app and module in this order also destroys them in
  // reverse, so no proxy outlives its provider.
  GroupProxy module(&app, "module", "/");

  EXPECT_TRUE(module.Set("name", "v"));
  EXPECT_EQ(store.entries, (Entries{{"app.module/name", "v"}}));

  EXPECT_EQ(StoredValue(module, "name"), "v");
  // Entering one level lower needs the key as module would have passed it on, with the "module/"
  // part already in place.
  EXPECT_EQ(StoredValue(app, "module/name"), "v");
  EXPECT_TRUE(module.Unset("name"));
  EXPECT_THAT(store.entries, IsEmpty());
}

TEST(GroupProxyTest, NullProviderFailsEveryOperationAndLeavesValueAlone) {
  GroupProxy proxy(nullptr, "proxy1", ".");
  // Reading through a const reference makes the compiler check that Get can be called on a const
  // proxy.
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
  // With this flag the double logs a Set and returns false without storing, so "g.present" must
  // still hold "p" at the end.
  store.refuseSet = true;
  GroupProxy proxy(&store, "g", ".");

  std::string value = "before";
  EXPECT_FALSE(proxy.Get("absent", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(proxy.Set("present", "new"));
  EXPECT_FALSE(proxy.Unset("absent"));
  EXPECT_EQ(store.entries, (Entries{{"g.present", "p"}}));
  // Each failed operation shows up once under its full key: the proxy neither answers for the
  // provider nor tries again.
  EXPECT_THAT(store.calls,
              ElementsAre(GetCall("g.absent"), SetCall("g.present", "new"),
                          UnsetCall("g.absent")));
}

TEST(GroupProxyTest, NameAndSeparatorAreHeldAndHandedOutAsCopies) {
  RecordingSettings store;
  std::string name = "proxy1";
  std::string separator = ".";
  GroupProxy proxy(&store, name, separator);
  // Both strings are changed after construction. A proxy that only referred to them would now
  // build keys from "changed" and "/".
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
  newName = "other";
  EXPECT_EQ(proxy.GroupName(), "renamed");
  // Renaming the group must leave the separator as it was.
  EXPECT_EQ(proxy.GroupSeparator(), ".");

  EXPECT_TRUE(proxy.Set("k", "v"));
  EXPECT_EQ(store.entries, (Entries{{"renamed.k", "v"}}));
}

TEST(GroupProxyTest, RenamedGroupHidesOldEntriesUntilRenamedBack) {
  RecordingSettings store;
  GroupProxy proxy(&store, "proxy1", ".");
  // An assertion that stops the test, since without a stored entry the failed lookup after the
  // rename would prove nothing.
  ASSERT_TRUE(proxy.Set("name", "v"));

  // Only the prefix for later calls changes and no entry is moved: "name" is now looked up as
  // "other.name", while the value stays under "proxy1.name".
  proxy.GroupName("other");
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("name", value));
  EXPECT_EQ(value, "before");
  EXPECT_FALSE(proxy.Unset("name"));
  EXPECT_EQ(store.entries, (Entries{{"proxy1.name", "v"}}));

  proxy.GroupName("proxy1");
  EXPECT_EQ(StoredValue(proxy, "name"), "v");
}

TEST(GroupProxyTest, SeparatorChangeAppliesFromNextOperation) {
  RecordingSettings store;
  GroupProxy proxy(&store, "g", ".");
  ASSERT_TRUE(proxy.Set("a", "1"));

  proxy.GroupSeparator("/");
  ASSERT_TRUE(proxy.Set("b", "2"));
  std::string value = "before";
  EXPECT_FALSE(proxy.Get("a", value));
  EXPECT_EQ(value, "before");

  EXPECT_EQ(store.entries, (Entries{{"g.a", "1"}, {"g/b", "2"}}));
  // Nothing appears between the two Sets, so changing the separator causes no call to the
  // provider. The final Get asks for "g/a" and misses the entry stored as "g.a".
  EXPECT_THAT(store.calls, ElementsAre(SetCall("g.a", "1"), SetCall("g/b", "2"),
                                       GetCall("g/a")));
}

TEST(GroupProxyTest, DestroyingProxyLeavesProviderAlone) {
  RecordingSettings provider(Entries{{"g.p", "1"}});
  // Held by pointer so that the proxy can be destroyed at a chosen point while the provider is
  // still in scope.
  auto proxy = std::make_unique<GroupProxy>(&provider, "g", ".");

  // Leave something behind through the proxy before destroying it.
  ASSERT_TRUE(proxy->Set("w", "3"));
  ASSERT_EQ(StoredValue(*proxy, "p"), "1");
  // Both snapshots are taken after the last use of the proxy, because StoredValue itself adds a
  // Get to the log.
  const Entries providerEntries = provider.entries;
  const std::size_t providerCalls = provider.calls.size();

  proxy.reset();

  EXPECT_EQ(provider.entries, providerEntries);
  EXPECT_EQ(provider.calls.size(), providerCalls);
  // The provider is still alive and usable.
  EXPECT_EQ(StoredValue(provider, "g.p"), "1");
}

}  // namespace
