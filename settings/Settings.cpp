#include "settings/Settings.h"

#include "settings/internal/RepeatedKeys.h"

#include <fcntl.h>
#include <locale.h>  // NOLINT(modernize-deprecated-headers): POSIX newlocale, uselocale
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>
#include <vector>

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

SettingsMap::Range SettingsMap::WithPrefix(const std::string& prefix) const {
  const auto first = entries_.lower_bound(prefix);
  // The keys beginning with `prefix` are those from the prefix itself up to
  // the least string above all of them: the prefix without its trailing
  // 0xFF bytes, its last byte then raised by one. A prefix of 0xFF bytes
  // alone (or the empty one) is a prefix of every key from `first` on.
  std::string bound = prefix;
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) {
    bound.pop_back();
  }
  if (bound.empty()) {
    return {first, entries_.end()};
  }
  bound.back() =
      static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return {first, entries_.lower_bound(bound)};
}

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

namespace {

// Whether Load reads `key` back from a line written for it. A key beginning
// with "#" qualifies: it is written behind a blank (AppendEntry).
bool CanWriteKey(const std::string& key) {
  if (key.empty() || IsWhiteSpace(key.front()) || IsWhiteSpace(key.back())) {
    return false;
  }
  return key.find('=') == std::string::npos &&
         key.find('\n') == std::string::npos;
}

bool CanWriteValue(const std::string& value) {
  return value.empty() ||
         (!IsWhiteSpace(value.front()) && !IsWhiteSpace(value.back()) &&
          value.find('\n') == std::string::npos);
}

bool CanWrite(const std::string& key, const std::string& value) {
  return CanWriteKey(key) && CanWriteValue(value);
}

// Appends the line for one entry: "key = value", or "key =" for the empty
// value, then `ending`. A key beginning with "#" gets a blank in front, so
// that its line is an entry and not a comment.
void AppendEntry(std::string& out, std::string_view key,
                 const std::string& value, std::string_view ending) {
  // Sized once and filled with plain copies: saving a large store spends
  // much of its time here, and one resize is cheaper than five appends.
  const bool hash = key.front() == '#';
  const std::string_view separator = value.empty() ? " =" : " = ";
  const std::size_t start = out.size();
  out.resize(start + (hash ? 1 : 0) + key.size() + separator.size() +
             value.size() + ending.size());
  char* next = &out[start];
  if (hash) {
    *next++ = ' ';
  }
  next = std::copy(key.begin(), key.end(), next);
  next = std::copy(separator.begin(), separator.end(), next);
  next = std::copy(value.begin(), value.end(), next);
  std::copy(ending.begin(), ending.end(), next);
}

// Output is gathered into blocks of this size before it is written.
constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

// A file descriptor, closed when it goes out of scope unless closed before.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
    }
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
    }
    fd_ = fd;
  }
  // Closes now and reports close's result (it may report a write error).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes all of [data, data + size) to `fd`, retrying short writes and
// interrupted calls. False on any other failure (full disk, file-size
// limit, I/O error).
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Gathers output into blocks and writes each to a file descriptor,
// remembering whether every write succeeded.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) { block_.reserve(kBlockSize); }

  std::string& Block() { return block_; }
  // Writes the block out once it is full enough.
  void Commit() {
    if (block_.size() >= kBlockSize) {
      Flush();
    }
  }
  // Writes out what is gathered; false when any write so far failed.
  bool Flush() {
    if (ok_ && !block_.empty()) {
      ok_ = WriteAll(fd_, block_.data(), block_.size());
    }
    block_.clear();
    return ok_;
  }
  bool Ok() const { return ok_; }

 private:
  int fd_;
  std::string block_;
  bool ok_ = true;
};

