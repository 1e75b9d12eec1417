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
#ifndef ZUV_SETTINGS_SETTINGS_H
#define ZUV_SETTINGS_SETTINGS_H

#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

#include "settings/LoadReport.h"
#include "settings/SaveReport.h"

namespace ZUV {
namespace Settings {

// The one settings interface. Every store and proxy implements it, so any of
// them can stand wherever a settings object is expected.
class ISettings {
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

// In-memory store ordered by key (byte-wise, as unsigned bytes). The only
// settings object that holds data; it owns copies of its keys and values.
// Get, Set and Unset take time logarithmic in the number of entries.
// Copying yields an independent store with the same entries.
//
// The entries can be visited in key order, read-only:
//   for (const auto& [key, value] : store) { ... }
//   for (const auto& entry : store.WithPrefix("net.")) { entry.first ... }
// Each element is a pair of the key (.first) and the value (.second).
// Iterators and ranges stay valid while entries are added or changed: Set of
// any key invalidates nothing (an iterator at a key whose value Set replaced
// then shows the new value). Unset invalidates only iterators at the removed
// entry, and ranges that begin or end at it; Clear, assignment to the store
// and its destruction invalidate all of them.
class SettingsMap : public ISettings {
  using Entries = std::map<std::string, std::string>;

 public:
  using value_type = Entries::value_type;
  using const_iterator = Entries::const_iterator;
  using iterator = const_iterator;
  using size_type = Entries::size_type;

  // The entries from `first` up to `last` (exclusive), in key order.
  class Range {
   public:
    Range(const_iterator first, const_iterator last)
        : first_(first), last_(last) {}

    // Lower-case names, so that range-for and standard algorithms take it.
    // NOLINTNEXTLINE(readability-identifier-naming)
    const_iterator begin() const { return first_; }
    // NOLINTNEXTLINE(readability-identifier-naming)
    const_iterator end() const { return last_; }
    bool Empty() const { return first_ == last_; }

   private:
    const_iterator first_;
    const_iterator last_;
  };

  SettingsMap();
  SettingsMap(const SettingsMap&) = default;
  SettingsMap(SettingsMap&&) = default;
  SettingsMap& operator=(const SettingsMap&) = default;
  SettingsMap& operator=(SettingsMap&&) = default;
  ~SettingsMap() override;

  // True with the stored value when the key is present.
  bool Get(const std::string& key, std::string& value) const override;
  // Inserts or replaces; always true.
  bool Set(const std::string& key, const std::string& value) override;
  // True when an entry was removed.
  bool Unset(const std::string& key) override;

  // Removes every entry. Not part of ISettings.
  void Clear();

  // Every entry, in key order (byte-wise, as unsigned bytes).
  // NOLINTNEXTLINE(readability-identifier-naming)
  const_iterator begin() const { return entries_.begin(); }
  // NOLINTNEXTLINE(readability-identifier-naming)
  const_iterator end() const { return entries_.end(); }

  // The entries whose keys begin with `prefix` (all of them for the empty
  // prefix), in key order. Finding the range takes logarithmic time; walking
  // it, time linear in what it yields. The prefix is not kept.
  Range WithPrefix(const std::string& prefix) const;

  // The number of entries.
  size_type Size() const { return entries_.size(); }

 private:
  Entries entries_;
};

// Forwards every operation to its provider under the group prefix: the
// group name followed by the group separator, put in front of the caller's
// key ("name" through group "app" with "." reaches the provider as
// "app.name"). Keys are never inspected: an already prefixed key is prefixed
// again, and an empty name with "." still inserts the ".". Stacked group
// proxies nest, the prefix of the one nearest the store coming first.
// With a null provider, Get, Set and Unset return false and do nothing.
class GroupProxy : public ISettings {
 public:
  // Stores the provider pointer (not owned, may be null) and copies of the
  // group name and separator (any bytes, possibly empty).
  GroupProxy(ISettings* provider, const std::string& groupName,
             const std::string& groupSeparator);
  ~GroupProxy() override;

  // Each passes the provider's result on unchanged.
  bool Get(const std::string& key, std::string& value) const override;
  bool Set(const std::string& key, const std::string& value) override;
  bool Unset(const std::string& key) override;

