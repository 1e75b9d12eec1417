// RepeatedKeys on its own, against a std::map that remembers the same, for
// keys in random order, in ascending order (as a save writes them) with
// repeats and keys out of order mixed in, and in descending order: many
// keys (so that the table grows several times), keys that are prefixes of
// one another, the empty key and keys holding NUL bytes.
#include "settings/internal/RepeatedKeys.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using ZUV::Settings::Internal::RepeatedKeys;

// Checks every key of `keys`, given on lines 1, 2, ... in turn.
void ExpectLikeMap(const std::vector<std::string>& keys) {
  RepeatedKeys repeated;
  std::map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t line = i + 1;
    const auto found = first.find(keys[i]);
    const std::size_t expected = found == first.end() ? 0 : found->second;
    ASSERT_EQ(repeated.Add(keys[i], line), expected) << "line " << line;
    first.emplace(keys[i], line);
  }
  EXPECT_EQ(repeated.Size(), first.size());
}

TEST(RepeatedKeysTest, TellsTheFirstLineOfEveryKeyGivenAgain) {
  std::vector<std::string> random;
  std::size_t state = 12345;
  for (std::size_t line = 1; line <= 20000; ++line) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // About 8000 distinct keys, so most come back, some many times.
    const std::size_t n = (state >> 33U) % 8000;
    std::string key = "k" + std::to_string(n);
    if (n % 7 == 0) {
      key.resize(n % 5);  // prefixes of others, the empty key among them
    }
    if (n % 11 == 0) {
      key += "\0x"s;
    }
    random.push_back(key);
  }
  ExpectLikeMap(random);

  std::vector<std::string> ascending(random);
  std::sort(ascending.begin(), ascending.end());
  ascending.erase(std::unique(ascending.begin(), ascending.end()),
                  ascending.end());
  // Repeats of the last key, of earlier ones, and new keys that fall
  // between those of the ascending run.
  std::vector<std::string> mixed;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    mixed.push_back(ascending[i]);
    if (i % 97 == 0) {
      mixed.push_back(ascending[i]);
    }
    if (i % 89 == 0) {
      mixed.push_back(ascending[i / 2]);
    }
    if (i % 83 == 0) {
      mixed.push_back(ascending[i / 3] + "~between");
    }
  }
  ExpectLikeMap(mixed);

  std::vector<std::string> descending(mixed.rbegin(), mixed.rend());
  ExpectLikeMap(descending);
}

// Keys longer than any block the bytes are kept in, and enough of them that
// blocks fill up mid-run: every key must still read back whole, in order
// and out of it.
TEST(RepeatedKeysTest, KeepsLongKeysWholeAcrossBlocks) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 40; ++i) {
    // 1 byte to about 200 KB, growing, so ascending by their first byte.
    keys.push_back(std::string(1 + i * i * 130, static_cast<char>('A' + i)));
  }
  std::vector<std::string> mixed(keys);
  for (std::size_t i = 0; i < keys.size(); i += 3) {
    mixed.push_back(keys[i]);               // repeats, out of order
    mixed.push_back(keys[i] + "x");         // new keys, out of order
    mixed.push_back(keys[i].substr(0, i));  // a prefix of an earlier key
  }
  ExpectLikeMap(mixed);
}

}  // namespace
