#include "settings/SharedSettingsMap.h"

#include "settings/internal/ChangeHub.h"
#include "settings/internal/ChunkedContents.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <utility>

namespace ZUV {
namespace Settings {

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

// Whether this thread's cache is yet to be made, in use, or already
// destroyed. Trivially destructible, so that it can still be read after the
// thread's other thread_local objects are gone: on the main thread these go
// before static objects, whose destructors may still read or destroy a
// store.
enum class CacheState : unsigned char { kUnmade, kLive, kGone };
thread_local CacheState threadCacheState = CacheState::kUnmade;

class ThreadVersions {
 public:
  ThreadVersions() { threadCacheState = CacheState::kLive; }
  ThreadVersions(const ThreadVersions&) = delete;
  ThreadVersions& operator=(const ThreadVersions&) = delete;
  ~ThreadVersions() { threadCacheState = CacheState::kGone; }

  std::array<CachedVersion, kCachedStores>& Entries() { return entries_; }

 private:
  std::array<CachedVersion, kCachedStores> entries_;
};
thread_local ThreadVersions threadVersions;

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
      current_(std::make_shared<const Internal::ChunkedContents>(
          std::move(contents), 0)),
      hub_(std::make_shared<Internal::ChangeHub>(0)) {}

SharedSettingsMap::~SharedSettingsMap() {
  // This thread's own reference goes with the store; other threads let go
  // of theirs as the comment in the header says. A cache already destroyed
  // (a static store on the main thread) holds nothing any more, and one not
  // yet made holds nothing of this store: making it now would only keep it
  // alive. Store ids are never reused, so a stale entry elsewhere is never
  // taken for another store.
  if (threadCacheState != CacheState::kLive) {
    return;
  }
  auto& cache = threadVersions.Entries();
  std::replace_if(
      cache.begin(), cache.end(),
      [this](const CachedVersion& cached) { return cached.store == id_; },
      CachedVersion());
}

const Internal::ChunkedContents& SharedSettingsMap::Current(
    std::shared_ptr<const Internal::ChunkedContents>& kept) const {
  if (threadCacheState == CacheState::kGone) {
    // This thread is ending and its cache is gone: the caller keeps the
    // current version for as long as it reads it.
    const std::lock_guard<std::mutex> lock(publishMutex_);
    kept = current_;
    return *kept;
  }
  const std::uint64_t latest = version_.load(std::memory_order_acquire);
  auto& cache = threadVersions.Entries();
  if (cache[0].store == id_ && cache[0].version == latest) {
    return *static_cast<const Internal::ChunkedContents*>(
        cache[0].published.get());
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
    std::shared_ptr<const Internal::ChunkedContents> fresh;
    {
      const std::lock_guard<std::mutex> lock(publishMutex_);
      fresh = current_;
    }
    front.store = id_;
    front.version = fresh->Number();
    // The version let go of is freed here if this was its last reference,
    // outside the lock.
    front.published = std::move(fresh);
  }
  return *static_cast<const Internal::ChunkedContents*>(front.published.get());
}

bool SharedSettingsMap::Get(const std::string& key, std::string& value) const {
  std::shared_ptr<const Internal::ChunkedContents> kept;
  return Current(kept).Get(key, value);
}

bool SharedSettingsMap::Set(const std::string& key, const std::string& value) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  std::string held;
  if (current_->Get(key, held) && held == value) {
    return true;
  }
  std::vector<SettingsChange> changes;
  changes.push_back({key, value});
  std::shared_ptr<const Internal::ChunkedContents> next =
      current_->With(changes);
  Publish(lock, std::move(next), std::move(changes));
  return true;
}

bool SharedSettingsMap::Unset(const std::string& key) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  std::string held;
  if (!current_->Get(key, held)) {
    return false;
  }
  std::vector<SettingsChange> changes;
  changes.push_back({key, std::nullopt});
  std::shared_ptr<const Internal::ChunkedContents> next =
      current_->With(changes);
  Publish(lock, std::move(next), std::move(changes));
  return true;
}

bool SharedSettingsMap::Update(const std::function<void(SettingsMap&)>& edit) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  const std::shared_ptr<const SettingsMap> before = current_->Whole();
  auto after = std::make_shared<SettingsMap>(*before);
  if (edit) {
    edit(*after);
  }
  return PublishWhole(lock, *before, std::move(after));
}

bool SharedSettingsMap::Replace(SettingsMap contents) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  const std::shared_ptr<const SettingsMap> before = current_->Whole();
  return PublishWhole(lock, *before,
                      std::make_shared<SettingsMap>(std::move(contents)));
}

bool SharedSettingsMap::PublishWhole(std::unique_lock<std::mutex>& writeLock,
                                     const SettingsMap& before,
                                     std::shared_ptr<SettingsMap> after) {
  std::vector<SettingsChange> changes = Differences(before, *after);
  if (changes.empty()) {
    return false;
  }
  // The whole contents are at hand: the new version keeps them, for the
  // next Update, View or Snapshot.
  std::shared_ptr<const Internal::ChunkedContents> next =
      current_->With(changes, std::move(after));
  Publish(writeLock, std::move(next), std::move(changes));
  return true;
}

SettingsMap SharedSettingsMap::Snapshot() const { return *View(); }

std::shared_ptr<const SettingsMap> SharedSettingsMap::View() const {
  std::shared_ptr<const Internal::ChunkedContents> kept;
  return Current(kept).Whole();
}

std::uint64_t SharedSettingsMap::Version() const {
  return version_.load(std::memory_order_acquire);
}

Subscription SharedSettingsMap::Subscribe(const std::string& prefix,
                                          Callback callback) {
  if (!callback) {
    return {};
  }
  const std::uint64_t id = hub_->Add(prefix, std::move(callback), version_);
  return {hub_, id};
}

void SharedSettingsMap::Publish(
    std::unique_lock<std::mutex>& writeLock,
    std::shared_ptr<const Internal::ChunkedContents> next,
    std::vector<SettingsChange> changes) {
  const std::uint64_t version = next->Number();
  std::shared_ptr<const Internal::ChunkedContents> previous;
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
