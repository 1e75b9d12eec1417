// The order in which a shared store's changes reach its subscribers: in
// version order whatever order the publishing threads arrive in, only the
// versions after a subscriber was added, only the keys under its prefix,
// and nothing once it is removed.
#include "settings/internal/ChangeHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ZUV {
namespace Settings {
namespace Internal {
namespace {

using Changes = std::vector<SettingsChange>;

std::vector<std::string> Keys(const Changes& changes) {
  std::vector<std::string> keys;
  for (const SettingsChange& change : changes) {
    keys.push_back(change.key);
  }
  return keys;
}

TEST(ChangeHubTest, ChangesArePassedOnInVersionOrder) {
  ChangeHub hub(0);
  const std::atomic<std::uint64_t> version{0};
  std::mutex mutex;
  std::vector<std::string> seen;
  hub.Add(
      "",
      [&](const Changes& changes) {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(changes.at(0).key);
      },
      version);
  // The publishers of versions 4, 3 and 2 arrive before that of 1.
  std::vector<std::thread> publishers;
  for (std::uint64_t v = 4; v >= 2; --v) {
    publishers.emplace_back([&hub, v] {
      hub.Deliver(v, {{"v" + std::to_string(v), "x"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hub.Deliver(1, {{"v1", "x"}});
  for (std::thread& publisher : publishers) {
    publisher.join();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
}

TEST(ChangeHubTest, SubscribersHearOfLaterVersionsUnderTheirPrefix) {
  ChangeHub hub(5);
  std::atomic<std::uint64_t> version{5};
  struct Case {
    std::string prefix;
    std::vector<std::vector<std::string>> expected;
  };
  // Version 6: a, ab, abc, b, ba; version 7: abc, ba.
  std::vector<Case> cases = {
      {"", {{"a", "ab", "abc", "b", "ba"}, {"abc", "ba"}}},
      {"a", {{"a", "ab", "abc"}, {"abc"}}},
      {"ab", {{"ab", "abc"}, {"abc"}}},
      {"b", {{"b", "ba"}, {"ba"}}},
      {"ba", {{"ba"}, {"ba"}}},
      {"abcd", {}},
      {"c", {}},
  };
  std::vector<std::vector<std::vector<std::string>>> seen(cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    hub.Add(
        cases[i].prefix,
        [&seen, i](const Changes& changes) {
          seen[i].push_back(Keys(changes));
        },
        version);
  }
  const Changes six = {
      {"a", "1"}, {"ab", std::nullopt}, {"abc", "1"}, {"b", "1"}, {"ba", "1"}};
  hub.Deliver(6, six);
  // Added once version 6 is current: told of 7 only.
  version = 6;
  hub.Add(
      "",
      [&seen, &cases](const Changes& changes) {
        seen[cases.size()].push_back(Keys(changes));
      },
      version);
  hub.Deliver(7, {{"abc", "2"}, {"ba", std::nullopt}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("prefix \"" + cases[i].prefix + "\"");
    EXPECT_EQ(seen[i], cases[i].expected);
  }
  EXPECT_EQ(seen[cases.size()],
            (std::vector<std::vector<std::string>>{{"abc", "ba"}}));
}

TEST(ChangeHubTest, RemovedSubscribersHearNothingMore) {
  ChangeHub hub(0);
  const std::atomic<std::uint64_t> version{0};
  int first = 0;
  int second = 0;
  std::uint64_t secondId = 0;
  std::uint64_t firstId = 0;
  // The first removes itself and the second while version 1 is passed on.
  firstId = hub.Add(
      "",
      [&](const Changes&) {
        ++first;
        hub.Remove(firstId);
        hub.Remove(secondId);
        hub.Remove(12345);  // unknown: nothing
      },
      version);
  secondId = hub.Add(
      "", [&](const Changes&) { ++second; }, version);
  hub.Deliver(1, {{"k", "1"}});
  hub.Deliver(2, {{"k", "2"}});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
