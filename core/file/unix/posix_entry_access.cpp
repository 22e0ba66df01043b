// The paths through /proc, and the walk to an entry's directory, by which the POSIX backup
// and restore reach an entry.
#include "core/file/unix/posix_entry_access.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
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

namespace {

// The kernel's bound on the links one path may pass through.
constexpr int kMaxLinksFollowed = 40;
constexpr int kWalkAccess = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The components of a path, without empty ones and ".".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> components;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at && path.compare(at, slash - at, ".") != 0) components.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return components;
}

// Root and the caller: whoever else put an entry in place is another user.
bool Trusted(uid_t owner, uid_t caller) { return owner == 0 || owner == caller; }

// Whether another user may add, remove or rename entries of a directory: its owner, or
// anyone through the group or other write bit. Where the directory has an access ACL the
// group bits are its mask, which bounds every named user and group: those are covered too.
bool OthersMayWrite(const struct stat64& st, uid_t caller) {
  return !Trusted(st.st_uid, caller) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A sticky directory of root or the caller: others may add entries to it but neither
// remove nor rename one that is not theirs.
bool KeepsTrustedEntries(const struct stat64& st, uid_t caller) {
  return (st.st_mode & S_ISVTX) != 0 && Trusted(st.st_uid, caller);
}

// Whether the owners and modes of a file system are what its server shows rather than who
// may write there: a FUSE file system, which any user may mount and which may show root's
// entries closed to others over a directory others may write to. Its links, and so the
// directories that hold them, cannot be judged.
bool OwnersAreShown(int fd) {
  constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC, fuseblk's too
  struct statfs64 fs;
  return fstatfs64(fd, &fs) != 0 || static_cast<long>(fs.f_type) == kFuseMagic;
}

// One directory of the way, from where the walk started; its status is asked only once a
// link needs it.
struct Level {
  Descriptor fd;
  struct stat64 st {};
  bool known = false;
};

// The directories reached so far and the components still to walk, last first.
class Walk {
 public:
  // 0, or the errno of the step that failed.
  int Start(const std::string& path) {
    levels.clear();
    levels.emplace_back();
    levels.back().fd.Reset(open(path.empty() ? "." : path.c_str(), kWalkAccess));
    start_settled = false;
    return levels.back().fd.IsOpen() ? 0 : errno;
  }

  void Push(const std::vector<std::string>& components) {
    pending.insert(pending.end(), components.rbegin(), components.rend());
  }

  int Run() {
    while (!pending.empty()) {
      const std::string component = std::move(pending.back());
      pending.pop_back();
      if (int failed = Step(component)) return failed;
    }
    return 0;
  }

  Descriptor TakeTop() { return std::move(levels.back().fd); }

 private:
  int Step(const std::string& component) {
    if (component == "..") {
      // Only a link's text holds "..": the directory it leads back to is the one the walk
      // came from; above the start, the start's parent as the system gives it.
      if (levels.size() > 1) {
        levels.pop_back();
        return 0;
      }
      Descriptor up(openat(levels.back().fd.Get(), "..", kWalkAccess));
      if (!up.IsOpen()) return errno;
      levels.back() = Level{};
      levels.back().fd = std::move(up);
      return 0;
    }
    const int at = levels.back().fd.Get();
    Descriptor next(openat(at, component.c_str(), kWalkAccess | O_NOFOLLOW));
    if (next.IsOpen()) {
      levels.emplace_back();
      levels.back().fd = std::move(next);
      return 0;
    }
    const int refused = errno;
    if (refused != ENOTDIR && refused != ELOOP) return refused;
    // A link, or anything else that is no directory: the link itself is held, so that its
    // owner and its text are that one inode's.
    Descriptor link(openat(at, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat64 st;
    if (!link.IsOpen() || fstat64(link.Get(), &st) != 0 || !S_ISLNK(st.st_mode)) return refused;
    if (!caller_known) caller = geteuid();
    caller_known = true;
    if (!Trusted(st.st_uid, caller) || OwnersAreShown(link.Get())) return refused;
    if (int settled = Settled()) return settled < 0 ? refused : settled;
    if (++followed > kMaxLinksFollowed) return ELOOP;
    char text[PATH_MAX];
    const ssize_t length = readlinkat(link.Get(), "", text, sizeof text);
    if (length < 0) return errno;
    if (length == 0) return ENOENT;
    if (static_cast<size_t>(length) == sizeof text) return ENAMETOOLONG;
    const std::string target(text, static_cast<size_t>(length));
    if (target[0] == '/')
      if (int failed = Start("/")) return failed;
    Push(Components(target));
    return 0;
  }

  // In a directory others may write to, only a sticky one keeps a trusted user's own
  // directory in place, and only one others may not write to: that they could move.
  bool StaysIn(const struct stat64& above, const struct stat64& below) const {
    return !OthersMayWrite(above, caller) || (KeepsTrustedEntries(above, caller) && !OthersMayWrite(below, caller));
  }

  // 0 when no other user can have put or moved anything in the top directory, or in any
  // directory on the way to it from "/", the way to the start included; -1 when one
  // could; else the errno of a directory that could not be asked.
  int Settled() {
    for (size_t i = 0; i < levels.size(); ++i) {
      Level& level = levels[i];
      if (!level.known && fstat64(level.fd.Get(), &level.st) != 0) return errno;
      level.known = true;
      if (i > 0 && !StaysIn(levels[i - 1].st, level.st)) return -1;
    }
    if (OthersMayWrite(levels.back().st, caller)) return -1;
    if (!start_settled) {
      if (int settled = StartSettled()) return settled;
      start_settled = true;
    }
    return 0;
  }

  // Settled's judgement of the directories that hold the start, up to "/", as they stand
  // now: the start was reached by its path, which another user may have led elsewhere by
  // moving a directory of root or the caller there, links and all.
  int StartSettled() const {
    struct stat64 below = levels.front().st;
    // One lookup from the start held per directory above it: another user moves the start,
    // or a directory above it, only within directories they may write to, so one of those
    // stays on the way whatever they move between the lookups.
    std::string up = "..";
    for (;; up += "/..") {
      struct stat64 st;
      if (fstatat64(levels.front().fd.Get(), up.c_str(), &st, 0) != 0) return errno;
      if (SameInode(st, below)) return 0;  // "/" is its own parent
      if (!StaysIn(st, below)) return -1;
      below = st;
    }
  }

  uid_t caller = 0;  // asked once a link is met
  bool caller_known = false;
  bool start_settled = false;  // the directories that hold the start were judged
  std::vector<Level> levels;
  std::vector<std::string> pending;
  int followed = 0;
};

}  // namespace

int ReachParent(const std::string& directory, const std::string& native, Descriptor& parent, std::string& last) {
  if (!native.empty() && native.find('/') == std::string::npos && native != "." && native != "..") {
    // An entry of the directory itself, as nearly every name is.
    last = native;
    parent.Reset(open(directory.empty() ? "." : directory.c_str(), kWalkAccess));
    return parent.IsOpen() ? 0 : errno;
  }
  std::string joined = directory;
  Common::NormalizePath(joined, native);
  const std::vector<std::string> within = Components(directory);
  std::vector<std::string> way = Components(joined);
  const bool absolute = !joined.empty() && joined[0] == '/';
  const bool same_root = absolute == (!directory.empty() && directory[0] == '/');
  Walk walk;
  if (way.empty() || (same_root && way == within)) {
    // The directory itself (or "/"): reached as the directory is.
    last.assign(1, '.');
    const int failed = way.empty() ? walk.Start(joined) : walk.Start(directory);
    parent = walk.TakeTop();
    return failed;
  }
  last = way.back();
  way.pop_back();
  size_t shared = 0;
  while (same_root && shared < way.size() && shared < within.size() && way[shared] == within[shared]) ++shared;
  std::string start = absolute ? "/" : "";
  if (same_root && shared == within.size()) {
    start = directory;
  } else {
    for (size_t i = 0; i < shared; ++i) {
      if (i > 0) start.push_back('/');
      start.append(way[i]);
    }
  }
  if (int failed = walk.Start(start)) return failed;
  walk.Push(std::vector<std::string>(way.begin() + static_cast<std::ptrdiff_t>(shared), way.end()));
  if (int failed = walk.Run()) return failed;
  parent = walk.TakeTop();
  return 0;
}

}  // namespace PosixEntryAccess