// Reads a file descriptor one line at a time through a fixed buffer, so
// memory follows the longest line and not the size of the file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kBlockSize) {}

  // The next line, without its line feed, in `line`; `ended` tells whether
  // a line feed ended it (only a file's last line may lack one). False at
  // the end of the input, and on a read error (then Failed() is true).
  bool Next(std::string& line, bool& ended) {
    line.clear();
    for (;;) {
      if (position_ == filled_ && !Fill()) {
        ended = false;
        return !failed_ && !line.empty();
      }
      const char* const start = buffer_.data() + position_;
      const std::size_t available = filled_ - position_;
      const auto* const feed =
          static_cast<const char*>(std::memchr(start, '\n', available));
      if (feed != nullptr) {
        const auto length = static_cast<std::size_t>(feed - start);
        line.append(start, length);
        position_ += length + 1;
        ended = true;
        return true;
      }
      line.append(start, available);
      position_ = filled_;
    }
  }

  bool Failed() const { return failed_; }

 private:
  bool Fill() {
    position_ = 0;
    filled_ = 0;
    if (failed_) {
      return false;
    }
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        failed_ = true;
        return false;
      }
      filled_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool failed_ = false;
};

// One entry of the store being saved, and whether the old file held it.
struct SavedEntry {
  std::string_view key;
  const std::string* value;
  bool found;
};

// The entries of the store being saved, in key order, for lookups by the
// keys seen in the old file. Holds pointers into the store, which outlives
// it; memory follows the number of entries.
class EntryList {
 public:
  // Lists the entries of `source`; false, as soon as one is met, when an
  // entry cannot be written. One walk over the store serves both.
  bool List(const SettingsMap& source) {
    entries_.reserve(source.Size());
    for (const auto& [key, value] : source) {
      if (!CanWrite(key, value)) {
        return false;
      }
      entries_.push_back(SavedEntry{key, &value, false});
    }
    return true;
  }

  // The entry under `key`, or null. A file written by a save holds its
  // keys in key order, so the entry after the one found last is tried
  // first; else a binary search (std::string_view orders as the store
  // does, by unsigned bytes).
  SavedEntry* Find(std::string_view key) {
    if (next_ < entries_.size() && entries_[next_].key == key) {
      return &entries_[next_++];
    }
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const SavedEntry& entry, std::string_view wanted) {
                           return entry.key < wanted;
                         });
    if (found == entries_.end() || found->key != key) {
      return nullptr;
    }
    next_ = static_cast<std::size_t>(found - entries_.begin()) + 1;
    return &*found;
  }

  std::vector<SavedEntry>& Entries() { return entries_; }

 private:
  std::vector<SavedEntry> entries_;
  std::size_t next_ = 0;
};

std::string_view Trimmed(const char* first, const char* last) {
  first = SkipWhiteSpace(first, last);
  last = SkipWhiteSpaceBack(first, last);
  return {first, static_cast<std::size_t>(last - first)};
}

// The first "=" of `line` when the loader reads it as an entry line (it
// may still have an empty key), else null.
const char* EntrySeparator(const std::string& line) {
  if (line.empty() || line[0] == '#') {
    return nullptr;
  }
  const std::string::size_type separator = line.find('=');
  return separator == std::string::npos ? nullptr : line.data() + separator;
}

// Appends the entry line [begin, end), its first "=" at `separator`, with
// its value replaced by `value`. What stands before the old value is kept
// (key, spacing, "=", white space), except that after an empty old value
// the white space may be the line's own CR, and before an empty new value
// it would only trail; "key =" then gets the blank the key has before "=".
void AppendRewritten(std::string& out, const char* begin, const char* separator,
                     const char* end, const std::string& value) {
  const char* const valueBegin = SkipWhiteSpace(separator + 1, end);
  if (valueBegin != end && !value.empty()) {
    out.append(begin, valueBegin);
  } else {
    out.append(begin, separator + 1);
    if (!value.empty() && separator != begin &&
        (separator[-1] == ' ' || separator[-1] == '\t')) {
      out += ' ';
    }
  }
  out += value;
}

// Writes the new file from the old file's lines and the store's entries;
// see PlainKVFile::Save.
class Merger {
 public:
  Merger(EntryList& entries, BlockWriter& writer)
      : entries_(entries), writer_(writer) {}