  // The current name and separator, as copies. Replacing either takes effect
  // from the next operation; entries stored under the old prefix stay in the
  // provider and become reachable again when the old prefix is set again.
  std::string GroupName() const;
  void GroupName(const std::string& groupName);
  std::string GroupSeparator() const;
  void GroupSeparator(const std::string& groupSeparator);

  ISettings* Provider() const { return provider_; }

 private:
  std::string FullKey(const std::string& key) const;

  ISettings* provider_;
  std::string groupName_;
  std::string groupSeparator_;
};

// Lays a writable cache over a read-only provider. Get looks in the cache
// first and falls back to the provider; Set and Unset go to the cache alone,
// so nothing done through the proxy changes the provider (it is held as a
// pointer to const). Unset therefore cannot remove what only the provider
// holds: it returns the cache's result and the provider's value stays
// readable. A plain write proxy copies nothing into the cache on a read.
// Null cache: Set and Unset return false, Get reads the provider alone.
// Null provider: Get answers from the cache alone. Neither: all false.
class WriteProxy : public ISettings {
 public:
  // Neither pointer is owned; either may be null.
  WriteProxy(const ISettings* provider, ISettings* cache);
  ~WriteProxy() override;

  bool Get(const std::string& key, std::string& value) const override;
  bool Set(const std::string& key, const std::string& value) override;
  bool Unset(const std::string& key) override;

  const ISettings* Provider() const { return provider_; }
  ISettings* Cache() const { return cache_; }

 private:
  const ISettings* provider_;
  ISettings* cache_;
};

// A write proxy whose Get also copies every value it had to fetch from the
// provider into the cache. Later reads of that key are answered from the
// copy, even after the provider's value changes, until the key is Unset
// through the proxy; the next read then copies the provider's current value.
// A cache that refuses the copy does not fail the read.
class CachedProxy : public WriteProxy {
 public:
  CachedProxy(const ISettings* provider, ISettings* cache);
  ~CachedProxy() override;

  // Const: the proxy's own pointers never change; the cache is written
  // through a pointer to non-const settings.
  bool Get(const std::string& key, std::string& value) const override;
};

// Runs each operation on its provider (not owned, may be null) while holding
// one mutex, so that a whole chain of settings objects below it (a cached
// proxy over a write proxy over stores, say) can be shared by many threads.
// The rule: every thread reaches the chain through the same LockingProxy,
// and nothing touches the objects below it in any other way while it is
// shared. Not covered, so left to the caller:
//  - direct use of an object in the chain (walking or clearing a
//    SettingsMap, renaming a GroupProxy, loading a file into a store);
//  - sequences: each operation is atomic on its own, but a Get followed by
//    a Set can interleave with other threads' operations;
//  - the caller's value string, which Get writes under the lock and which
//    must not be shared with another thread (Getter reads use their own);
//  - a chain that reaches this proxy again below it, which deadlocks.
// Typed reads and writes through a Getter, Setter or Accessor bound to the
// proxy are single Gets and Sets, and convert their text outside the lock.
// Null provider: Get, Set and Unset return false and do nothing.
class LockingProxy : public ISettings {
 public:
  explicit LockingProxy(ISettings* provider);
  LockingProxy(const LockingProxy&) = delete;
  LockingProxy& operator=(const LockingProxy&) = delete;
  ~LockingProxy() override;

  // Each passes the provider's result on unchanged.
  bool Get(const std::string& key, std::string& value) const override;
  bool Set(const std::string& key, const std::string& value) override;
  bool Unset(const std::string& key) override;

  ISettings* Provider() const { return provider_; }

 private:
  ISettings* provider_;
  mutable std::mutex mutex_;
};

// A read-only view of the process environment. Get reads the variable named
// by the prefix, as given, followed by the key mapped to a variable name:
// ASCII letters upper-cased, digits and "_" kept, every other byte (a NUL
// or a byte 0x80-0xFF included) replaced by "_". With the prefix "APP_",
// "net.port" reads APP_NET_PORT. Distinct keys can map to one variable:
// "net.port", "NET_PORT" and "net-port" all read APP_NET_PORT.
// Get is true when the variable is set, with an empty value too. A name
// that no variable can have (empty, or with "=" or a NUL byte from the
// prefix) is never found. Set and Unset return false and change nothing:
// writing the environment is not safe while other threads read it.
// Reads are safe from several threads as long as nothing in the process
// changes the environment meanwhile (setenv, putenv, unsetenv).
class EnvironmentSettings : public ISettings {
 public:
  // Keeps a copy of the prefix (any bytes, possibly empty).
  explicit EnvironmentSettings(const std::string& prefix);
  ~EnvironmentSettings() override;

