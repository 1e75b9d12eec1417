// ZUV Settings over an etcd cluster: a settings store shared by a fleet of
// machines, and a watcher that reports every change under a prefix.
//
// Both speak etcd v3's HTTP/JSON gateway. Keys and values are byte strings
// of any content; on the wire every key is the options' keyPrefix followed
// by the caller's key.
//
// As everywhere in the library, a failure (a network error, a timeout, a
// refused login, an unreachable cluster) is a false result: nothing is
// thrown, printed or logged. One EtcdSettings object is used from one thread
// at a time; put a LockingProxy in front of it to share it.
#ifndef ZUV_SETTINGS_ETCD_ETCDSETTINGS_H
#define ZUV_SETTINGS_ETCD_ETCDSETTINGS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/Settings.h"

namespace ZUV {
namespace Settings {

// How to reach the cluster. A plain struct: fill in what you need.
struct EtcdOptions {
  // Member URLs, tried in order, such as "http://127.0.0.1:2379" or
  // "https://etcd1.example.org:2379".
  std::vector<std::string> endpoints;
  // Put in front of every key on the wire: a namespace of this application
  // inside a shared cluster (for example "/apps/billing/").
  std::string keyPrefix;
  // Bound on establishing one connection to one member.
  std::chrono::milliseconds connectTimeout{1000};
  // Bound on a whole operation, every endpoint tried included.
  std::chrono::milliseconds requestTimeout{2000};
  // TLS: the CA bundle that server certificates must chain to (empty: the
  // system's default bundle), and the client certificate and its key (PEM)
  // for members that require client-certificate authentication. Server
  // certificates and host names are always verified.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // etcd's own authentication: when `user` is not empty, a token is obtained
  // with these credentials and renewed when it expires (once per call, when
  // a member refuses the token). The password is never printed or logged;
  // each object keeps its own copy only to renew the token (none when
  // `user` is empty) and wipes it when destroyed.
  std::string user;
  std::string password;
  // Serializable reads are answered by whichever member is asked, without a
  // round of consensus: faster, and available through a leader change, but
  // possibly stale. Off: every Get is linearizable.
  bool serializableReads = false;
};

// An ISettings whose entries live in an etcd cluster. Get is a range
// request for one key, Set a put, Unset a delete.
//
// Each operation asks the member that answered last first, and when a
// member cannot be reached, times out or answers that it has no leader (or
// that the leader changed), the next one, round after round, until one
// gives a definite answer or requestTimeout has passed; no attempt takes
// more than half of requestTimeout, so a hanging member cannot use up the
// call. A member whose certificate does not verify (or whose endpoint URL
// libcurl cannot use) is not asked again within the same call; when no
// member is left, the call is false at once. A refused request (too large,
// no permission, the empty key) is false at once. Keep-alive: one connection is
// kept and reused per object.
//
// What a false result does not tell: a request that timed out may still
// take effect afterwards (a member that was stopped, not dead, handles what
// it had received once it runs again). A retried call may meet the effect
// of its own first attempt: a Set is then simply written again, while an
// Unset whose first attempt did delete reports false. Read the key again
// where that matters.
//
// Differences from SettingsMap: without a keyPrefix, etcd refuses the empty
// key, so Set, Get and Unset of "" return false; a write over the server's
// request size limit (etcd's --max-request-bytes, 1.5 MiB by default,
// counted on the key and value themselves) is refused by Set, and the old
// value stays; the data outlives the object and is seen by every client of
// the cluster.
class EtcdSettings : public ISettings {
 public:
  explicit EtcdSettings(const EtcdOptions& options);
  ~EtcdSettings() override;
  EtcdSettings(const EtcdSettings&) = delete;
  EtcdSettings& operator=(const EtcdSettings&) = delete;

  // True with the value when the key exists.
  bool Get(const std::string& key, std::string& value) const override;
  // True when the cluster acknowledged the write.
  bool Set(const std::string& key, const std::string& value) override;
  // True when an entry was removed.
  bool Unset(const std::string& key) override;

