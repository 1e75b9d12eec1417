// The subscribers of one SharedSettingsMap, and the order in which its
// published changes reach them: one change at a time, in version order,
// whatever order the publishing threads come in. Internal: not installed.
//
// A change is passed on by the thread that published it, with Deliver,
// which waits until the change before it has reached every subscriber. A
// subscriber hears of the versions after the one current when it was added
// (versions numbered from the number the hub was made with), of the keys
// under its prefix only, and not at all when none of them changed. Remove
// waits for the subscriber's callback when it is running on another thread.
#ifndef ZUV_SETTINGS_INTERNAL_CHANGE_HUB_H
#define ZUV_SETTINGS_INTERNAL_CHANGE_HUB_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/SharedSettingsMap.h"

namespace ZUV {
namespace Settings {
namespace Internal {

class ChangeHub {
 public:
  // `version` is the number of the version current when the hub is made.
  explicit ChangeHub(std::uint64_t version) : delivered_(version) {}

  // Adds a subscriber told of the versions after the one `version` holds
  // now; returns its id for Remove.
  std::uint64_t Add(std::string prefix, SharedSettingsMap::Callback callback,
                    const std::atomic<std::uint64_t>& version);

  // Removes the subscriber; nothing is passed to it afterwards. Waits for
  // its callback when that runs on another thread. An unknown id does
  // nothing.
  void Remove(std::uint64_t id);

  // Waits for the turn of `version` (the one after the last passed on),
  // passes `changes` (in key order) on to every subscriber they concern and
  // hands the turn on. Ends the program on an exception: a turn not handed
  // on would stop every later write.
  void Deliver(std::uint64_t version,
               const std::vector<SettingsChange>& changes) noexcept;

 private:
  struct Subscriber {
    std::uint64_t id = 0;
    std::string prefix;
    SharedSettingsMap::Callback callback;
    std::uint64_t firstVersion = 0;
    // Guarded by mutex_.
    bool active = true;
    bool running = false;
    std::thread::id runningOn;
  };

  // The changes under `prefix`: a contiguous run, since they are in key
  // order.
  static void Select(const std::vector<SettingsChange>& changes,
                     const std::string& prefix,
                     std::vector<SettingsChange>& selected);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::uint64_t nextId_ = 1;

  std::mutex orderMutex_;
  std::condition_variable turn_;
  std::uint64_t delivered_;
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_CHANGE_HUB_H
