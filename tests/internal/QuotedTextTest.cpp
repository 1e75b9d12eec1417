// QuotedText on its own: printable ASCII as it is, every other byte and
// the quote and backslash as \xNN, inside double quotes; and the system's
// message for an errno value.
#include "settings/internal/QuotedText.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using ZUV::Settings::Internal::QuotedText;
using ZUV::Settings::Internal::SystemMessage;

TEST(QuotedTextTest, EscapesWhatIsNotPrintableAscii) {
  const struct {
    std::string bytes;
    const char* shown;
  } cases[] = {
      {"", R"("")"},
      {"net.port = 8080 ~!", R"("net.port = 8080 ~!")"},
      {"a\"b\\c", R"("a\x22b\x5cc")"},
      {"\n\r\t\x1b\x7f", R"("\x0a\x0d\x09\x1b\x7f")"},
      {"\0z"s, R"("\x00z")"},
      {"\x80\xff\xef\xbb\xbf", R"("\x80\xff\xef\xbb\xbf")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedText(c.bytes), c.shown);
  }
}

TEST(QuotedTextTest, SystemMessageIsTheSystemsText) {
  EXPECT_EQ(SystemMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemMessage(EACCES), "Permission denied");
}

}  // namespace
