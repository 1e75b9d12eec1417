// An application's configuration, built from the library's pieces:
//
//  - the defaults are loaded from a key=value file (PlainKVFile) into a
//    SettingsMap;
//  - a WriteProxy lays a second SettingsMap, the user's overrides, over the
//    defaults: reads see the user's value where there is one and the default
//    otherwise, and every change the user makes lands in the overrides, so
//    the defaults are never modified and "reset to default" is an Unset;
//  - each module gets its own GroupProxy ("net", "ui") over the write proxy
//    and works with short keys ("port", "theme") without knowing where they
//    are stored;
//  - modules read typed values with a default for keys that the file does
//    not set, through a Getter (read-only) or an Accessor (read and write);
//  - with a user file, the overrides saved by the last run are loaded into
//    the write proxy's cache at start, and at the end the overrides are
//    saved back (PlainKVFile::Save), atomically and keeping whatever the
//    user wrote in the file by hand.
//
// Usage: app-config <defaults.cfg> [<user.cfg>]
#include <fstream>
#include <iostream>
#include <string>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::Accessor;
using ZUV::Settings::Getter;
using ZUV::Settings::GroupProxy;
using ZUV::Settings::ISettings;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::WriteProxy;

// What the network module needs, read from its own group. It only reads,
// so it takes the settings as const and binds a Getter.
struct NetConfig {
  std::string host;
  int port = 0;
  double timeoutSeconds = 0.0;
  bool useTls = false;
  int retries = 0;

  static NetConfig Read(const ISettings& settings) {
    const Getter get(&settings);
    NetConfig config;
    config.host = get.Get("host", "localhost");
    config.port = get.Get("port", 80);
    // The double default selects the double read; cppcheck resolves the
    // call to the bool overload.
    // cppcheck-suppress assignBoolToFloat
    config.timeoutSeconds = get.Get("timeout", 10.0);
    config.useTls = get.Get("use_tls", false);
    config.retries = get.Get("retries", 3);  // not in the defaults file
    return config;
  }
};

std::ostream& operator<<(std::ostream& out, const NetConfig& config) {
  return out << "net: host=" << config.host << " port=" << config.port
             << " timeout=" << config.timeoutSeconds
             << "s tls=" << (config.useTls ? "on" : "off")
             << " retries=" << config.retries;
}

struct UiConfig {
  std::string theme;
  int fontSize = 0;
  bool showToolbar = false;
  std::string title;

  static UiConfig Read(const ISettings& settings) {
    const Getter get(&settings);
    UiConfig config;
    config.theme = get.Get("theme", "system");
    config.fontSize = get.Get("font_size", 10);
    config.showToolbar = get.Get("show_toolbar", true);
    config.title = get.Get("title", "Untitled");
    return config;
  }
};

std::ostream& operator<<(std::ostream& out, const UiConfig& config) {
  return out << "ui: theme=" << config.theme << " font_size=" << config.fontSize
             << " toolbar=" << (config.showToolbar ? "shown" : "hidden")
             << " title='" << config.title << "'";
}

// Prints every entry of the overrides, in key order.
void ShowOverrides(const SettingsMap& overrides) {
  std::cout << "  " << overrides.Size() << " overrides:";
  for (const auto& [key, value] : overrides) {
    std::cout << " " << key << "=" << value;
  }
  std::cout << "\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: app-config <defaults.cfg> [<user.cfg>]\n";
    return 2;
  }

  SettingsMap defaults;
  if (!PlainKVFile::Load(&defaults, std::string(argv[1]))) {
    std::cerr << "app-config: cannot read defaults from " << argv[1] << "\n";
    return 1;
  }

  SettingsMap overrides;
  WriteProxy settings(&defaults, &overrides);
  GroupProxy net(&settings, "net", ".");
  GroupProxy ui(&settings, "ui", ".");

  std::cout << "defaults\n";
  std::cout << "  " << NetConfig::Read(net) << "\n";
  std::cout << "  " << UiConfig::Read(ui) << "\n";

  // The user's file holds only what the user changed. A missing file is a
  // first run; a file that exists but cannot be read is not overwritten,
  // since saving drops from it every key the overrides do not hold.
  const std::string userFile = argc == 3 ? argv[2] : "";
  if (!userFile.empty()) {
    std::ifstream in(userFile);
    if (in.is_open() && !PlainKVFile::Load(&overrides, in)) {
      std::cerr << "app-config: cannot read " << userFile << "\n";
      return 1;
    }
    std::cout << "with the user's saved overrides\n";
    ShowOverrides(overrides);
    std::cout << "  " << NetConfig::Read(net) << "\n";
    std::cout << "  " << UiConfig::Read(ui) << "\n";
  }

  // The user changes a few things; each module writes through its group.
  const Accessor netAccess(&net);
  const Accessor uiAccess(&ui);
  netAccess.Set("port", 8443);
  netAccess.Set("timeout", 0.75);
  uiAccess.Set("theme", "dark");
  uiAccess.Set("show_toolbar", 0);

  std::cout << "after the user's changes\n";
  std::cout << "  " << NetConfig::Read(net) << "\n";
  std::cout << "  " << UiConfig::Read(ui) << "\n";

  // The changes live in the overrides, under the full keys, as text; the
  // defaults still hold what the file said.
  const Getter userValues(&overrides);
  const Getter defaultValues(&defaults);
  std::cout << "stored overrides: net.port=" << userValues.Get("net.port", "")
            << " net.timeout=" << userValues.Get("net.timeout", "")
            << " ui.theme=" << userValues.Get("ui.theme", "") << "\n";
  std::cout << "defaults unchanged: net.port="
            << defaultValues.Get("net.port", "")
            << " ui.theme=" << defaultValues.Get("ui.theme", "") << "\n";

  // Resetting a value to its default removes the override.
  uiAccess.Unset("theme");
  std::cout << "after resetting ui.theme\n";
  std::cout << "  " << UiConfig::Read(ui) << "\n";

  if (!userFile.empty()) {
    if (!PlainKVFile::Save(overrides, userFile)) {
      std::cerr << "app-config: cannot save " << userFile << "\n";
      return 1;
    }
    std::cout << "saved to the user file\n";
    ShowOverrides(overrides);
  }
  return 0;
}
