#include "settings/internal/NumberText.h"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): POSIX newlocale, uselocale

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "settings/internal/WhiteSpace.h"

namespace ZUV {
namespace Settings {
namespace Internal {

Decimal ReadDecimal(const char* text) {
  const char* next = text;
  while (IsWhiteSpace(*next)) {
    ++next;
  }
  const bool negative = *next == '-';
  if (*next == '+' || *next == '-') {
    ++next;
  }
  // The largest magnitude of the sign: LONG_MAX, or one more for LONG_MIN.
  const unsigned long limit = static_cast<unsigned long>(LONG_MAX) +
                              static_cast<unsigned long>(negative ? 1 : 0);
  const char* const digits = next;
  unsigned long magnitude = 0;
  bool overflow = false;
  for (; *next >= '0' && *next <= '9'; ++next) {
    const auto digit = static_cast<unsigned long>(*next - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (next == digits) {
    return {0, text, false};
  }
  if (overflow) {
    return {negative ? LONG_MIN : LONG_MAX, next, true};
  }
  if (!negative) {
    return {static_cast<long>(magnitude), next, false};
  }
  // Negated in unsigned arithmetic, where LONG_MIN's magnitude fits.
  return {magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude), next,
          false};
}

int ReadInt(const char* text) {
  const long number = ReadDecimal(text).number;
  if (number > INT_MAX) {
    return INT_MAX;
  }
  if (number < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(number);
}

locale_t CLocale() {
  static const locale_t cLocale =
      ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return cLocale;
}

namespace {

locale_t SwitchToCLocale() {
  const locale_t cLocale = CLocale();
  return cLocale != nullptr ? ::uselocale(cLocale) : nullptr;
}

}  // namespace

CLocaleScope::CLocaleScope() : previous_(SwitchToCLocale()) {}

CLocaleScope::~CLocaleScope() {
  if (previous_ != nullptr) {
    ::uselocale(previous_);
  }
}

namespace {

// Runs a strto* conversion of `text` in the "C" locale and tells whether
// it read the whole text (at least one byte, none left over, so an
// embedded NUL fails) without a range error. The caller's errno is kept.
template <class Number, class Convert>
bool ConvertWhole(const std::string& text, Convert convert, Number& number,
                  bool& rangeError) {
  struct Converted {
    Number number;
    std::size_t length;  // bytes read
  };
  const char* const begin = text.c_str();
  const int savedErrno = errno;
  errno = 0;
  const Converted converted = InCLocale([&] {
    char* end = nullptr;
    const Number result = convert(begin, &end);
    return Converted{result, static_cast<std::size_t>(end - begin)};
  });
  rangeError = errno == ERANGE;
  errno = savedErrno;
  number = converted.number;
  return converted.length != 0 && converted.length == text.size();
}

// Whether `text` equals the lower-case ASCII `word` in any ASCII case.
bool EqualsIgnoringAsciiCase(const std::string& text, const char* word) {
  const std::size_t length = std::strlen(word);
  if (text.size() != length) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 'A' && byte <= 'Z') {
      byte = static_cast<unsigned char>(byte - 'A' + 'a');
    }
    if (byte != static_cast<unsigned char>(word[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadWholeInt(const std::string& text, int& number) {
  const char* const begin = text.c_str();
  const Decimal read = ReadDecimal(begin);
  if (read.end == begin || read.end != begin + text.size() || read.overflow ||
      read.number < INT_MIN || read.number > INT_MAX) {
    return false;
  }
  number = static_cast<int>(read.number);
  return true;
}

// strtol with base 0: the base prefixes.
bool ReadWholeLong(const std::string& text, long& number) {
  bool rangeError = false;
  return ConvertWhole(
             text,
             [](const char* first, char** end) {
               return std::strtol(first, end, 0);
             },
             number, rangeError) &&
         !rangeError;
}

// strtoul accepts a minus sign and negates; the checked read refuses it.
bool ReadWholeUnsignedLong(const std::string& text, unsigned long& number) {
  const char* const begin = text.data();
  const char* const sign = SkipWhiteSpace(begin, begin + text.size());
  if (sign != begin + text.size() && *sign == '-') {
    return false;
  }
  bool rangeError = false;
  return ConvertWhole(
             text,
             [](const char* first, char** end) {
               return std::strtoul(first, end, 0);
             },
             number, rangeError) &&
         !rangeError;
}

// strtod reports a range error for overflow (an infinity), for underflow to
// zero and for subnormal results; only the last are numbers it could hold.
bool ReadWholeDouble(const std::string& text, double& number) {
  bool rangeError = false;
  if (!ConvertWhole(
          text,
          [](const char* first, char** end) { return std::strtod(first, end); },
          number, rangeError)) {
    return false;
  }
  return !rangeError || (number != 0.0 && !std::isinf(number));
}

bool ReadBoolWord(const std::string& text, bool& flag) {
  struct Word {
    const char* text;
    bool flag;
  };
  static const Word kWords[] = {{"1", true},      {"0", false},  {"true", true},
                                {"false", false}, {"yes", true}, {"no", false},
                                {"on", true},     {"off", false}};
  const Word* const found =
      std::find_if(std::begin(kWords), std::end(kWords), [&](const Word& word) {
        return EqualsIgnoringAsciiCase(text, word.text);
      });
  if (found == std::end(kWords)) {
    return false;
  }
  flag = found->flag;
  return true;
}

long ReadLong(const std::string& text) {
  return InCLocale([&] { return std::strtol(text.c_str(), nullptr, 0); });
}

unsigned long ReadUnsignedLong(const std::string& text) {
  return InCLocale([&] { return std::strtoul(text.c_str(), nullptr, 0); });
}

double ReadDouble(const std::string& text) {
  return InCLocale([&] { return std::strtod(text.c_str(), nullptr); });
}

bool DoubleText(double value, char* buffer, std::size_t size) {
  const int length =
      InCLocale([&] { return std::snprintf(buffer, size, "%f", value); });
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
