// Keeps a SharedSettingsMap loaded from a settings file, reloading it when
// the file changes.
#ifndef ZUV_SETTINGS_WATCHEDFILE_H
#define ZUV_SETTINGS_WATCHEDFILE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/Export.h"
#include "settings/SharedSettingsMap.h"

struct inotify_event;

namespace ZUV {
namespace Settings {

// Loads a plain key=value file (see PlainKVFile::Load) into a
// SharedSettingsMap and loads it again whenever it changes, each time as one
// Replace: readers see the old contents or the new, never a mix, and
// subscribers hear of a reload only when the contents differ (one
// notification per real change; none for a touch, or a save of the same
// contents).
//
// How changes are seen: with inotify, on the directory that holds the path,
// so that every way of changing the file is noticed: a write in place, a
// save by rename (an editor's, or PlainKVFile::Save from another process), a
// copy over it, a delete and re-create, and the swap of a "..data" link
// through which the file is a link, as Kubernetes updates a mounted
// ConfigMap. When the path is a link to a file in another directory, that
// directory is watched too. Events that come close together (within
// `settle` of one another, for at most `maxDelay` from the first) give one
// reload. The watch is in place before the constructor loads the file, so
// no change made once it has returned is missed.
//
// Without inotify (inotify_init1 fails, e.g. for the limit of instances per
// user, or `Options::useInotify` is false) the file is read again every
// `pollInterval`, and published when its contents differ; Polling() then
// tells so. A directory that disappears or is renamed (its watch is then
// dropped) is looked for again by path every `pollInterval`, and the file
// read once it is back.
//
// A file that cannot be read (missing, unreadable, a directory) keeps the
// last good contents in the target and says why through LastError; the next
// good version is loaded. A file that reads fine is a good version even when
// it is empty.
//
// The target is not owned; it must outlive the WatchedFile. Every member may
// be called from any thread. A subscriber of the target may call LastError,
// Reloads, Polling and Path; it must not call Reload, which waits for the
// reload in progress, the one whose change the subscriber is told about (it
// would deadlock). Destruction stops the watching thread promptly
// (it wakes at once), waiting for a reload in progress to finish.
class ZUV_SETTINGS_API WatchedFile {
 public:
  struct Options {
    // Quiet time that ends a burst of events.
    std::chrono::milliseconds settle{20};
    // The longest a burst may put off its reload.
    std::chrono::milliseconds maxDelay{200};
    // How often the file is read without inotify (and a vanished directory
    // looked for).
    std::chrono::milliseconds pollInterval{1000};
    // False: read the file every pollInterval instead of using inotify.
    bool useInotify = true;
  };

  // Loads `path` into `target` (null: nothing is loaded or watched, and
  // LastError says so) and starts watching it. Throws std::system_error
  // when the watching thread or its wake-up descriptor cannot be made.
  WatchedFile(const std::string& path, SharedSettingsMap* target);
  WatchedFile(const std::string& path, SharedSettingsMap* target,
              const Options& options);
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;
  ~WatchedFile();

  // Reads the file now and publishes its contents when they differ. True
  // when the file was read (whether or not anything changed).
  bool Reload();

  // Why the last attempt to read the file failed; empty when it succeeded.
  std::string LastError() const;

  // How many reloads since construction published a change (the load in the
  // constructor is not counted).
  std::uint64_t Reloads() const { return reloads_.load(); }

  // True when changes are found by reading the file every pollInterval
  // rather than through inotify.
  bool Polling() const { return inotifyFd_ < 0; }

  const std::string& Path() const { return path_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Events that came close together, not yet answered with a reload.
  struct Burst {
    bool pending = false;
    Clock::time_point first;
    Clock::time_point last;
  };

  bool Load(bool count);
  void SetLastError(std::string error);
  void Watch();
  // How long the watching thread may sleep, in poll()'s terms.
  int Timeout(const Burst& burst, Clock::time_point nextPoll) const;
  // Reloads once a burst is over, or when the time to poll has come.
  void AfterWait(Burst& burst, Clock::time_point& nextPoll);
  // Whether one event concerns the file (and forgets a watch it ends, or
  // whose directory it moves away).
  bool Concerns(const inotify_event& event, const std::string& name);
  // Sets `watch` to none, removing it first unless the kernel already has
  // (`gone`), so that its directory is watched again by path.
  void Forget(int& watch, bool gone) const;
  // (Re)places the watches on the directories; false when the path's own
  // directory cannot be watched.
  bool AddWatches();
  // Reads what is waiting on the inotify descriptor; true when any of it
  // concerns the file.
  bool DrainEvents();

  const std::string path_;
  SharedSettingsMap* const target_;
  const Options options_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  // Watch descriptors of the path's directory and of the directory of the
  // file it finally names (-1: none); used by the watching thread alone
  // once it runs.
  int directoryWatch_ = -1;
  int targetWatch_ = -1;
  // The names whose events concern the file: in the path's directory, its
  // own name and the first step of a relative link it is (a "..data" link);
  // in the other directory, the name of the file it finally names.
  std::vector<std::string> directoryNames_;
  std::string targetName_;

  // Serialises reloads, from reading the file to publishing it.
  std::mutex loadMutex_;
  // Guards lastError_ alone, held only to read or set it.
  mutable std::mutex errorMutex_;
  std::string lastError_;
  std::atomic<std::uint64_t> reloads_{0};
  std::thread thread_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_WATCHEDFILE_H
