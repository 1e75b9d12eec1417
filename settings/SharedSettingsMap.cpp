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

// One version of the contents, never changed once published: the entries
// cut by key into chunks, each a SettingsMap of its own shared with the
// versions before and after it that did not change it, so that a write
// copies one chunk rather than the whole store. Chunk i holds the keys
// from bounds[i - 1] (inclusive) up to bounds[i] (exclusive); the first
// begins below every key, the last ends above every key.
struct SharedSettingsMap::Published {
  using Chunk = std::shared_ptr<const SettingsMap>;
  using Bounds = std::shared_ptr<const std::vector<std::string>>;

  Bounds bounds;
  std::vector<Chunk> chunks;
  std::uint64_t version = 0;

  // The index of the chunk that holds (or would hold) `key`.
  std::size_t Locate(const std::string& key) const {
    if (bounds->empty()) {
      return 0;
    }
    return static_cast<std::size_t>(
        std::upper_bound(bounds->begin(), bounds->end(), key) -
        bounds->begin());
  }

  bool Get(const std::string& key, std::string& value) const {
    return chunks[Locate(key)]->Get(key, value);
  }

  // The whole contents as one SettingsMap, made once per version when first
  // asked for (or given when the version was made from one).
  const std::shared_ptr<const SettingsMap>& Whole() const {
    std::call_once(wholeOnce, [this] {
      if (whole == nullptr) {
        auto contents = std::make_shared<SettingsMap>();
        for (const Chunk& chunk : chunks) {
          for (const auto& entry : *chunk) {
            contents->Set(entry.first, entry.second);
          }
        }
        whole = std::move(contents);
      }
    });
    return whole;
  }

  mutable std::once_flag wholeOnce;
  mutable std::shared_ptr<const SettingsMap> whole;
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

// Chunks hold about kChunkEntries entries: a chunk that grows past twice
// that is cut into pieces of kChunkEntries, and an emptied one is dropped.
constexpr std::size_t kChunkEntries = 128;

}  // namespace

// The version after `from` with `changes` (in key order) made: each chunk
// that a change falls in is copied once and changed; every other chunk, and
// the bounds unless a chunk was cut or dropped, are shared with `from`.
std::shared_ptr<SharedSettingsMap::Published> SharedSettingsMap::Apply(
    const Published& from, const std::vector<SettingsChange>& changes) {
  struct Piece {
    const std::string* lower;  // null for the first chunk
    Published::Chunk chunk;
  };
  std::vector<Piece> pieces;
  pieces.reserve(from.chunks.size() + 1);
  // Keys that begin the pieces cut from changed chunks.
  std::deque<std::string> newLowers;
  bool reshaped = false;
  std::size_t next = 0;
  const std::vector<std::string>& bounds = *from.bounds;
  for (std::size_t i = 0; i < from.chunks.size(); ++i) {
    const std::string* lower = i == 0 ? nullptr : &bounds[i - 1];
    const std::string* upper = i < bounds.size() ? &bounds[i] : nullptr;
    const auto inChunk = [&](const SettingsChange& change) {
      return upper == nullptr || change.key < *upper;
    };
    if (next == changes.size() || !inChunk(changes[next])) {
      pieces.push_back({lower, from.chunks[i]});
      continue;
    }
    SettingsMap changed = *from.chunks[i];
    for (; next < changes.size() && inChunk(changes[next]); ++next) {
      const SettingsChange& change = changes[next];
      if (change.value) {
        changed.Set(change.key, *change.value);
      } else {
        changed.Unset(change.key);
      }
    }
    if (changed.Size() == 0) {
      reshaped = true;
      continue;
    }
    if (changed.Size() <= 2 * kChunkEntries) {
      pieces.push_back(
          {lower, std::make_shared<const SettingsMap>(std::move(changed))});
      continue;
    }
    reshaped = true;
    auto piece = std::make_shared<SettingsMap>();
    const std::string* pieceLower = lower;
    for (const auto& entry : changed) {
      if (piece->Size() == kChunkEntries) {
        pieces.push_back({pieceLower, std::move(piece)});
        piece = std::make_shared<SettingsMap>();
        newLowers.push_back(entry.first);
        pieceLower = &newLowers.back();
      }
      piece->Set(entry.first, entry.second);
    }
    pieces.push_back({pieceLower, std::move(piece)});
  }

  auto made = std::make_shared<Published>();
  if (pieces.empty()) {
    pieces.push_back({nullptr, std::make_shared<const SettingsMap>()});
  }
  made->chunks.reserve(pieces.size());
  for (Piece& piece : pieces) {
    made->chunks.push_back(std::move(piece.chunk));
  }
  if (!reshaped) {
    made->bounds = from.bounds;
  } else {
    auto madeBounds = std::make_shared<std::vector<std::string>>();
    madeBounds->reserve(pieces.size() - 1);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      madeBounds->push_back(*pieces[i].lower);
    }
    made->bounds = std::move(madeBounds);
  }
  made->version = from.version + 1;
  return made;
}

namespace {

// The first version: `contents` cut into chunks of kChunkEntries.
std::vector<std::shared_ptr<const SettingsMap>> Cut(
    const SettingsMap& contents, std::vector<std::string>& bounds) {
  std::vector<std::shared_ptr<const SettingsMap>> chunks;
  auto piece = std::make_shared<SettingsMap>();
  for (const auto& entry : contents) {
    if (piece->Size() == kChunkEntries) {
      chunks.push_back(std::move(piece));
      piece = std::make_shared<SettingsMap>();
      bounds.push_back(entry.first);
    }
    piece->Set(entry.first, entry.second);
  }
  chunks.push_back(std::move(piece));
  return chunks;
}

}  // namespace

SharedSettingsMap::SharedSettingsMap() : SharedSettingsMap(SettingsMap()) {}

SharedSettingsMap::SharedSettingsMap(SettingsMap contents)
    : id_(nextStoreId.fetch_add(1, std::memory_order_relaxed)),
      hub_(std::make_shared<Internal::ChangeHub>(0)) {
  auto first = std::make_shared<Published>();
  auto bounds = std::make_shared<std::vector<std::string>>();
  first->chunks = Cut(contents, *bounds);
  first->bounds = std::move(bounds);
  first->whole = std::make_shared<const SettingsMap>(std::move(contents));
  current_ = std::move(first);
}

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
  return Current().Get(key, value);
}

bool SharedSettingsMap::Set(const std::string& key, const std::string& value) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  std::string held;
  if (current_->Get(key, held) && held == value) {
    return true;
  }
  std::vector<SettingsChange> changes;
  changes.push_back({key, value});
  std::shared_ptr<const Published> next = Apply(*current_, changes);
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
  std::shared_ptr<const Published> next = Apply(*current_, changes);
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
  std::shared_ptr<Published> next = Apply(*current_, changes);
  // The whole contents are at hand: the next Update, View or Snapshot
  // starts from them.
  next->whole = std::move(after);
  Publish(writeLock, std::move(next), std::move(changes));
  return true;
}

SettingsMap SharedSettingsMap::Snapshot() const { return *View(); }

std::shared_ptr<const SettingsMap> SharedSettingsMap::View() const {
  return Current().Whole();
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
                                std::shared_ptr<const Published> next,
                                std::vector<SettingsChange> changes) {
  const std::uint64_t version = next->version;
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
