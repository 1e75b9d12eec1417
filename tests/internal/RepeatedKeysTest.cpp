// RepeatedKeys on its own, against a std::map that remembers the same:
// many keys (so that the table grows several times), keys that are
// prefixes of one another, the empty key and keys holding NUL bytes.
#include "settings/internal/RepeatedKeys.h"

#include <cstddef>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using ZUV::Settings::Internal::RepeatedKeys;

TEST(RepeatedKeysTest, TellsTheFirstLineOfEveryKeyGivenAgain) {
  RepeatedKeys keys;
  std::map<std::string, std::size_t> first;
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
    const auto found = first.find(key);
    const std::size_t expected = found == first.end() ? 0 : found->second;
    ASSERT_EQ(keys.Add(key, line), expected) << "line " << line;
    first.emplace(key, line);
  }
  EXPECT_EQ(keys.Size(), first.size());
}

}  // namespace
