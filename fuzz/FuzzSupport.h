// Small pieces shared by the fuzz targets.
#ifndef ZUV_SETTINGS_FUZZ_FUZZSUPPORT_H
#define ZUV_SETTINGS_FUZZ_FUZZSUPPORT_H

#include <cstdlib>

namespace ZUV {
namespace Settings {
namespace Fuzz {

// A finding: abort, so that libFuzzer keeps the input that led here.
inline void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The six white-space bytes of the key=value format, listed one by one
// rather than classified, so that the check does not share the library's
// classification.
inline bool IsBlank(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace Fuzz
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_FUZZ_FUZZSUPPORT_H
