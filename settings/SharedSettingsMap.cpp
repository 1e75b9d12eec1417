#include "settings/SharedSettingsMap.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <utility>

namespace ZUV {
namespace Settings {

namespace Internal {

// The subscribers of one store, and the turn of each published change to be
// passed on: changes reach subscribers one at a time, in version order.
class ChangeHub {
 public:
  struct Subscriber {
    std::uint64_t id = 0;
    std::string prefix;
    SharedSettingsMap::Callback callback;
    // The first version it is told about: the one after the latest at
    // subscription.
    std::uint64_t firstVersion = 0;
    // Guarded by mutex.
    bool active = true;
    bool running = false;
    std::thread::id runningOn;
  };

  explicit ChangeHub(std::uint64_t version) : delivered_(version) {}

  std::uint64_t Add(std::string prefix, SharedSettingsMap::Callback callback,
                    const std::atomic<std::uint64_t>& version) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->prefix = std::move(prefix);
    subscriber->callback = std::move(callback);
    const std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock that Deliver takes to list the subscribers, after
    // the version it passes on was stored: either this subscriber is on
    // that list or the version read here is already that one.
    subscriber->firstVersion = version.load(std::memory_order_acquire) + 1;
    subscriber->id = nextId_++;
    subscribers_.push_back(subscriber);
    return subscriber->id;
  }

  void Remove(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = std::find_if(
        subscribers_.begin(), subscribers_.end(),
        [id](const auto& subscriber) { return subscriber->id == id; });
    if (found == subscribers_.end()) {
      return;
    }
    const std::shared_ptr<Subscriber> subscriber = *found;
    subscribers_.erase(found);
    subscriber->active = false;
    // Nothing may run after the handle is gone, unless the handle is ended
    // from inside the callback itself, which must not wait for itself.
    idle_.wait(lock, [&] {
      return !subscriber->running ||
             subscriber->runningOn == std::this_thread::get_id();
    });
  }

  // Waits for the turn of `version`, passes `changes` on to every subscriber
  // it concerns and hands the turn to the next version. Ends the program on
  // an exception: a turn not handed on would stop every later write.
  void Deliver(std::uint64_t version,
               const std::vector<SettingsChange>& changes) noexcept {
    {
      std::unique_lock<std::mutex> lock(orderMutex_);
      turn_.wait(lock, [&] { return delivered_ + 1 == version; });
    }
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      subscribers = subscribers_;
    }
    std::vector<SettingsChange> selected;
    for (const auto& subscriber : subscribers) {
      if (subscriber->firstVersion > version) {
        continue;
      }
      const std::vector<SettingsChange>* passed = &changes;
      if (!subscriber->prefix.empty()) {
        Select(changes, subscriber->prefix, selected);
        passed = &selected;
      }
      if (passed->empty()) {
        continue;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!subscriber->active) {
          continue;
        }
        subscriber->running = true;
        subscriber->runningOn = std::this_thread::get_id();
      }
      subscriber->callback(*passed);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        subscriber->running = false;
      }
      idle_.notify_all();
    }
    {
      const std::lock_guard<std::mutex> lock(orderMutex_);
      delivered_ = version;
    }
    turn_.notify_all();
  }

 private:
  // The changes under `prefix`: a contiguous run, since they are in key
  // order.
  static void Select(const std::vector<SettingsChange>& changes,
                     const std::string& prefix,
                     std::vector<SettingsChange>& selected) {
    selected.clear();
    auto it = std::lower_bound(
        changes.begin(), changes.end(), prefix,
        [](const SettingsChange& change, const std::string& key) {
          return change.key < key;
        });
    for (;
         it != changes.end() && it->key.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      selected.push_back(*it);
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::uint64_t nextId_ = 1;

  std::mutex orderMutex_;
  std::condition_variable turn_;
  std::uint64_t delivered_;
};

}  // namespace Internal

// --- Subscription --------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    hub_ = std::move(other.hub_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() noexcept {
  if (hub_ != nullptr) {
    hub_->Remove(id_);
    hub_.reset();
    id_ = 0;
  }
}

// --- SharedSettingsMap ---------------------------------------------------

struct SharedSettingsMap::Published {
  Published(SettingsMap published, std::uint64_t number)
      : contents(std::move(published)), version(number) {}

  const SettingsMap contents;
  const std::uint64_t version;
};

// The changes a thread published while passing another change of the same
// store on: they follow it, on the same thread.
struct SharedSettingsMap::DeliveryFrame {
  struct Pending {
    std::uint64_t version;
    std::vector<SettingsChange> changes;
  };

  const Internal::ChangeHub* hub;
  std::deque<Pending> nested;
  DeliveryFrame* outer;
};

namespace {

std::atomic<std::uint64_t> nextStoreId{1};

// Each thread's references to the versions it read last, of the stores it
// read most recently, the latest first.
struct CachedVersion {
  std::uint64_t store = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const void> published;
};
constexpr std::size_t kCachedStores = 8;
thread_local std::array<CachedVersion, kCachedStores> threadVersions;

// The stores this thread is passing changes on for, innermost first.
thread_local void* threadDeliveries = nullptr;

// Every key whose value differs between the two, in key order.
std::vector<SettingsChange> Differences(const SettingsMap& before,
                                        const SettingsMap& after) {
  std::vector<SettingsChange> changes;
  auto old = before.begin();
  auto now = after.begin();
  while (old != before.end() || now != after.end()) {
    if (now == after.end() ||
        (old != before.end() && old->first < now->first)) {
      changes.push_back({old->first, std::nullopt});
      ++old;
    } else if (old == before.end() || now->first < old->first) {
      changes.push_back({now->first, now->second});
      ++now;
    } else {
      if (old->second != now->second) {
        changes.push_back({now->first, now->second});
      }
      ++old;
      ++now;
    }
  }
  return changes;
}

}  // namespace

