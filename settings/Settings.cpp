#include "settings/Settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <system_error>

namespace ZUV {
namespace Settings {

namespace {

// The six bytes the loader trims: those for which isspace is true in the
// default "C" locale. Compared as unsigned values, so bytes 0x80-0xFF are
// never white space whatever the host's locale or char signedness.
bool IsWhiteSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// The first byte in [first, last) that is not white space, or `last`.
const char* SkipWhiteSpace(const char* first, const char* last) {
  while (first != last && IsWhiteSpace(*first)) {
    ++first;
  }
  return first;
}

// One past the last byte in [first, last) that is not white space, or
// `first` when there is none.
const char* SkipWhiteSpaceBack(const char* first, const char* last) {
  while (last != first && IsWhiteSpace(last[-1])) {
    --last;
  }
  return last;
}

void LeftTrim(std::string& text) {
  const char* const begin = text.data();
  text.erase(0, static_cast<std::string::size_type>(
                    SkipWhiteSpace(begin, begin + text.size()) - begin));
}

void RightTrim(std::string& text) {
  const char* const begin = text.data();
  text.erase(static_cast<std::string::size_type>(
      SkipWhiteSpaceBack(begin, begin + text.size()) - begin));
}

void Trim(std::string& text) {
  LeftTrim(text);
  RightTrim(text);
}

// A decimal number read from the start of a NUL-terminated text.
struct Decimal {
  long number;      // saturated to LONG_MIN or LONG_MAX on overflow
  const char* end;  // past the last digit, or the text when it has none
  bool overflow;
};

// Reads a decimal number exactly as strtol with base 10 reads it in the
// "C" locale: white space (the six bytes above), an optional sign, then
// the longest run of digits, the result saturated to the range of long.
// Written out here, so that no locale can change what it reads and no
// switch of locale is needed around it.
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

// atoi's reading of a decimal integer, without its undefined behaviour for
// numbers outside int: the texts strtol with base 10 reads (which are the
// texts atoi reads), the long result clamped to the range of int.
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

// Stores the text that snprintf wrote into `buffer` of `size` bytes,
// `length` being its result; false without calling the provider when the
// text was not produced whole.
bool SetIfWhole(const Setter& setter, const std::string& key,
                const char* buffer, std::size_t size, int length) {
  if (length < 0 || static_cast<std::size_t>(length) >= size) {
    return false;
  }
  return setter.Set(key, buffer);
}

}  // namespace

// --- SettingsMap ---------------------------------------------------------

SettingsMap::SettingsMap() = default;

SettingsMap::~SettingsMap() = default;

bool SettingsMap::Get(const std::string& key, std::string& value) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return false;
  }
  value = found->second;
  return true;
}

bool SettingsMap::Set(const std::string& key, const std::string& value) {
  // Copies the key only when inserting; the value is always copied.
  entries_.insert_or_assign(key, value);
  return true;
}

bool SettingsMap::Unset(const std::string& key) {
  return entries_.erase(key) != 0;
}

void SettingsMap::Clear() { entries_.clear(); }

// --- GroupProxy ----------------------------------------------------------

GroupProxy::GroupProxy(ISettings* provider, const std::string& groupName,
                       const std::string& groupSeparator)
    : provider_(provider),
      groupName_(groupName),
      groupSeparator_(groupSeparator) {}

GroupProxy::~GroupProxy() = default;

std::string GroupProxy::FullKey(const std::string& key) const {
  // Built in one allocation from the name and separator as they stand now:
  // sized once, then filled with plain copies (cheaper than appending,
  // which checks the capacity and the length again for every part).
  const std::string::size_type nameSize = groupName_.size();
  const std::string::size_type separatorSize = groupSeparator_.size();
  std::string fullKey(nameSize + separatorSize + key.size(), '\0');
  char* const out = fullKey.data();
  groupName_.copy(out, nameSize);
  groupSeparator_.copy(out + nameSize, separatorSize);
  key.copy(out + nameSize + separatorSize, key.size());
  return fullKey;
}

bool GroupProxy::Get(const std::string& key, std::string& value) const {
  const ISettings* provider = Provider();
  return provider != nullptr && provider->Get(FullKey(key), value);
}

bool GroupProxy::Set(const std::string& key, const std::string& value) {
  ISettings* provider = Provider();
  return provider != nullptr && provider->Set(FullKey(key), value);
}

bool GroupProxy::Unset(const std::string& key) {
  ISettings* provider = Provider();
  return provider != nullptr && provider->Unset(FullKey(key));
}

std::string GroupProxy::GroupName() const { return groupName_; }

void GroupProxy::GroupName(const std::string& groupName) {
  groupName_ = groupName;
}

std::string GroupProxy::GroupSeparator() const { return groupSeparator_; }

void GroupProxy::GroupSeparator(const std::string& groupSeparator) {
  groupSeparator_ = groupSeparator;
}

// --- WriteProxy and CachedProxy -----------------------------------------

WriteProxy::WriteProxy(const ISettings* provider, ISettings* cache)
    : provider_(provider), cache_(cache) {}

WriteProxy::~WriteProxy() = default;

