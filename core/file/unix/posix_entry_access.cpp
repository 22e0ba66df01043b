// The paths through /proc, and the walk beneath a directory, by which the POSIX backup and
// restore reach an entry.
#include "core/file/unix/posix_entry_access.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/file/utils.h"

namespace PosixEntryAccess {

using Common::Error;

namespace {

std::atomic<int> proc_state{0};  // 0 not asked yet, 1 serves, 2 does not
void ForgetProc() { proc_state.store(0, std::memory_order_relaxed); }

}  // namespace

bool ProcServes() {
  constexpr long kProcMagic = 0x9FA0;  // PROC_SUPER_MAGIC
  const int state = proc_state.load(std::memory_order_relaxed);
  if (state != 0) return state == 1;
  static const bool forgotten_in_children = pthread_atfork(nullptr, nullptr, ForgetProc) == 0;
  struct statfs64 fs;
  const bool serves = forgotten_in_children && statfs64(kThreadDescriptors, &fs) == 0 &&
                      static_cast<long>(fs.f_type) == kProcMagic;
  proc_state.store(serves ? 1 : 2, std::memory_order_relaxed);
  return serves;
}

// A path error with no errno record: nothing refused, something was not what it was.
Error PathErrorWithoutCause(Common::SourceLocation location, uint32_t code, const char* path,
                            const char* path2) {
  errno = 0;
  Error error = FileErrorFromErrno(location, code, path, path2);
  error.AddCause(Error());
  return error;
}

// The directory that holds entry `native` of `directory`, opened beneath `directory`
// without following a link, and the entry's last component. ".." may not climb above
// `directory`, and a name that does not convert (`native` empty for a name that is not)
// names nothing. Failures are open errors at `site` that name `entryPath` or the
// directory that could not be reached.
Error ReachParent(const std::string& directory, const std::string& native, bool unconvertible,
                  const std::string& entryPath, Common::SourceLocation site, Descriptor& parent, std::string& last) {
  if (unconvertible) {
    errno = EINVAL;
    return FileErrorFromErrno(site, Common::FILE_OPEN_ERROR, entryPath.c_str());
  }
  std::string start = !native.empty() && native[0] == '/' ? std::string("/") : directory;
  std::vector<std::string> components;
  for (size_t at = 0; at <= native.size();) {
    size_t slash = native.find('/', at);
    if (slash == std::string::npos) slash = native.size();
    std::string component = native.substr(at, slash - at);
    at = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (components.empty()) {
        // Above the directory handed in, where nothing of this operation may be.
        errno = EXDEV;
        return FileErrorFromErrno(site, Common::FILE_OPEN_ERROR, entryPath.c_str());
      }
      components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  last = components.empty() ? std::string(".") : components.back();
  if (!components.empty()) components.pop_back();

  parent.Reset(open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.IsOpen()) return FileErrorFromErrno(site, Common::FILE_OPEN_ERROR, start.c_str());
  std::string reached = start;
  for (const std::string& component : components) {
    Common::NormalizePath(reached, component);
    int fd = openat(parent.Get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FileErrorFromErrno(site, Common::FILE_OPEN_ERROR, reached.c_str());
    parent.Reset(fd);
  }
  return Common::NoError;
}

}  // namespace PosixEntryAccess
