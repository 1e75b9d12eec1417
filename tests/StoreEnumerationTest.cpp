// Visiting the entries of the in-memory store: key order by unsigned bytes,
// prefix ranges (including prefixes that end in 0xFF bytes), Size, and
// which changes leave iterators valid.
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/Settings.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ZUV::Settings::SettingsMap;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Works on a whole SettingsMap and on a WithPrefix range alike, since it needs only begin and end.
// The entries are copied in visiting order, so the result stays usable after the store changes or
// is gone.
template <class Range>
Entries Collect(const Range& range) {
  Entries entries;
  for (const auto& [key, value] : range) {
    entries.emplace_back(key, value);
  }
  return entries;
}

// Entries are set in list order, so a key listed twice would keep its last value and count once.
SettingsMap StoreOf(const Entries& entries) {
  SettingsMap store;
  for (const auto& [key, value] : entries) {
    store.Set(key, value);
  }
  return store;
}

TEST(StoreEnumerationTest, VisitsEveryEntryInUnsignedByteOrder) {
  // The list is deliberately unsorted, so the order seen below comes from the store. "\x80" tells
  // the byte orders apart: as unsigned 128 it follows "b" (98), while as a signed char it would be
  // -128 and precede "B". The s suffix keeps the NUL in "a\0"; without it the literal would end
  // early and overwrite "a".
  const SettingsMap store = StoreOf({{"b", "2"},
                                     {"\x80", "high"},
                                     {"a", "1"},
                                     {"", "empty key"},
                                     {"a\0"s, "nul"},
                                     {"B", "upper"},
                                     {"ab", "3"}});
  EXPECT_THAT(Collect(store),
              ElementsAre(Pair("", "empty key"), Pair("B", "upper"),
                          Pair("a", "1"), Pair("a\0"s, "nul"), Pair("ab", "3"),
                          Pair("b", "2"), Pair("\x80", "high")));
  EXPECT_EQ(store.Size(), 7U);
  // Walking the entries must give the same count as Size; the cast is there because std::distance
  // returns a signed type.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(store.begin(), store.end())),
            store.Size());
}

TEST(StoreEnumerationTest, EmptyStoreVisitsNothing) {
  SettingsMap store;
  EXPECT_EQ(store.begin(), store.end());
  EXPECT_EQ(store.Size(), 0U);
  EXPECT_TRUE(store.WithPrefix("").Empty());
  EXPECT_TRUE(store.WithPrefix("a").Empty());
}

TEST(StoreEnumerationTest, SizeFollowsSetUnsetAndClear) {
  SettingsMap store;
  store.Set("a", "1");
  store.Set("a", "2");
  store.Set("b", "1");
  // Three Sets leave two entries, because the second one for "a" replaces its value.
  EXPECT_EQ(store.Size(), 2U);
  store.Unset("a");
  store.Unset("missing");
  EXPECT_EQ(store.Size(), 1U);
  store.Clear();
  EXPECT_EQ(store.Size(), 0U);
}

// The prefix and keys are std::string so that they can hold NUL bytes.
struct PrefixCase {
  const char* name;
  std::string prefix;
  std::vector<std::string> keys;  // expected, in order
};

class WithPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(WithPrefixTest, YieldsExactlyTheKeysBeginningWithPrefix) {
  // Several keys sit just outside a range: "a/" comes directly after everything starting with
  // "a.", because '/' is '.' plus one, and "c" directly follows the "b\xff" keys. Nothing sorts
  // after the "\xff" keys, so that range runs to the end of the store.
  const SettingsMap store = StoreOf({{"", "0"},
                                     {"a", "1"},
                                     {"a\0"s, "2"},
                                     {"a.b", "3"},
                                     {"a.b.c", "4"},
                                     {"a/", "5"},
                                     {"ab", "6"},
                                     {"b", "7"},
                                     {"b\xff", "8"},
                                     {"b\xff\xff", "9"},
                                     {"c", "10"},
                                     {"\xff", "11"},
                                     {"\xff\x01", "12"}});
  std::vector<std::string> keys;
  for (const auto& entry : store.WithPrefix(GetParam().prefix)) {
    keys.push_back(entry.first);
  }
  EXPECT_THAT(keys, ElementsAreArray(GetParam().keys));

  // Cross-check against a plain scan of every entry.
  std::vector<std::string> scanned;
  for (const auto& entry : store) {
    // At most prefix.size() bytes of the key are compared. A shorter key such as "a" against "a.b"
    // is unequal, and an empty prefix matches every key.
    if (entry.first.compare(0, GetParam().prefix.size(), GetParam().prefix) ==
        0) {
      scanned.push_back(entry.first);
    }
  }
  EXPECT_EQ(keys, scanned);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, WithPrefixTest,
    ::testing::Values(
        PrefixCase{"Empty",
                   "",
                   {"", "a", "a\0"s, "a.b", "a.b.c", "a/", "ab", "b", "b\xff",
                    "b\xff\xff", "c", "\xff", "\xff\x01"}},
        PrefixCase{"OneByte", "a", {"a", "a\0"s, "a.b", "a.b.c", "a/", "ab"}},
        PrefixCase{"Dotted", "a.", {"a.b", "a.b.c"}},
        PrefixCase{"EqualToOneKey", "a.b.c", {"a.b.c"}},
        PrefixCase{"EndsInNul", "a\0"s, {"a\0"s}},
        PrefixCase{"EndsInFF", "b\xff", {"b\xff", "b\xff\xff"}},
        PrefixCase{"AllFF", "\xff", {"\xff", "\xff\x01"}},
        PrefixCase{"LongerThanEveryKey", "a.b.c.d", {}},
        PrefixCase{"BetweenKeys", "bb", {}},
        PrefixCase{"AboveEveryKey", "\xff\xff", {}}),
    [](const ::testing::TestParamInfo<PrefixCase>& param) {
      // GoogleTest builds the test names from this, so each case name must be unique and hold only
      // characters valid in a test name.
      return std::string(param.param.name);
    });

TEST(StoreEnumerationTest, IteratorsSurviveSetAndUnsetOfOtherKeys) {
  SettingsMap store = StoreOf({{"b", "1"}, {"d", "2"}});
  // The iterator and the range below are both taken before the writes and used after them.
  const auto at = store.begin();
  ASSERT_EQ(at->first, "b");
  const SettingsMap::Range range = store.WithPrefix("d");

  for (int i = 0; i < 100; ++i) {
    // "c0" to "c99" sort between "b" and "d", so these entries go in right between the two held
    // positions.
    store.Set("c" + std::to_string(i), "x");
  }
  // This becomes the new first entry, so begin() moves to "a" while the held iterator stays on
  // "b".
  store.Set("a", "first");
  store.Set("b", "changed");
  store.Unset("c7");

  EXPECT_EQ(at->first, "b");
  EXPECT_EQ(at->second, "changed");  // the entry itself, not a copy
  EXPECT_THAT(Collect(range), ElementsAre(Pair("d", "2")));
  EXPECT_EQ(store.begin()->first, "a");
}

TEST(StoreEnumerationTest, CopyEnumeratesItsOwnEntries) {
  SettingsMap original = StoreOf({{"k", "v"}});
  const SettingsMap copy = original;
  original.Set("k", "changed");
  original.Set("other", "x");
  EXPECT_THAT(Collect(copy), ElementsAre(Pair("k", "v")));
  // The temporary store lives until the end of the full expression, long enough for Collect to
  // walk its range.
  EXPECT_THAT(Collect(SettingsMap().WithPrefix("k")), IsEmpty());
}

}  // namespace
