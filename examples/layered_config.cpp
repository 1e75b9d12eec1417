// Configuration in three layers, built from write proxies stacked over one
// another:
//
//   defaults     a SettingsMap loaded from a key=value file;
//   environment  EnvironmentSettings("LAYERED_"): LAYERED_NET_PORT
//                overrides net.port;
//   changes      a SettingsMap with the user's own changes.
//
//   WriteProxy withEnvironment(&defaults, &environment);
//   WriteProxy settings(&withEnvironment, &changes);
//
// A read through `settings` asks the user's changes first, then the
// environment, then the file. Writes land in the user's changes alone: the
// environment is read-only and the file's defaults are never touched, so
// resetting a user change (Unset) lets the environment's or the file's value
// show through again.
//
// Usage: layered-config <defaults.cfg>
#include <iostream>
#include <string>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::Accessor;
using ZUV::Settings::EnvironmentSettings;
using ZUV::Settings::Getter;
using ZUV::Settings::ISettings;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::WriteProxy;

const char* const kKeys[] = {"net.host", "net.port", "net.timeout", "ui.theme"};

// The layers, nearest the user first, each with the name printed for it.
struct Layer {
  const char* name;
  const ISettings* settings;
};

// Prints every key as `settings` reads it, and which layer answered.
void Show(const ISettings& settings, const Layer (&layers)[3]) {
  for (const char* key : kKeys) {
    std::string value;
    if (!settings.Get(key, value)) {
      std::cout << "  " << key << " is not set\n";
      continue;
    }
    const char* source = "?";
    for (const Layer& layer : layers) {
      std::string layerValue;
      if (layer.settings->Get(key, layerValue)) {
        source = layer.name;
        break;
      }
    }
    std::cout << "  " << key << " = " << value << "  (" << source << ")\n";
  }
  // What the application itself reads, typed, with its own defaults.
  const Getter get(&settings);
  std::cout << "  port " << get.Get("net.port", 80) << ", timeout "
            << get.Get("net.timeout", 10.0) << " s\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: layered-config <defaults.cfg>\n";
    return 2;
  }

  SettingsMap defaults;
  if (!PlainKVFile::Load(&defaults, std::string(argv[1]))) {
    std::cerr << "layered-config: cannot read defaults from " << argv[1]
              << "\n";
    return 1;
  }
  EnvironmentSettings environment("LAYERED_");
  SettingsMap changes;

  WriteProxy withEnvironment(&defaults, &environment);
  WriteProxy settings(&withEnvironment, &changes);
  const Layer layers[3] = {
      {"user", &changes}, {"environment", &environment}, {"file", &defaults}};

  std::cout << "file and environment\n";
  Show(settings, layers);

  const Accessor user(&settings);
  user.Set("net.port", 8443);
  user.Set("ui.theme", "dark");
  std::cout << "after the user sets net.port and ui.theme\n";
  Show(settings, layers);

  user.Unset("net.port");
  std::cout << "after the user resets net.port\n";
  Show(settings, layers);

  // The user's writes never reached the lower layers.
  const Getter file(&defaults);
  std::cout << "the file's values are unchanged: net.port = "
            << file.Get("net.port", "")
            << ", ui.theme = " << file.Get("ui.theme", "") << "\n";
  return 0;
}