bool WriteProxy::Get(const std::string& key, std::string& value) const {
  const ISettings* cache = Cache();
  if (cache != nullptr && cache->Get(key, value)) {
    return true;
  }
  const ISettings* provider = Provider();
  return provider != nullptr && provider->Get(key, value);
}

bool WriteProxy::Set(const std::string& key, const std::string& value) {
  ISettings* cache = Cache();
  return cache != nullptr && cache->Set(key, value);
}

bool WriteProxy::Unset(const std::string& key) {
  ISettings* cache = Cache();
  return cache != nullptr && cache->Unset(key);
}

CachedProxy::CachedProxy(const ISettings* provider, ISettings* cache)
    : WriteProxy(provider, cache) {}

CachedProxy::~CachedProxy() = default;

bool CachedProxy::Get(const std::string& key, std::string& value) const {
  ISettings* cache = Cache();
  if (cache != nullptr && cache->Get(key, value)) {
    return true;
  }
  // A caller may pass one string as both key and value. The provider's read
  // then overwrites the key, so read and copy under a saved copy of it.
  const bool aliased = &key == &value;
  std::string savedKey;
  if (aliased) {
    savedKey = key;
  }
  const std::string& readKey = aliased ? savedKey : key;
  const ISettings* provider = Provider();
  if (provider == nullptr || !provider->Get(readKey, value)) {
    return false;
  }
  if (cache != nullptr) {
    // A refused copy does not fail the read: the caller has the value.
    static_cast<void>(cache->Set(readKey, value));
  }
  return true;
}

// --- LockingProxy --------------------------------------------------------

LockingProxy::LockingProxy(ISettings* provider) : provider_(provider) {}

LockingProxy::~LockingProxy() = default;

bool LockingProxy::Get(const std::string& key, std::string& value) const {
  const ISettings* provider = Provider();
  if (provider == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return provider->Get(key, value);
}

bool LockingProxy::Set(const std::string& key, const std::string& value) {
  ISettings* provider = Provider();
  if (provider == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return provider->Set(key, value);
}

bool LockingProxy::Unset(const std::string& key) {
  ISettings* provider = Provider();
  if (provider == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return provider->Unset(key);
}

// --- EnvironmentSettings -------------------------------------------------

EnvironmentSettings::EnvironmentSettings(const std::string& prefix)
    : prefix_(prefix) {}

EnvironmentSettings::~EnvironmentSettings() = default;

std::string EnvironmentSettings::VariableName(const std::string& key) const {
  std::string name = prefix_;
  name.reserve(prefix_.size() + key.size());
  for (const char c : key) {
    // Compared as ASCII codes, so no locale and no byte 0x80-0xFF counts
    // as a letter or a digit.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'a' && byte <= 'z') {
      name += static_cast<char>(byte - 'a' + 'A');
    } else if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte == '_') {
      name += c;
    } else {
      name += '_';
    }
  }
  return name;
}

bool EnvironmentSettings::Get(const std::string& key,
                              std::string& value) const {
  const std::string name = VariableName(key);
  // getenv matches the bytes before the first NUL, and an "=" in a name
  // would match inside another variable's value ("A=B" finds "x" in the
  // variable A set to "B=x"): such names are answered as never set.
  if (name.empty() ||
      name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    return false;
  }
  const char* const found = std::getenv(name.c_str());
  if (found == nullptr) {
    return false;
  }
  value = found;
  return true;
}

bool EnvironmentSettings::Set(const std::string& /*key*/,
                              const std::string& /*value*/) {
  return false;
}

bool EnvironmentSettings::Unset(const std::string& /*key*/) { return false; }

namespace {

// Numbers are converted as in the "C" locale, whatever locale the process
// (setlocale) or the calling thread (uselocale) has chosen, so that a text
// means the same number in every process. POSIX offers no strto* or
// snprintf that takes a locale, so each of those calls runs with the
// calling thread switched to the "C" locale and switched back right after;
// this touches only the calling thread, never the process-wide locale. The
// int reads (ReadDecimal above) and the integer writes (to_chars) depend on
// no locale and need no switch.

// The "C" locale object, made once and kept for the life of the process.
// Null only if it could not be made, in which case conversions run in the
// current locale.
locale_t CLocale() {
  static const locale_t cLocale =
      ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return cLocale;
}

// Switches the calling thread to the "C" locale for the scope's lifetime
// and back to whatever it used before (its own locale or the global one).
class CLocaleScope {
 public:
  CLocaleScope() : previous_(Switch()) {}
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;
  ~CLocaleScope() {
    if (previous_ != nullptr) {
      ::uselocale(previous_);
    }
  }

 private:
  static locale_t Switch() {
    const locale_t cLocale = CLocale();
    return cLocale != nullptr ? ::uselocale(cLocale) : nullptr;
  }

  locale_t previous_;
};

// The result of `convert()`, run in the "C" locale.
template <class Convert>
auto InCLocale(Convert convert) -> decltype(convert()) {
  const CLocaleScope scope;
  return convert();
}

// Stores `value` as the text snprintf writes for it with "%d", "%ld" or
// "%lu" into a buffer of `BufferSize` bytes: a minus sign for a negative
// value, then its decimal digits. to_chars writes exactly that text and
// never depends on a locale.
template <std::size_t BufferSize, class Integer>
bool SetInteger(const Setter& setter, const std::string& key, Integer value) {
  char buffer[BufferSize];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + BufferSize - 1, value);
  if (result.ec != std::errc()) {
    return false;
  }
  *result.ptr = '\0';
  return setter.Set(key, buffer);
}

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

}  // namespace

