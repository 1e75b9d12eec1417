// Numbers keep their "C" locale texts under a locale with a decimal comma:
// what the typed writes store and how the typed reads convert must not
// depend on the locale the process or the thread has chosen, and the
// library must leave that locale as it found it.
//
// The locale must be installed (Debian: the locales package, then
// locale-gen). Without one the tests are skipped, except under CI=true,
// where they fail: CI installs the locale and must run them.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::Accessor;
using ZUV::Settings::Getter;
using ZUV::Settings::Setter;
using ZUV::Settings::SettingsMap;

const char* const kDecimalCommaLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8"};

std::string Stored(const SettingsMap& store, const std::string& key) {
  std::string value;
  return store.Get(key, value) ? value : "<absent>";
}

// What the C library itself writes for `value` in the current locale.
std::string PrintedByCLibrary(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// Runs each test with the whole process switched to the first
// decimal-comma locale that is installed, as an application does with
// setlocale(LC_ALL, ""), and restores the locale afterwards.
class DecimalCommaLocaleTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_ALL, nullptr);
    for (const char* name : kDecimalCommaLocales) {
      if (std::setlocale(LC_ALL, name) != nullptr &&
          std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
        name_ = name;
        return;
      }
    }
    std::setlocale(LC_ALL, saved_.c_str());
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) {
      FAIL() << "no decimal-comma locale is installed (de_DE.UTF-8 or "
                "fr_FR.UTF-8); CI must generate one";
    }
    GTEST_SKIP() << "no decimal-comma locale is installed (de_DE.UTF-8 or "
                    "fr_FR.UTF-8); generate one with locale-gen to run this";
  }

  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

  std::string saved_;
  std::string name_;
};

TEST_F(DecimalCommaLocaleTest, CLibraryUsesTheComma) {
  // The premise of the other tests: plain snprintf and strtod do follow it.
  EXPECT_EQ(PrintedByCLibrary(0.75), "0,750000");
  EXPECT_EQ(std::strtod("2.5", nullptr), 2.0);
}

struct LocaleWriteCase {
  const char* name;
  bool (*write)(const Setter&);
  const char* text;
};

const LocaleWriteCase kLocaleWriteCases[] = {
    {"Double", [](const Setter& s) { return s.Set("key", 0.75); }, "0.750000"},
    {"NegativeDouble", [](const Setter& s) { return s.Set("key", -2.5); },
     "-2.500000"},
    {"LargeDouble", [](const Setter& s) { return s.Set("key", 1e6); },
     "1000000.000000"},
    {"LongestDouble", [](const Setter& s) { return s.Set("key", 1e24); },
     "999999999999999983222784.000000"},
    {"Infinity",
     [](const Setter& s) {
       return s.Set("key", -std::numeric_limits<double>::infinity());
     },
     "-inf"},
    {"Int", [](const Setter& s) { return s.Set("key", -1234567); }, "-1234567"},
    {"Long", [](const Setter& s) { return s.Set("key", 9876543210L); },
     "9876543210"},
    {"UnsignedLong", [](const Setter& s) { return s.Set("key", 4294967296UL); },
     "4294967296"},
};

TEST_F(DecimalCommaLocaleTest, WritesStoreTheCLocaleText) {
  for (const LocaleWriteCase& c : kLocaleWriteCases) {
    SCOPED_TRACE(c.name);
    SettingsMap store;
    EXPECT_TRUE(c.write(Setter(&store)));
    EXPECT_EQ(Stored(store, "key"), c.text);
  }
}

