#include "settings/Getter.h"

#include <string>

#include "settings/internal/NumberText.h"

namespace ZUV {
namespace Settings {

bool Getter::TryGet(const std::string& key, int& value) const {
  std::string text;
  int number = 0;
  if (!TryGet(key, text) || !Internal::ReadWholeInt(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, long& value) const {
  std::string text;
  long number = 0;
  if (!TryGet(key, text) || !Internal::ReadWholeLong(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, unsigned long& value) const {
  std::string text;
  unsigned long number = 0;
  if (!TryGet(key, text) || !Internal::ReadWholeUnsignedLong(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, double& value) const {
  std::string text;
  double number = 0.0;
  if (!TryGet(key, text) || !Internal::ReadWholeDouble(text, number)) {
    return false;
  }
  value = number;
  return true;
}

bool Getter::TryGet(const std::string& key, bool& value) const {
  std::string text;
  bool flag = false;
  if (!TryGet(key, text) || !Internal::ReadBoolWord(text, flag)) {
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