  bool Get(const std::string& key, std::string& value) const override;
  // Always false.
  bool Set(const std::string& key, const std::string& value) override;
  // Always false.
  bool Unset(const std::string& key) override;

  std::string Prefix() const { return prefix_; }
  // The name of the variable that `key` reads.
  std::string VariableName(const std::string& key) const;

 private:
  std::string prefix_;
};

// Reads typed values from a settings object (not owned, may be null). Every
// value is text; a read converts the text found, or returns the caller's
// default unchanged when the key is absent or no provider is bound. A found
// text is never rejected: it is read as far as it begins with a number, and
// a text that does not begin with one (the empty text included) reads as 0.
// (TryGet with a typed value is the strict read.) Conversions are those of
// the "C" locale whatever the current locale, so the decimal point is a full
// stop. The type of the default picks the read; write 3L, 3UL or 3.0 to
// choose (an unsigned int default is ambiguous). A text is converted up to
// its first NUL byte. A Getter is a pointer; create one per use.
class Getter {
 public:
  explicit Getter(const ISettings* provider) : provider_(provider) {}

  const ISettings* Provider() const { return provider_; }

  // The provider's Get passed through: the raw text, and whether the key was
  // found. False with no provider; `value` is written only by the provider.
  bool TryGet(const std::string& key, std::string& value) const {
    return provider_ != nullptr && provider_->Get(key, value);
  }

  // Checked reads: true, with the result in `value`, only when the key is
  // found and its whole text is valid; on false `value` is left as it was.
  // A number is valid when the lenient Get of its type would read the whole
  // text without saturating: the same syntax (leading white space and a
  // sign allowed, nothing after the number, not even white space), checked.
  // The empty text, a text of blanks, trailing bytes (an embedded NUL
  // included) and numbers outside the type's range are false.
  //  - int: decimal only ("0x10" is false, "010" is 10).
  //  - long, unsigned long: base prefixes as strtol base 0 ("0x10" is 16,
  //    "010" is 8, "08" is false). A minus sign is false for unsigned long,
  //    "-0" included.
  //  - double: the strtod forms (hexadecimal, exponents, inf, nan). A number
  //    too large for a double is false, and so is a nonzero number too small
  //    to be told from zero; subnormal results are true.
  //  - bool: exactly one of "1", "0", "true", "false", "yes", "no", "on",
  //    "off" in any ASCII case, with nothing around it.
  bool TryGet(const std::string& key, int& value) const;
  bool TryGet(const std::string& key, long& value) const;
  bool TryGet(const std::string& key, unsigned long& value) const;
  bool TryGet(const std::string& key, double& value) const;
  bool TryGet(const std::string& key, bool& value) const;

  // True when the text reads as a nonzero int (see the int read): "1", "2",
  // " 7" and "-1" are true; "0", "", "true" and "false" are false.
  bool Get(const std::string& key, bool defaultValue) const;
  // Decimal only, as atoi reads it: leading white space and a sign are
  // accepted, reading stops at the first non-digit, so "0x10" reads as 0 and
  // "010" as 10. A number outside the range of int saturates to INT_MAX or
  // INT_MIN ("99999999999" reads as INT_MAX).
  int Get(const std::string& key, int defaultValue) const;
  // strtol with base 0: "0x" prefix hexadecimal, other leading 0 octal;
  // out of range gives LONG_MAX or LONG_MIN.
  long Get(const std::string& key, long defaultValue) const;
  // strtoul with base 0; a leading minus negates in unsigned arithmetic
  // ("-1" reads as ULONG_MAX); out of range gives ULONG_MAX.
  unsigned long Get(const std::string& key, unsigned long defaultValue) const;
  // strtod: decimal or hexadecimal text, exponents, inf and nan forms; a
  // number too large reads as an infinity of its sign.
  double Get(const std::string& key, double defaultValue) const;
  // The text found, whatever it holds (the empty text too), or the default.
  std::string Get(const std::string& key,
                  const std::string& defaultValue) const;
  // As above; a null default yields the empty string.
  std::string Get(const std::string& key, const char* defaultValue) const;