  // One line of the old file, without its line feed; `ended` tells whether
  // a line feed ended it.
  void OldLine(const std::string& line, bool ended) {
    if (first_) {
      first_ = false;
      if (ended && !line.empty() && line.back() == '\r') {
        lineEnding_ = "\r\n";
      }
    }
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* const separator = EntrySeparator(line);
    const std::string* newValue = nullptr;  // set when the value changes
    if (separator != nullptr) {
      const std::string_view key = Trimmed(begin, separator);
      if (!key.empty()) {
        SavedEntry* const entry = entries_.Find(key);
        if (entry == nullptr) {
          return;  // no longer in the store: the line goes
        }
        entry->found = true;
        if (Trimmed(separator + 1, end) != *entry->value) {
          newValue = entry->value;
        }
      }
    }
    std::string& out = writer_.Block();
    EndOpenLine(out);
    if (newValue == nullptr) {
      out.append(begin, end);
      if (ended) {
        out += '\n';
      }
    } else {
      AppendRewritten(out, begin, separator, end, *newValue);
      if (ended) {
        out += lineEnding_;
      }
    }
    open_ = !ended;
    // A rewritten line has lost the CR its old value may have ended in.
    openEndsInCr_ =
        open_ && newValue == nullptr && !line.empty() && line.back() == '\r';
    writer_.Commit();
  }

  // Appends the entries the old file did not hold, in key order.
  void AppendMissing() {
    for (const SavedEntry& entry : entries_.Entries()) {
      if (!entry.found) {
        std::string& out = writer_.Block();
        EndOpenLine(out);
        AppendEntry(out, entry.key, *entry.value, lineEnding_);
        writer_.Commit();
      }
    }
  }

 private:
  // The old file's last line may lack its line ending; it gets one only
  // when more lines follow. In a CR LF file, a last line that ends in CR
  // lacks only the line feed.
  void EndOpenLine(std::string& out) {
    if (open_) {
      out += openEndsInCr_ && lineEnding_[0] == '\r' ? "\n" : lineEnding_;
      open_ = false;
    }
  }

  EntryList& entries_;
  BlockWriter& writer_;
  const char* lineEnding_ = "\n";  // that of the old file's first line
  bool first_ = true;
  bool open_ = false;
  bool openEndsInCr_ = false;
};

// Merges the old file (read through `reader`, or none) with the store's
// entries into `writer`. False when reading the old file failed.
bool MergeInto(EntryList& entries, LineReader* reader, BlockWriter& writer) {
  Merger merger(entries, writer);
  if (reader != nullptr) {
    std::string line;
    bool ended = false;
    while (reader->Next(line, ended)) {
      merger.OldLine(line, ended);
    }
    if (reader->Failed()) {
      return false;
    }
  }
  merger.AppendMissing();
  return true;
}

// Follows `path` through symbolic links to the file it finally names
// (which need not exist). False for a loop or too long a chain, or when a
// link cannot be read.
bool ResolveLinks(std::string path, std::string& resolved) {
  constexpr int kMostLinks = 40;  // as the kernel allows in one lookup
  for (int hop = 0; hop <= kMostLinks; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        return false;
      }
      resolved = path;  // not there yet: created by the rename
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      resolved = path;
      return true;
    }
    std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
      return false;  // unreadable, or changed while being read
    }
    link.resize(static_cast<std::size_t>(length));
    if (link.front() == '/') {
      path = link;
    } else {
      // Relative to the directory that holds the link.
      const std::string::size_type slash = path.rfind('/');
      if (slash == std::string::npos) {
        path = link;
      } else {
        path.resize(slash + 1);
        path += link;
      }
    }
  }
  return false;
}

