// A FileSystem for tests of the atomic file: every call goes to the real
// one, is logged by name and by what it acts on (the directory, the old
// file, the pending file), and the n-th call of one name can be made to
// fail with a chosen errno. It can also refuse unnamed files (O_TMPFILE),
// as a file system without them does, so that both forms of the pending
// file are tested on any machine.
#ifndef ZUV_SETTINGS_TESTS_INTERNAL_FAULTY_FILE_SYSTEM_H
#define ZUV_SETTINGS_TESTS_INTERNAL_FAULTY_FILE_SYSTEM_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "settings/internal/FileSystem.h"

namespace ZUV {
namespace Settings {
namespace Testing {

class FaultyFileSystem : public Internal::FileSystem {
 public:
  // One call as logged: its name and the role of the descriptor it acts on
  // ("directory", "old", "pending", "other"), or the path it names.
  struct Call {
    std::string name;
    std::string on;
  };

  // Makes the `nth` call (from 1) named `name` fail with `error`.
  void FailAt(const std::string& name, int nth, int error) {
    failName_ = name;
    failAt_ = nth;
    failError_ = error;
  }
  void RefuseUnnamedFiles() { refuseUnnamed_ = true; }
  // Makes Open of `from` open `to` instead.
  void Redirect(const std::string& from, const std::string& to) {
    redirectFrom_ = from;
    redirectTo_ = to;
  }

  bool Injected() const { return injected_; }
  const std::vector<Call>& Log() const { return log_; }
  // The flags and mode the pending file was created with, and the mode it
  // had right after its creation.
  int PendingFlags() const { return pendingFlags_; }
  mode_t PendingMode() const { return pendingMode_; }
  mode_t PendingModeAtCreation() const { return pendingModeAtCreation_; }
  // The directory descriptor's inode, and the names the pending file was
  // given.
  ino_t DirectoryInode() const { return directoryInode_; }
  // Whether the pending file was created in that directory.
  bool PendingInDirectory() const { return pendingInDirectory_; }
  const std::vector<std::string>& PendingNames() const { return names_; }

  int Open(const char* path, int flags) override {
    const std::string opened = path == redirectFrom_ ? redirectTo_ : path;
    if (Fails("Open", path)) {
      return -1;
    }
    const int fd = FileSystem::Open(opened.c_str(), flags);
    if (fd >= 0 && (flags & O_DIRECTORY) != 0) {
      directory_ = fd;
      struct stat status {};
      FileSystem::Fstat(fd, &status);
      directoryInode_ = status.st_ino;
    }
    return fd;
  }
  int OpenAt(int directory, const char* path, int flags, mode_t mode) override {
    const bool pending = (flags & (O_CREAT | O_WRONLY)) != 0;
    if (Fails("OpenAt", pending ? "pending" : "old")) {
      return -1;
    }
#ifdef O_TMPFILE
    if (refuseUnnamed_ && (flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
#endif
    const int fd = FileSystem::OpenAt(directory, path, flags, mode);
    if (fd >= 0 && pending) {
      pending_ = fd;
      pendingInDirectory_ = directory == directory_;
      pendingFlags_ = flags;
      pendingMode_ = mode;
      struct stat status {};
      FileSystem::Fstat(fd, &status);
      pendingModeAtCreation_ = status.st_mode & 07777;
      if ((flags & O_CREAT) != 0) {
        names_.emplace_back(path);
      }
    } else if (fd >= 0) {
      old_ = fd;
    }
    return fd;
  }
  int Fstat(int fd, struct stat* status) override {
    return Fails("Fstat", Role(fd)) ? -1 : FileSystem::Fstat(fd, status);
  }
  int Lstat(const char* path, struct stat* status) override {
    return Fails("Lstat", path) ? -1 : FileSystem::Lstat(path, status);
  }
  ssize_t ReadLink(const char* path, char* buffer, std::size_t size) override {
    return Fails("ReadLink", path) ? -1
                                   : FileSystem::ReadLink(path, buffer, size);
  }
  int Fchown(int fd, uid_t owner, gid_t group) override {
    return Fails("Fchown", Role(fd)) ? -1
                                     : FileSystem::Fchown(fd, owner, group);
  }
  int Fchmod(int fd, mode_t mode) override {
    return Fails("Fchmod", Role(fd)) ? -1 : FileSystem::Fchmod(fd, mode);
  }
  ssize_t Read(int fd, void* buffer, std::size_t size) override {
    return Fails("Read", Role(fd)) ? -1 : FileSystem::Read(fd, buffer, size);
  }
  ssize_t Write(int fd, const void* data, std::size_t size) override {
    return Fails("Write", Role(fd)) ? -1 : FileSystem::Write(fd, data, size);
  }
  off_t Lseek(int fd, off_t offset, int whence) override {
    return Fails("Lseek", Role(fd)) ? -1
                                    : FileSystem::Lseek(fd, offset, whence);
  }
  int Ftruncate(int fd, off_t length) override {
    return Fails("Ftruncate", Role(fd)) ? -1
                                        : FileSystem::Ftruncate(fd, length);
  }
  int Fsync(int fd) override {
    return Fails("Fsync", Role(fd)) ? -1 : FileSystem::Fsync(fd);
  }
  int Close(int fd) override {
    const std::string role = Role(fd);
    // A failed close still releases the descriptor, as close(2) does.
    const int result = FileSystem::Close(fd);
    Forget(fd);
    return Fails("Close", role) ? -1 : result;
  }
  int LinkAt(int fromDirectory, const char* from, int toDirectory,
             const char* to, int flags) override {
    if (Fails("LinkAt", "pending")) {
      return -1;
    }
    const int result =
        FileSystem::LinkAt(fromDirectory, from, toDirectory, to, flags);
    if (result == 0) {
      names_.emplace_back(to);
    }
    return result;
  }
  int RenameAt(int fromDirectory, const char* from, int toDirectory,
               const char* to) override {
    return Fails("RenameAt", "pending")
               ? -1
               : FileSystem::RenameAt(fromDirectory, from, toDirectory, to);
  }
  int UnlinkAt(int directory, const char* path, int flags) override {
    return Fails("UnlinkAt", "pending")
               ? -1
               : FileSystem::UnlinkAt(directory, path, flags);
  }

 private:
  std::string Role(int fd) const {
    if (fd == directory_) {
      return "directory";
    }
    if (fd == old_) {
      return "old";
    }
    if (fd == pending_) {
      return "pending";
    }
    return "other";
  }
  void Forget(int fd) {
    for (int* known : {&directory_, &old_, &pending_}) {
      if (*known == fd) {
        *known = -1;
      }
    }
  }
  // Logs the call; true (with errno set) when it is the one to fail.
  bool Fails(const std::string& name, const std::string& on) {
    log_.push_back({name, on});
    if (name == failName_ && ++seen_ == failAt_) {
      injected_ = true;
      errno = failError_;
      return true;
    }
    return false;
  }

  std::string failName_;
  int failAt_ = 0;
  int failError_ = 0;
  int seen_ = 0;
  bool injected_ = false;
  bool refuseUnnamed_ = false;
  std::string redirectFrom_;
  std::string redirectTo_;
  int directory_ = -1;
  int old_ = -1;
  int pending_ = -1;
  int pendingFlags_ = 0;
  mode_t pendingMode_ = 0;
  mode_t pendingModeAtCreation_ = 0;
  ino_t directoryInode_ = 0;
  bool pendingInDirectory_ = false;
  std::vector<std::string> names_;
  std::vector<Call> log_;
};

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TESTS_INTERNAL_FAULTY_FILE_SYSTEM_H
