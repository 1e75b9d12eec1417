#include "settings/internal/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "settings/internal/FileSystem.h"

namespace ZUV {
namespace Settings {
namespace Internal {

namespace {

// Follows `path` through symbolic links to the file it finally names
// (which need not exist). False for a loop or too long a chain, or when a
// link cannot be read.
bool ResolveLinks(std::string path, std::string& resolved) {
  constexpr int kMostLinks = 40;  // as the kernel allows in one lookup
  for (int hop = 0; hop <= kMostLinks; ++hop) {
    struct stat status {};
    if (Files().Lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        return false;
      }
      resolved = path;  // not there yet: created by the rename
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      resolved = path;
      return true;
    }
    std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length =
        Files().ReadLink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
      return false;  // unreadable, or changed while being read
    }
    link.resize(static_cast<std::size_t>(length));
    if (link.front() == '/') {
      path = link;
    } else {
      // Relative to the directory that holds the link.
      const std::string::size_type slash = path.rfind('/');
      if (slash == std::string::npos) {
        path = link;
      } else {
        path.resize(slash + 1);
        path += link;
      }
    }
  }
  return false;
}

// A name for the pending file beside `name`: hidden, recognisable, and
// random enough to be unique among concurrent saves of any process. The
// name part is shortened so that the whole stays within NAME_MAX.
std::string PendingName(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z =
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40U) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  // splitmix64's finaliser spreads every input bit over the result.
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  z ^= z >> 31U;
  constexpr std::size_t kNameRoom = 200;
  std::string pending = ".";
  pending.append(name, 0, kNameRoom);
  pending += '.';
  const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 12; ++i) {
    pending += digits[z % 36U];
    z /= 36U;
  }
  pending += ".tmp";
  return pending;
}

// How often a fresh random name is tried when the one before was taken.
constexpr int kNameAttempts = 100;

void CloseQuietly(int& fd) {
  if (fd >= 0) {
    static_cast<void>(Files().Close(fd));
    fd = -1;
  }
}

// Copies the extended attributes of the file open as `from` to `to`.
void CopyAttributes(int from, int to) {
  // Extended attributes hold ACLs (system.posix_acl_access) and labels of
  // security modules among others. They are copied where the process may
  // set them; one it may not set (or a file system without them) leaves
  // the new file without it, as a rewrite by any other program would.
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) {
    return;
  }
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) {
    return;
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const char* const name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) {
      continue;
    }
    value.resize(static_cast<std::size_t>(length));
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got >= 0) {
      static_cast<void>(::fsetxattr(to, name, value.data(),
                                    static_cast<std::size_t>(got), 0));
    }
  }
}

}  // namespace

AtomicFile::~AtomicFile() {
  CloseQuietly(pending_);
  if (!pendingName_.empty()) {
    static_cast<void>(Files().UnlinkAt(directory_, pendingName_.c_str(), 0));
  }
  CloseQuietly(old_);
  CloseQuietly(directory_);
}

bool AtomicFile::Fail(std::string step) { return Fail(std::move(step), errno); }

bool AtomicFile::Fail(std::string step, int error) {
  failedStep_ = std::move(step);
  failedError_ = error;
  return false;
}

