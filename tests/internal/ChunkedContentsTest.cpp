// The chunked versions behind SharedSettingsMap: how contents are cut, that
// a change copies only the chunks it falls in (the others, and the bounds,
// are the very same objects in the next version), and that growing and
// emptied chunks are cut and dropped with every key still found.
#include "settings/internal/ChunkedContents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "settings/SharedSettingsMap.h"

namespace ZUV {
namespace Settings {
namespace Internal {
namespace {

constexpr std::size_t kChunk = ChunkedContents::kChunkEntries;

// "k0000", "k0001", ...: numbered keys that sort in number order.
std::string Key(std::size_t n) {
  char key[16];
  std::snprintf(key, sizeof key, "k%04zu", n);
  return key;
}

SettingsMap Numbered(std::size_t count) {
  SettingsMap contents;
  for (std::size_t n = 0; n < count; ++n) {
    contents.Set(Key(n), std::to_string(n));
  }
  return contents;
}

std::vector<std::size_t> ChunkSizes(const ChunkedContents& contents) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < contents.ChunkCount(); ++i) {
    sizes.push_back(contents.ChunkAt(i)->Size());
  }
  return sizes;
}

// Every key of `expected` is found with its value, and the whole contents
// equal it.
void ExpectHolds(const ChunkedContents& contents, const SettingsMap& expected) {
  for (const auto& [key, value] : expected) {
    std::string found;
    ASSERT_TRUE(contents.Get(key, found)) << key;
    EXPECT_EQ(found, value) << key;
  }
  const SettingsMap& whole = *contents.Whole();
  EXPECT_EQ(
      std::vector<SettingsMap::value_type>(whole.begin(), whole.end()),
      std::vector<SettingsMap::value_type>(expected.begin(), expected.end()));
}

TEST(ChunkedContentsTest, ContentsAreCutIntoChunksInKeyOrder) {
  struct Case {
    std::size_t entries;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {2 * kChunk + 44, {kChunk, kChunk, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries");
    const ChunkedContents contents(Numbered(c.entries), 7);
    EXPECT_EQ(contents.Number(), 7u);
    EXPECT_EQ(ChunkSizes(contents), c.sizes);
    // Each bound is the first key of the chunk it begins.
    const std::vector<std::string>& bounds = *contents.ChunkBounds();
    ASSERT_EQ(bounds.size(), c.sizes.size() - 1);
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      EXPECT_EQ(bounds[i], Key((i + 1) * kChunk));
    }
    ExpectHolds(contents, Numbered(c.entries));
    std::string value = "before";
    EXPECT_FALSE(contents.Get("absent", value));
    EXPECT_EQ(value, "before");
  }
}

TEST(ChunkedContentsTest, AChangeCopiesOnlyItsChunk) {
  const ChunkedContents first(Numbered(3 * kChunk), 0);
  // One key in the middle chunk replaced, one added there, one removed.
  const std::vector<SettingsChange> changes = {
      {Key(kChunk + 1), "new"},
      {Key(kChunk + 2) + "x", "added"},
      {Key(kChunk + 3), std::nullopt},
  };
  const auto second = first.With(changes);
  EXPECT_EQ(second->Number(), 1u);
  EXPECT_EQ(second->ChunkBounds(), first.ChunkBounds());  // the same object
  ASSERT_EQ(second->ChunkCount(), 3u);
  EXPECT_EQ(second->ChunkAt(0), first.ChunkAt(0));
  EXPECT_NE(second->ChunkAt(1), first.ChunkAt(1));
  EXPECT_EQ(second->ChunkAt(2), first.ChunkAt(2));
  SettingsMap expected = Numbered(3 * kChunk);
  expected.Set(Key(kChunk + 1), "new");
  expected.Set(Key(kChunk + 2) + "x", "added");
  expected.Unset(Key(kChunk + 3));
  ExpectHolds(*second, expected);
  // The first version is as it was.
  ExpectHolds(first, Numbered(3 * kChunk));
  // Keys below every bound, equal to a bound and above every key.
  const auto third =
      second->With({{"a", "low"}, {Key(2 * kChunk), "bound"}, {"z", "high"}});
  expected.Set("a", "low");
  expected.Set(Key(2 * kChunk), "bound");
  expected.Set("z", "high");
  EXPECT_EQ(ChunkSizes(*third),
            (std::vector<std::size_t>{kChunk + 1, kChunk, kChunk + 1}));
  EXPECT_EQ(third->ChunkAt(1), second->ChunkAt(1));
  ExpectHolds(*third, expected);
}

TEST(ChunkedContentsTest, GrowingChunksAreCutAndEmptiedOnesDropped) {
  const ChunkedContents first(Numbered(2 * kChunk), 0);
  // 3 * kChunk keys more, all in the first chunk: it is cut.
  std::vector<SettingsChange> grow;
  SettingsMap expected = Numbered(2 * kChunk);
  for (std::size_t n = 0; n < 3 * kChunk; ++n) {
    const std::string key = Key(0) + "+" + Key(n);
    grow.push_back({key, "grown"});
    expected.Set(key, "grown");
  }
  const auto grown = first.With(grow);
  EXPECT_NE(grown->ChunkBounds(), first.ChunkBounds());
  EXPECT_EQ(ChunkSizes(*grown),
            (std::vector<std::size_t>{kChunk, kChunk, kChunk, kChunk, kChunk}));
  EXPECT_EQ(grown->ChunkAt(4), first.ChunkAt(1));
  ExpectHolds(*grown, expected);

  // The last chunk emptied: dropped, the others kept.
  std::vector<SettingsChange> empty;
  for (std::size_t n = kChunk; n < 2 * kChunk; ++n) {
    empty.push_back({Key(n), std::nullopt});
    expected.Unset(Key(n));
  }
  const auto emptied = grown->With(empty);
  EXPECT_EQ(emptied->ChunkCount(), 4u);
  ExpectHolds(*emptied, expected);

  // Everything removed: one empty chunk stands for empty contents.
  std::vector<SettingsChange> all;
  for (const auto& entry : expected) {
    all.push_back({entry.first, std::nullopt});
  }
  const auto none = emptied->With(all);
  EXPECT_EQ(ChunkSizes(*none), std::vector<std::size_t>{0});
  EXPECT_TRUE(none->ChunkBounds()->empty());
  ExpectHolds(*none, SettingsMap());
  // And it grows again from there.
  const auto again = none->With({{"k", "v"}});
  ExpectHolds(*again, [] {
    SettingsMap one;
    one.Set("k", "v");
    return one;
  }());
}

TEST(ChunkedContentsTest, WholeIsKeptWhenGiven) {
  const ChunkedContents first(Numbered(10), 0);
  const auto given = std::make_shared<const SettingsMap>(Numbered(11));
  const auto second = first.With({{Key(10), "10"}}, given);
  EXPECT_EQ(second->Whole(), given);
  // Made once when not given, then the same object every time.
  const auto third = second->With({{Key(11), "11"}});
  const std::shared_ptr<const SettingsMap> made = third->Whole();
  EXPECT_EQ(third->Whole(), made);
  ExpectHolds(*third, Numbered(12));
}

}  // namespace
}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
