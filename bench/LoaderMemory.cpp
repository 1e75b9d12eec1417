// Loads a generated input of a given size through PlainKVFile::Load into a
// target that keeps nothing, and prints the peak resident memory of the
// process. The input is produced on the fly by a stream buffer, so the
// process holds only a small window of it: whatever grows with the input
// size is the loader's.
//
//   settings-loader-memory MEGABYTES
//
// prints "bytes=<input bytes> entries=<entries written> peak_rss_kb=<peak>
// growth_goal_kb=<goal>", the goal being how much more a 200 MB load may
// peak at than a 1 MB one (bench/report.py compares the two runs).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::ISettings;
using ZUV::Settings::PlainKVFile;

// Produces `total` bytes of short key=value lines, with a comment and a
// blank line now and then, one window of a few kilobytes at a time.
class GeneratedInput : public std::streambuf {
 public:
  explicit GeneratedInput(unsigned long long total) : left_(total) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    if (left_ == 0) {
      return traits_type::eof();
    }
    std::size_t used = 0;
    while (used + kLongestLine < sizeof window_) {
      ++line_;
      int length;
      if (line_ % 16 == 0) {
        length = std::snprintf(window_ + used, kLongestLine, "# part %lu\n",
                               line_ / 16);
      } else if (line_ % 16 == 7) {
        length = std::snprintf(window_ + used, kLongestLine, "\n");
      } else {
        length = std::snprintf(window_ + used, kLongestLine, "k%lu = %lu\n",
                               line_ % 100000, line_);
      }
      used += static_cast<std::size_t>(length);
    }
    if (used > left_) {
      used = static_cast<std::size_t>(left_);
    }
    left_ -= used;
    setg(window_, window_, window_ + used);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t kLongestLine = 64;
  char window_[8192];
  unsigned long long left_;
  unsigned long line_ = 0;
};

class DiscardingTarget final : public ISettings {
 public:
  bool Get(const std::string&, std::string&) const override { return false; }
  bool Set(const std::string&, const std::string&) override {
    ++entries_;
    return true;
  }
  bool Unset(const std::string&) override { return false; }
  unsigned long long Entries() const { return entries_; }

 private:
  unsigned long long entries_ = 0;
};

// Goal: memory grows with the longest line, not with the input, so a 200 MB
// load peaks at most this much above a 1 MB load.
constexpr long kGrowthGoalKb = 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MEGABYTES\n", argv[0]);
    return 2;
  }
  const unsigned long long bytes =
      std::strtoull(argv[1], nullptr, 10) * 1024ULL * 1024ULL;
  GeneratedInput input(bytes);
  std::istream in(&input);
  DiscardingTarget target;
  if (!PlainKVFile::Load(&target, in)) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%llu entries=%llu peak_rss_kb=%ld growth_goal_kb=%ld\n",
              bytes, target.Entries(), usage.ru_maxrss, kGrowthGoalKb);
  return 0;
}
