// A program outside the library that uses it the way an adopter would: it
// includes the installed header, links the library and touches each kind
// of object once. It prints one line that the caller compares, and exits
// non-zero when a value does not come out as written.
#include <iostream>
#include <sstream>
#include <string>

#include "settings/Settings.h"

int main() {
  using ZUV::Settings::Accessor;
  using ZUV::Settings::GroupProxy;
  using ZUV::Settings::PlainKVFile;
  using ZUV::Settings::SettingsMap;

  SettingsMap store;
  std::istringstream text(
      "# defaults\n"
      "net.port = 8080\n"
      "net.host=example.org\n"
      "ui.scale=1.5\n");
  if (!PlainKVFile::Load(&store, text)) {
    std::cerr << "consumer: loading the stream failed\n";
    return 1;
  }

  GroupProxy net(&store, "net", ".");
  const Accessor netValues(&net);
  const int port = netValues.Get("port", 0);
  const std::string host = netValues.Get("host", "localhost");
  if (!netValues.Set("retries", 3)) {
    std::cerr << "consumer: writing through the group failed\n";
    return 1;
  }

  GroupProxy ui(&store, "ui", ".");
  const Accessor uiValues(&ui);
  // The double default selects the double read; cppcheck resolves the call
  // to the bool overload.
  // cppcheck-suppress assignBoolToFloat
  const double scale = uiValues.Get("scale", 1.0);

  std::string retries;
  if (!store.Get("net.retries", retries)) {
    std::cerr << "consumer: net.retries missing from the store\n";
    return 1;
  }

  std::cout << "zuv-settings consumer: host=" << host << " port=" << port
            << " scale=" << scale << " retries=" << retries << '\n';
  return 0;
}
