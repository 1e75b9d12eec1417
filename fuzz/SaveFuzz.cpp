// Fuzz target for PlainKVFile::Save: the input is a flag byte, then an old
// file and a list of changes, separated by the byte 0x1D. The flag's low bit
// tells whether the old file exists at the path (so that an existing empty
// file is tried as well as none); without it the old part only seeds the
// store. The store to save is what the old part loads to, with the changes
// applied: records separated by 0x1E, each "key 0x1F value" (set) or "key"
// alone (unset). The store is saved over the old file (or where there is
// none) and to a stream. When every entry can be written, both must load
// back to exactly the store, the old file's comment lines must still be there
// in their order, over an empty file or none the two must be the same bytes,
// with no changes the file must keep its bytes, no temporary file may
// remain, and a second save must change nothing. When one
// cannot, both must refuse and leave everything untouched.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::PlainKVFile;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::Fuzz::IsBlank;
using ZUV::Settings::Fuzz::Require;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Whether the loader can give back this entry from some line.
bool Expressible(const std::string& key, const std::string& value) {
  if (key.empty() || IsBlank(key.front()) || IsBlank(key.back()) ||
      key.find('=') != std::string::npos ||
      key.find('\n') != std::string::npos) {
    return false;
  }
  return value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back()) &&
                           value.find('\n') == std::string::npos);
}

Entries EntriesOf(const SettingsMap& store) {
  Entries entries;
  for (const auto& [key, value] : store) {
    entries.emplace_back(key, value);
  }
  return entries;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The comment lines of a file, each without a CR before its line feed (a
// line that had none may be given one when lines are appended after it).
std::vector<std::string> CommentLines(const std::string& bytes) {
  std::vector<std::string> comments;
  for (std::string& line : Split(bytes, '\n')) {
    if (!line.empty() && line[0] == '#') {
      if (line.back() == '\r') {
        line.pop_back();
      }
      comments.push_back(std::move(line));
    }
  }
  return comments;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios_base::binary);
  Require(static_cast<bool>(in));
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Require(out.good());
}

// The names in `directory`, "." and ".." left out.
std::vector<std::string> Listing(const std::string& directory) {
  std::vector<std::string> names;
  DIR* const dir = ::opendir(directory.c_str());
  Require(dir != nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

// One directory for the whole run, in memory where the system offers it,
// removed with whatever it holds when the run ends normally.
class WorkDirectory {
 public:
  static const std::string& Path() {
    static const WorkDirectory directory;
    return directory.path_;
  }

  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

 private:
  WorkDirectory()
      : path_(::access("/dev/shm", W_OK) == 0 ? "/dev/shm/zuv-save-fuzz.XXXXXX"
                                              : "/tmp/zuv-save-fuzz.XXXXXX") {
    Require(::mkdtemp(path_.data()) != nullptr);
  }
  ~WorkDirectory() {
    for (const std::string& name : Listing(path_)) {
      std::remove((path_ + "/" + name).c_str());
    }
    ::rmdir(path_.c_str());
  }

  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const bool oldFileExists = size != 0 && (data[0] & 1U) != 0;
  const std::string input =
      size == 0
          ? std::string()
          : std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = input.find('\x1d');
  const std::string old = input.substr(0, split);
  const std::string changes =
      split == std::string::npos ? std::string() : input.substr(split + 1);

  SettingsMap store;
  {
    std::istringstream in(old);
    Require(PlainKVFile::Load(&store, in));
  }
  if (!changes.empty()) {
    for (const std::string& record : Split(changes, '\x1e')) {
      const std::size_t separator = record.find('\x1f');
      if (separator == std::string::npos) {
        store.Unset(record);
      } else {
        store.Set(record.substr(0, separator), record.substr(separator + 1));
      }
    }
  }
  bool expressible = true;
  for (const auto& [key, value] : store) {
    expressible = expressible && Expressible(key, value);
  }

  const std::string path = WorkDirectory::Path() + "/settings.cfg";
  std::remove(path.c_str());
  if (oldFileExists) {
    WriteFile(path, old);
  }
  // What the path held before the save: no comment lines when nothing.
  const std::string oldFile = oldFileExists ? old : std::string();

  std::ostringstream out;
  const bool streamSaved = PlainKVFile::Save(store, out);
  const bool pathSaved = PlainKVFile::Save(store, path);
  Require(streamSaved == expressible);
  Require(pathSaved == expressible);

  const std::vector<std::string> files = Listing(WorkDirectory::Path());
  if (!expressible) {
    Require(out.str().empty());
    if (oldFileExists) {
      Require(files.size() == 1 && ReadFile(path) == old);
    } else {
      Require(files.empty());
    }
    return 0;
  }
  Require(files.size() == 1 && files[0] == "settings.cfg");

  const Entries expected = EntriesOf(store);
  {
    std::istringstream in(out.str());
    SettingsMap loaded;
    Require(PlainKVFile::Load(&loaded, in));
    Require(EntriesOf(loaded) == expected);
  }
  const std::string saved = ReadFile(path);
  {
    SettingsMap loaded;
    Require(PlainKVFile::Load(&loaded, path));
    Require(EntriesOf(loaded) == expected);
  }
  Require(CommentLines(saved) == CommentLines(oldFile));
  // Over an empty file, or none, the file holds what the stream form writes.
  if (oldFile.empty()) {
    Require(saved == out.str());
  }
  // Saving exactly what Load read from the file leaves it byte for byte,
  // repeated keys and all.
  if (oldFileExists && changes.empty()) {
    Require(saved == old);
  }

  // Saving what the file already holds leaves it byte for byte.
  Require(PlainKVFile::Save(store, path));
  Require(ReadFile(path) == saved);
  return 0;
}