// A name for the temporary file beside `name`: hidden, recognisable, and
// random enough to be unique among concurrent saves of any process. The
// name part is shortened so that the whole stays within NAME_MAX.
std::string TemporaryName(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z =
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40U) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  // splitmix64's finaliser spreads every input bit over the result.
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  z ^= z >> 31U;
  constexpr std::size_t kNameRoom = 200;
  std::string temporary = ".";
  temporary.append(name, 0, kNameRoom);
  temporary += '.';
  const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 12; ++i) {
    temporary += digits[z % 36U];
    z /= 36U;
  }
  temporary += ".tmp";
  return temporary;
}

// The temporary file a save writes before renaming it over the target:
// whatever way the save ends short of the rename, an early return or an
// exception (bad_alloc) out of the merge, the file is closed and removed.
class TemporaryFile {
 public:
  explicit TemporaryFile(int directory) : directory_(directory) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (created_) {
      descriptor_.Reset(-1);
      static_cast<void>(::unlinkat(directory_, name_.c_str(), 0));
    }
  }

  // Creates the file under a fresh name beside `target`; false when none
  // could be created.
  bool Create(const std::string& target) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      name_ = TemporaryName(target);
      // 0666 less the umask, as for any new file; a replaced file's bits
      // are set by the caller.
      descriptor_.Reset(::openat(directory_, name_.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 0666));
      if (descriptor_.Valid()) {
        created_ = true;
        return true;
      }
      if (errno != EEXIST) {
        return false;
      }
    }
    return false;
  }

  int Get() const { return descriptor_.Get(); }
  // Closes the file now and reports close's result.
  bool Close() { return descriptor_.Close(); }
  // Renames the (closed) file to `target`; from then on it is no longer
  // the guard's to remove.
  bool RenameTo(const std::string& target) {
    if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) !=
        0) {
      return false;
    }
    created_ = false;
    return true;
  }

 private:
  int directory_;
  std::string name_;
  Descriptor descriptor_;
  bool created_ = false;
};

