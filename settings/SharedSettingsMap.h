// A settings store that many threads read at once without waiting, with
// writes published whole and change notification.
#ifndef ZUV_SETTINGS_SHAREDSETTINGSMAP_H
#define ZUV_SETTINGS_SHAREDSETTINGSMAP_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/Export.h"
#include "settings/ISettings.h"
#include "settings/SettingsMap.h"

namespace ZUV {
namespace Settings {

// One key that a published change touched: `value` is its new value, or
// empty when the key was removed.
struct SettingsChange {
  std::string key;
  std::optional<std::string> value;
};

inline bool operator==(const SettingsChange& a, const SettingsChange& b) {
  return a.key == b.key && a.value == b.value;
}
inline bool operator!=(const SettingsChange& a, const SettingsChange& b) {
  return !(a == b);
}

namespace Internal {
class ChangeHub;
class ChunkedContents;
}  // namespace Internal

// The handle of one subscription to a SharedSettingsMap. Movable, not
// copyable. Destroying it, assigning another handle to it or calling Reset
// ends the subscription: the callback is not called again. When its callback
// is running on another thread at that moment, ending it waits until the
// callback has returned, so nothing the callback uses is touched once the
// handle is gone; ended from inside its own callback, it does not wait. A
// handle may outlive its store; ending it then does nothing more.
class ZUV_SETTINGS_API Subscription {
 public:
  // An empty handle, subscribed to nothing.
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Ends the subscription; the handle is empty afterwards.
  void Reset() noexcept;

  // True while the handle holds a subscription.
  explicit operator bool() const { return hub_ != nullptr; }

 private:
  friend class SharedSettingsMap;
  Subscription(std::shared_ptr<Internal::ChangeHub> hub, std::uint64_t id)
      : hub_(std::move(hub)), id_(id) {}

  std::shared_ptr<Internal::ChangeHub> hub_;
  std::uint64_t id_ = 0;
};

// A store for settings shared by many threads: every operation may be called
// from any thread at any time, and a reader sees every key as of one moment.
//
// How it works, and what it costs:
//  - The contents are published as immutable versions through one pointer.
//    A write makes the next version beside the current one and publishes
//    it whole; readers never see a write half done.
//  - Get looks in the version its own thread read last, after one atomic load
//    that tells whether a newer version has been published; only then does
//    it take the new version's pointer, under a lock held by writers for no
//    longer than storing that pointer. Readers never wait for each other and
//    never for a write in progress, so reads scale with threads. A Get costs
//    a lookup in a SettingsMap plus a few nanoseconds.
//  - A version holds its entries in chunks of about 128 keys, shared with
//    the versions before and after it that did not change them. A Set or
//    Unset copies one chunk and the list of chunk pointers: tens of
//    microseconds even at 100 000 keys. Update and Replace make the whole
//    new contents as one SettingsMap and compare it with the old one: time
//    linear in the size of the store (about a millisecond at 10 000 keys),
//    and the version keeps that SettingsMap for View, Snapshot and the next
//    Update. Writes are serialised among themselves; none is lost. See
//    bench/README.md for the figures.
//  - Each thread that has read the store keeps the version it read last
//    alive until it reads the store again after a change, or reads several
//    other stores, or ends; the thread that lets go of the last reference to
//    an old version frees it.
//
// A Set of the value a key already holds and an Unset of an absent key
// publish nothing: no new version, no notification.
//
// Not copyable or movable: subscriptions and other threads refer to it. It
// must outlive every thread's use of it, as any object must.
class ZUV_SETTINGS_API SharedSettingsMap : public ISettings {
 public:
  using Callback = std::function<void(const std::vector<SettingsChange>&)>;

  // Empty, or holding `contents`, as version 0.
  SharedSettingsMap();
  explicit SharedSettingsMap(SettingsMap contents);
  SharedSettingsMap(const SharedSettingsMap&) = delete;
  SharedSettingsMap& operator=(const SharedSettingsMap&) = delete;
  ~SharedSettingsMap() override;

  // True with the value as of the latest published version.
  bool Get(const std::string& key, std::string& value) const override;
  // Always true; publishes a change unless the key already holds `value`.
  bool Set(const std::string& key, const std::string& value) override;
  // True when the key was present and its removal was published.
  bool Unset(const std::string& key) override;

  // Hands `edit` a copy of the current contents and publishes what it made
  // of them as one change: no reader sees part of it. Returns whether the
  // contents changed (nothing is published otherwise). Concurrent writes
  // wait for the edit; `edit` must not use this store itself (it would
  // deadlock), and an exception from it propagates with nothing published.
  bool Update(const std::function<void(SettingsMap&)>& edit);

  // Publishes `contents` as the whole new contents, in one change; returns
  // whether they differ from the current ones (nothing is published
  // otherwise).
  bool Replace(SettingsMap contents);

  // A copy of the contents at one moment, the caller's own.
  SettingsMap Snapshot() const;

  // The contents at one moment, shared and never changed: cheaper than
  // Snapshot (no copy once made; the first View of a version made by Set or
  // Unset makes it) and equally safe to walk or save while other threads
  // write. Holding it keeps that version's memory alive.
  std::shared_ptr<const SettingsMap> View() const;

  // Grows by one with every published change; 0 until the first.
  std::uint64_t Version() const;

  // Calls `callback` after each change published from now on that touches a
  // key beginning with `prefix` (any key for the empty prefix), with those
  // keys in key order: each change once, changes in the order they were
  // published. The callback runs on the thread that published the change,
  // before that write returns, with no lock of the store held: it may read
  // the store (it sees the change it is told about, or a later one), write it
  // (such a nested change is passed on once the current one has reached every
  // subscriber, still on this thread) and end subscriptions. While one change
  // is being passed on, a write from another thread is published but waits
  // before returning until its turn to notify. The callback must not throw: an
  // exception ends the program (std::terminate). A null callback subscribes
  // nothing (empty handle).
  Subscription Subscribe(const std::string& prefix, Callback callback);

 private:
  struct DeliveryFrame;

  // The current version, as this thread holds it; once this thread's cache
  // is gone (it is ending), as `kept` holds it.
  const Internal::ChunkedContents& Current(
      std::shared_ptr<const Internal::ChunkedContents>& kept) const;
  // Publishes `contents` as the next version and passes `changes` on.
  // Called with writeMutex_ held, which it releases.
  void Publish(std::unique_lock<std::mutex>& writeLock,
               std::shared_ptr<const Internal::ChunkedContents> next,
               std::vector<SettingsChange> changes);
  // Publishes `after` when it differs from `before`, the current contents;
  // false when it does not. Called with writeMutex_ held.
  bool PublishWhole(std::unique_lock<std::mutex>& writeLock,
                    const SettingsMap& before,
                    std::shared_ptr<SettingsMap> after);

  // Tells this store apart from every other, ever, in each thread's cache.
  const std::uint64_t id_;
  // The latest version's number, read by every Get without a lock.
  std::atomic<std::uint64_t> version_{0};
  // The latest version; replaced under both mutexes, read under either.
  std::shared_ptr<const Internal::ChunkedContents> current_;
  mutable std::mutex publishMutex_;
  // Serialises writes, from reading the current version to publishing.
  std::mutex writeMutex_;
  // Subscribers, and the order in which changes are passed on.
  std::shared_ptr<Internal::ChangeHub> hub_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_SHAREDSETTINGSMAP_H
