// The in-memory store: the result convention of Get, Set and Unset, keys and
// values taken byte for byte, Clear, destruction through the interface and
// copies.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "TestDoubles.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::ISettings;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Testing::StoredValue;

static_assert(std::has_virtual_destructor<ISettings>::value,
              "settings objects are destroyed through ISettings pointers");
static_assert(std::is_abstract<ISettings>::value,
              "ISettings is an interface only");

// A value longer than any small-string buffer, so that every entry owns heap
// memory and a leak shows under the address sanitizer.
std::string LongValue(char fill) { return std::string(200, fill); }

TEST(StoreTest, GetOfAbsentKeyReturnsFalseAndLeavesCallerValueAlone) {
  SettingsMap store;
  std::string value = "map";
  EXPECT_FALSE(store.Get("name", value));
  EXPECT_EQ(value, "map");

  // Also when other keys are present, and through the interface.
  store.Set("names", "x");
  store.Set("nam", "y");
  const ISettings& settings = store;
  EXPECT_FALSE(settings.Get("name", value));
  EXPECT_EQ(value, "map");
}

TEST(StoreTest, GetReplacesCallerValueWithStoredValue) {
  SettingsMap store;
  ASSERT_TRUE(store.Set("id", "1"));
  std::string value = "a much longer text than the stored one";
  EXPECT_TRUE(store.Get("id", value));
  EXPECT_EQ(value, "1");

  // Reading does not consume or change the entry.
  EXPECT_EQ(StoredValue(store, "id"), "1");
}

TEST(StoreTest, SetOfExistingKeyReplacesValueAndKeepsOneEntry) {
  SettingsMap store;
  EXPECT_TRUE(store.Set("id", "1"));
  EXPECT_TRUE(store.Set("id", "101"));

  EXPECT_EQ(StoredValue(store, "id"), "101");

  // One entry only: a single Unset removes the key for good.
  EXPECT_TRUE(store.Unset("id"));
  EXPECT_EQ(StoredValue(store, "id"), std::nullopt);
  EXPECT_FALSE(store.Unset("id"));
}

TEST(StoreTest, UnsetRemovesOnceThenReportsNothingToRemove) {
  SettingsMap store;
  store.Set("id", "1");
  store.Set("name", "map");

  EXPECT_TRUE(store.Unset("id"));
  EXPECT_FALSE(store.Unset("id"));
  EXPECT_FALSE(store.Unset("never-set"));

  std::string value = "kept";
  EXPECT_FALSE(store.Get("id", value));
  EXPECT_EQ(value, "kept");
  // The other entry is untouched.
  EXPECT_EQ(StoredValue(store, "name"), "map");

  // A removed key can be stored again.
  EXPECT_TRUE(store.Set("id", "2"));
  EXPECT_EQ(StoredValue(store, "id"), "2");
}

TEST(StoreTest, KeysDifferingInCaseTrailingBlankOrNulAreDistinct) {
  const std::string keys[] = {"id", "ID", "id ", " id", std::string("id\0", 3),
                              "i"};
  SettingsMap store;
  for (const std::string& key : keys) {
    ASSERT_TRUE(store.Set(key, "value of [" + key + "]"));
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE("key [" + key + "]");
    EXPECT_EQ(StoredValue(store, key), "value of [" + key + "]");
  }

  // Removing one leaves every other one in place.
  EXPECT_TRUE(store.Unset("id"));
  EXPECT_EQ(StoredValue(store, "id"), std::nullopt);
  for (const std::string& key : keys) {
    if (key == "id") continue;
    SCOPED_TRACE("key [" + key + "]");
    EXPECT_EQ(StoredValue(store, key), "value of [" + key + "]");
  }
}

TEST(StoreTest, ValuesAreKeptByteForByte) {
  const std::string values[] = {" padded ", "line\nbreak\r",
                                std::string("nul\0inside", 10),
                                "\x80\xff high bytes", LongValue('v')};
  SettingsMap store;
  for (const std::string& stored : values) {
    ASSERT_TRUE(store.Set("key", stored));
    EXPECT_EQ(StoredValue(store, "key"), stored);
  }
}