// --- Getter --------------------------------------------------------------

bool Getter::TryGet(const std::string& key, int& value) const {
  std::string text;
  if (!TryGet(key, text)) {
    return false;
  }
  const char* const begin = text.c_str();
  const Decimal read = ReadDecimal(begin);
  if (read.end == begin || read.end != begin + text.size() || read.overflow ||
      read.number < INT_MIN || read.number > INT_MAX) {
    return false;
  }
  value = static_cast<int>(read.number);
  return true;
}

bool Getter::TryGet(const std::string& key, long& value) const {
  std::string text;
  long number = 0;
  if (!TryGet(key, text) || !ReadWholeLong(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, unsigned long& value) const {
  std::string text;
  unsigned long number = 0;
  if (!TryGet(key, text) || !ReadWholeUnsignedLong(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, double& value) const {
  std::string text;
  double number = 0.0;
  if (!TryGet(key, text) || !ReadWholeDouble(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, bool& value) const {
  std::string text;
  bool flag = false;
  if (!TryGet(key, text) || !ReadBoolWord(text, flag)) {
    return false;
  }
  value = flag;
  return true;
}

bool Getter::Get(const std::string& key, bool defaultValue) const {
  return Get(key, defaultValue ? 1 : 0) != 0;
}

int Getter::Get(const std::string& key, int defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return ReadInt(text.c_str());
}

long Getter::Get(const std::string& key, long defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return InCLocale([&] { return std::strtol(text.c_str(), nullptr, 0); });
}

unsigned long Getter::Get(const std::string& key,
                          unsigned long defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return InCLocale([&] { return std::strtoul(text.c_str(), nullptr, 0); });
}

double Getter::Get(const std::string& key, double defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return InCLocale([&] { return std::strtod(text.c_str(), nullptr); });
}

std::string Getter::Get(const std::string& key,
                        const std::string& defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return text;
}

std::string Getter::Get(const std::string& key,
                        const char* defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue != nullptr ? std::string(defaultValue) : std::string();
  }
  return text;
}

// --- Setter --------------------------------------------------------------

bool Setter::Set(const std::string& key, int value) const {
  return SetInteger<16>(*this, key, value);
}

bool Setter::Set(const std::string& key, long value) const {
  return SetInteger<32>(*this, key, value);
}

bool Setter::Set(const std::string& key, unsigned long value) const {
  return SetInteger<32>(*this, key, value);
}

bool Setter::Set(const std::string& key, double value) const {
  char buffer[32];
  const int length = InCLocale(
      [&] { return std::snprintf(buffer, sizeof buffer, "%f", value); });
  return SetIfWhole(*this, key, buffer, sizeof buffer, length);
}

bool Setter::Set(const std::string& key, const std::string& value) const {
  return provider_ != nullptr && provider_->Set(key, value);
}

bool Setter::Set(const std::string& key, const char* value) const {
  return Set(key, value != nullptr ? std::string(value) : std::string());
}

bool Setter::Unset(const std::string& key) const {
  return provider_ != nullptr && provider_->Unset(key);
}

// --- PlainKVFile ---------------------------------------------------------

bool PlainKVFile::Load(ISettings* target, std::istream& in) {
  if (target == nullptr || in.fail()) {
    return false;
  }
  // One line buffer and one value buffer serve every line, so memory
  // follows the longest line, and lines that fit allocate nothing. The key
  // is trimmed in the line buffer itself: the bytes before the first "="
  // are all the key needs, and the next getline overwrites the buffer.
  std::string line;
  std::string value;
  while (std::getline(in, line)) {
    const std::string::size_type size = line.size();
    if (size == 0 || line[0] == '#') {
      continue;
    }
    const char* const begin = line.data();
    const char* const end = begin + size;
    const auto* const separator =
        static_cast<const char*>(std::memchr(begin, '=', size));
    if (separator == nullptr) {
      continue;
    }
    // The value is copied trimmed: its leading white space is skipped
    // rather than copied and erased again.
    const char* const valueBegin = SkipWhiteSpace(separator + 1, end);
    value.assign(valueBegin, SkipWhiteSpaceBack(valueBegin, end));
    line.erase(static_cast<std::string::size_type>(separator - begin));
    Trim(line);
    if (line.empty()) {
      continue;
    }
    static_cast<void>(target->Set(line, value));
  }
  // Reading stops either at the end of the input or on a read error (bad
  // flag, or a failure before the end); only the first is success.
  return in.eof() && !in.bad();
}

bool PlainKVFile::Load(ISettings* target, const std::string& path) {
  std::ifstream file(path, std::ios_base::in);
  return Load(target, file);
}

}  // namespace Settings
}  // namespace ZUV
