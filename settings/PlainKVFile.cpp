#include "settings/PlainKVFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/internal/LineGrammar.h"
#include "settings/internal/RepeatedKeys.h"
#include "settings/internal/WhiteSpace.h"

namespace ZUV {
namespace Settings {

namespace {

using Internal::AppendEntry;
using Internal::AppendWithValue;
using Internal::CanWriteEntry;
using Internal::ClassifyLine;
using Internal::LineKind;
using Internal::LineParts;

// Output is gathered into blocks of this size before it is written.
constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

// A file descriptor, closed when it goes out of scope unless closed before.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
    }
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
    }
    fd_ = fd;
  }
  // Closes now and reports close's result (it may report a write error).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes all of [data, data + size) to `fd`, retrying short writes and
// interrupted calls. False on any other failure (full disk, file-size
// limit, I/O error).
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Gathers output into blocks and writes each to a file descriptor,
// remembering whether every write succeeded.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) { block_.reserve(kBlockSize); }

  std::string& Block() { return block_; }
  // Writes the block out once it is full enough.
  void Commit() {
    if (block_.size() >= kBlockSize) {
      Flush();
    }
  }
  // Writes out what is gathered; false when any write so far failed.
  bool Flush() {
    if (ok_ && !block_.empty()) {
      ok_ = WriteAll(fd_, block_.data(), block_.size());
    }
    block_.clear();
    return ok_;
  }
  bool Ok() const { return ok_; }

 private:
  int fd_;
  std::string block_;
  bool ok_ = true;
};

// Reads a file descriptor one line at a time through a fixed buffer, so
// memory follows the longest line and not the size of the file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kBlockSize) {}

  // The next line, without its line feed, in `line`; `ended` tells whether
  // a line feed ended it (only a file's last line may lack one). False at
  // the end of the input, and on a read error (then Failed() is true).
  bool Next(std::string& line, bool& ended) {
    line.clear();
    for (;;) {
      if (position_ == filled_ && !Fill()) {
        ended = false;
        return !failed_ && !line.empty();
      }
      const char* const start = buffer_.data() + position_;
      const std::size_t available = filled_ - position_;
      const auto* const feed =
          static_cast<const char*>(std::memchr(start, '\n', available));
      if (feed != nullptr) {
        const auto length = static_cast<std::size_t>(feed - start);
        line.append(start, length);
        position_ += length + 1;
        ended = true;
        return true;
      }
      line.append(start, available);
      position_ = filled_;
    }
  }

  bool Failed() const { return failed_; }

 private:
  bool Fill() {
    position_ = 0;
    filled_ = 0;
    if (failed_) {
      return false;
    }
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        failed_ = true;
        return false;
      }
      filled_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool failed_ = false;
};

// One entry of the store being saved, and whether the old file held it.
struct SavedEntry {
  std::string_view key;
  const std::string* value;
  bool found;
};

// The entries of the store being saved, in key order, for lookups by the
// keys seen in the old file. Holds pointers into the store, which outlives
// it; memory follows the number of entries.
class EntryList {
 public:
  // Lists the entries of `source`; false, as soon as one is met, when an
  // entry cannot be written. One walk over the store serves both.
  bool List(const SettingsMap& source) {
    entries_.reserve(source.Size());
    for (const auto& [key, value] : source) {
      if (!CanWriteEntry(key, value)) {
        return false;
      }
      entries_.push_back(SavedEntry{key, &value, false});
    }
    return true;
  }

  // The entry under `key`, or null. A file written by a save holds its
  // keys in key order, so the entry after the one found last is tried
  // first; else a binary search (std::string_view orders as the store
  // does, by unsigned bytes).
  SavedEntry* Find(std::string_view key) {
    if (next_ < entries_.size() && entries_[next_].key == key) {
      return &entries_[next_++];
    }
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const SavedEntry& entry, std::string_view wanted) {
                           return entry.key < wanted;
                         });
    if (found == entries_.end() || found->key != key) {
      return nullptr;
    }
    next_ = static_cast<std::size_t>(found - entries_.begin()) + 1;
    return &*found;
  }

  std::vector<SavedEntry>& Entries() { return entries_; }

 private:
  std::vector<SavedEntry> entries_;
  std::size_t next_ = 0;
};