 private:
  const ISettings* provider_;
};

// Writes typed values to a settings object (not owned, may be null) as text,
// or removes keys. Every result is the provider's, or false with no provider.
// Numbers are formatted into a fixed buffer on the stack, as snprintf
// formats them: "%d" in 16 bytes for int, "%ld" and "%lu" in 32 bytes
// (every value fits), "%f" in 32 bytes for double: six decimals, no
// exponent, so 1.2 is stored as "1.200000".
// A double text fits when it has at most 31 characters, which holds for the
// values above -10^23 and below 10^24 (and for inf, -inf and nan). A text
// that does not fit returns false without calling the provider, so the value
// stored before stays. Digits past the sixth decimal are rounded away (1e-7
// is stored as "0.000000"). Formatting is that of the "C" locale, whatever
// the current locale, so the decimal point is a full stop. There is no write
// for bool: a bool or char value is promoted to the int write (true is stored
// as "1"). The value's type picks the write: an unsigned int or long long value
// is ambiguous; write 3L, 3UL or 3.0.
class Setter {
 public:
  explicit Setter(ISettings* provider) : provider_(provider) {}

  ISettings* Provider() const { return provider_; }

  bool Set(const std::string& key, int value) const;
  bool Set(const std::string& key, long value) const;
  bool Set(const std::string& key, unsigned long value) const;
  bool Set(const std::string& key, double value) const;
  bool Set(const std::string& key, const std::string& value) const;
  // A null text stores the empty value.
  bool Set(const std::string& key, const char* value) const;
  bool Unset(const std::string& key) const;

 private:
  ISettings* provider_;
};

// A Getter and a Setter bound to the same settings object (not owned, may
// be null).
class Accessor : public Getter, public Setter {
 public:
  explicit Accessor(ISettings* provider) : Getter(provider), Setter(provider) {}

  ISettings* Provider() const { return Setter::Provider(); }
};

// Loader of the plain key=value format, one entry a line:
//  - A line ends at a line feed; the bytes after the last line feed form a
//    last line. A carriage return is an ordinary byte (trimmed where it ends
//    a key or value), so CR-only input is one line.
//  - A line is ignored when it is empty, when its very first byte is "#", or
//    when it holds no "=".
//  - Otherwise the first "=" splits it into key and value, and each is
//    trimmed of leading and trailing white space (space, \t, \n, \v, \f, \r;
//    never a byte 0x80-0xFF). An entry whose key trims to nothing is ignored.
//  - No quotes, escapes, trailing comments, sections or continuations.
//  - Every entry is handed to the target's Set in line order (the last of
//    repeated keys wins in a SettingsMap); Set's result is ignored. Nothing
//    is read from or removed in the target.
// Memory grows with the longest line, not with the size of the input.
class PlainKVFile {
 public:
  PlainKVFile() = delete;

  // Reads `in` from where it stands to its end; neither the target nor the
  // stream is owned, and the stream is not closed. Returns false, reading
  // nothing, when `target` is null or `in` has already failed (fail or bad
  // flag). Returns true when reading ended at the end of the input (a stream
  // already at its end included), leaving `in` failed with its end flag
  // set. Returns false when reading stopped on a read error; entries written
  // before the error remain in the target. Exceptions from `in` (when the
  // caller enabled them) or from the target propagate.
  static bool Load(ISettings* target, std::istream& in);

  // Opens `path` for reading and loads it as above. False when the file
  // cannot be opened, when the target is null, or when reading fails (a
  // directory opens and then fails to read).
  static bool Load(ISettings* target, const std::string& path);

  // Both forms again, filling `report` (cleared first) with the lines that
  // were ignored or may be misread and the keys given more than once, and
  // on a false result with what failed; see LoadReport. What is loaded,
  // and the result, are those of the forms above. To find repeated keys the
  // report remembers every key read: memory then follows the size of the
  // distinct keys too.
  static bool Load(ISettings* target, std::istream& in, LoadReport& report);
  static bool Load(ISettings* target, const std::string& path,
                   LoadReport& report);

