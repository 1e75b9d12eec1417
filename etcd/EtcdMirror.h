// A local replica of the settings under one etcd prefix: reads never leave
// the process, writes go to the cluster and are seen here before they
// return.
#ifndef ZUV_SETTINGS_ETCD_ETCDMIRROR_H
#define ZUV_SETTINGS_ETCD_ETCDMIRROR_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "etcd/EtcdSettings.h"
#include "etcd/Export.h"
#include "settings/SharedSettingsMap.h"

namespace ZUV {
namespace Settings {

// How far an EtcdMirror can be trusted to hold what the cluster holds.
enum class EtcdMirrorState {
  Starting,  // not yet listed from the cluster: the contents are those of
             // the snapshot file (or none)
  InSync,    // listed, and the watch of later changes stands
  Stale      // was in sync, and has lost the watch since (the cluster is
             // unreachable, or a list after a compaction failed)
};
// A member that dies is noticed at once; one that hangs (stopped, cut off
// from its peers) only by the watcher's check, within watchCheckInterval +
// requestTimeout of the last thing it sent (see EtcdOptions). The state
// follows the watcher within a quarter of a second.

// An ISettings replica of the keys under `prefix` (the caller's keys, under
// the options' keyPrefix), as the caller sees them: without `prefix`.
//
// It follows list-then-watch: at start it loads the snapshot file when one
// is given (so a process started while the cluster is down serves its last
// known settings at once), then, on a thread of its own, reads the whole
// prefix at one revision R (EtcdSettings::GetPrefix), publishes it, and
// watches from R + 1 (an EtcdWatcher by revision). Every revision's changes
// are published at once: a transaction by any client (EtcdSettings::Apply)
// is never seen half applied. When the watch falls behind a compaction, or
// a reconnection cannot resume, the prefix is read again and the
// difference published: keys deleted meanwhile disappear, and subscribers
// are told of their removal. Listing is always linearizable, whatever the
// options' serializableReads: a list from a member that lags could miss
// changes the watch then skips.
//
// Get is answered from the local copy, from any thread, without waiting for
// the network or for another thread: it costs what SharedSettingsMap::Get
// costs. Set and Unset write to the cluster (several threads may write at
// once, each on a connection of its own) and return once this mirror shows
// the change, so that a Get right after them sees it; false when the write
// and the wait together take longer than requestTimeout. Writes by other
// clients show within the delay of a watch notification.
//
// The snapshot file, when given, is saved atomically by PlainKVFile::Save
// at most once a second while changes arrive, and when the mirror is
// destroyed. The revision it was taken at goes into a second file beside it,
// `snapshotPath` + ".revision" ("revision = N"), saved after the contents,
// so that the revision on disk is never newer than the contents on disk.
// An entry the plain key-value format cannot hold (a key that is empty or
// holds "=", a line feed in key or value, white space at either end of
// either) is left out of the file and the rest saved: such a setting is
// served once the mirror has listed the cluster, and is absent while it
// runs from the snapshot alone. A snapshot that cannot be saved (a missing
// directory, a full disk) leaves the old files as they were; the mirror
// goes on.
//
// Threads: two of its own (the watcher's, and one that lists, tracks the
// state and saves), plus the caller's during Set and Unset. Connections:
// the watch stream and its check, one for each Set or Unset in progress,
// kept for the next, and one while a list runs.
//
// Subscriptions run on the mirror's threads; a callback may read the mirror
// (Get, Snapshot, Revision) but must not Set, Unset or wait on it, which
// would wait for the thread that runs it. Inside a callback, Get and
// Snapshot already show the change, while Revision() still gives the
// revision before it: the revision moves once the contents are published,
// so that whoever sees a revision also sees its contents. Destruction stops the threads;
// it may wait up to requestTimeout for a list or a write in progress.
class ZUV_SETTINGS_ETCD_API EtcdMirror : public ISettings {
 public:
  EtcdMirror(const EtcdOptions& options, const std::string& prefix,
             const std::string& snapshotPath = "");
  ~EtcdMirror() override;
  EtcdMirror(const EtcdMirror&) = delete;
  EtcdMirror& operator=(const EtcdMirror&) = delete;

  // From the local copy; never waits.
  bool Get(const std::string& key, std::string& value) const override;
  // Writes through to the cluster; true once the mirror shows the change.
  bool Set(const std::string& key, const std::string& value) override;
  // True when the cluster removed an entry and the mirror shows it gone.
  bool Unset(const std::string& key) override;

  // Why the last Set or Unset to finish (on any thread) returned false,
  // None after a true one: as EtcdSettings reports it, and OutcomeUnknown
  // for a write the cluster took that the mirror did not show within
  // requestTimeout. Get never fails for a reason beyond the key's absence
  // and leaves it alone (so that reads stay free of shared writes).
  EtcdFailure LastFailure() const;

  // The revision the contents are at: the last list's, or that of the last
  // change under the prefix the watch delivered (changes elsewhere in the
  // cluster do not move it). From the snapshot's revision file before the
  // first list; 0 when nothing is known.
  std::int64_t Revision() const;
  // Waits until Revision() is at least `revision`; false on timeout.
  bool WaitForRevision(std::int64_t revision,
                       std::chrono::milliseconds timeout) const;
  // Waits until the contents come from the cluster and the watch stands
  // (the state was InSync once); false on timeout.
  bool WaitUntilSynced(std::chrono::milliseconds timeout) const;

  EtcdMirrorState State() const;
  // The moment since which the contents may be behind the cluster: the
  // construction while Starting, the loss of the watch while Stale; none
  // while InSync.
  std::optional<std::chrono::steady_clock::time_point> StaleSince() const;

  // As SharedSettingsMap::Subscribe and Snapshot, over the mirrored keys.
  Subscription Subscribe(
      const std::string& prefix,
      std::function<void(const std::vector<SettingsChange>&)> callback);
  SettingsMap Snapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_ETCDMIRROR_H
