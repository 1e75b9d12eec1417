#include "etcd/EtcdMirror.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "etcd/internal/MirrorSnapshot.h"
#include "etcd/internal/SignIn.h"

namespace ZUV {
namespace Settings {

namespace {

using Clock = std::chrono::steady_clock;

// How often the mirror's own thread looks at the watch and the snapshot.
constexpr std::chrono::milliseconds kTick{250};
// The snapshot file is saved at most this often while changes arrive.
constexpr std::chrono::milliseconds kSaveInterval{1000};
// Waits between failed lists: from the first to the last, doubling.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{1000};

// The options the mirror's own calls use: the mirrored prefix becomes part
// of the key prefix, so that keys arrive as the caller sees them.
EtcdOptions MirrorOptions(const EtcdOptions& from, const std::string& prefix) {
  EtcdOptions options = from;
  options.keyPrefix += prefix;
  return options;
}

}  // namespace

struct ZUV_SETTINGS_ETCD_LOCAL EtcdMirror::Impl {
  Impl(const EtcdOptions& from, const std::string& prefix,
       const std::string& path)
      : options(MirrorOptions(from, prefix)),
        snapshotPath(path),
        constructed(Clock::now()) {
    listOptions = options;
    listOptions.serializableReads = false;
    if (!snapshotPath.empty()) {
      SettingsMap contents;
      std::int64_t at = 0;
      if (MirrorSnapshot::Load(snapshotPath, contents, at)) {
        map.Replace(std::move(contents));
        revision.store(at, std::memory_order_release);
      }
    }
  }

  // The mirror's two copies of the options hold the password for as long
  // as the mirror lives (its lists and writes sign in with them); wiped
  // here, after Stop, like every other copy the component keeps.
  ~Impl() {
    EtcdWire::Wipe(options.password);
    EtcdWire::Wipe(listOptions.password);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Start() {
    try {
      thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the mirror serves its snapshot and never
      // syncs, which State and WaitUntilSynced report.
    }
  }

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping.store(true, std::memory_order_release);
    }
    changed.notify_all();
    if (thread.joinable()) {
      thread.join();
    }
    watcher.reset();  // after the thread: nothing else touches it now
    if (!snapshotPath.empty() && dirty.load(std::memory_order_acquire)) {
      SaveSnapshot();
    }
  }

  bool Stopping() const { return stopping.load(std::memory_order_acquire); }

  // Reads the whole prefix and publishes it. False when the cluster did not
  // answer.
  bool ListAndPublish() {
    SettingsMap contents;
    std::int64_t at = 0;
    {
      // A connection of its own, closed again afterwards: a mirror that
      // only watches keeps no idle connection.
      const EtcdSettings lister(listOptions);
      if (!lister.GetPrefix("", contents, &at)) {
        return false;
      }
    }
    {
      const std::lock_guard<std::mutex> lock(publishing);
      map.Replace(std::move(contents));
      revision.store(at, std::memory_order_release);
    }
    Published();
    return true;
  }

  // Lists until it succeeds or the mirror stops; false when stopped.
  bool ListUntilDone() {
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (!Stopping()) {
      if (ListAndPublish()) {
        return true;
      }
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, backoff, [this] { return Stopping(); });
      backoff = std::min(backoff * 2, kLastBackoff);
    }
    return false;
  }

