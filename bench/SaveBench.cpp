// Benchmarks of saving, each paired with a baseline measured in the same
// run, registered as "<name>/lib" and "<name>/base" followed by the size:
//
//  Save.Stream      PlainKVFile::Save to a stream, against a bare loop that
//                   writes the same lines to the same kind of stream.
//  Save.OverOld     the path form over an old file of the same keys with 1 %
//                   of the values changed, against the path form with no old
//                   file (the same output, without reading anything).
//  Save.Durable     fsync of the written file, rename over the target and
//                   fsync of the directory, alone: the cost of durability
//                   that both path forms above include. No baseline.
//
// The files are written in SAVE_BENCH_DIR, else in the system's temporary
// directory; the path forms measure that file system's fsync too.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "BenchSupport.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::Bench::Compare;
using ZUV::Settings::Bench::Figure;
using ZUV::Settings::Bench::RateAtLeast;
using ZUV::Settings::Bench::TimeAtMost;

using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;

namespace fs = std::filesystem;

const char* const kSections[] = {"network", "display", "audio",   "storage",
                                 "session", "plugins", "logging", "security"};

// Keys like "audio.cache.key1234" and short values, as settings files hold.
std::string KeyOf(std::size_t n) {
  return std::string(kSections[n % 8]) + (n % 3 == 0 ? ".cache" : ".general") +
         ".key" + std::to_string(n);
}

SettingsMap MakeStore(std::size_t entries, std::size_t changeEvery = 0) {
  SettingsMap store;
  for (std::size_t n = 0; n < entries; ++n) {
    std::string value = "value " + std::to_string(n * 7919 % 100000);
    if (changeEvery != 0 && n % changeEvery == 0) {
      value += " changed";
    }
    store.Set(KeyOf(n), value);
  }
  return store;
}

// The store of `entries` entries, built once and shared by a benchmark and
// its baseline, so that both walk the very same nodes in memory (a store
// built later, from a heap that earlier runs left fragmented, is walked at
// a very different speed).
const SettingsMap& SharedStore(std::size_t entries, std::size_t changeEvery) {
  static std::map<std::pair<std::size_t, std::size_t>, SettingsMap> stores;
  auto found = stores.find({entries, changeEvery});
  if (found == stores.end()) {
    found = stores
                .emplace(std::make_pair(entries, changeEvery),
                         MakeStore(entries, changeEvery))
                .first;
  }
  return found->second;
}

// A stream buffer like a file stream's (a 64 KiB buffer, written out when
// full) whose writes go nowhere, so both sides pay the same stream costs.
class DiscardingBuffer : public std::streambuf {
 public:
  DiscardingBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  std::size_t Bytes() const {
    return written_ + static_cast<std::size_t>(pptr() - pbase());
  }

 protected:
  int_type overflow(int_type c) override {
    written_ += static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

 private:
  char buffer_[64 * 1024];
  std::size_t written_ = 0;
};

void StreamLib(benchmark::State& state) {
  const SettingsMap& store =
      SharedStore(static_cast<std::size_t>(state.range(0)), 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    DiscardingBuffer buffer;
    std::ostream out(&buffer);
    if (!PlainKVFile::Save(store, out)) {
      state.SkipWithError("Save failed");
      return;
    }
    out.flush();
    bytes += buffer.Bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void StreamBase(benchmark::State& state) {
  const SettingsMap& store =
      SharedStore(static_cast<std::size_t>(state.range(0)), 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    DiscardingBuffer buffer;
    std::ostream out(&buffer);
    for (const auto& [key, value] : store) {
      out.write(key.data(), static_cast<std::streamsize>(key.size()));
      out.write(" = ", 3);
      out.write(value.data(), static_cast<std::streamsize>(value.size()));
      out.put('\n');
    }
    out.flush();
    bytes += buffer.Bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A directory of its own for the path benchmarks, removed on destruction.
class BenchDirectory {
 public:
  BenchDirectory() {
    const char* const chosen = std::getenv("SAVE_BENCH_DIR");
    std::string pattern =
        ((chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path()) /
         "zuv-save-bench.XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  ~BenchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) {
      fs::remove_all(path_, ignored);
    }
  }
  bool Valid() const { return !path_.empty(); }
  std::string File(const char* name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Two stores of the same keys, 1 % of the values different; saving them in
// turn over one file changes 1 % of its values every time.
void OverOldLib(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const SettingsMap* const stores[2] = {&SharedStore(entries, 0),
                                        &SharedStore(entries, 100)};
  const BenchDirectory dir;
  const std::string path = dir.File("settings.cfg");
  if (!dir.Valid() || !PlainKVFile::Save(*stores[0], path)) {
    state.SkipWithError("cannot prepare the old file");
    return;
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    turn ^= 1U;
    if (!PlainKVFile::Save(*stores[turn], path)) {
      state.SkipWithError("Save failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      static_cast<std::uintmax_t>(state.iterations()) * fs::file_size(path)));
}

void OverOldBase(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const SettingsMap* const stores[2] = {&SharedStore(entries, 0),
                                        &SharedStore(entries, 100)};
  const BenchDirectory dir;
  const std::string path = dir.File("settings.cfg");
  if (!dir.Valid()) {
    state.SkipWithError("cannot prepare the directory");
    return;
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(path.c_str());
    state.ResumeTiming();
    turn ^= 1U;
    if (!PlainKVFile::Save(*stores[turn], path)) {
      state.SkipWithError("Save failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      static_cast<std::uintmax_t>(state.iterations()) * fs::file_size(path)));
}

// What a path save does after writing its temporary file: fsync it, close
// it, rename it over the target, fsync the directory. The file is written
// outside the timed part, with the bytes a save of the store would write.
void Durable(benchmark::State& state) {
  const SettingsMap& store =
      SharedStore(static_cast<std::size_t>(state.range(0)), 0);
  const BenchDirectory dir;
  std::ostringstream text;
  PlainKVFile::Save(store, text);
  const std::string content = text.str();
  const std::string path = dir.File("settings.cfg");
  const std::string temporary = dir.File(".settings.cfg.tmp");
  const int directory = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir.Valid() || directory < 0) {
    state.SkipWithError("cannot prepare the directory");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const bool written =
        fd >= 0 && ::write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
    state.ResumeTiming();
    const bool durable = written && ::fsync(fd) == 0 && ::close(fd) == 0 &&
                         ::rename(temporary.c_str(), path.c_str()) == 0 &&
                         ::fsync(directory) == 0;
    if (!durable) {
      state.SkipWithError("write, fsync or rename failed");
      break;
    }
  }
  ::close(directory);
  state.SetBytesProcessed(static_cast<std::int64_t>(
      static_cast<std::uintmax_t>(state.iterations()) * content.size()));
}

using Benchmark = benchmark::internal::Benchmark;

void RegisterAll() {
  Compare("Save.Stream/lib", "Save.Stream/base",
          RateAtLeast(0.80).OnlyAt(1000000), StreamLib, StreamBase,
          [](Benchmark* side) {
            side->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
          });
  Compare("Save.OverOld/lib", "Save.OverOld/base", TimeAtMost(1.50), OverOldLib,
          OverOldBase, [](Benchmark* side) {
            side->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
          });
  // Included in both sides of Save.OverOld; reported for what it costs.
  Figure("Save.Durable", Durable)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  return ZUV::Settings::Bench::RunBenchmarks(argc, argv, RegisterAll);
}
