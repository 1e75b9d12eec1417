#include "settings/internal/ChangeHub.h"

#include <algorithm>
#include <utility>

namespace ZUV {
namespace Settings {
namespace Internal {

std::uint64_t ChangeHub::Add(std::string prefix,
                             SharedSettingsMap::Callback callback,
                             const std::atomic<std::uint64_t>& version) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->prefix = std::move(prefix);
  subscriber->callback = std::move(callback);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Read under the lock that Deliver takes to list the subscribers, after
  // the version it passes on was stored: either this subscriber is on that
  // list or the version read here is already that one.
  subscriber->firstVersion = version.load(std::memory_order_acquire) + 1;
  subscriber->id = nextId_++;
  subscribers_.push_back(subscriber);
  return subscriber->id;
}

void ChangeHub::Remove(std::uint64_t id) {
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
  // Nothing may run once the handle is gone, unless it is ended from inside
  // the callback itself, which must not wait for itself.
  idle_.wait(lock, [&] {
    return !subscriber->running ||
           subscriber->runningOn == std::this_thread::get_id();
  });
}

void ChangeHub::Deliver(std::uint64_t version,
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

void ChangeHub::Select(const std::vector<SettingsChange>& changes,
                       const std::string& prefix,
                       std::vector<SettingsChange>& selected) {
  selected.clear();
  auto it =
      std::lower_bound(changes.begin(), changes.end(), prefix,
                       [](const SettingsChange& change,
                          const std::string& key) { return change.key < key; });
  for (; it != changes.end() && it->key.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    selected.push_back(*it);
  }
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