SharedSettingsMap::SharedSettingsMap() : SharedSettingsMap(SettingsMap()) {}

SharedSettingsMap::SharedSettingsMap(SettingsMap contents)
    : id_(nextStoreId.fetch_add(1, std::memory_order_relaxed)),
      current_(std::make_shared<const Published>(std::move(contents), 0)),
      hub_(std::make_shared<Internal::ChangeHub>(0)) {}

SharedSettingsMap::~SharedSettingsMap() {
  // This thread's own reference goes with the store; other threads let go
  // of theirs as the comment in the header says.
  for (CachedVersion& cached : threadVersions) {
    if (cached.store == id_) {
      cached = CachedVersion();
    }
  }
}

const SharedSettingsMap::Published& SharedSettingsMap::Current() const {
  const std::uint64_t latest = version_.load(std::memory_order_acquire);
  auto& cache = threadVersions;
  if (cache[0].store == id_ && cache[0].version == latest) {
    return *static_cast<const Published*>(cache[0].published.get());
  }
  // Bring this store's entry (or the least recent one, to be replaced) to
  // the front.
  std::size_t slot = 0;
  while (slot + 1 < cache.size() && cache[slot].store != id_) {
    ++slot;
  }
  std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(slot),
              cache.begin() + static_cast<std::ptrdiff_t>(slot) + 1);
  CachedVersion& front = cache[0];
  if (front.store != id_ || front.version != latest) {
    std::shared_ptr<const Published> fresh;
    {
      const std::lock_guard<std::mutex> lock(publishMutex_);
      fresh = current_;
    }
    front.store = id_;
    front.version = fresh->version;
    // The version let go of is freed (if this was its last reference) once
    // the lock is released.
    std::shared_ptr<const void> previous = std::move(front.published);
    front.published = std::move(fresh);
  }
  return *static_cast<const Published*>(front.published.get());
}

bool SharedSettingsMap::Get(const std::string& key, std::string& value) const {
  return Current().contents.Get(key, value);
}

bool SharedSettingsMap::Set(const std::string& key, const std::string& value) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  const SettingsMap& contents = current_->contents;
  std::string held;
  if (contents.Get(key, held) && held == value) {
    return true;
  }
  SettingsMap next = contents;
  next.Set(key, value);
  std::vector<SettingsChange> changes;
  changes.push_back({key, value});
  Publish(lock, std::move(next), std::move(changes));
  return true;
}

bool SharedSettingsMap::Unset(const std::string& key) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  const SettingsMap& contents = current_->contents;
  std::string held;
  if (!contents.Get(key, held)) {
    return false;
  }
  SettingsMap next = contents;
  next.Unset(key);
  std::vector<SettingsChange> changes;
  changes.push_back({key, std::nullopt});
  Publish(lock, std::move(next), std::move(changes));
  return true;
}

bool SharedSettingsMap::Update(const std::function<void(SettingsMap&)>& edit) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  SettingsMap next = current_->contents;
  if (edit) {
    edit(next);
  }
  std::vector<SettingsChange> changes = Differences(current_->contents, next);
  if (changes.empty()) {
    return false;
  }
  Publish(lock, std::move(next), std::move(changes));
  return true;
}

bool SharedSettingsMap::Replace(SettingsMap contents) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  std::vector<SettingsChange> changes =
      Differences(current_->contents, contents);
  if (changes.empty()) {
    return false;
  }
  Publish(lock, std::move(contents), std::move(changes));
  return true;
}

SettingsMap SharedSettingsMap::Snapshot() const { return Current().contents; }

std::shared_ptr<const SettingsMap> SharedSettingsMap::View() const {
  Current();
  const std::shared_ptr<const void>& held = threadVersions[0].published;
  const auto* published = static_cast<const Published*>(held.get());
  return std::shared_ptr<const SettingsMap>(held, &published->contents);
}

std::uint64_t SharedSettingsMap::Version() const {
  return version_.load(std::memory_order_acquire);
}

Subscription SharedSettingsMap::Subscribe(const std::string& prefix,
                                          Callback callback) {
  if (!callback) {
    return Subscription();
  }
  const std::uint64_t id = hub_->Add(prefix, std::move(callback), version_);
  return Subscription(hub_, id);
}

void SharedSettingsMap::Publish(std::unique_lock<std::mutex>& writeLock,
                                SettingsMap contents,
                                std::vector<SettingsChange> changes) {
  const std::uint64_t version = current_->version + 1;
  auto next = std::make_shared<const Published>(std::move(contents), version);
  std::shared_ptr<const Published> previous;
  {
    const std::lock_guard<std::mutex> lock(publishMutex_);
    previous = std::move(current_);
    current_ = std::move(next);
  }
  version_.store(version, std::memory_order_release);
  writeLock.unlock();
  previous.reset();

  // A change published from inside a callback of this store waits until the
  // one being passed on has reached every subscriber.
  for (auto* frame = static_cast<DeliveryFrame*>(threadDeliveries);
       frame != nullptr; frame = frame->outer) {
    if (frame->hub == hub_.get()) {
      frame->nested.push_back({version, std::move(changes)});
      return;
    }
  }
  DeliveryFrame frame{
      hub_.get(), {}, static_cast<DeliveryFrame*>(threadDeliveries)};
  threadDeliveries = &frame;
  hub_->Deliver(version, changes);
  while (!frame.nested.empty()) {
    const DeliveryFrame::Pending pending = std::move(frame.nested.front());
    frame.nested.pop_front();
    hub_->Deliver(pending.version, pending.changes);
  }
  threadDeliveries = frame.outer;
}

}  // namespace Settings
}  // namespace ZUV
