// A watcher of the changes under a key prefix of an etcd cluster, and the
// event it delivers.
#ifndef ZUV_SETTINGS_ETCD_ETCDWATCHER_H
#define ZUV_SETTINGS_ETCD_ETCDWATCHER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "etcd/EtcdOptions.h"
#include "etcd/Export.h"

namespace ZUV {
namespace Settings {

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
// A stream that stays quiet for the options' watchCheckInterval (10 s by
// default) is checked with a small linearizable read on the same member: a
// quiet watcher costs the cluster one request per interval. A member that
// does not answer it within requestTimeout (stopped, or cut off from its
// peers) is left for the next endpoint, within watchCheckInterval +
// requestTimeout (plus a quarter of a second) of the last thing it sent.
// Endpoints refused as plain text (see EtcdOptions::endpoints) are never
// asked. Reconnection rounds back off from 0.1 to 1 second while no member
// can be reached.
class ZUV_SETTINGS_ETCD_API EtcdWatcher {
 public:
  using Callback = std::function<void(const EtcdEvent&)>;

  // Watches the keys beginning with `prefix` (the caller's keys, under the
  // options' keyPrefix). `startRevision` 0 starts with the changes after
  // the watch is established; a later revision replays from there.
  EtcdWatcher(const EtcdOptions& options, const std::string& prefix,
              Callback callback, std::int64_t startRevision = 0);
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

#endif  // ZUV_SETTINGS_ETCD_ETCDWATCHER_H