TEST(StoreTest, EmptyKeyAndEmptyValueAreOrdinary) {
  SettingsMap store;
  EXPECT_TRUE(store.Set("", ""));

  std::string value = "previous";
  EXPECT_TRUE(store.Get("", value));
  EXPECT_EQ(value, "");

  // Present with the empty value and absent differ only in Get's result.
  EXPECT_TRUE(store.Set("present", ""));
  std::string present = "previous";
  std::string absent = "previous";
  EXPECT_TRUE(store.Get("present", present));
  EXPECT_FALSE(store.Get("absent", absent));
  EXPECT_EQ(present, "");
  EXPECT_EQ(absent, "previous");

  // The empty key is a key of its own: it has a value and can be removed.
  EXPECT_TRUE(store.Set("", "for the empty key"));
  EXPECT_EQ(StoredValue(store, ""), "for the empty key");
  EXPECT_TRUE(store.Unset(""));
  EXPECT_FALSE(store.Unset(""));
  EXPECT_EQ(StoredValue(store, "present"), "");
}

TEST(StoreTest, ClearRemovesEveryEntry) {
  const std::string keys[] = {"", "id", "name", "proxy1.id", "value"};
  SettingsMap store;
  for (const std::string& key : keys) {
    store.Set(key, LongValue('c'));
  }

  store.Clear();
  for (const std::string& key : keys) {
    SCOPED_TRACE("key [" + key + "]");
    std::string value = "untouched";
    EXPECT_FALSE(store.Get(key, value));
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(store.Unset(key));
  }

  // Clear on an empty store is harmless, and the store stays usable.
  store.Clear();
  EXPECT_EQ(StoredValue(store, "id"), std::nullopt);
  EXPECT_TRUE(store.Set("id", "1"));
  EXPECT_EQ(StoredValue(store, "id"), "1");
}

TEST(StoreTest, DestroyedThroughInterfacePointerReleasesEntries) {
  // Run under the address sanitizer, a store whose destructor were not
  // reached through ISettings would report its entries as leaked.
  std::unique_ptr<ISettings> settings = std::make_unique<SettingsMap>();
  for (char fill = 'a'; fill <= 'z'; ++fill) {
    ASSERT_TRUE(settings->Set(LongValue(fill), LongValue(fill)));
  }
  EXPECT_EQ(StoredValue(*settings, LongValue('q')), LongValue('q'));
  settings.reset();
  EXPECT_EQ(settings, nullptr);
}

TEST(StoreTest, CopiesAreIndependentStores) {
  SettingsMap original;
  original.Set("shared", "1");
  original.Set("long", LongValue('o'));

  SettingsMap copy(original);
  EXPECT_TRUE(copy.Set("shared", "2"));
  EXPECT_TRUE(copy.Set("only-copy", "c"));
  EXPECT_TRUE(original.Unset("long"));

  EXPECT_EQ(StoredValue(original, "shared"), "1");
  EXPECT_EQ(StoredValue(original, "only-copy"), std::nullopt);
  EXPECT_EQ(StoredValue(copy, "shared"), "2");
  EXPECT_EQ(StoredValue(copy, "long"), LongValue('o'));

  // Assignment replaces the whole content, then the two go separate ways.
  SettingsMap assigned;
  assigned.Set("stale", "x");
  assigned = copy;
  EXPECT_EQ(StoredValue(assigned, "stale"), std::nullopt);
  EXPECT_EQ(StoredValue(assigned, "only-copy"), "c");
  copy.Clear();
  EXPECT_EQ(StoredValue(assigned, "shared"), "2");

  // A moved-to store holds the entries.
  SettingsMap moved(std::move(assigned));
  EXPECT_EQ(StoredValue(moved, "long"), LongValue('o'));
}

}  // namespace