// Writes the merged content into a new temporary file in `directory` and
// renames it over `name` there; see PlainKVFile::Save.
bool ReplaceFile(int directory, const std::string& name, EntryList& entries) {
  // Without O_NONBLOCK, opening a FIFO found at the path would wait for a
  // writer; whatever is not a regular file is refused below.
  Descriptor old(
      ::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat oldStatus {};
  if (old.Valid()) {
    if (::fstat(old.Get(), &oldStatus) != 0 || !S_ISREG(oldStatus.st_mode)) {
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  TemporaryFile temporary(directory);
  if (!temporary.Create(name)) {
    return false;
  }
  if (old.Valid()) {
    // The owner is kept where the process may give the file away (as
    // root); elsewhere the file belongs to whoever saves it, as any
    // rewritten file does. The permission bits are kept in any case.
    struct stat newStatus {};
    if (::fstat(temporary.Get(), &newStatus) == 0 &&
        (newStatus.st_uid != oldStatus.st_uid ||
         newStatus.st_gid != oldStatus.st_gid)) {
      static_cast<void>(
          ::fchown(temporary.Get(), oldStatus.st_uid, oldStatus.st_gid));
    }
    if (::fchmod(temporary.Get(), oldStatus.st_mode & 07777) != 0) {
      return false;
    }
  }
  BlockWriter writer(temporary.Get());
  // The old file's reader, and its buffer, only when there is an old file.
  std::optional<LineReader> reader;
  if (old.Valid()) {
    reader.emplace(old.Get());
  }
  const bool written =
      MergeInto(entries, reader ? &*reader : nullptr, writer) &&
      writer.Flush() && ::fsync(temporary.Get()) == 0;
  if (!temporary.Close() || !written || !temporary.RenameTo(name)) {
    return false;
  }
  return ::fsync(directory) == 0;
}

}  // namespace

namespace {

// The rule the entry breaks when Load would not read it back unchanged;
// EntryFault::None when it can be written (as CanWrite tells).
EntryFault EntryFaultOf(const std::string& key, const std::string& value) {
  if (key.empty()) {
    return EntryFault::EmptyKey;
  }
  if (key.find('\n') != std::string::npos) {
    return EntryFault::LineFeedInKey;
  }
  if (key.find('=') != std::string::npos) {
    return EntryFault::SeparatorInKey;
  }
  if (IsWhiteSpace(key.front()) || IsWhiteSpace(key.back())) {
    return EntryFault::WhiteSpaceAroundKey;
  }
  if (value.find('\n') != std::string::npos) {
    return EntryFault::LineFeedInValue;
  }
  if (!value.empty() &&
      (IsWhiteSpace(value.front()) || IsWhiteSpace(value.back()))) {
    return EntryFault::WhiteSpaceAroundValue;
  }
  return EntryFault::None;
}

// Fills `report` with the first entry of `source` that cannot be written;
// false when every entry can be.
bool ReportUnwritableEntry(const SettingsMap& source, SaveReport& report) {
  for (const auto& [key, value] : source) {
    const EntryFault fault = EntryFaultOf(key, value);
    if (fault != EntryFault::None) {
      report.failure = SaveFailure::Entry;
      report.key = key;
      report.fault = fault;
      return true;
    }
  }
  return false;
}

}  // namespace

bool PlainKVFile::Save(const SettingsMap& source, std::ostream& out) {
  if (out.fail()) {
    return false;
  }
  // The whole text is gathered first, in the one walk over the store that
  // also checks every entry, so that nothing reaches the stream when an
  // entry cannot be written. It is kept in blocks of a fixed size rather
  // than one growing string: nothing is copied twice, and the blocks come
  // from the heap's reusable memory instead of fresh pages.
  std::vector<std::string> blocks(1);
  blocks.back().reserve(kBlockSize);
  for (const auto& [key, value] : source) {
    if (!CanWrite(key, value)) {
      return false;
    }
    // At most the blank before "#", " = " and the line feed besides.
    const std::size_t longest = key.size() + value.size() + 5;
    if (blocks.back().size() + longest > kBlockSize && !blocks.back().empty()) {
      blocks.emplace_back().reserve(std::max(kBlockSize, longest));
    }
    AppendEntry(blocks.back(), key, value, "\n");
  }
  for (const std::string& block : blocks) {
    if (!block.empty() &&
        !out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      return false;
    }
  }
  return !out.fail();
}

bool PlainKVFile::Save(const SettingsMap& source, const std::string& path) {
  EntryList entries;
  if (!entries.List(source)) {
    return false;
  }
  std::string target;
  if (path.empty() || !ResolveLinks(path, target) || target.back() == '/') {
    return false;
  }
  const std::string::size_type slash = target.rfind('/');
  const std::string directoryPath = slash == std::string::npos
                                        ? std::string(".")
                                    : slash == 0 ? std::string("/")
                                                 : target.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? target : target.substr(slash + 1);
  const Descriptor directory(
      ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.Valid() && ReplaceFile(directory.Get(), name, entries);
}

namespace {

bool IsBlank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), IsWhiteSpace);
}

// What a report notes of a line as read, before its kind is known: a
// byte-order mark at its start, a carriage return before its end.
void NoteRawLine(LoadReport& report, const std::string& line,
                 std::size_t number) {
  if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    report.findings.push_back(
        LoadFinding{LoadFinding::Kind::ByteOrderMark, number, {}, 0});
  }
  if (line.size() > 1 &&
      std::memchr(line.data(), '\r', line.size() - 1) != nullptr) {
    report.findings.push_back(
        LoadFinding{LoadFinding::Kind::CarriageReturn, number, {}, 0});
  }
}