TEST_F(DecimalCommaLocaleTest, ReadsConvertTheCLocaleText) {
  SettingsMap store;
  store.Set("point", "2.5");
  store.Set("comma", "2,5");
  store.Set("written", "1.200000");
  store.Set("hex", "0x1.8p1");
  store.Set("int", " -42");
  const Getter getter(&store);

  EXPECT_EQ(getter.Get("point", 0.0), 2.5);
  EXPECT_EQ(getter.Get("written", 0.0), 1.2);
  EXPECT_EQ(getter.Get("hex", 0.0), 3.0);
  // A comma ends the number, as in the "C" locale.
  EXPECT_EQ(getter.Get("comma", 0.0), 2.0);
  EXPECT_EQ(getter.Get("point", 0), 2);
  EXPECT_EQ(getter.Get("int", 0), -42);
  EXPECT_EQ(getter.Get("int", 0L), -42L);
  EXPECT_EQ(getter.Get("written", 0UL), 1UL);

  double value = 0.0;
  EXPECT_TRUE(getter.TryGet("point", value));
  EXPECT_EQ(value, 2.5);
  EXPECT_FALSE(getter.TryGet("comma", value));
  EXPECT_EQ(value, 2.5);
  int number = 0;
  EXPECT_TRUE(getter.TryGet("int", number));
  EXPECT_EQ(number, -42);
}

TEST_F(DecimalCommaLocaleTest, NumbersReadBackAsWritten) {
  SettingsMap store;
  const Accessor accessor(&store);
  for (const double value : {0.75, 3.123, -2.5, 1e6, 123456.125}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(accessor.Set("n", value));
    EXPECT_EQ(accessor.Get("n", 7.0), value);
    double checked = 7.0;
    EXPECT_TRUE(accessor.TryGet("n", checked));
    EXPECT_EQ(checked, value);
  }
}

TEST_F(DecimalCommaLocaleTest, ProcessLocaleIsLeftAsItWas) {
  SettingsMap store;
  const Accessor accessor(&store);
  accessor.Set("n", 0.75);
  static_cast<void>(accessor.Get("n", 0.0));
  double value = 0.0;
  static_cast<void>(accessor.TryGet("n", value));

  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), name_);
  EXPECT_EQ(::uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
  EXPECT_EQ(PrintedByCLibrary(0.75), "0,750000");
}

// A thread with a locale of its own (uselocale) gets it back after every
// conversion, and the process keeps its own.
TEST_F(DecimalCommaLocaleTest, ThreadLocaleIsLeftAsItWas) {
  const locale_t threadLocale =
      ::newlocale(LC_ALL_MASK, name_.c_str(), static_cast<locale_t>(nullptr));
  ASSERT_NE(threadLocale, static_cast<locale_t>(nullptr));
  std::setlocale(LC_ALL, "C");

  std::string stored;
  double read = 0.0;
  bool sameLocaleAfter = false;
  std::string printedAfter;
  std::thread worker([&] {
    ::uselocale(threadLocale);
    SettingsMap store;
    const Accessor accessor(&store);
    accessor.Set("n", 0.75);
    stored = Stored(store, "n");
    read = accessor.Get("n", 0.0);
    sameLocaleAfter =
        ::uselocale(static_cast<locale_t>(nullptr)) == threadLocale;
    printedAfter = PrintedByCLibrary(0.75);
    ::uselocale(LC_GLOBAL_LOCALE);
  });
  worker.join();
  ::freelocale(threadLocale);

  EXPECT_EQ(stored, "0.750000");
  EXPECT_EQ(read, 0.75);
  EXPECT_TRUE(sameLocaleAfter);
  EXPECT_EQ(printedAfter, "0,750000");
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

// While one thread converts through the library, another thread's own
// conversions keep following the process locale: the library switches only
// the calling thread, never the whole process.
TEST_F(DecimalCommaLocaleTest, OtherThreadsKeepTheirLocaleMeanwhile) {
  constexpr int kRounds = 2000;
  int wrongInLibrary = 0;
  int wrongInOtherThread = 0;
  std::thread library([&] {
    SettingsMap store;
    const Accessor accessor(&store);
    for (int i = 0; i < kRounds; ++i) {
      accessor.Set("n", 0.5);
      if (Stored(store, "n") != "0.500000" || accessor.Get("n", 0.0) != 0.5) {
        ++wrongInLibrary;
      }
    }
  });
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (PrintedByCLibrary(0.5) != "0,500000") {
        ++wrongInOtherThread;
      }
    }
  });
  library.join();
  other.join();
  EXPECT_EQ(wrongInLibrary, 0);
  EXPECT_EQ(wrongInOtherThread, 0);
}

}  // namespace
