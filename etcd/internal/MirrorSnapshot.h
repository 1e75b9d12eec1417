// Internal to the etcd component (not installed): the files in which an
// EtcdMirror keeps its last known contents, so that a process started while
// the cluster is down serves them at once.
//
// Two files: the contents at `path`, in the plain key-value format (any
// program or person can read them), and the revision they are at in a
// second file beside it, `path` + ".revision", holding one entry
// "revision = N" (a key inside the contents could clash with a setting).
// Each is replaced atomically by PlainKVFile::Save, the contents first and
// then the revision, so that the revision on disk is never newer than the
// contents on disk.
#ifndef ZUV_SETTINGS_ETCD_INTERNAL_MIRRORSNAPSHOT_H
#define ZUV_SETTINGS_ETCD_INTERNAL_MIRRORSNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/Settings.h"

namespace ZUV {
namespace Settings {
namespace MirrorSnapshot {

// The file beside `path` that holds the revision.
std::string RevisionPath(const std::string& path);

// Whether the plain key-value format holds the entry so that it loads back
// unchanged: a key that is not empty, holds no "=" and no line feed and
// neither begins nor ends with white space; a value with no line feed that
// neither begins nor ends with white space.
bool FileCanHold(const std::string& key, const std::string& value);

// Reads the contents and their revision. False, with `contents` empty and
// `revision` 0, when the contents file cannot be read. A revision file that
// is missing or holds no valid positive revision gives 0: the contents are
// served, and known to be of no particular revision.
bool Load(const std::string& path, SettingsMap& contents,
          std::int64_t& revision);

// Saves every entry of `contents` the format can hold, then `revision`.
// `leftOut` gets the number of entries the format cannot hold, which are not
// saved. False when either file cannot be written; when the contents could
// not be saved, the revision file is left as it was.
bool Save(const std::string& path, const SettingsMap& contents,
          std::int64_t revision, std::size_t& leftOut);

}  // namespace MirrorSnapshot
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_INTERNAL_MIRRORSNAPSHOT_H
