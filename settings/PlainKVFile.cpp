#include "settings/PlainKVFile.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/internal/AtomicFile.h"
#include "settings/internal/LineGrammar.h"
#include "settings/internal/RepeatedKeys.h"
#include "settings/internal/WhiteSpace.h"

namespace ZUV {
namespace Settings {

namespace {

using Internal::AppendEntry;
using Internal::AppendWithValue;
using Internal::AtomicFile;
using Internal::CanWriteEntry;
using Internal::ClassifyLine;
using Internal::LineKind;
using Internal::LineParts;

// Output is gathered into blocks of this size before it is written.
constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

// Gathers output into blocks and writes each to the pending file,
// remembering whether every write succeeded.
class BlockWriter {
 public:
  explicit BlockWriter(AtomicFile& file) : file_(file) {
    block_.reserve(kBlockSize);
  }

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
      ok_ = file_.Write(block_.data(), block_.size());
    }
    block_.clear();
    return ok_;
  }
  // Drops what is gathered and empties the file, to write it afresh.
  bool Restart() {
    block_.clear();
    ok_ = ok_ && file_.Restart();
    return ok_;
  }

 private:
  AtomicFile& file_;
  std::string block_;
  bool ok_ = true;
};

// Reads the old file one line at a time through a fixed buffer, so memory
// follows the longest line and not the size of the file.
class LineReader {
 public:
  explicit LineReader(AtomicFile& file) : file_(file), buffer_(kBlockSize) {}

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

  // Starts again at the beginning of the file; false when it cannot.
  bool Rewind() {
    position_ = 0;
    filled_ = 0;
    failed_ = failed_ || !file_.RewindOld();
    return !failed_;
  }

 private:
  bool Fill() {
    position_ = 0;
    filled_ = 0;
    if (failed_) {
      return false;
    }
    const ssize_t got = file_.ReadOld(buffer_.data(), buffer_.size());
    if (got < 0) {
      failed_ = true;
      return false;
    }
    filled_ = static_cast<std::size_t>(got);
    return got > 0;
  }

  AtomicFile& file_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool failed_ = false;
};

// One entry of the store being saved, and what the merge learnt of it.
struct SavedEntry {
  std::string_view key;
  const std::string* value;
  bool found;         // the old file holds a line of the key
  bool rewritten;     // one of those lines was given the store's value
  std::size_t seen;   // lines of the key met so far
  std::size_t lines;  // lines of the key in the old file, once counted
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
      entries_.push_back(SavedEntry{key, &value, false, false, 0, 0});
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

  // Forgets what a merge learnt, keeping the counted lines.
  void Reset() {
    for (SavedEntry& entry : entries_) {
      entry.found = false;
      entry.rewritten = false;
      entry.seen = 0;
    }
    next_ = 0;
  }

  std::vector<SavedEntry>& Entries() { return entries_; }

 private:
  std::vector<SavedEntry> entries_;
  std::size_t next_ = 0;
};

// Writes the new file from the old file's lines and the store's entries;
// see PlainKVFile::Save. Of the lines of one key, only the last decides
// what the file loads to, so only the last is given the store's value.
// Before the lines are counted, the merge takes each line of a key for its
// last; OldLine reports when a later line shows that guess wrong.
class Merger {
 public:
  Merger(EntryList& entries, BlockWriter& writer, bool counted)
      : entries_(entries), writer_(writer), counted_(counted) {}