  // Every entry whose key begins with `prefix` (the caller's keys, under the
  // options' keyPrefix), all as of one revision, put into `out` under the
  // keys Get takes (`prefix` included); `out` is cleared first and written
  // only on true. `*revision`, when given, gets the revision read at. The
  // entries are read in pages of a bounded size, all pages at that one
  // revision, so a prefix of any size never makes one huge reply; each page
  // is bounded by requestTimeout on its own. When the revision is compacted
  // away between two pages, the read starts over once at the newest one.
  bool GetPrefix(const std::string& prefix, SettingsMap& out,
                 std::int64_t* revision = nullptr) const;

  // Puts (a value) and deletes (no value) as one transaction: all of them
  // take effect at one revision, or none does. A delete of an absent key
  // does not fail it. An empty map is true without a request. More changes
  // than the server takes in one transaction (etcd's --max-txn-ops, 128 by
  // default) are refused: false, and nothing changes.
  bool Apply(const std::map<std::string, std::optional<std::string>>& changes);

  // Replaces `expected` by `desired` in one step: true only when `key` held
  // `expected` (no value: the key was absent) and now holds `desired` (no
  // value: it is deleted). Without either, true when the key is absent, and
  // nothing changes. False when the key held anything else, with nothing
  // changed.
  bool CompareAndSet(const std::string& key,
                     const std::optional<std::string>& expected,
                     const std::optional<std::string>& desired);

  // The cluster's revision as the reply of the last call that returned true
  // gave it: the revision a write created, or the one a read was answered
  // at. 0 before any such call.
  std::int64_t LastRevision() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One change seen by an EtcdWatcher.
struct EtcdEvent {
  enum class Type {
    Put,     // `key` now holds `value`
    Delete,  // `key` was removed
    Resync   // changes were lost (compacted away): reload what you hold
  };
  Type type = Type::Put;
  // The key without the options' keyPrefix; empty for Resync.
  std::string key;
  // The new value for Put; empty otherwise.
  std::string value;
  // The revision of the change (for Resync: the revision the watcher
  // resumes after).
  std::int64_t revision = 0;
};

// Delivers every put and delete under a key prefix to a callback, on a
// thread of its own, in revision order. After a member failure it
// reconnects to any endpoint and resumes after the last revision it
// delivered, so no change is lost or delivered twice; when that revision has
// been compacted away it delivers one Resync event instead and goes on from
// the current revision. Destroying the watcher stops it promptly; the
// callback is never called after the destructor returns. The callback must
// not destroy the watcher, and must not throw: an exception escaping it
// ends the program (std::terminate), as from any thread of its own.
//
// A stream that stays quiet for requestTimeout (at least a second) is
// checked with a small read on the same member; a member that does not
// answer it within requestTimeout (stopped, or cut off from its peers) is
// left for the next endpoint. Reconnection rounds back off from 0.1 to 1
// second while no member can be reached.
class EtcdWatcher {
 public:
  using Callback = std::function<void(const EtcdEvent&)>;

  // Watches the keys beginning with `prefix` (the caller's keys, under the
  // options' keyPrefix). `startRevision` 0 starts with the changes after
  // the watch is established; a later revision replays from there.
  EtcdWatcher(const EtcdOptions& options, const std::string& prefix,
              Callback callback, std::int64_t startRevision = 0);

  // All the events of one revision at once, in key order: what one
  // transaction changed arrives in one call, so that a reader of what the
  // callback maintains never sees half of it. A Resync comes alone.
  using RevisionCallback = std::function<void(const std::vector<EtcdEvent>&)>;
  // As above, with the events grouped by revision.
  EtcdWatcher(const EtcdOptions& options, const std::string& prefix,
              RevisionCallback callback, std::int64_t startRevision = 0);
  ~EtcdWatcher();
  EtcdWatcher(const EtcdWatcher&) = delete;
  EtcdWatcher& operator=(const EtcdWatcher&) = delete;

  // Waits until the watch is established with a member (true) or the time
  // runs out (false). Changes made after a true result are delivered. False
  // at once, for good, when the watcher could not start (no endpoints).
  bool WaitUntilWatching(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Settings
}  // namespace ZUV

// The local replica of a prefix, built on the two above.
#include "etcd/EtcdMirror.h"  // IWYU pragma: export

#endif  // ZUV_SETTINGS_ETCD_ETCDSETTINGS_H
