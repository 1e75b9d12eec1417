// Settings read from the process environment: how a key maps to a
// variable name, set, empty and unset variables, and that nothing is ever
// written. The tests change the environment of this (single-threaded) test
// process and put every variable they touch back as it was.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::EnvironmentSettings;
using ZUV::Settings::Getter;

// The key and prefix are std::string so that a key can carry a NUL byte, as "a\0b" with length 3
// does.
struct NameCase {
  const char* name;
  std::string prefix;
  std::string key;
  std::string variable;
};

// The key is mapped byte by byte: ASCII letters become upper case, digits and underscores stay,
// and any other byte becomes one underscore. The two UTF-8 bytes at the end of "caf\xc3\xa9"
// therefore give two underscores, APP_CAF__. The prefix is not mapped, so "my.app-" keeps its dot
// and dash. The last rows test the range limits: "@" and "[" lie just outside A to Z, "`" and "{"
// just outside a to z, "/" and ":" just outside 0 to 9.
const NameCase kNameCases[] = {
    {"DottedKey", "APP_", "net.port", "APP_NET_PORT"},
    {"UpperAndUnderscoreKept", "APP_", "NET_PORT", "APP_NET_PORT"},
    {"DashAndBlank", "APP_", "log-level name", "APP_LOG_LEVEL_NAME"},
    {"DigitsKept", "APP_", "ui.font2x", "APP_UI_FONT2X"},
    {"EqualsSign", "APP_", "a=b", "APP_A_B"},
    {"NulByte", "APP_", std::string("a\0b", 3), "APP_A_B"},
    {"NonAsciiBytes", "APP_", "caf\xc3\xa9", "APP_CAF__"},
    {"EmptyKey", "APP_", "", "APP_"},
    {"EmptyPrefix", "", "home", "HOME"},
    {"PrefixKeptAsGiven", "my.app-", "x", "my.app-X"},
    {"Everything", "", "a.B-c_9", "A_B_C_9"},
    {"LettersAtBothEndsOfTheAlphabet", "", "azAZ", "AZAZ"},
    {"BytesNextToTheLetters", "", "@[`{", "____"},
    {"BytesNextToTheDigits", "", "/0:9", "_0_9"},
};

// Separate from the fixture below because these tests only compute names and change no variable,
// so there is nothing to restore.
class EnvironmentNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(EnvironmentNameTest, KeyMapsToVariable) {
  const NameCase& c = GetParam();
  const EnvironmentSettings environment(c.prefix);
  EXPECT_EQ(environment.Prefix(), c.prefix);
  EXPECT_EQ(environment.VariableName(c.key), c.variable);
}

INSTANTIATE_TEST_SUITE_P(Keys, EnvironmentNameTest,
                         testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& testInfo) {
                           return std::string(testInfo.param.name);
                         });

