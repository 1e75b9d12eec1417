/*
 * Passes each virtual call straight to the POSIX function, leaving result and errno untouched, so
 * retrying interrupted or short calls is up to the caller. Files returns whichever FileSystem a
 * process-wide atomic pointer names, at first the real one, and ScopedFileSystem swaps that
 * pointer and puts it back.
 */
#include "settings/internal/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>  // renameat

namespace ZUV {
namespace Settings {
namespace Internal {

FileSystem::~FileSystem() = default;

// Passes no mode, so the flags must not ask for a file to be created.
int FileSystem::Open(const char* path, int flags) {
  return ::open(path, flags);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

int FileSystem::OpenAt(int directory, const char* path, int flags,
                       mode_t mode) {
  return ::openat(directory, path, flags, mode);
}

int FileSystem::Fstat(int fd, struct stat* status) {
  return ::fstat(fd, status);
}

int FileSystem::Lstat(const char* path, struct stat* status) {
  return ::lstat(path, status);
}

// The result is a byte count: readlink adds no terminating null and cuts a longer target to
// `size`.
ssize_t FileSystem::ReadLink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

int FileSystem::Fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}

int FileSystem::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

ssize_t FileSystem::Read(int fd, void* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}

ssize_t FileSystem::Write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

off_t FileSystem::Lseek(int fd, off_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}

int FileSystem::Ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}

int FileSystem::Fsync(int fd) { return ::fsync(fd); }

int FileSystem::Close(int fd) { return ::close(fd); }

int FileSystem::LinkAt(int fromDirectory, const char* from, int toDirectory,
                       const char* to, int flags) {
  return ::linkat(fromDirectory, from, toDirectory, to, flags);
}

int FileSystem::RenameAt(int fromDirectory, const char* from, int toDirectory,
                         const char* to) {
  return ::renameat(fromDirectory, from, toDirectory, to);
}

int FileSystem::UnlinkAt(int directory, const char* path, int flags) {
  return ::unlinkat(directory, path, flags);
}

namespace {

// Function-local statics are made on first use, so this works even during the static
// initialisation of other files.
std::atomic<FileSystem*>& Installed() {
  static FileSystem real;
  static std::atomic<FileSystem*> installed{&real};
  return installed;
}

}  // namespace

// The acquire load makes a replacement's construction, finished before it was installed, visible
// to the calling thread.
FileSystem& Files() { return *Installed().load(std::memory_order_acquire); }

// Keeps only a pointer, so the replacement must outlive this object. Nested scopes must end in
// reverse order, since each restores what it found.
ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(Installed().exchange(&replacement)) {}

ScopedFileSystem::~ScopedFileSystem() { Installed().store(previous_); }

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV
