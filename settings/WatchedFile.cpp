#include "settings/WatchedFile.h"

#include "settings/PlainKVFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

namespace ZUV {
namespace Settings {

namespace {

// What may change the file, seen from the directories that lead to it.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string ErrorText(const std::string& what, int error) {
  return what + ": " +
         std::error_code(error, std::generic_category()).message();
}

// The directory part of `path` ("." when it has none) and its last name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Closes a descriptor when it goes out of scope.
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(int fd) : fd_(fd) {}
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
  ~ClosedAtEnd() { ::close(fd_); }

 private:
  int fd_;
};

void CloseDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

WatchedFile::WatchedFile(const std::string& path, SharedSettingsMap* target)
    : WatchedFile(path, target, Options()) {}

WatchedFile::WatchedFile(const std::string& path, SharedSettingsMap* target,
                         const Options& options)
    : path_(path), target_(target), options_(options) {
  if (target_ == nullptr) {
    SetLastError("no target store");
    return;
  }
  if (options_.useInotify) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int error = errno;
    // No destructor runs for an object whose constructor throws.
    CloseDescriptor(inotifyFd_);
    throw std::system_error(error, std::generic_category(),
                            "WatchedFile: eventfd");
  }
  // The watch first, then the load: whatever changes after the load is
  // seen. A directory that cannot be watched yet is looked for again by the
  // thread, which then reads the file.
  if (inotifyFd_ >= 0) {
    AddWatches();
  }
  Load(false);
  try {
    thread_ = std::thread([this] { Watch(); });
  } catch (...) {
    CloseDescriptor(inotifyFd_);
    CloseDescriptor(wakeFd_);
    throw;
  }
}

WatchedFile::~WatchedFile() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of one can only fail when the counter is full, and
    // then the thread is awake anyway.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  CloseDescriptor(inotifyFd_);
  CloseDescriptor(wakeFd_);
}

bool WatchedFile::Reload() { return Load(true); }

std::string WatchedFile::LastError() const {
  const std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

void WatchedFile::SetLastError(std::string error) {
  const std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = std::move(error);
}

bool WatchedFile::Load(bool count) {
  if (target_ == nullptr) {
    return false;
  }
  // One load at a time, so that an older read is never published after a
  // newer one. Subscribers run inside Replace with this lock held; the error
  // has a lock of its own, so that they may ask for it.
  const std::lock_guard<std::mutex> lock(loadMutex_);
  // Non-blocking, so that a FIFO put at the path is refused rather than
  // waited on.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetLastError(ErrorText("cannot open " + path_, errno));
    return false;
  }
  const ClosedAtEnd closer(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    SetLastError(ErrorText("cannot read " + path_, errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    SetLastError("cannot read " + path_ + ": not a regular file");
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      SetLastError(ErrorText("cannot read " + path_, errno));
      return false;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  SettingsMap contents;
  std::istringstream in(text);
  PlainKVFile::Load(&contents, in);
  SetLastError(std::string());
  if (target_->Replace(std::move(contents)) && count) {
    reloads_.fetch_add(1);
  }
  return true;
}

bool WatchedFile::AddWatches() {
  const auto [directory, name] = SplitPath(path_);
  if (directoryWatch_ < 0) {
    directoryWatch_ =
        ::inotify_add_watch(inotifyFd_, directory.c_str(), kWatchMask);
    if (directoryWatch_ < 0) {
      return false;
    }
  }
  directoryNames_.assign(1, name);
  // A relative link whose target passes through another link in the same
  // directory ("app.cfg" -> "..data/app.cfg"): re-pointing that link
  // changes the file.
  char link[PATH_MAX];
  const ssize_t linkLength = ::readlink(path_.c_str(), link, sizeof link);
  if (linkLength > 0 && link[0] != '/') {
    const std::string target(link, static_cast<std::size_t>(linkLength));
    const std::size_t slash = target.find('/');
    if (slash != std::string::npos && slash > 0) {
      directoryNames_.push_back(target.substr(0, slash));
    }
  }
  // The file the path finally names, when it is a link: its own directory
  // may be elsewhere.
  char resolved[PATH_MAX];
  if (::realpath(path_.c_str(), resolved) == nullptr) {
    return true;  // missing for now; the directory's events say when it is back
  }
  const auto [resolvedDirectory, resolvedName] = SplitPath(resolved);
  if (SameFile(resolvedDirectory, directory)) {
    if (resolvedName != name) {
      directoryNames_.push_back(resolvedName);
    }
    if (targetWatch_ >= 0) {
      ::inotify_rm_watch(inotifyFd_, targetWatch_);
      targetWatch_ = -1;
    }
    return true;
  }
  const int watch =
      ::inotify_add_watch(inotifyFd_, resolvedDirectory.c_str(), kWatchMask);
  if (targetWatch_ >= 0 && targetWatch_ != watch) {
    ::inotify_rm_watch(inotifyFd_, targetWatch_);
  }
  targetWatch_ = watch == directoryWatch_ ? -1 : watch;
  targetName_ = resolvedName;
  return true;
}

bool WatchedFile::Concerns(const inotify_event& event,
                           const std::string& name) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    return true;  // events were lost
  }
  const bool gone = (event.mask & IN_IGNORED) != 0;
  const bool self = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
  if (event.wd == directoryWatch_) {
    if (gone || self) {
      Forget(directoryWatch_, gone);
      return true;
    }
    return std::find(directoryNames_.begin(), directoryNames_.end(), name) !=
           directoryNames_.end();
  }
  if (event.wd == targetWatch_) {
    if (gone || self) {
      Forget(targetWatch_, gone);
      return true;
    }
    return name == targetName_;
  }
  return false;
}

void WatchedFile::Forget(int& watch, bool gone) const {
  // A watch follows its directory's inode: once that is moved away (or
  // deleted) it no longer sees the path, which is watched again by name.
  if (!gone) {
    ::inotify_rm_watch(inotifyFd_, watch);
  }
  watch = -1;
}

bool WatchedFile::DrainEvents() {
  bool relevant = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // EAGAIN: all read. Any other error: read the file again, to be sure.
      return relevant || (got < 0 && errno != EAGAIN);
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string name = event.len == 0
                                   ? std::string()
                                   : std::string(buffer + at + sizeof event);
      at += sizeof event + event.len;
      relevant = Concerns(event, name) || relevant;
    }
  }
}

