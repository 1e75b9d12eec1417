/*
 * Reads lines of key=value text as views into the caller's bytes and builds such lines again.
 * ClassifyLine splits and trims, while KeyFault and ValueFault refuse text which that trimming or
 * splitting would change on the next load. The two append functions check nothing themselves: they
 * rely on text that passed those tests, or on a separator offset from ClassifyLine. They only add
 * to the end of the caller's string, and no state is shared.
 */
#include "settings/internal/LineGrammar.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "settings/internal/WhiteSpace.h"

namespace ZUV {
namespace Settings {
namespace Internal {

namespace {

std::string_view Trimmed(const char* first, const char* last) {
  first = SkipWhiteSpace(first, last);
  // The backward skip stops at the advanced first, so a range of blanks gives an empty view and
  // not a negative length.
  last = SkipWhiteSpaceBack(first, last);
  return {first, static_cast<std::size_t>(last - first)};
}

}  // namespace

LineParts ClassifyLine(std::string_view line) {
  if (line.empty()) {
    return {LineKind::kEmpty, {}, {}, 0};
  }
  if (line.front() == '#') {
    return {LineKind::kComment, {}, {}, 0};
  }
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  // The first "=" splits: "a = b=c" gives key "a", value "b=c" and offset 2.
  const auto* const separator =
      static_cast<const char*>(std::memchr(begin, '=', line.size()));
  if (separator == nullptr) {
    return {LineKind::kNoSeparator, {}, {}, 0};
  }
  const std::string_view key = Trimmed(begin, separator);
  const std::string_view value = Trimmed(separator + 1, end);
  const auto offset = static_cast<std::size_t>(separator - begin);
  if (key.empty()) {
    return {LineKind::kEmptyKey, {}, value, offset};
  }
  return {LineKind::kEntry, key, value, offset};
}

EntryFault KeyFault(std::string_view key) {
  if (key.empty()) {
    return EntryFault::EmptyKey;
  }
  if (key.find('=') != std::string_view::npos) {
    return EntryFault::SeparatorInKey;
  }
  if (key.find('\n') != std::string_view::npos) {
    return EntryFault::LineFeedInKey;
  }
  // front() and back() need at least one byte, which the empty check above ensures.
  if (IsWhiteSpace(key.front()) || IsWhiteSpace(key.back())) {
    return EntryFault::WhiteSpaceAroundKey;
  }
  return EntryFault::None;
}

EntryFault ValueFault(std::string_view value) {
  if (value.empty()) {
    return EntryFault::None;
  }
  if (value.find('\n') != std::string_view::npos) {
    return EntryFault::LineFeedInValue;
  }
  if (IsWhiteSpace(value.front()) || IsWhiteSpace(value.back())) {
    return EntryFault::WhiteSpaceAroundValue;
  }
  return EntryFault::None;
}

bool CanWriteKey(std::string_view key) {
  return KeyFault(key) == EntryFault::None;
}

bool CanWriteValue(std::string_view value) {
  return ValueFault(value) == EntryFault::None;
}

void AppendEntry(std::string& out, std::string_view key, std::string_view value,
                 std::string_view ending) {
  // Sized once and filled with plain copies: saving a large store spends
  // much of its time here, and one resize is cheaper than five appends.
  const bool hash = key.front() == '#';
  const std::string_view separator = value.empty() ? " =" : " = ";
  const std::size_t start = out.size();
  // The resize may move the buffer, so next is taken after it and no view may point into out. For
  // "#a", an empty value and "\n" it adds 1 + 2 + 2 + 0 + 1 = 6 bytes.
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

void AppendWithValue(std::string& out, std::string_view line,
                     std::size_t separator, std::string_view value) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* const equals = begin + separator;
  const char* const valueBegin = SkipWhiteSpace(equals + 1, end);
  // With "x" as the new value, "a =  b" keeps both blanks and becomes "a =  x".
  if (valueBegin != end && !value.empty()) {
    out.append(begin, valueBegin);
  } else {
    out.append(begin, equals + 1);
    // Testing equals against begin first keeps equals[-1] inside the line. "a =" becomes "a = x",
    // but "a=" becomes "a=x".
    if (!value.empty() && equals != begin &&
        (equals[-1] == ' ' || equals[-1] == '\t')) {
      out += ' ';
    }
  }
  out.append(value.data(), value.size());
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