// Sets and removes variables for one test and restores each as it was.
class EnvironmentSettingsTest : public testing::Test {
 protected:
  void TearDown() override {
    // Newest first, because a variable changed several times has several entries. ZUV_TEST_MODE
    // changed to "a", to "b" and then unset is saved as original, "a", "b"; going backwards ends
    // with the original, while going forwards would leave "b" behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // An empty optional means the variable did not exist, which differs from existing with an
      // empty value, so it is removed and not set to "".
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Must run before the change it guards. The text is copied into a std::string because the
  // pointer from getenv may become invalid at the next setenv or unsetenv.
  void Remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(
        name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  void SetVariable(const std::string& name, const std::string& value) {
    Remember(name);
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  }
  void UnsetVariable(const std::string& name) {
    Remember(name);
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
  }

  // One entry per change in the order made, with repeated names allowed; TearDown depends on that
  // order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvironmentSettingsTest, SetVariableIsRead) {
  SetVariable("ZUV_TEST_NET_PORT", "8443");
  const EnvironmentSettings environment("ZUV_TEST_");
  std::string value = "before";
  EXPECT_TRUE(environment.Get("net.port", value));
  EXPECT_EQ(value, "8443");
  // The default 80 differs from the stored 8443, so a read that fell back to it would be noticed.
  EXPECT_EQ(Getter(&environment).Get("net.port", 80), 8443);
}

TEST_F(EnvironmentSettingsTest, EmptyValueIsFound) {
  SetVariable("ZUV_TEST_TITLE", "");
  const EnvironmentSettings environment("ZUV_TEST_");
  std::string value = "before";
  EXPECT_TRUE(environment.Get("title", value));
  EXPECT_EQ(value, "");
  // Present, so the string read gives the empty text, not the default.
  EXPECT_EQ(Getter(&environment).Get("title", "default"), "");
}

TEST_F(EnvironmentSettingsTest, UnsetVariableIsNotFound) {
  UnsetVariable("ZUV_TEST_MISSING");
  const EnvironmentSettings environment("ZUV_TEST_");
  std::string value = "before";
  EXPECT_FALSE(environment.Get("missing", value));
  EXPECT_EQ(value, "before");
  EXPECT_EQ(Getter(&environment).Get("missing", 7), 7);
}

TEST_F(EnvironmentSettingsTest, DistinctKeysReadOneVariable) {
  SetVariable("ZUV_TEST_NET_PORT", "1");
  const EnvironmentSettings environment("ZUV_TEST_");
  // Each of the four keys maps to ZUV_TEST_NET_PORT, so keys that are distinct in another store
  // share one value here.
  for (const char* key : {"net.port", "NET_PORT", "net-port", "Net Port"}) {
    SCOPED_TRACE(key);
    std::string value;
    EXPECT_TRUE(environment.Get(key, value));
    EXPECT_EQ(value, "1");
  }
}

TEST_F(EnvironmentSettingsTest, ChangesAreSeenByTheNextRead) {
  SetVariable("ZUV_TEST_MODE", "a");
  // The same object is used across all the changes, which shows that values are looked up at each
  // read and not copied at construction.
  const EnvironmentSettings environment("ZUV_TEST_");
  EXPECT_EQ(Getter(&environment).Get("mode", ""), "a");
  SetVariable("ZUV_TEST_MODE", "b");
  EXPECT_EQ(Getter(&environment).Get("mode", ""), "b");
  UnsetVariable("ZUV_TEST_MODE");
  EXPECT_EQ(Getter(&environment).Get("mode", "gone"), "gone");
}

TEST_F(EnvironmentSettingsTest, SetAndUnsetChangeNothing) {
  SetVariable("ZUV_TEST_KEPT", "old");
  UnsetVariable("ZUV_TEST_NEW");
  EnvironmentSettings environment("ZUV_TEST_");
  EXPECT_FALSE(environment.Set("kept", "new"));
  EXPECT_FALSE(environment.Unset("kept"));
  EXPECT_FALSE(environment.Set("new", "value"));
  // Checked with getenv and not through the settings object, so the result does not depend on the
  // class under test.
  EXPECT_STREQ(std::getenv("ZUV_TEST_KEPT"), "old");
  EXPECT_EQ(std::getenv("ZUV_TEST_NEW"), nullptr);
}

// A name with "=" would otherwise match inside another variable's value,
// and one with a NUL would read the variable named by its first part.
TEST_F(EnvironmentSettingsTest, PrefixThatNoVariableCanHaveFindsNothing) {
  // The environment then holds the entry "ZUV_TEST_A=B=x". Prefix "ZUV_TEST_A=" with key "b" gives
  // the name "ZUV_TEST_A=B", and a plain match of name plus "=" against that entry would return
  // "x".
  SetVariable("ZUV_TEST_A", "B=x");
  // The 10-byte prefix below is these nine characters and a NUL, so as a C string it would name
  // this variable and return "cut".
  SetVariable("ZUV_TEST_", "cut");
  std::string value = "before";
  EXPECT_FALSE(EnvironmentSettings("ZUV_TEST_A=").Get("b", value));
  EXPECT_FALSE(
      EnvironmentSettings(std::string("ZUV_TEST_\0", 10)).Get("", value));
  // An empty prefix with an empty key gives an empty name, which no variable can have.
  EXPECT_FALSE(EnvironmentSettings("").Get("", value));
  EXPECT_EQ(value, "before");
}

}  // namespace
