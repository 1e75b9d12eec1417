/*
 * Turns the text a provider holds into typed values, in two families that both start from the
 * string TryGet. The checked reads share one template, which pairs that lookup with a whole-text
 * converter. The defaulted reads branch on the lookup alone: an absent key gives the default,
 * while a found text is converted leniently or, for strings, returned as it is.
 */
#include "settings/Getter.h"

#include <string>

#include "settings/internal/NumberText.h"

namespace ZUV {
namespace Settings {
namespace {

// The strict read: the text under `key`, converted whole by `read`. `value`
// is left as it was unless the key is found and its text converts.
template <typename Number>
bool TryGetWhole(const Getter& getter, const std::string& key,
                 bool (*read)(const std::string&, Number&), Number& value) {
  std::string text;
  // The conversion goes into a local, so whatever `read` leaves there on failure never reaches the
  // caller.
  Number number{};
  if (!getter.TryGet(key, text) || !read(text, number)) {
    return false;
  }
  value = number;
  return true;
}

}  // namespace

bool Getter::TryGet(const std::string& key, int& value) const {
  return TryGetWhole(*this, key, Internal::ReadWholeInt, value);
}

bool Getter::TryGet(const std::string& key, long& value) const {
  return TryGetWhole(*this, key, Internal::ReadWholeLong, value);
}

bool Getter::TryGet(const std::string& key, unsigned long& value) const {
  return TryGetWhole(*this, key, Internal::ReadWholeUnsignedLong, value);
}

bool Getter::TryGet(const std::string& key, double& value) const {
  return TryGetWhole(*this, key, Internal::ReadWholeDouble, value);
}

bool Getter::TryGet(const std::string& key, bool& value) const {
  return TryGetWhole(*this, key, Internal::ReadBoolWord, value);
}

bool Getter::Get(const std::string& key, bool defaultValue) const {
  // Borrows the int read, with the default carried as 1 or 0 so that it survives the != 0 test: an
  // absent key with default true gives 1, hence true.
  return Get(key, defaultValue ? 1 : 0) != 0;
}

int Getter::Get(const std::string& key, int defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return Internal::ReadInt(text.c_str());
}

long Getter::Get(const std::string& key, long defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return Internal::ReadLong(text);
}

unsigned long Getter::Get(const std::string& key,
                          unsigned long defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return Internal::ReadUnsignedLong(text);
}

double Getter::Get(const std::string& key, double defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return Internal::ReadDouble(text);
}

std::string Getter::Get(const std::string& key,
                        const std::string& defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue;
  }
  return text;
}

// Needed beside the std::string overload: without it a string literal would pick the bool read,
// since pointer to bool is a standard conversion and beats the user-defined one to std::string.
std::string Getter::Get(const std::string& key,
                        const char* defaultValue) const {
  std::string text;
  if (!TryGet(key, text)) {
    return defaultValue != nullptr ? std::string(defaultValue) : std::string();
  }
  return text;
}

}  // namespace Settings
}  // namespace ZUV