  // The watcher's callback: one revision's changes, or a Resync.
  void OnRevision(const std::vector<EtcdEvent>& events) {
    if (events.front().type == EtcdEvent::Type::Resync) {
      // Changes were lost: list again. The watch resumed before this call,
      // so the list is at least as new as where it goes on; what it then
      // delivers up to the list's revision is skipped below.
      relisting.store(true, std::memory_order_release);
      const bool listed = ListUntilDone();
      relisting.store(false, std::memory_order_release);
      if (listed) {
        TrackState(true);
      }
      return;
    }
    // Changes arrive: the watch stands. Said before they are published, so
    // that whoever sees them sees the state they came in.
    if (!inSync.load(std::memory_order_acquire)) {
      TrackState(true);
    }
    const std::int64_t at = events.front().revision;
    if (at <= revision.load(std::memory_order_acquire)) {
      return;  // already in the contents (a list that came after it)
    }
    {
      const std::lock_guard<std::mutex> lock(publishing);
      // One change on its own costs a store's Set or Unset, which copies
      // only the part it changes; several go through Update, which hands
      // over a copy of the whole contents but publishes them at once.
      if (events.size() == 1) {
        const EtcdEvent& event = events.front();
        if (event.type == EtcdEvent::Type::Put) {
          map.Set(event.key, event.value);
        } else {
          map.Unset(event.key);
        }
      } else {
        map.Update([&events](SettingsMap& contents) {
          for (const EtcdEvent& event : events) {
            if (event.type == EtcdEvent::Type::Put) {
              contents.Set(event.key, event.value);
            } else {
              contents.Unset(event.key);
            }
          }
        });
      }
      revision.store(at, std::memory_order_release);
    }
    Published();
  }

  // Wakes the waiters on the revision.
  void Published() {
    dirty.store(true, std::memory_order_release);
    { const std::lock_guard<std::mutex> lock(mutex); }
    changed.notify_all();
  }

  // The mirror's own thread: the first list and the watch, then the state
  // and the snapshot until stopped.
  void Run() {
    if (!ListUntilDone()) {
      return;
    }
    try {
      watcher = std::make_unique<EtcdWatcher>(
          options, "",
          EtcdWatcher::RevisionCallback(
              [this](const std::vector<EtcdEvent>& events) {
                OnRevision(events);
              }),
          revision.load(std::memory_order_acquire) + 1);
    } catch (const std::system_error&) {
      return;  // no thread for the watcher: never in sync
    }
    Clock::time_point lastSave = Clock::now() - kSaveInterval;
    while (!Stopping()) {
      const bool watching = watcher->WaitUntilWatching(kTick) &&
                            !relisting.load(std::memory_order_acquire);
      TrackState(watching);
      if (!snapshotPath.empty() && dirty.load(std::memory_order_acquire) &&
          Clock::now() - lastSave >= kSaveInterval) {
        SaveSnapshot();
        lastSave = Clock::now();
      }
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, watching ? kTick : kTick / 5,
                       [this] { return Stopping(); });
    }
  }

  void TrackState(bool watching) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (watching) {
        synced = true;
        state = EtcdMirrorState::InSync;
        staleSince.reset();
      } else if (state == EtcdMirrorState::InSync) {
        state = EtcdMirrorState::Stale;
        staleSince = Clock::now();
      }
      inSync.store(state == EtcdMirrorState::InSync, std::memory_order_release);
    }
    changed.notify_all();
  }

  // The revision is read before the contents are copied: the contents are
  // then at least as new as the revision saved with them.
  void SaveSnapshot() {
    dirty.store(false, std::memory_order_release);
    const std::int64_t at = revision.load(std::memory_order_acquire);
    const std::shared_ptr<const SettingsMap> contents = map.View();
    std::size_t leftOut = 0;
    if (!MirrorSnapshot::Save(snapshotPath, *contents, at, leftOut)) {
      dirty.store(true, std::memory_order_release);  // try again later
    }
  }

  // One writer per Set or Unset in progress, taken from those left over
  // by earlier calls or made anew, and given back afterwards: writers on
  // several threads never wait for one another.
  std::unique_ptr<EtcdSettings> TakeWriter() {
    {
      const std::lock_guard<std::mutex> lock(writersMutex);
      if (!writers.empty()) {
        std::unique_ptr<EtcdSettings> writer = std::move(writers.back());
        writers.pop_back();
        return writer;
      }
    }
    return std::make_unique<EtcdSettings>(options);
  }

  void GiveBack(std::unique_ptr<EtcdSettings> writer) {
    const std::lock_guard<std::mutex> lock(writersMutex);
    writers.push_back(std::move(writer));
  }

  // One write through a writer of its own, then the wait until the mirror
  // shows it, within requestTimeout in all.
  bool Write(const std::function<bool(EtcdSettings&)>& write) {
    const Clock::time_point deadline = Clock::now() + options.requestTimeout;
    std::unique_ptr<EtcdSettings> writer = TakeWriter();
    EtcdFailure why = EtcdFailure::None;
    if (!write(*writer)) {
      why = writer->LastFailure();
    } else if (!WaitForOwnWrite(*writer, deadline)) {
      why = EtcdFailure::OutcomeUnknown;  // taken, not yet seen here
    }
    GiveBack(std::move(writer));
    failure.store(why, std::memory_order_release);
    return why == EtcdFailure::None;
  }

  // Waits for the mirror to show the write of `writer`'s last call.
  bool WaitForOwnWrite(const EtcdSettings& writer,
                       Clock::time_point deadline) const {
    const std::int64_t at = writer.LastRevision();
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] {
      return revision.load(std::memory_order_acquire) >= at;
    });
  }

  // Fixed at construction (not const only so that the destructor can wipe
  // the password).
  EtcdOptions options;
  EtcdOptions listOptions;
  const std::string snapshotPath;
  const Clock::time_point constructed;

  SharedSettingsMap map;
  std::atomic<std::int64_t> revision{0};
  std::atomic<bool> dirty{false};
  std::atomic<bool> relisting{false};
  std::atomic<bool> stopping{false};
  // Held while contents and revision are published together.
  std::mutex publishing;

  // The state, and the wake-up of every waiter.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  EtcdMirrorState state = EtcdMirrorState::Starting;
  std::optional<Clock::time_point> staleSince;
  bool synced = false;
  // state == InSync, for the watcher's thread to look at without the lock.
  std::atomic<bool> inSync{false};

  std::atomic<EtcdFailure> failure{EtcdFailure::None};
  std::mutex writersMutex;
  std::vector<std::unique_ptr<EtcdSettings>> writers;

  // The mirror's thread alone, then Stop.
  std::unique_ptr<EtcdWatcher> watcher;
  std::thread thread;
};

