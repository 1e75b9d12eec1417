/*
 * Stores a settings map in a plain key-value file and its revision in a second file, and reads
 * both back. Save sifts the entries through FileCanHold, writes the contents and only then the
 * revision. Load needs the contents but makes do without a usable revision, reporting 0. No state
 * is kept between calls.
 */
#include "etcd/internal/MirrorSnapshot.h"

#include <cerrno>
#include <cstdlib>

namespace ZUV {
namespace Settings {
namespace MirrorSnapshot {

namespace {

constexpr const char kRevisionKey[] = "revision";

// The bytes the loader trims: isspace in the "C" locale.
bool IsWhiteSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

bool Trimmed(const std::string& text) {
  return text.empty() ||
         (!IsWhiteSpace(text.front()) && !IsWhiteSpace(text.back()));
}

// A positive decimal revision and nothing else.
bool ParseRevision(const std::string& text, std::int64_t& revision) {
  // The digit check keeps out the blanks and signs that strtoll would accept. The largest 64-bit
  // value, 9223372036854775807, has 19 digits.
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Nineteen digits can still overflow: 9999999999999999999 sets errno to ERANGE. Zero is rejected
  // because Load uses it for "revision unknown".
  if (errno != 0 || *end != '\0' || value <= 0) {
    return false;
  }
  revision = static_cast<std::int64_t>(value);
  return true;
}

}  // namespace

std::string RevisionPath(const std::string& path) { return path + ".revision"; }

bool FileCanHold(const std::string& key, const std::string& value) {
  return !key.empty() && Trimmed(key) && Trimmed(value) &&
         key.find_first_of("=\n") == std::string::npos &&
         value.find('\n') == std::string::npos;
}

bool Load(const std::string& path, SettingsMap& contents,
          std::int64_t& revision) {
  contents.Clear();
  revision = 0;
  if (!PlainKVFile::Load(&contents, path)) {
    contents.Clear();
    return false;
  }
  SettingsMap revisionFile;
  std::string text;
  std::int64_t read = 0;
  if (PlainKVFile::Load(&revisionFile, RevisionPath(path)) &&
      revisionFile.Get(kRevisionKey, text) && ParseRevision(text, read)) {
    revision = read;
  }
  return true;
}

bool Save(const std::string& path, const SettingsMap& contents,
          std::int64_t revision, std::size_t& leftOut) {
  leftOut = 0;
  SettingsMap held;
  // The caller's map is saved directly; a filtered copy is built only when some entry has to be
  // left out.
  const SettingsMap* toSave = &contents;
  for (const auto& [key, value] : contents) {
    if (!FileCanHold(key, value)) {
      ++leftOut;
    }
  }
  if (leftOut > 0) {
    for (const auto& [key, value] : contents) {
      if (FileCanHold(key, value)) {
        held.Set(key, value);
      }
    }
    toSave = &held;
  }
  if (!PlainKVFile::Save(*toSave, path)) {
    return false;
  }
  SettingsMap revisionFile;
  revisionFile.Set(kRevisionKey, std::to_string(revision));
  // A failure here returns false although the new contents are already on disk, beside the older
  // revision.
  return PlainKVFile::Save(revisionFile, RevisionPath(path));
}

}  // namespace MirrorSnapshot
}  // namespace Settings
}  // namespace ZUV