// Writes the new file from the old file's lines and the store's entries;
// see PlainKVFile::Save.
class Merger {
 public:
  Merger(EntryList& entries, BlockWriter& writer)
      : entries_(entries), writer_(writer) {}

  // One line of the old file, without its line feed; `ended` tells whether
  // a line feed ended it.
  void OldLine(const std::string& line, bool ended) {
    if (first_) {
      first_ = false;
      if (ended && !line.empty() && line.back() == '\r') {
        lineEnding_ = "\r\n";
      }
    }
    const LineParts parts = ClassifyLine(line);
    const std::string* newValue = nullptr;  // set when the value changes
    if (parts.kind == LineKind::kEntry) {
      SavedEntry* const entry = entries_.Find(parts.key);
      if (entry == nullptr) {
        return;  // no longer in the store: the line goes
      }
      entry->found = true;
      if (parts.value != *entry->value) {
        newValue = entry->value;
      }
    }
    std::string& out = writer_.Block();
    EndOpenLine(out);
    if (newValue == nullptr) {
      out += line;
      if (ended) {
        out += '\n';
      }
    } else {
      AppendWithValue(out, line, parts.separator, *newValue);
      if (ended) {
        out += lineEnding_;
      }
    }
    open_ = !ended;
    // A rewritten line has lost the CR its old value may have ended in.
    openEndsInCr_ =
        open_ && newValue == nullptr && !line.empty() && line.back() == '\r';
    writer_.Commit();
  }

  // Appends the entries the old file did not hold, in key order.
  void AppendMissing() {
    for (const SavedEntry& entry : entries_.Entries()) {
      if (!entry.found) {
        std::string& out = writer_.Block();
        EndOpenLine(out);
        AppendEntry(out, entry.key, *entry.value, lineEnding_);
        writer_.Commit();
      }
    }
  }

 private:
  // The old file's last line may lack its line ending; it gets one only
  // when more lines follow. In a CR LF file, a last line that ends in CR
  // lacks only the line feed.
  void EndOpenLine(std::string& out) {
    if (open_) {
      out += openEndsInCr_ && lineEnding_[0] == '\r' ? "\n" : lineEnding_;
      open_ = false;
    }
  }

  EntryList& entries_;
  BlockWriter& writer_;
  const char* lineEnding_ = "\n";  // that of the old file's first line
  bool first_ = true;
  bool open_ = false;
  bool openEndsInCr_ = false;
};

// Merges the old file (read through `reader`, or none) with the store's
// entries into `writer`. False when reading the old file failed.
bool MergeInto(EntryList& entries, LineReader* reader, BlockWriter& writer) {
  Merger merger(entries, writer);
  if (reader != nullptr) {
    std::string line;
    bool ended = false;
    while (reader->Next(line, ended)) {
      merger.OldLine(line, ended);
    }
    if (reader->Failed()) {
      return false;
    }
  }
  merger.AppendMissing();
  return true;
}

// Follows `path` through symbolic links to the file it finally names
// (which need not exist). False for a loop or too long a chain, or when a
// link cannot be read.
bool ResolveLinks(std::string path, std::string& resolved) {
  constexpr int kMostLinks = 40;  // as the kernel allows in one lookup
  for (int hop = 0; hop <= kMostLinks; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        return false;
      }
      resolved = path;  // not there yet: created by the rename
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      resolved = path;
      return true;
    }
    std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
      return false;  // unreadable, or changed while being read
    }
    link.resize(static_cast<std::size_t>(length));
    if (link.front() == '/') {
      path = link;
    } else {
      // Relative to the directory that holds the link.
      const std::string::size_type slash = path.rfind('/');
      if (slash == std::string::npos) {
        path = link;
      } else {
        path.resize(slash + 1);
        path += link;
      }
    }
  }
  return false;
}