  // One line of the old file, without its line feed; `ended` tells whether
  // a line feed ended it. False when, lines not counted, a line of a key
  // follows one that was given the value: the merge must then be redone
  // with counted lines.
  bool OldLine(const std::string& line, bool ended) {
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
        return true;  // no longer in the store: every line of it goes
      }
      entry->found = true;
      ++entry->seen;
      if (!counted_ && entry->rewritten) {
        return false;
      }
      const bool last = !counted_ || entry->seen == entry->lines;
      if (last && parts.value != *entry->value) {
        newValue = entry->value;
        entry->rewritten = true;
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
    return true;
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
  bool counted_;
  const char* lineEnding_ = "\n";  // that of the old file's first line
  bool first_ = true;
  bool open_ = false;
  bool openEndsInCr_ = false;
};

// Counts the lines of each listed key in the old file.
bool CountLines(EntryList& entries, LineReader& reader) {
  std::string line;
  bool ended = false;
  while (reader.Next(line, ended)) {
    const LineParts parts = ClassifyLine(line);
    if (parts.kind == LineKind::kEntry) {
      if (SavedEntry* const entry = entries.Find(parts.key)) {
        ++entry->lines;
      }
    }
  }
  return !reader.Failed();
}

enum class Pass { kDone, kFailed, kRedo };

// One merge of the old file (read through `reader`, or none) with the
// store's entries into `writer`.
Pass MergeOnce(EntryList& entries, LineReader* reader, BlockWriter& writer,
               bool counted) {
  Merger merger(entries, writer, counted);
  if (reader != nullptr) {
    std::string line;
    bool ended = false;
    while (reader->Next(line, ended)) {
      if (!merger.OldLine(line, ended)) {
        return Pass::kRedo;
      }
    }
    if (reader->Failed()) {
      return Pass::kFailed;
    }
  }
  merger.AppendMissing();
  return Pass::kDone;
}

// Merges the old file with the store's entries into `writer`. Most files
// hold each key once and are merged in one pass; a file in which a key
// whose value changes has several lines is read once more to count them,
// and merged again. False when reading or rewinding the old file failed.
bool MergeInto(EntryList& entries, LineReader* reader, BlockWriter& writer) {
  const Pass first = MergeOnce(entries, reader, writer, false);
  if (first != Pass::kRedo) {
    return first == Pass::kDone;
  }
  entries.Reset();
  if (!reader->Rewind() || !CountLines(entries, *reader) || !reader->Rewind() ||
      !writer.Restart()) {
    return false;
  }
  entries.Reset();
  return MergeOnce(entries, reader, writer, true) == Pass::kDone;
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

namespace {

bool ReportUnwritableEntry(const SettingsMap& source, SaveReport& report);

// The path form of Save; `report`, when not null, is told why it failed.
bool SaveToPath(const SettingsMap& source, const std::string& path,
                SaveReport* report) {
  EntryList entries;
  if (!entries.List(source)) {
    if (report != nullptr) {
      ReportUnwritableEntry(source, *report);
    }
    return false;
  }
  AtomicFile file;
  bool saved = file.Open(path);
  if (saved) {
    BlockWriter writer(file);
    // The old file's reader, and its buffer, only when there is an old
    // file.
    std::optional<LineReader> reader;
    if (file.OldFile() >= 0) {
      reader.emplace(file);
    }
    saved = MergeInto(entries, reader ? &*reader : nullptr, writer) &&
            writer.Flush() && file.Commit();
  }
  if (!saved && report != nullptr) {
    if (path.empty() || path.back() == '/') {
      report->failure = SaveFailure::BadPath;
    } else {
      report->failure = SaveFailure::Replace;
      report->step = file.FailedStep();
      report->systemError = file.FailedError();
    }
  }
  return saved;
}

}  // namespace

bool PlainKVFile::Save(const SettingsMap& source, const std::string& path) {
  return SaveToPath(source, path, nullptr);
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
  return SaveToPath(source, path, &report);
}

namespace {

// What a load report notes while the lines go by: counts them, remembers
// the keys, and records each finding in the report.
class LineNotes {
 public:
  explicit LineNotes(LoadReport& report) : report_(report) {}

  // Before each read: a read that fails then leaves its own errno.
  static void BeforeRead() { errno = 0; }

  // One line as read, of the kind ClassifyLine found.
  void Line(const std::string& line, LineKind kind) {
    ++number_;
    // Byte by byte: cheaper than a compare call on every line.
    if (line.size() >= 3 && line[0] == '\xEF' && line[1] == '\xBB' &&
        line[2] == '\xBF') {
      Add(LoadFinding::Kind::ByteOrderMark);
    }
    // A CR anywhere but at the very end; the character traits' find is
    // memchr itself, without std::string::find's extra call.
    if (line.size() > 1 && std::char_traits<char>::find(
                               line.data(), line.size() - 1, '\r') != nullptr) {
      Add(LoadFinding::Kind::CarriageReturn);
    }
    const char* const end = line.data() + line.size();
    if (kind == LineKind::kEmptyKey) {
      Add(LoadFinding::Kind::EmptyKey);
    } else if (kind == LineKind::kNoSeparator &&
               Internal::SkipWhiteSpace(line.data(), end) != end) {
      // A line of white space alone is blank, not a lost setting.
      Add(LoadFinding::Kind::NoSeparator);
    }
  }

  // The key of the entry on the last line.
  void Entry(const std::string& key) {
    const std::size_t first = keys_.Add(key, number_);
    if (first != 0) {
      report_.findings.push_back(
          LoadFinding{LoadFinding::Kind::RepeatedKey, number_, key, first});
    }
  }

  // Reading ended, at the end of the input or on a read error.
  void End(bool loaded) {
    report_.lines = number_;
    if (!loaded) {
      report_.failure = LoadFailure::ReadError;
      report_.systemError = errno;
    }
  }

 private:
  void Add(LoadFinding::Kind kind) {
    report_.findings.push_back(LoadFinding{kind, number_, {}, 0});
  }

  LoadReport& report_;
  std::size_t number_ = 0;
  Internal::RepeatedKeys keys_;
};

// The stream form of Load. With notes, each line is also looked at for a
// report; without (null), loading is exactly that.
bool LoadStream(ISettings* target, std::istream& in, LineNotes* notes,
                LoadReport* report) {
  if (target == nullptr || in.fail()) {
    if (report != nullptr) {
      report->failure =
          target == nullptr ? LoadFailure::NoTarget : LoadFailure::StreamFailed;
    }
    return false;
  }
  // One line buffer, one key buffer and one value buffer serve every
  // line, so memory follows the longest line, and lines that fit allocate
  // nothing: each line is classified where it stands, and only the value of
  // an entry (and its key, where it does not begin the line) is copied, into
  // strings kept from line to line.
  std::string line;
  std::string key;
  std::string value;
  for (;;) {
    if (notes != nullptr) {
      LineNotes::BeforeRead();
    }
    if (!std::getline(in, line)) {
      break;
    }
    const LineParts parts = ClassifyLine(line);
    if (notes != nullptr) {
      notes->Line(line, parts.kind);
    }
    if (parts.kind != LineKind::kEntry) {
      continue;
    }
    // clear and append copy straight into the capacity the strings kept;
    // assign takes the slower path that allows for overlapping text.
    value.clear();
    value.append(parts.value.data(), parts.value.size());
    // A key at the very start of its line (the common case) needs no copy:
    // once the value is out, the line cut short is the key.
    const std::string* entryKey = &line;
    if (parts.key.data() == line.data()) {
      line.resize(parts.key.size());
    } else {
      key.clear();
      key.append(parts.key.data(), parts.key.size());
      entryKey = &key;
    }
    if (notes != nullptr) {
      notes->Entry(*entryKey);
    }
    static_cast<void>(target->Set(*entryKey, value));
  }
  // Reading stops either at the end of the input or on a read error (bad
  // flag, or a failure before the end); only the first is success.
  const bool loaded = in.eof() && !in.bad();
  if (notes != nullptr) {
    notes->End(loaded);
  }
  return loaded;
}

// With a report: the notes that fill it.
bool LoadStream(ISettings* target, std::istream& in, LoadReport& report) {
  LineNotes notes(report);
  return LoadStream(target, in, &notes, &report);
}

}  // namespace

bool PlainKVFile::Load(ISettings* target, std::istream& in) {
  return LoadStream(target, in, nullptr, nullptr);
}

bool PlainKVFile::Load(ISettings* target, std::istream& in,
                       LoadReport& report) {
  report.Clear();
  return LoadStream(target, in, report);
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
  const bool loaded = LoadStream(target, file, report);
  if (!loaded && target != nullptr && !file.is_open()) {
    report.failure = LoadFailure::CannotOpen;
    report.systemError = openError;
  }
  return loaded;
}

}  // namespace Settings
}  // namespace ZUV