EtcdMirror::EtcdMirror(const EtcdOptions& options, const std::string& prefix,
                       const std::string& snapshotPath)
    : impl_(std::make_unique<Impl>(options, prefix, snapshotPath)) {
  impl_->Start();
}

EtcdMirror::~EtcdMirror() { impl_->Stop(); }

bool EtcdMirror::Get(const std::string& key, std::string& value) const {
  return impl_->map.Get(key, value);
}

bool EtcdMirror::Set(const std::string& key, const std::string& value) {
  return impl_->Write(
      [&](EtcdSettings& writer) { return writer.Set(key, value); });
}

bool EtcdMirror::Unset(const std::string& key) {
  return impl_->Write([&](EtcdSettings& writer) { return writer.Unset(key); });
}

EtcdFailure EtcdMirror::LastFailure() const {
  return impl_->failure.load(std::memory_order_acquire);
}

std::int64_t EtcdMirror::Revision() const {
  return impl_->revision.load(std::memory_order_acquire);
}

bool EtcdMirror::WaitForRevision(std::int64_t revision,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->revision.load(std::memory_order_acquire) >= revision;
  });
}

bool EtcdMirror::WaitUntilSynced(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [this] { return impl_->synced; });
}

EtcdMirrorState EtcdMirror::State() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state;
}

std::optional<std::chrono::steady_clock::time_point> EtcdMirror::StaleSince()
    const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->state == EtcdMirrorState::Starting) {
    return impl_->constructed;
  }
  return impl_->staleSince;
}

Subscription EtcdMirror::Subscribe(
    const std::string& prefix,
    std::function<void(const std::vector<SettingsChange>&)> callback) {
  return impl_->map.Subscribe(prefix, std::move(callback));
}

SettingsMap EtcdMirror::Snapshot() const { return impl_->map.Snapshot(); }

}  // namespace Settings
}  // namespace ZUV