// A name for the temporary file beside `name`: hidden, recognisable, and
// random enough to be unique among concurrent saves of any process. The
// name part is shortened so that the whole stays within NAME_MAX.
std::string TemporaryName(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z =
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40U) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  // splitmix64's finaliser spreads every input bit over the result.
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  z ^= z >> 31U;
  constexpr std::size_t kNameRoom = 200;
  std::string temporary = ".";
  temporary.append(name, 0, kNameRoom);
  temporary += '.';
  const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 12; ++i) {
    temporary += digits[z % 36U];
    z /= 36U;
  }
  temporary += ".tmp";
  return temporary;
}

// The temporary file a save writes before renaming it over the target:
// whatever way the save ends short of the rename, an early return or an
// exception (bad_alloc) out of the merge, the file is closed and removed.
class TemporaryFile {
 public:
  explicit TemporaryFile(int directory) : directory_(directory) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (created_) {
      descriptor_.Reset(-1);
      static_cast<void>(::unlinkat(directory_, name_.c_str(), 0));
    }
  }

  // Creates the file under a fresh name beside `target`; false when none
  // could be created.
  bool Create(const std::string& target) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      name_ = TemporaryName(target);
      // 0666 less the umask, as for any new file; a replaced file's bits
      // are set by the caller.
      descriptor_.Reset(::openat(directory_, name_.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 0666));
      if (descriptor_.Valid()) {
        created_ = true;
        return true;
      }
      if (errno != EEXIST) {
        return false;
      }
    }
    return false;
  }

  int Get() const { return descriptor_.Get(); }
  // Closes the file now and reports close's result.
  bool Close() { return descriptor_.Close(); }
  // Renames the (closed) file to `target`; from then on it is no longer
  // the guard's to remove.
  bool RenameTo(const std::string& target) {
    if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) !=
        0) {
      return false;
    }
    created_ = false;
    return true;
  }

 private:
  int directory_;
  std::string name_;
  Descriptor descriptor_;
  bool created_ = false;
};

