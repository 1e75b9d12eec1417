// The seam between the atomic file and the operating system: the few
// file-system calls AtomicFile makes, as virtual functions of FileSystem,
// whose own definitions are the real POSIX calls. In normal use nothing
// replaces them, and each costs one indirect call beside a system call.
// A test installs a FileSystem of its own with ScopedFileSystem to make any
// one call fail, or to record what is asked for (the flags and mode of a
// creation, the order of the calls). Internal: not installed.
#ifndef ZUV_SETTINGS_INTERNAL_FILE_SYSTEM_H
#define ZUV_SETTINGS_INTERNAL_FILE_SYSTEM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace ZUV {
namespace Settings {
namespace Internal {

// Each function has the arguments and the result of the call it is named
// after (a result of -1 with errno set on failure).
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem();

  virtual int Open(const char* path, int flags);
  virtual int OpenAt(int directory, const char* path, int flags, mode_t mode);
  virtual int Fstat(int fd, struct stat* status);
  virtual int Lstat(const char* path, struct stat* status);
  virtual ssize_t ReadLink(const char* path, char* buffer, std::size_t size);
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  virtual int Fchmod(int fd, mode_t mode);
  virtual ssize_t Read(int fd, void* buffer, std::size_t size);
  virtual ssize_t Write(int fd, const void* data, std::size_t size);
  virtual off_t Lseek(int fd, off_t offset, int whence);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int LinkAt(int fromDirectory, const char* from, int toDirectory,
                     const char* to, int flags);
  virtual int RenameAt(int fromDirectory, const char* from, int toDirectory,
                       const char* to);
  virtual int UnlinkAt(int directory, const char* path, int flags);
};

// The file system in use: the real calls unless a ScopedFileSystem has
// installed another.
FileSystem& Files();

// Installs `replacement` as Files() for its own lifetime and restores the
// one before on destruction. For tests: install it before the calls it is
// to see start, and while no other thread uses the atomic file.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
  ~ScopedFileSystem();

 private:
  FileSystem* previous_;
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_FILE_SYSTEM_H
