// Saves the entries given on its command line to a file with
// PlainKVFile::Save, so that tests can change a file from another process:
//   settings-save-tool PATH [KEY=VALUE]...
// Exits with 0 when the file was saved, 1 when Save failed, 2 on bad usage.
#include <cstdio>
#include <string>

#include "settings/Settings.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH [KEY=VALUE]...\n", argv[0]);
    return 2;
  }
  ZUV::Settings::SettingsMap contents;
  for (int i = 2; i < argc; ++i) {
    const std::string entry = argv[i];
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "%s: not KEY=VALUE: %s\n", argv[0], argv[i]);
      return 2;
    }
    contents.Set(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return ZUV::Settings::PlainKVFile::Save(contents, argv[1]) ? 0 : 1;
}