bool AtomicFile::Open(const std::string& path) {
  std::string target;
  if (path.empty() || path.back() == '/') {
    return Fail("the path is empty or ends in \"/\"", 0);
  }
  if (!ResolveLinks(path, target)) {
    return Fail("follow the symbolic links of " + path);
  }
  if (target.back() == '/') {
    return Fail(path + " is a link to " + target + ", which ends in \"/\"", 0);
  }
  const std::string::size_type slash = target.rfind('/');
  const std::string directoryPath = slash == std::string::npos
                                        ? std::string(".")
                                    : slash == 0 ? std::string("/")
                                                 : target.substr(0, slash);
  name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  directory_ =
      Files().Open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) {
    return Fail("open the directory " + directoryPath);
  }
  // Without O_NONBLOCK, opening a FIFO found at the path would wait for a
  // writer; whatever is not a regular file is refused below. Only a file
  // that is not there counts as none: one that cannot be read (EACCES) is
  // refused rather than replaced by content that ignores it.
  old_ = Files().OpenAt(directory_, name_.c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (old_ >= 0) {
    if (Files().Fstat(old_, &oldStatus_) != 0) {
      return Fail("inspect " + name_);
    }
    if (!S_ISREG(oldStatus_.st_mode)) {
      return Fail("replace " + name_ + ", which is not a regular file", 0);
    }
  } else if (errno != ENOENT) {
    return Fail("open " + name_);
  }

  // A replacement is open to its owner alone until it has the old file's
  // owner and bits, so that no one else can ever open it and keep reading
  // what it will hold. A new file gets what any new file gets.
  if (!CreatePending(old_ < 0 ? 0666 : 0600)) {
    return Fail("create a temporary file in " + directoryPath);
  }
  if (old_ < 0) {
    return true;
  }
  // The owner is kept where the process may give the file away (as root);
  // elsewhere the file belongs to whoever saves it, as any rewritten file
  // does, though its group is kept where the saver belongs to it. The
  // permission bits are kept in any case; chown comes first, as it may
  // clear the set-user-ID and set-group-ID bits.
  struct stat pendingStatus {};
  if (Files().Fstat(pending_, &pendingStatus) != 0) {
    return Fail("inspect the temporary file for " + name_);
  }
  if (pendingStatus.st_uid != oldStatus_.st_uid ||
      pendingStatus.st_gid != oldStatus_.st_gid) {
    if (Files().Fchown(pending_, oldStatus_.st_uid, oldStatus_.st_gid) != 0) {
      static_cast<void>(
          Files().Fchown(pending_, static_cast<uid_t>(-1), oldStatus_.st_gid));
    }
  }
  if (Files().Fchmod(pending_, oldStatus_.st_mode & 07777) != 0) {
    return Fail("give the temporary file for " + name_ + " its permissions");
  }
  CopyAttributes(old_, pending_);
  return true;
}

bool AtomicFile::CreatePending(mode_t mode) {
#ifdef O_TMPFILE
  // Naming the file at Commit takes /proc/self/fd; without it (a chroot,
  // say) the named form is used from the start.
  if (::access("/proc/self/fd", X_OK) == 0) {
    pending_ =
        Files().OpenAt(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (pending_ >= 0) {
      unnamed_ = true;
      return true;
    }
    // File systems and kernels without unnamed files refuse in these ways;
    // any other failure (a full disk, no permission) the named form shares.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return false;
    }
  }
#endif
  return CreateNamed(mode);
}

bool AtomicFile::CreateNamed(mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = PendingName(name_);
    pending_ = Files().OpenAt(directory_, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (pending_ >= 0) {
      pendingName_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the file
ssize_t AtomicFile::ReadOld(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = Files().Read(old_, buffer, size);
    if (got >= 0) {
      return got;
    }
    if (errno != EINTR) {
      Fail("read " + name_);
      return got;
    }
  }
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the file
bool AtomicFile::RewindOld() {
  return Files().Lseek(old_, 0, SEEK_SET) == 0 || Fail("rewind " + name_);
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the file
bool AtomicFile::Write(const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t written = Files().Write(pending_, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("write the new content of " + name_);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the file
bool AtomicFile::Restart() {
  return (Files().Ftruncate(pending_, 0) == 0 &&
          Files().Lseek(pending_, 0, SEEK_SET) == 0) ||
         Fail("empty the temporary file for " + name_);
}

bool AtomicFile::NamePending() {
  const std::string self = "/proc/self/fd/" + std::to_string(pending_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = PendingName(name_);
    if (Files().LinkAt(AT_FDCWD, self.c_str(), directory_, name.c_str(),
                       AT_SYMLINK_FOLLOW) == 0) {
      pendingName_ = std::move(name);
      unnamed_ = false;
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

bool AtomicFile::Commit() {
  if (pending_ < 0) {
    return Fail("commit " + name_ + ", which was not opened", 0);
  }
  if (Files().Fsync(pending_) != 0) {
    return Fail("fsync the new content of " + name_);
  }
  // An unnamed file gets its name only now, just before the rename.
  if (unnamed_ && !NamePending()) {
    return Fail("give the new content of " + name_ + " a name to rename");
  }
  const int pending = pending_;
  pending_ = -1;
  if (Files().Close(pending) != 0) {
    return Fail("close " + pendingName_);
  }
  if (Files().RenameAt(directory_, pendingName_.c_str(), directory_,
                       name_.c_str()) != 0) {
    return Fail("rename " + pendingName_ + " to " + name_);
  }
  pendingName_.clear();  // it is the target now
  return Files().Fsync(directory_) == 0 ||
         Fail("fsync the directory of " + name_ +
              " (the new file is in place)");
}

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