// Writes the merged content into a new temporary file in `directory` and
// renames it over `name` there; see PlainKVFile::Save.
bool ReplaceFile(int directory, const std::string& name, EntryList& entries) {
  // Without O_NONBLOCK, opening a FIFO found at the path would wait for a
  // writer; whatever is not a regular file is refused below.
  Descriptor old(
      ::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat oldStatus {};
  if (old.Valid()) {
    if (::fstat(old.Get(), &oldStatus) != 0 || !S_ISREG(oldStatus.st_mode)) {
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  TemporaryFile temporary(directory);
  if (!temporary.Create(name)) {
    return false;
  }
  if (old.Valid()) {
    // The owner is kept where the process may give the file away (as
    // root); elsewhere the file belongs to whoever saves it, as any
    // rewritten file does. The permission bits are kept in any case.
    struct stat newStatus {};
    if (::fstat(temporary.Get(), &newStatus) == 0 &&
        (newStatus.st_uid != oldStatus.st_uid ||
         newStatus.st_gid != oldStatus.st_gid)) {
      static_cast<void>(
          ::fchown(temporary.Get(), oldStatus.st_uid, oldStatus.st_gid));
    }
    if (::fchmod(temporary.Get(), oldStatus.st_mode & 07777) != 0) {
      return false;
    }
  }
  BlockWriter writer(temporary.Get());
  // The old file's reader, and its buffer, only when there is an old file.
  std::optional<LineReader> reader;
  if (old.Valid()) {
    reader.emplace(old.Get());
  }
  const bool written =
      MergeInto(entries, reader ? &*reader : nullptr, writer) &&
      writer.Flush() && ::fsync(temporary.Get()) == 0;
  if (!temporary.Close() || !written || !temporary.RenameTo(name)) {
    return false;
  }
  return ::fsync(directory) == 0;
}

}  // namespace

bool PlainKVFile::Save(const SettingsMap& source, std::ostream& out) {
  if (out.fail()) {
    return false;
  }
  // The whole text is gathered first, in the one walk over the store that
  // also checks every entry, so that nothing reaches the stream when an
  // entry cannot be written. It is kept in blocks of a fixed size rather
  // than one growing string: nothing is copied twice, and the blocks come
  // from the heap's reusable memory instead of fresh pages.
  std::vector<std::string> blocks(1);
  blocks.back().reserve(kBlockSize);
  for (const auto& [key, value] : source) {
    if (!CanWriteEntry(key, value)) {
      return false;
    }
    // At most the blank before "#", " = " and the line feed besides.
    const std::size_t longest = key.size() + value.size() + 5;
    if (blocks.back().size() + longest > kBlockSize && !blocks.back().empty()) {
      blocks.emplace_back().reserve(std::max(kBlockSize, longest));
    }
    AppendEntry(blocks.back(), key, value, "\n");
  }
  for (const std::string& block : blocks) {
    if (!block.empty() &&
        !out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      return false;
    }
  }
  return !out.fail();
}

bool PlainKVFile::Save(const SettingsMap& source, const std::string& path) {
  EntryList entries;
  if (!entries.List(source)) {
    return false;
  }
  std::string target;
  if (path.empty() || !ResolveLinks(path, target) || target.back() == '/') {
    return false;
  }
  const std::string::size_type slash = target.rfind('/');
  const std::string directoryPath = slash == std::string::npos
                                        ? std::string(".")
                                    : slash == 0 ? std::string("/")
                                                 : target.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? target : target.substr(slash + 1);
  const Descriptor directory(
      ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.Valid() && ReplaceFile(directory.Get(), name, entries);
}

namespace {

// Fills `report` with the first entry of `source`, in key order, that
// cannot be written; false when every entry can be.
bool ReportUnwritableEntry(const SettingsMap& source, SaveReport& report) {
  for (const auto& [key, value] : source) {
    EntryFault fault = Internal::KeyFault(key);
    if (fault == EntryFault::None) {
      fault = Internal::ValueFault(value);
    }
    if (fault != EntryFault::None) {
      report.failure = SaveFailure::Entry;
      report.key = key;
      report.fault = fault;
      return true;
    }
  }
  return false;
}

}  // namespace

bool PlainKVFile::Save(const SettingsMap& source, std::ostream& out,
                       SaveReport& report) {
  report.Clear();
  const bool failedOnEntry = out.fail();
  if (Save(source, out)) {
    return true;
  }
  if (failedOnEntry) {
    report.failure = SaveFailure::StreamFailed;
  } else if (!ReportUnwritableEntry(source, report)) {
    report.failure = SaveFailure::WriteFailed;
  }
  return false;
}

bool PlainKVFile::Save(const SettingsMap& source, const std::string& path,
                       SaveReport& report) {
  report.Clear();
  errno = 0;
  if (Save(source, path)) {
    return true;
  }
  const int error = errno;
  if (ReportUnwritableEntry(source, report)) {
    return false;
  }
  if (path.empty() || path.back() == '/') {
    report.failure = SaveFailure::BadPath;
    return false;
  }
  report.failure = SaveFailure::Replace;
  report.step = "replace " + path;
  report.systemError = error;
  return false;
}

namespace {

// What a report notes of a line as read, whatever its kind: a byte-order
// mark at its start, a carriage return before its end.
void NoteRawLine(LoadReport& report, const std::string& line,
                 std::size_t number) {
  if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    report.findings.push_back(
        LoadFinding{LoadFinding::Kind::ByteOrderMark, number, {}, 0});
  }
  if (line.size() > 1 &&
      std::memchr(line.data(), '\r', line.size() - 1) != nullptr) {
    report.findings.push_back(
        LoadFinding{LoadFinding::Kind::CarriageReturn, number, {}, 0});
  }
}

// What a report notes of a line the loader does not write: a line without
// "=" (unless blank, white space alone) and an entry with an empty key.
void NoteIgnoredLine(LoadReport& report, const std::string& line, LineKind kind,
                     std::size_t number) {
  const char* const end = line.data() + line.size();
  if (kind == LineKind::kEmptyKey) {
    report.findings.push_back(
        LoadFinding{LoadFinding::Kind::EmptyKey, number, {}, 0});
  } else if (kind == LineKind::kNoSeparator &&
             Internal::SkipWhiteSpace(line.data(), end) != end) {
    report.findings.push_back(
        LoadFinding{LoadFinding::Kind::NoSeparator, number, {}, 0});
  }
}

// The stream form of Load. With a report, each line is also looked at for
// the report's findings; without one (null), loading is exactly that.
bool LoadStream(ISettings* target, std::istream& in, LoadReport* report) {
  if (target == nullptr || in.fail()) {
    if (report != nullptr) {
      report->failure =
          target == nullptr ? LoadFailure::NoTarget : LoadFailure::StreamFailed;
    }
    return false;
  }
  // One line buffer, one key buffer and one value buffer serve every
  // line, so memory follows the longest line, and lines that fit allocate
  // nothing: each line is classified where it stands, and only the key and
  // value of an entry are copied, into strings kept from line to line.
  std::string line;
  std::string key;
  std::string value;
  // A report counts the lines and remembers the keys.
  std::size_t number = 0;
  std::optional<Internal::RepeatedKeys> keys;
  if (report != nullptr) {
    keys.emplace();
  }
  for (;;) {
    if (report != nullptr) {
      errno = 0;  // so that a read that fails leaves its own reason
    }
    if (!std::getline(in, line)) {
      break;
    }
    const LineParts parts = ClassifyLine(line);
    if (report != nullptr) {
      ++number;
      NoteRawLine(*report, line, number);
    }
    if (parts.kind != LineKind::kEntry) {
      if (report != nullptr) {
        NoteIgnoredLine(*report, line, parts.kind, number);
      }
      continue;
    }
    key.assign(parts.key.data(), parts.key.size());
    value.assign(parts.value.data(), parts.value.size());
    if (report != nullptr) {
      const std::size_t first = keys->Add(key, number);
      if (first != 0) {
        report->findings.push_back(
            LoadFinding{LoadFinding::Kind::RepeatedKey, number, key, first});
      }
    }
    static_cast<void>(target->Set(key, value));
  }
  // Reading stops either at the end of the input or on a read error (bad
  // flag, or a failure before the end); only the first is success.
  const bool loaded = in.eof() && !in.bad();
  if (report != nullptr) {
    report->lines = number;
    if (!loaded) {
      report->failure = LoadFailure::ReadError;
      report->systemError = errno;
    }
  }
  return loaded;
}

}  // namespace

bool PlainKVFile::Load(ISettings* target, std::istream& in) {
  return LoadStream(target, in, nullptr);
}

bool PlainKVFile::Load(ISettings* target, std::istream& in,
                       LoadReport& report) {
  report.Clear();
  return LoadStream(target, in, &report);
}

bool PlainKVFile::Load(ISettings* target, const std::string& path) {
  std::ifstream file(path, std::ios_base::in);
  return Load(target, file);
}

bool PlainKVFile::Load(ISettings* target, const std::string& path,
                       LoadReport& report) {
  report.Clear();
  errno = 0;
  std::ifstream file(path, std::ios_base::in);
  const int openError = errno;
  const bool loaded = LoadStream(target, file, &report);
  if (!loaded && target != nullptr && !file.is_open()) {
    report.failure = LoadFailure::CannotOpen;
    report.systemError = openError;
  }
  return loaded;
}

}  // namespace Settings
}  // namespace ZUV
