// What the POSIX backup and the POSIX restore both use to reach an entry by descriptor:
// the source-file identity their errors carry, a descriptor that closes itself, the paths
// through /proc and the walk to an entry's directory. Nothing else uses this header.
// Hidden, so that the program's dynamic symbol table does not export it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/file/file_error.h"

#pragma GCC visibility push(hidden)

namespace PosixEntryAccess {

inline constexpr Common::SourceFile kSource{Common::Locations::CoreFileUnixPosixBackup,
                                            "core/file/unix/posix_backup.cpp"};

// An open descriptor, closed with the object.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset(std::exchange(other.fd, -1));
    return *this;
  }
  ~Descriptor() { Reset(-1); }

  int Get() const { return fd; }
  bool IsOpen() const { return fd >= 0; }
  int Release() { return std::exchange(fd, -1); }
  void Reset(int next) {
    if (fd >= 0) close(fd);
    fd = next;
  }

 private:
  int fd = -1;
};

// The calling thread's descriptors in /proc. /proc/self shows the main thread's: none once
// it has ended, and others than the caller's where a thread keeps a table of its own.
inline constexpr char kThreadDescriptors[] = "/proc/thread-self/fd";

// The path through /proc that reaches what `fd` is open on, whatever now stands at its
// name, for the calls that have no descriptor form for an O_PATH descriptor: the backup's
// attributes of a link, a FIFO, a device node or a socket and its reopen of the entry
// held; the restore's mode on a kernel without fchmodat2 and times on one without
// AT_EMPTY_PATH in utimensat. Only where ProcServes.
inline std::string ThreadProcPath(int fd) { return kThreadDescriptors + ("/" + std::to_string(fd)); }

// Whether the thread's descriptors in /proc are the kernel's, so that a path through them
// reaches the very inode a descriptor holds: asked once, and again in a forked child, which
// may change its mounts.
bool ProcServes();

inline bool SameInode(const struct stat64& a, const struct stat64& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path error with no errno record: nothing refused, something was not what it was.
Common::Error PathErrorWithoutCause(Common::SourceLocation location, uint32_t code, const char* path,
                                    const char* path2 = nullptr);

// Opens the directory that holds the entry `native` names in `directory`, joined as
// `NormalizePath` joins them (".." as the name reads), and gives the entry's last component
// ("." where the join names the directory itself). What the joined path shares with the
// path of `directory` is reached by that path, as the directory is; each further component
// is opened without following a link, unless the link is root's or the caller's and no
// other user may write to its directory nor to any directory on the way to it from "/",
// those that now hold the start of the walk included (in a sticky directory of root or the
// caller, a directory of theirs counts as in place, a link directly in it does not), and it
// is not on a FUSE file system. The last component is never followed. 0, or the errno of
// the step that failed; a refused link gives that of the open that would not follow it.
int ReachParent(const std::string& directory, const std::string& native, Descriptor& parent, std::string& last);

}  // namespace PosixEntryAccess

#pragma GCC visibility pop