int WatchedFile::Timeout(const Burst& burst, Clock::time_point nextPoll) const {
  Clock::time_point wakeAt = Clock::time_point::max();
  if (burst.pending) {
    wakeAt =
        std::min(burst.last + options_.settle, burst.first + options_.maxDelay);
  } else if (inotifyFd_ < 0 || directoryWatch_ < 0) {
    wakeAt = nextPoll;
  }
  if (wakeAt == Clock::time_point::max()) {
    return -1;  // until an event or the wake-up
  }
  const Clock::time_point now = Clock::now();
  constexpr long long kLongestWaitMs = 60LL * 60 * 1000;
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now)
          .count();
  int timeout =
      static_cast<int>(std::clamp<long long>(wait, 0, kLongestWaitMs));
  if (wakeAt > now + std::chrono::milliseconds(timeout)) {
    ++timeout;  // rounded up, so as not to wake before the time
  }
  return timeout;
}

void WatchedFile::Watch() {
  Burst burst;
  Clock::time_point nextPoll = Clock::now() + options_.pollInterval;
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    const nfds_t count = inotifyFd_ >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, Timeout(burst, nextPoll));
    if (ready < 0 && errno != EINTR) {
      SetLastError(ErrorText("stopped watching " + path_, errno));
      return;  // the last contents stay
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      return;
    }
    if (ready > 0 && count == 2 && (fds[1].revents & POLLIN) != 0 &&
        DrainEvents()) {
      burst.last = Clock::now();
      if (!burst.pending) {
        burst.pending = true;
        burst.first = burst.last;
      }
    }
    AfterWait(burst, nextPoll);
  }
}

void WatchedFile::AfterWait(Burst& burst, Clock::time_point& nextPoll) {
  const Clock::time_point now = Clock::now();
  if (burst.pending) {
    if (now < burst.last + options_.settle &&
        now < burst.first + options_.maxDelay) {
      return;  // the burst goes on
    }
    burst.pending = false;
    if (directoryWatch_ < 0) {
      AddWatches();
    }
    Load(true);
    // The file may now be reached through other links.
    if (directoryWatch_ >= 0) {
      AddWatches();
    }
    return;
  }
  const bool watching = inotifyFd_ >= 0 && directoryWatch_ >= 0;
  if (!watching && now >= nextPoll) {
    nextPoll = now + options_.pollInterval;
    // Without inotify, read the file; with it, once the directory is back.
    if (inotifyFd_ < 0 || AddWatches()) {
      Load(true);
    }
  }
}

}  // namespace Settings
}  // namespace ZUV
