// A file replaced atomically: new content is written to a pending file in
// the target's directory and takes the target's place in one rename, so a
// reader sees the old file or the new one, never a mix, and once Commit
// returns true the new content is on the storage. It knows nothing of what
// the content is; PlainKVFile::Save writes its merge through it, and any
// other writer of whole files can do the same:
//
//   AtomicFile file;
//   if (!file.Open(path)) return false;   // OldFile() reads the old content
//   ... file.Write(data, size) ...
//   return file.Commit();                 // the destructor cleans up
//
// Every file-system call goes through Files() (FileSystem.h). Internal: not
// installed.
#ifndef ZUV_SETTINGS_INTERNAL_ATOMIC_FILE_H
#define ZUV_SETTINGS_INTERNAL_ATOMIC_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ZUV {
namespace Settings {
namespace Internal {

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Short of a successful Commit, closes everything and leaves no pending
  // file behind; the target stays as it was.
  ~AtomicFile();

  // Prepares the replacement of the file at `path`:
  //  - follows symbolic links (a chain of them too) to the file they
  //    finally name, which is replaced or, for a dangling link, created;
  //    the links stay;
  //  - opens the directory that holds that file;
  //  - opens the old file for reading, if there is one; it must be a
  //    regular file (a FIFO is not waited on) that the process can read;
  //  - creates the pending file in the same directory. Where the file
  //    system offers it (Linux O_TMPFILE) the pending file has no name
  //    until Commit, so a process killed before then leaves nothing;
  //    elsewhere it is ".<name>.<random>.tmp", created exclusively. It is
  //    created readable and writable by the owner alone when it replaces a
  //    file, and is then given the old file's owner and group (where the
  //    process may), its permission bits and, on Linux, its extended
  //    attributes (ACLs included) where the process may set them; a new
  //    file is created with 0666 less the umask.
  // False, with nothing left behind, when any of this fails: an empty path
  // or one ending in "/", a link loop, a missing directory, an old file
  // that is no regular file or cannot be opened (EACCES, say), a pending
  // file that cannot be created or given the old file's permission bits.
  bool Open(const std::string& path);

  // The old file, open for reading, or -1 when there was none.
  int OldFile() const { return old_; }

  // Reads the old file through Files(), retrying interrupted calls: the
  // bytes read, 0 at its end, -1 on a read error.
  ssize_t ReadOld(char* buffer, std::size_t size);
  // Starts reading the old file again from its beginning.
  bool RewindOld();

  // Appends to the pending file, retrying short writes and interrupted
  // calls; false on any other failure (full disk, file-size limit).
  bool Write(const char* data, std::size_t size);
  // Empties the pending file, so that its content can be written afresh.
  bool Restart();

  // Flushes the pending file to the storage (fsync), gives it its name
  // where it has none yet, closes it (a close can report a write error),
  // renames it over the target and flushes the directory (fsync). False
  // when any step fails; up to the rename the target is left as it was and
  // no pending file remains. When only the last step, the directory's
  // fsync, fails, the new file is already in place and the result is false
  // because its durability is not assured. Call at most once.
  bool Commit();

  // After Open, ReadOld, Write, Restart or Commit failed: the step that
  // failed, naming what it worked on, such as "rename .app.cfg.1x2y3z.tmp
  // to app.cfg", and the errno value it left (0 when none applies). Empty
  // and 0 while nothing has failed.
  const std::string& FailedStep() const { return failedStep_; }
  int FailedError() const { return failedError_; }

 private:
  // Records `step` with the current errno (or `error`) as the failure, and
  // returns false.
  bool Fail(std::string step);
  bool Fail(std::string step, int error);
  bool CreatePending(mode_t mode);
  bool CreateNamed(mode_t mode);
  bool NamePending();

  int directory_ = -1;
  int old_ = -1;
  int pending_ = -1;
  struct stat oldStatus_ {};
  std::string name_;         // the target's name in its directory
  std::string pendingName_;  // the pending file's name, once it has one
  bool unnamed_ = false;     // created with O_TMPFILE, not yet named
  std::string failedStep_;
  int failedError_ = 0;
};

}  // namespace Internal
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_INTERNAL_ATOMIC_FILE_H
