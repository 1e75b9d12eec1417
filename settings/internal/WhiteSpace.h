// The white space of the plain key=value format and of the number reads:
// the six bytes for which isspace is true in the default "C" locale.
// Internal: not installed, not part of the library's interface.
#ifndef ZUV_SETTINGS_INTERNAL_WHITE_SPACE_H
#define ZUV_SETTINGS_INTERNAL_WHITE_SPACE_H

namespace ZUV {
namespace Settings {
namespace Internal {

// Space, \t, \n, \v, \f and \r. Compared as unsigned values, so bytes
// 0x80-0xFF are never white space whatever the host's locale or char
// signedness.
inline bool IsWhiteSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// The first byte in [first, last) that is not white space, or `last`.
inline const char* SkipWhiteSpace(const char* first, const char* last) {
  while (first != last && IsWhiteSpace(*first)) {
    ++first;
  }
  return first;
}

// One past the last byte in [first, last) that is not white space, or
// `first` when there is none.
inline const char* SkipWhiteSpaceBack(const char* first, const char* last) {
  while (last != first && IsWhiteSpace(last[-1])) {
    --last;
  }
  return last;
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_WHITE_SPACE_H
