// Demonstration program: drives the settings library through a fixed script
// and prints one trace line per operation, so its output never changes.
//
// The traced operations write to std::cout. Defining ZUV_SETTINGS_DEMO_NO_MAIN
// before including this file leaves out main, so that tests can call them
// with std::cout redirected.
#include <iostream>
#include <string>

#include "settings/Settings.h"

using ZUV::Settings::Accessor;
using ZUV::Settings::Getter;
using ZUV::Settings::ISettings;

// Names a configuration file; replaced by the first argument, when given.
// The run itself loads no file.
const char* cfgFile = "zuv.cfg";

// Writes `value` under `key` and prints the value before, the result and the
// value after, each read with the value type's default.
template <typename T>
void SetVal(ISettings& target, const std::string& key, T value) {
  const Accessor accessor(&target);
  std::cout << " Set '" << key << "' to '" << value << "': ";
  std::cout << "  before: '" << accessor.Get(key, T()) << "'";
  std::cout << "  return: '" << accessor.Set(key, value) << "'";
  std::cout << "  after: '" << accessor.Get(key, T()) << "'";
  std::cout << std::endl;
}

// A text is traced and stored as a std::string; null stands for "".
template <>
void SetVal<const char*>(ISettings& target, const std::string& key,
                         const char* value) {
  SetVal<std::string>(target, key,
                      value != nullptr ? std::string(value) : std::string());
}

// Removes `key` and prints the text before, the result and the text after.
void UnsetVal(ISettings& target, const std::string& key) {
  const Accessor accessor(&target);
  std::cout << " Unset '" << key << "': ";
  std::cout << "  before: '" << accessor.Get(key, "") << "'";
  std::cout << "  return: '" << accessor.Unset(key) << "'";
  std::cout << "  after: '" << accessor.Get(key, "") << "'";
  std::cout << std::endl;
}

// Reads `key` as a T, with T's default, and prints it.
template <typename T>
void GetVal(ISettings& target, const std::string& key) {
  const Getter getter(&target);
  std::cout << " Get '" << key << "': ";
  std::cout << "  result: '" << getter.Get(key, T()) << "'";
  std::cout << std::endl;
}

#ifndef ZUV_SETTINGS_DEMO_NO_MAIN
int main(int argc, char* argv[]) {
  if (argc > 1) {
    cfgFile = argv[1];
  }

  using ZUV::Settings::GroupProxy;
  using ZUV::Settings::SettingsMap;
  using ZUV::Settings::WriteProxy;

  std::cout << "Create map1" << std::endl;
  SettingsMap map1;
  SetVal(map1, "name", "map");
  SetVal(map1, "id", 1);
  SetVal(map1, "id", 101);
  SetVal(map1, "value", 1.123);
  SetVal(map1, "proxy2.id", 202);
  SetVal(map1, "proxy2.value", 1.1);
  SetVal(map1, "proxy2.deleted", "true");

  std::cout << "Create group proxy1" << std::endl;
  GroupProxy proxy1(&map1, "proxy1", ".");
  SetVal(proxy1, "name", "proxy1");
  SetVal(proxy1, "id", 201);
  SetVal(proxy1, "value", 2.123);

  std::cout << "Create group proxy2" << std::endl;
  GroupProxy proxy2(&map1, "proxy2", ".");
  SetVal(proxy2, "name", "proxy2");
  SetVal(proxy2, "value", 1.2);

  std::cout << "Create map2 & writeproxy2" << std::endl;
  SettingsMap map2;
  WriteProxy writeproxy2(&proxy2, &map2);
  SetVal(writeproxy2, "name", "writeproxy3");
  GetVal<int>(writeproxy2, "id");
  SetVal(writeproxy2, "value", 3.123);
  SetVal(writeproxy2, "deleted", "false");
  UnsetVal(writeproxy2, "deleted");
  UnsetVal(writeproxy2, "deleted");

  std::cout << "Get via map1" << std::endl;
  GetVal<std::string>(map1, "name");
  GetVal<int>(map1, "id");
  GetVal<double>(map1, "value");
  GetVal<std::string>(map1, "proxy1.name");
  GetVal<int>(map1, "proxy1.id");
  GetVal<double>(map1, "proxy1.value");
  GetVal<std::string>(map1, "proxy2.name");
  GetVal<int>(map1, "proxy2.id");
  GetVal<double>(map1, "proxy2.value");
  GetVal<std::string>(map1, "proxy2.deleted");

  std::cout << "Get via map2" << std::endl;
  GetVal<std::string>(map2, "name");
  GetVal<int>(map2, "id");
  GetVal<double>(map2, "value");
  GetVal<std::string>(map2, "deleted");

  return 0;
}
#endif