// The stream form of Load; `report`, when not null, is filled as well.
bool LoadStream(ISettings* target, std::istream& in, LoadReport* report) {
  if (target == nullptr || in.fail()) {
    if (report != nullptr) {
      report->failure =
          target == nullptr ? LoadFailure::NoTarget : LoadFailure::StreamFailed;
    }
    return false;
  }
  // One line buffer and one value buffer serve every line, so memory
  // follows the longest line, and lines that fit allocate nothing. The key
  // is trimmed in the line buffer itself: the bytes before the first "="
  // are all the key needs, and the next getline overwrites the buffer.
  std::string line;
  std::string value;
  // Only a report counts lines and remembers keys.
  std::size_t number = 0;
  std::optional<Internal::RepeatedKeys> keys;
  if (report != nullptr) {
    keys.emplace();
  }
  for (;;) {
    if (report != nullptr) {
      errno = 0;  // so that a failing read leaves its own reason
    }
    if (!std::getline(in, line)) {
      break;
    }
    if (report != nullptr) {
      ++number;
      NoteRawLine(*report, line, number);
    }
    const char* const separator = EntrySeparator(line);
    if (separator == nullptr) {
      if (report != nullptr && !line.empty() && line[0] != '#' &&
          !IsBlank(line)) {
        report->findings.push_back(
            LoadFinding{LoadFinding::Kind::NoSeparator, number, {}, 0});
      }
      continue;
    }
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    // The value is copied trimmed: its leading white space is skipped
    // rather than copied and erased again.
    const char* const valueBegin = SkipWhiteSpace(separator + 1, end);
    value.assign(valueBegin, SkipWhiteSpaceBack(valueBegin, end));
    line.erase(static_cast<std::string::size_type>(separator - begin));
    Trim(line);
    if (line.empty()) {
      if (report != nullptr) {
        report->findings.push_back(
            LoadFinding{LoadFinding::Kind::EmptyKey, number, {}, 0});
      }
      continue;
    }
    if (report != nullptr) {
      const std::size_t first = keys->Add(line, number);
      if (first != 0) {
        report->findings.push_back(
            LoadFinding{LoadFinding::Kind::RepeatedKey, number, line, first});
      }
    }
    static_cast<void>(target->Set(line, value));
  }
  // Reading stops either at the end of the input or on a read error (bad
  // flag, or a failure before the end); only the first is success.
  const bool loaded = in.eof() && !in.bad();
  if (report != nullptr) {
    report->lines = number;
    if (!loaded) {
      report->failure = LoadFailure::ReadError;
      report->systemError = errno;
    }
  }
  return loaded;
}

}  // namespace

bool PlainKVFile::Save(const SettingsMap& source, std::ostream& out,
                       SaveReport& report) {
  report.Clear();
  const bool failedOnEntry = out.fail();
  if (Save(source, out)) {
    return true;
  }
  if (failedOnEntry) {
    report.failure = SaveFailure::StreamFailed;
  } else if (!ReportUnwritableEntry(source, report)) {
    report.failure = SaveFailure::WriteFailed;
  }
  return false;
}

bool PlainKVFile::Save(const SettingsMap& source, const std::string& path,
                       SaveReport& report) {
  report.Clear();
  errno = 0;
  if (Save(source, path)) {
    return true;
  }
  const int error = errno;
  if (ReportUnwritableEntry(source, report)) {
    return false;
  }
  if (path.empty() || path.back() == '/') {
    report.failure = SaveFailure::BadPath;
    return false;
  }
  report.failure = SaveFailure::Replace;
  report.step = "replace " + path;
  report.systemError = error;
  return false;
}

bool PlainKVFile::Load(ISettings* target, std::istream& in) {
  return LoadStream(target, in, nullptr);
}

bool PlainKVFile::Load(ISettings* target, std::istream& in,
                       LoadReport& report) {
  report.Clear();
  return LoadStream(target, in, &report);
}

bool PlainKVFile::Load(ISettings* target, const std::string& path) {
  std::ifstream file(path, std::ios_base::in);
  return Load(target, file);
}

bool PlainKVFile::Load(ISettings* target, const std::string& path,
                       LoadReport& report) {
  report.Clear();
  errno = 0;
  std::ifstream file(path, std::ios_base::in);
  const int openError = errno;
  const bool loaded = LoadStream(target, file, &report);
  if (!loaded && target != nullptr && !file.is_open()) {
    report.failure = LoadFailure::CannotOpen;
    report.systemError = openError;
  }
  return loaded;
}

}  // namespace Settings
}  // namespace ZUV