  // Saving writes files that Load reads back to exactly the saved store.
  // An entry can be written only when it loads back unchanged: its key is
  // not empty, holds no "=" and no line feed and neither begins nor ends
  // with white space; its value holds no line feed and neither begins nor
  // ends with white space ("=" and "#" are fine in a value). A key that
  // begins with "#" is written with one leading blank (" #key = value"), so
  // that its line is no comment line and loads back to "#key". When any
  // entry cannot be written, both forms return false and write nothing.

  // Writes every entry of `source` as one line "key = value" and a line
  // feed ("key =" for an empty value), in key order. False, writing
  // nothing, when an entry cannot be written or `out` has failed on entry
  // (fail or bad flag); false when writing fails part way (what was written
  // stays in the stream); true otherwise. The stream is neither owned nor
  // flushed. Exceptions from `out` (when the caller enabled them) propagate.
  // The text is gathered whole, in the one walk over the store that checks
  // every entry, before it is written: memory follows the size of the
  // output.
  static bool Save(const SettingsMap& source, std::ostream& out);

  // Replaces the file at `path` so that Load of it gives exactly `source`,
  // keeping what the user wrote in it:
  //  - empty lines, comment lines, lines without "=" and entries whose key
  //    trims to nothing stay byte for byte where they are;
  //  - an entry whose key is in `source` stays where it is, byte for byte
  //    when it already holds the value; otherwise its value is replaced,
  //    everything before the value (key, spacing, "=") kept and what
  //    trailed the old value dropped ("a =" becomes "a = x", "b=" becomes
  //    "b=y", and an emptied value leaves "a ="). A key the file holds on
  //    several lines keeps all of them, each given the value;
  //  - an entry whose key is not in `source` is removed;
  //  - the keys the file does not hold are appended, in key order, as in
  //    the stream form.
  // Kept lines keep their own line endings. Every line written ends as the
  // file's first line does: in CR LF when it ends so, else in LF. A last
  // line without a line feed stays so unless lines are appended after it,
  // which first ends it (with the LF alone when it is kept as it was and
  // already ends in CR in a CR LF file). With no file at `path`, the result is
  // the stream form's output. Hard links to the old file keep the old content,
  // as with any replacement by rename.
  //
  // The new content goes to a new file in the same directory, named
  // ".<name>.<random>.tmp", which is written, flushed with fsync, renamed
  // over `path`, after which the directory is flushed with fsync. A reader
  // sees the old file or the new one, never a mix, and once Save returns
  // true the new content is on the storage. A replaced file keeps its
  // permission bits (and, where the process may set them, its owner and
  // group); a new file is created with 0666 less the umask. When `path` is
  // a symbolic link, or a chain of them, the file it finally names is
  // replaced (or created, for a dangling link) and the links stay.
  //
  // False, with the old file left exactly as it was and no temporary file
  // left behind, when an entry cannot be written, the path is empty or ends
  // in "/", the directory is missing, the old file cannot be read or is not
  // a regular file (a directory, say, or a FIFO, which is not waited on),
  // the temporary file cannot be created or written (full disk, file-size
  // limit), or fsync, close or rename fails. The one exception: when the
  // final fsync of the directory fails the new file is already in place, and
  // the result is false because its durability is not assured. A bad_alloc
  // out of the merge propagates, likewise leaving the old file as it was and
  // no temporary file behind. A process killed part way leaves the old file
  // or the new one, and possibly a temporary file, which nothing reads.
  //
  // Memory follows the longest line of the old file and the size of
  // `source`, never the size of the old file. A write beyond a file-size
  // limit raises SIGXFSZ, which ends the process unless it is ignored or
  // handled; the library leaves signal dispositions to the application.
  static bool Save(const SettingsMap& source, const std::string& path);

  // Both forms again, filling `report` (cleared first), on a false result,
  // with why: the first entry in key order that cannot be written and the
  // rule it breaks, or the step that failed; see SaveReport. What is
  // written, and the result, are those of the forms above.
  static bool Save(const SettingsMap& source, std::ostream& out,
                   SaveReport& report);
  static bool Save(const SettingsMap& source, const std::string& path,
                   SaveReport& report);
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_SETTINGS_H
