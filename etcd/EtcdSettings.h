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
#include <memory>
#include <string>
#include <vector>

#include "etcd/EtcdFailure.h"
#include "etcd/EtcdOptions.h"
#include "etcd/EtcdWatcher.h"
#include "etcd/Export.h"
#include "settings/Settings.h"

namespace ZUV {
namespace Settings {

// An ISettings whose entries live in an etcd cluster. Get is a range
// request for one key, Set a put, Unset a delete.
//
// Each operation asks the member that answered last first. A read that a
// member does not answer definitely (it cannot be reached, times out, has
// no leader, says the leader changed) goes on to the next member, round
// after round, until one gives a definite answer or requestTimeout has
// passed; no attempt takes more than half of requestTimeout, so a hanging
// member cannot use up the call.
//
// A write (Set, Unset) is sent to another member only when it certainly was
// not taken: the connection was refused or could not be made, the TLS
// handshake failed, or the member refused it before proposing it (no
// leader, an expired token). Once it was sent and no definite answer came
// (a timeout, a cut connection, "request timed out", "leader changed"), the
// call is false with LastFailure() == EtcdFailure::OutcomeUnknown, and the
// next call starts with the next member. A write sent twice could land
// late, over another client's later write; sent once, a write that
// returned true is applied exactly once. The connection of a write that
// timed out is reset rather than closed, so that what the kernel has not
// delivered of it is dropped. A write whose outcome is unknown may still
// take effect afterwards (a stopped member handles what it had received
// once it runs again): read the key where that matters.
//
// A member that cannot serve as configured (its certificate does not
// verify, it requires a client certificate that was not given, a URL
// libcurl cannot use) is not asked again within the same call; when no
// member is left, the call is false at once. A refused request (too large,
// no permission, the empty key) is false at once. Keep-alive: one
// connection is kept and reused per object.
//
// Differences from SettingsMap: without a keyPrefix, etcd refuses the empty
// key, so Set, Get and Unset of "" return false; a write over the server's
// request size limit (etcd's --max-request-bytes, 1.5 MiB by default,
// counted on the key and value themselves) is refused by Set, and the old
// value stays; the data outlives the object and is seen by every client of
// the cluster.
class ZUV_SETTINGS_ETCD_API EtcdSettings : public ISettings {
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

  // Why the last Get, Set or Unset on this object returned false
  // (EtcdFailure::None after a true result); see EtcdFailure.
  EtcdFailure LastFailure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_ETCDSETTINGS_H
