// Saves a store of 100 keys over an old file of a given size made of
// comment lines, and prints the peak resident memory of the process. The
// old file is written in small blocks, so the process holds only a small
// window of it: whatever grows with its size is the saver's.
//
//   settings-save-memory MEGABYTES [DIRECTORY]
//
// prints "old_bytes=<size> peak_rss_kb=<peak> growth_goal_kb=<goal>", the
// goal being how much more a save over a 200 MB old file may peak at than
// one over a 1 MB file (bench/report.py compares the two runs). The file is
// written in DIRECTORY (default: the system's temporary directory) and
// removed.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;

// Writes `total` bytes of comment lines to `path`, a block at a time.
bool WriteComments(const std::string& path, unsigned long long total) {
  std::FILE* const file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  char block[8192];
  unsigned long line = 0;
  bool written = true;
  while (total != 0 && written) {
    std::size_t used = 0;
    while (used + 64 < sizeof block) {
      used += static_cast<std::size_t>(std::snprintf(
          block + used, 64, "# comment line %lu of the file\n", ++line));
    }
    if (used > total) {
      used = static_cast<std::size_t>(total);
    }
    written = std::fwrite(block, 1, used, file) == used;
    total -= used;
  }
  return std::fclose(file) == 0 && written;
}

// Goal: memory grows with the longest old line, not with the old file, so
// a save over 200 MB peaks at most this much above one over 1 MB.
constexpr long kGrowthGoalKb = 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s MEGABYTES [DIRECTORY]\n", argv[0]);
    return 2;
  }
  const unsigned long long bytes =
      std::strtoull(argv[1], nullptr, 10) * 1024ULL * 1024ULL;
  const std::filesystem::path directory =
      argc == 3 ? std::filesystem::path(argv[2])
                : std::filesystem::temp_directory_path();
  std::string pattern = (directory / "zuv-save-memory.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a directory in %s\n",
                 directory.c_str());
    return 1;
  }
  const std::string path = pattern + "/settings.cfg";
  SettingsMap store;
  for (int i = 0; i < 100; ++i) {
    store.Set("section.key" + std::to_string(i), "value " + std::to_string(i));
  }
  const bool saved =
      WriteComments(path, bytes) && PlainKVFile::Save(store, path);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (!saved) {
    std::fprintf(stderr, "save failed\n");
    return 1;
  }
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  getrusage(RUSAGE_SELF, &usage);
  std::printf("old_bytes=%llu peak_rss_kb=%ld growth_goal_kb=%ld\n", bytes,
              usage.ru_maxrss, kGrowthGoalKb);
  return 0;
}
