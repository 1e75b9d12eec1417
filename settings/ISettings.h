// ZUV Settings: byte-string key/value settings behind one small interface.
//
// Conventions that hold for every type below:
//  - Keys and values are byte strings (std::string) of any length, the empty
//    string included, compared byte by byte. Nothing is trimmed, normalised or
//    case-folded, except by PlainKVFile::Load for what it reads from a file.
//  - Failure is a false result, never an exception, a message or a log line.
//    A Get that returns false leaves the caller's value string untouched
//    (proxies hand the caller's string straight to the object they read).
//    Running out of memory is not handled: std::bad_alloc propagates.
//  - Proxies and accessors refer to other settings objects through plain
//    pointers fixed at construction. They never own them; the caller keeps
//    every provider and cache alive for as long as anything refers to it.
//    A null pointer is allowed wherever a provider or cache is expected: the
//    operations left with nothing to act on then return false.
//  - Nothing locks, except a LockingProxy. Use each settings object from one
//    thread at a time, or share a whole chain through one LockingProxy.
//  - Numbers are written and read as in the "C" locale (full stop as decimal
//    point) whatever locale the process or thread has chosen, so a text means
//    the same number in every process. The locale itself is never changed.
#ifndef ZUV_SETTINGS_I_SETTINGS_H
#define ZUV_SETTINGS_I_SETTINGS_H

#include <string>

#include "settings/Export.h"

namespace ZUV {
namespace Settings {

// The one settings interface. Every store and proxy implements it, so any of
// them can stand wherever a settings object is expected.
class ZUV_SETTINGS_API ISettings {
 public:
  virtual ~ISettings() {}

  // Writes the value stored under `key` into `value` and returns true, or
  // returns false and leaves `value` as it was when the key is absent (or the
  // object has nothing to look in).
  virtual bool Get(const std::string& key, std::string& value) const = 0;

  // Stores `value` under `key`; false when nothing was stored.
  virtual bool Set(const std::string& key, const std::string& value) = 0;

  // Removes the entry under `key`; false when there was nothing to remove.
  virtual bool Unset(const std::string& key) = 0;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_I_SETTINGS_H
