// Fuzz target for PlainKVFile::Load: arbitrary bytes go through the stream
// form into a recording target, and the writes must be exactly those of an
// independent, deliberately plain reading of the format written out below.
// Any difference, or any write that breaks the promises about keys and
// values, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::ISettings;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Fuzz::IsBlank;
using ZUV::Settings::Fuzz::Require;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Bytes [begin, end) of `line` without white space at either end.
std::string Stripped(const std::string& line, std::size_t begin,
                     std::size_t end) {
  while (begin < end && IsBlank(line[begin])) {
    ++begin;
  }
  while (end > begin && IsBlank(line[end - 1])) {
    --end;
  }
  return line.substr(begin, end - begin);
}

// The format as the user documentation states it. Counts the lines too.
Entries ExpectedWrites(const std::string& bytes, std::size_t& lines) {
  Entries writes;
  lines = 0;
  std::size_t start = 0;
  // Bytes after the last line feed form a line only when there are some.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      end = bytes.size();
    }
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    ++lines;

    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::size_t separator = line.find('=');
    if (separator == std::string::npos) {
      continue;
    }
    std::string key = Stripped(line, 0, separator);
    if (key.empty()) {
      continue;
    }
    writes.emplace_back(std::move(key),
                        Stripped(line, separator + 1, line.size()));
  }
  return writes;
}

// Records every write, checking each as it arrives. The loader never reads
// from or removes in its target, so those calls abort.
class CheckingTarget : public ISettings {
 public:
  bool Get(const std::string&, std::string&) const override { std::abort(); }
  bool Set(const std::string& key, const std::string& value) override {
    Require(!key.empty());
    Require(key.find('=') == std::string::npos);
    Require(key.find('\n') == std::string::npos);
    Require(!IsBlank(key.front()) && !IsBlank(key.back()));
    Require(value.find('\n') == std::string::npos);
    Require(value.empty() ||
            (!IsBlank(value.front()) && !IsBlank(value.back())));
    writes.emplace_back(key, value);
    // Alternate refusals: the loader must not care about Set's result.
    return writes.size() % 2 == 0;
  }
  bool Unset(const std::string&) override { std::abort(); }

  Entries writes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::size_t lines = 0;
  const Entries expected = ExpectedWrites(bytes, lines);

  std::istringstream in(bytes);
  CheckingTarget target;
  Require(PlainKVFile::Load(&target, in));
  Require(in.fail() && in.eof() && !in.bad());
  Require(target.writes.size() <= lines);
  Require(target.writes == expected);

  // Through a store, the last write of each key is what remains.
  std::map<std::string, std::string> last;
  for (const auto& entry : expected) {
    last[entry.first] = entry.second;
  }
  std::istringstream again(bytes);
  SettingsMap store;
  Require(PlainKVFile::Load(&store, again));
  for (const auto& entry : last) {
    std::string stored;
    Require(store.Get(entry.first, stored));
    Require(stored == entry.second);
  }
  return 0;
}
