// A shared library of an adopter's that uses ZUV Settings internally.
#include "plugin.h"

#include <sstream>
#include <string>

#include "settings/Settings.h"

std::string PluginSummary() {
  using ZUV::Settings::Accessor;
  using ZUV::Settings::GroupProxy;
  using ZUV::Settings::PlainKVFile;
  using ZUV::Settings::SettingsMap;

  SettingsMap store;
  std::istringstream text("plugin.level = 3\nplugin.name=demo\n");
  if (!PlainKVFile::Load(&store, text)) {
    return "";
  }
  // The group joins its name, the separator and the key, so "level" below is looked up in the
  // store as "plugin.level".
  GroupProxy plugin(&store, "plugin", ".");
  const Accessor values(&plugin);
  // Both defaults differ from the loaded text, so a key that is not found changes the line the
  // caller compares.
  const int level = values.Get("level", 0);
  const std::string name = values.Get("name", "none");
  return "zuv-settings plugin: level=" + std::to_string(level) +
         " name=" + name;
}
