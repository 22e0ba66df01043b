// The target of a POSIX restore: every entry made, written and given its owner, mode and
// times through descriptors, a regular file apart until it is whole, a directory at its
// name, anything else in a directory of the restore's own until it is moved to its name.
#include "core/file/unix/posix_restore_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "core/file/file_error.h"
#include "core/file/unix/name_codec.h"
#include "core/file/unix/posix_restore_state.h"
#include "core/file/unix/posixsp_site.h"
#include "core/file/utils.h"

namespace {

using Common::Error;
using PosixEntryAccess::Descriptor;
using PosixEntryAccess::PathErrorWithoutCause;
using PosixEntryAccess::ProcServes;
using PosixEntryAccess::ReachParent;
using PosixEntryAccess::SameInode;
using PosixEntryAccess::ThreadProcPath;

using EntryTypes::kTypeSymLink;

// The restore creates what the by-name operations would: files 0644, directories 0755,
// both under the umask.
constexpr mode_t kDefaultFileMode = 0644;
constexpr mode_t kDefaultDirMode = 0755;
// A file is written under its temporary name for its owner alone, so that nobody opens a
// secret file's copy while it is written and keeps reading it; its mode comes at the end.
constexpr mode_t kTemporaryFileMode = 0600;
// A temporary name is drawn again when it is taken; someone who takes every one drawn
// ends the restore rather than holding it.
constexpr int kTemporaryNameAttempts = 16;

// The calling thread's umask, read without setting it (another thread may be creating
// files); false when the system does not tell it. A thread may keep a umask of its own,
// and /proc/self tells the main thread's.
bool ReadUmask(mode_t* mask) {
  FILE* status = std::fopen("/proc/thread-self/status", "re");
  if (status == nullptr) return false;
  bool found = false;
  char line[256];
  unsigned int value = 0;
  while (!found && std::fgets(line, sizeof line, status) != nullptr) found = std::sscanf(line, "Umask: %o", &value) == 1;
  std::fclose(status);
  *mask = static_cast<mode_t>(value & 0777);
  return found;
}

// Tests step in here, right after an entry other than a regular file or the directory it
// is made in was made.
void Step(void (*hook)(int, const char*), int directory, const char* name) {
  if (hook != nullptr) hook(directory, name);
}
void EntryMade(int directory, const char* name) { Step(RestoreState::EntryMadeHook, directory, name); }

// Answers of fchmodat2 that refuse the call itself rather than the change: a kernel
// without it, a system-call filter that does not know it, a flag a file system does not
// take. A refusal of the change proper (EPERM of another's entry) comes back from the
// older way too.
bool CallRefused(int error) { return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == EINVAL; }

// fchmodat with AT_EMPTY_PATH: the mode of what the O_PATH descriptor `fd` is open on,
// which stands as `name` in `directory`. Where fchmodat2 is refused, the older way: chmod
// by name where no one else can reach it (`unreachable`: the restore's own directory);
// elsewhere through /proc, and where /proc is missing a directory alone is opened at its
// name for fchmod, once it proves to be that inode. Anything else keeps the refusal.
int ChangeModeOfDescriptor(int fd, int directory, const char* name, bool unreachable, mode_t mode) {
  // Not in every C library's headers yet; numbered alike on every architecture.
  constexpr long kFchmodat2Call = 452;
  if (syscall(kFchmodat2Call, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (!CallRefused(errno)) return -1;
  if (unreachable) return fchmodat(directory, name, mode, 0);
  if (ProcServes() && chmod(ThreadProcPath(fd).c_str(), mode) == 0) return 0;
  const int refused = errno;
  struct stat64 held, opened;
  // Opening anything else at its name could start a device or release a FIFO's writer.
  if (fstat64(fd, &held) != 0 || !S_ISDIR(held.st_mode)) {
    errno = refused;
    return -1;
  }
  constexpr int kAccess = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  Descriptor reopened(openat(directory, name, kAccess));
  if (!reopened.IsOpen() || fstat64(reopened.Get(), &opened) != 0 || !SameInode(opened, held) ||
      fchmod(reopened.Get(), mode) != 0) {
    errno = refused;
    return -1;
  }
  return 0;
}

}  // namespace

void (*RestoreState::StagingMadeHook)(int directory, const char* name) = nullptr;
void (*RestoreState::EntryMadeHook)(int directory, const char* name) = nullptr;

PosixRestoreTarget::PosixRestoreTarget(posix_dir* directory, const char16_t* entry_name)
    : RestoreTarget(directory, entry_name) {
  const std::string native = entry_name != nullptr ? ToNativeName(entry_name) : std::string();
  entry_path = directory->GetNativePath();
  Common::NormalizePath(entry_path, native);
  // A name that does not convert names nothing: the empty name of the by-name operations.
  const bool unconvertible = native.empty() && entry_name != nullptr && *entry_name != 0;
  unreached = unconvertible ? EINVAL : ReachParent(directory->GetNativePath(), native, parent, last);
}

Error PosixRestoreTarget::Unreached(const Common::Site& site, uint32_t code, const char* path2) const {
  errno = unreached;
  return FileErrorFromErrno(PosixSites::kSource.At(site), code, entry_path.c_str(), path2);
}

PosixRestoreTarget::~PosixRestoreTarget() {
  DropStaging();
  if (!temporary.empty() && own_file != nullptr) RemoveIfOurs(temporary, identity);
  own_file = nullptr;
  file.reset();
  // Only a file stands at its name before the end; anything else made is gone with the
  // staging directory, and a directory stays.
  if (error && made && kind == EntryTypes::kTypeRegular) RemoveIfOurs(last, identity);
}

Error PosixRestoreTarget::HoldCreated(mode_t type) {
  held.Reset(openat(staging.Get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held.IsOpen())
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                              entry_path.c_str());
  // A view that shows every entry as the restoring user's, with the modes beneath, passes
  // another user's directory put at the staging name for the restore's own; what they then
  // put in place of the entry made (another kind, a second name of an inode of theirs, or
  // one the view fails to show) is not the restore's to change, move or remove. The owner
  // such a view shows tells nothing.
  const bool shown = fstat64(held.Get(), &identity) == 0;
  Error error = shown ? Common::NoError
                      : FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                                           entry_path.c_str());
  if (shown && ((identity.st_mode & S_IFMT) != type || identity.st_nlink != 1))
    error = PathErrorWithoutCause(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                                  entry_path.c_str());
  if (error) {
    held.Reset(-1);
    staged = false;
    made = false;
  }
  return error;
}

bool PosixRestoreTarget::ShowsWhatItMakes(bool* shows) {
  struct stat64 probe;
  std::string name;
  if (MakeProbe(&probe, &name)) return false;
  RemoveIfOurs(name, probe);
  *shows = probe.st_uid == geteuid() && (probe.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return true;
}

Error PosixRestoreTarget::MakeProbe(struct stat64* st, std::string* name) {
  // Its mode is the umask's complement in the bits a created file may have, so no one else
  // may ever write to it; it holds nothing and is removed at once.
  Descriptor probe;
  for (int attempt = 0; !probe.IsOpen() && attempt < kTemporaryNameAttempts; ++attempt) {
    *name = TemporaryName();
    probe.Reset(
        openat(parent.Get(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDefaultFileMode));
    if (!probe.IsOpen() && errno != EEXIST) break;
  }
  if (!probe.IsOpen() || fstat64(probe.Get(), st) != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kPermissionsSite), Common::FILE_ACCESS_DENIED,
                              entry_path.c_str());
  return Common::NoError;
}

void PosixRestoreTarget::RemoveIfOurs(const std::string& entry, const struct stat64& ours) {
  struct stat64 st;
  if (fstatat64(parent.Get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(st, ours)) return;
  // Best effort: a failed restore reports its own failure, not the clean-up's.
  unlinkat(parent.Get(), entry.c_str(), 0);
}

Error PosixRestoreTarget::MakeStagingDirectory(const Common::Site& site, const char* path2) {
  constexpr mode_t kStagingMode = 0700;
  int made_dir = -1;
  for (int attempt = 0; made_dir != 0 && attempt < kTemporaryNameAttempts; ++attempt) {
    staging_name = TemporaryName();
    made_dir = mkdirat(parent.Get(), staging_name.c_str(), kStagingMode);
    if (made_dir != 0 && errno != EEXIST) break;
  }
  if (made_dir != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(), path2);
  Step(RestoreState::StagingMadeHook, parent.Get(), staging_name.c_str());
  // Whoever may write the parent may put another directory at that name meanwhile: only
  // an empty one of the restore's own user that no one else may write to is taken. It is
  // opened for reading, to be listed through the same descriptor; where a umask took that
  // from its owner, it is held without being opened.
  constexpr int kListAccess = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  staging.Reset(openat(parent.Get(), staging_name.c_str(), kListAccess));
  const bool readable = staging.IsOpen();
  if (!readable && errno == EACCES)
    staging.Reset(openat(parent.Get(), staging_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging.IsOpen() || fstat64(staging.Get(), &staging_identity) != 0) {
    staging.Reset(-1);
    return PathErrorWithoutCause(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(), path2);
  }
  if (staging_identity.st_uid != geteuid() || (staging_identity.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Another user's directory, or one others may write to, put there; or a file system
    // that shows every entry with a fixed owner or mode (a FUSE view, a share mounted with
    // uid=, NFS squashing root), where no directory can be proved the restore's own. A file
    // the restore makes tells which. On such a file system the restore has no place of its
    // own: it fails as unsupported and removes its directory, which holds nothing.
    bool shows = true;
    if (!ShowsWhatItMakes(&shows) || shows) {
      staging.Reset(-1);
      return PathErrorWithoutCause(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(),
                                   path2);
    }
    DropStaging();
    errno = EOPNOTSUPP;
    return FileErrorFromErrno(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(), path2);
  }
  // A umask that takes the owner's bits would keep the restore out of its own directory;
  // the set-group-ID bit a parent passes on stays, so that what is made inherits its group.
  const mode_t found = staging_identity.st_mode & 07777;
  const mode_t wanted = (found & S_ISGID) | kStagingMode;
  const bool complete = (found & kStagingMode) == kStagingMode;
  Descriptor reopened;
  // Through a descriptor opened for reading once there is one; before, through the held one.
  auto listing = [&] { return readable ? staging.Get() : reopened.Get(); };
  auto setMode = [&](mode_t mode) {
    if (listing() >= 0) return fchmod(listing(), mode) == 0;
    return ChangeModeOfDescriptor(staging.Get(), parent.Get(), staging_name.c_str(), false, mode) == 0;
  };
  auto failed = [&](bool withErrno) {
    Error error = withErrno ? FileErrorFromErrno(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR,
                                                 entry_path.c_str(), path2)
                            : PathErrorWithoutCause(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR,
                                                    entry_path.c_str(), path2);
    // Removed only when empty: a directory that holds entries was never the restore's.
    DropStaging();
    return error;
  };
  bool changed = false;
  if (!readable) {
    // Listed through "." of the held descriptor: that very directory. Its mode changes
    // first only where its owner may not read it.
    reopened.Reset(openat(staging.Get(), ".", kListAccess));
    if (!reopened.IsOpen() && errno == EACCES && !complete) {
      if (!setMode(wanted)) return failed(true);
      changed = true;
      reopened.Reset(openat(staging.Get(), ".", kListAccess));
    }
    if (!reopened.IsOpen()) return failed(true);
  }
  bool empty = true;
  alignas(dirent64) char entries[512];
  for (ssize_t got = 1; empty && got > 0;) {
    got = getdents64(listing(), entries, sizeof entries);
    if (got < 0) return failed(true);
    for (ssize_t at = 0; empty && at < got; at += reinterpret_cast<dirent64*>(entries + at)->d_reclen) {
      const char* name = reinterpret_cast<dirent64*>(entries + at)->d_name;
      empty = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
    }
  }
  if (!empty) {
    // Another directory of the restore's own user: its mode goes back as it was found, as
    // far as that can be done; the restore fails for what it found all the same.
    if (changed) static_cast<void>(setMode(found));
    return failed(false);
  }
  if (!complete && !changed && !setMode(wanted)) return failed(true);
  return Common::NoError;
}

Error PosixRestoreTarget::Place(const Common::Site& site, const char* path2) {
  int moved = renameat2(staging.Get(), last.c_str(), parent.Get(), last.c_str(), RENAME_NOREPLACE);
  // Where the flag is refused, a way that cannot replace: a hard link at the name.
  if (moved != 0 && CallRefused(errno)) {
    moved = linkat(staging.Get(), last.c_str(), parent.Get(), last.c_str(), 0);
    if (moved == 0) unlinkat(staging.Get(), last.c_str(), 0);
  }
  if (moved != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(), path2);
  staged = false;
  DropStaging();
  return Common::NoError;
}

void PosixRestoreTarget::DropStaging() {
  if (!staging.IsOpen()) return;
  struct stat64 st;
  // What stands there is the restore's own, also when it was never held: no one else
  // reaches the directory, except beneath a view that shows every entry as the restoring
  // user's, where only what is still the inode held is removed.
  if (staged && (!held.IsOpen() || (fstatat64(staging.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     SameInode(st, identity))))
    unlinkat(staging.Get(), last.c_str(), 0);
  staged = false;
  if (fstatat64(parent.Get(), staging_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(st, staging_identity))
    unlinkat(parent.Get(), staging_name.c_str(), AT_REMOVEDIR);
  staging.Reset(-1);
}

std::string PosixRestoreTarget::TemporaryName() {
  // Drawn in batches: one system call serves many names, none of them guessable.
  constexpr size_t kDrawsPerBatch = 32;
  thread_local uint64_t batch[kDrawsPerBatch];
  thread_local size_t used = kDrawsPerBatch;
  static std::atomic<uint64_t> counter{0};
  if (used == kDrawsPerBatch) {
    if (getrandom(batch, sizeof batch, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof batch))
      for (uint64_t& draw : batch)
        draw = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1, std::memory_order_relaxed);
    used = 0;
  }
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(batch[used++]));
  return "." + last.substr(0, NAME_MAX - 24) + "." + suffix;
}

Error PosixRestoreTarget::LearnUmask(mode_t* mask) {
  if (ReadUmask(mask)) return Common::NoError;
  struct stat64 st;
  std::string name;
  if (Error error = MakeProbe(&st, &name)) return error;
  RemoveIfOurs(name, st);
  *mask = ~st.st_mode & kDefaultFileMode;
  return Common::NoError;
}

// A directory is made at its name, or one standing there is taken as it is, never one a
// link points to: whatever it is, it is held without following a link and changed only
// through that descriptor. Another directory put at the name by a rename in between is
// taken as one standing there before would be; no place of the restore's own would close
// that, as a rename before the restore opens the same.
Error PosixRestoreTarget::CreateDirectory() {
  if (unreached != 0) return Unreached(PosixSites::kCreateDirSite, Common::FILE_CREATE_ERROR);
  const Common::SourceLocation site = PosixSites::kSource.At(PosixSites::kCreateDirSite);
  made = mkdirat(parent.Get(), last.c_str(), kDefaultDirMode) == 0;
  if (!made && errno != EEXIST) return FileErrorFromErrno(site, Common::FILE_CREATE_ERROR, entry_path.c_str());
  if (made) EntryMade(parent.Get(), last.c_str());
  held.Reset(openat(parent.Get(), last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.IsOpen()) {
    // Anything but a directory there, a link to one included, is a name taken.
    if (errno == ENOTDIR || errno == ELOOP) errno = EEXIST;
    return FileErrorFromErrno(site, Common::FILE_CREATE_ERROR, entry_path.c_str());
  }
  return Common::NoError;
}

Error PosixRestoreTarget::CreateFile(std::unique_ptr<ro_file>& created) {
  Error error = unreached != 0 ? Unreached(PosixSites::kOpenSite, Common::FILE_OPEN_ERROR) : Common::NoError;
  // Where nothing stands at the name the file is made there; over anything else it is made
  // apart and renamed over the name once whole.
  for (int attempt = -1; !error && attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = attempt < 0 ? last : TemporaryName();
    // Created fresh beneath the parent's descriptor: nothing that stands anywhere is
    // opened, so nothing planted is written through.
    constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Descriptor made_fd(openat(parent.Get(), candidate.c_str(), kCreateFlags, kTemporaryFileMode));
    if (!made_fd.IsOpen()) {
      // A directory at the name would refuse the rename at the end: it fails now, before
      // any data, as an open for writing there fails.
      struct stat64 st;
      if (attempt < 0 && errno == EEXIST && fstatat64(parent.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode))
        errno = EISDIR;
      error = FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                                 entry_path.c_str());
      if (error.GetCode() == Common::FILE_ALREADY_EXISTS) error = Common::NoError;
      continue;
    }
    struct stat64 st;
    if (fstat64(made_fd.Get(), &st) != 0) {
      error = FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                                 entry_path.c_str());
      break;
    }
    // The file object is the descriptor the create returned, locked as a created file is.
    posix_file* opened = AdoptOpenedFile(made_fd.Release(), O_RDWR, false, st, entry_path, error);
    if (opened == nullptr) {
      RemoveIfOurs(candidate, st);
      break;
    }
    own_file = opened;
    created.reset(opened);
    if (attempt >= 0) temporary = candidate;
    identity = st;
    made = true;
    return Common::NoError;
  }
  if (!error) {
    errno = EEXIST;
    error = FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                               entry_path.c_str());
  }
  if (error.GetCode() != Common::FILE_OPEN_ERROR) return error;
  Error failed = Common::MakeError(PosixSites::kSource.At(PosixSites::kCreateSite), Common::FILE_CREATE_ERROR);
  failed.AddCause(error);
  return failed;
}

Error PosixRestoreTarget::CreateDevice(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) {
  static constexpr mode_t kNodeTypes[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
  if (unreached != 0) return Unreached(PosixSites::kDeviceNodeSite, Common::FILE_CREATE_ERROR);
  if (type >= std::size(kNodeTypes))
    return Common::MakeError(PosixSites::kSource.At(PosixSites::kDeviceNodeTypeSite), Common::FILE_CREATE_ERROR);
  mode_t nodeMode = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | kNodeTypes[type];
  place_site = &PosixSites::kDeviceNodeSite;
  // A name taken already fails at the move to it, as one taken meanwhile does.
  if (Error error = MakeStagingDirectory(*place_site, nullptr)) return error;
  if (mknodat(staging.Get(), last.c_str(), nodeMode, makedev(major, minor)) != 0) {
    Error error = FileErrorFromErrno(PosixSites::kSource.At(*place_site), Common::FILE_CREATE_ERROR,
                                     entry_path.c_str());
    DropStaging();
    return error;
  }
  staged = true;
  made = true;
  EntryMade(staging.Get(), last.c_str());
  return HoldCreated(nodeMode & S_IFMT);
}

Error PosixRestoreTarget::CreateLink(const char16_t* link) {
  // Stored as given: a relative target stays relative to the link.
  place_path2 = ToNativeName(link != nullptr ? link : u"");
  if (unreached != 0) return Unreached(PosixSites::kSymLinkSite, Common::FILE_CREATE_ERROR, place_path2.c_str());
  place_site = &PosixSites::kSymLinkSite;
  if (Error error = MakeStagingDirectory(*place_site, place_path2.c_str())) return error;
  if (symlinkat(place_path2.c_str(), staging.Get(), last.c_str()) != 0) {
    Error error = FileErrorFromErrno(PosixSites::kSource.At(*place_site), Common::FILE_CREATE_ERROR,
                                     entry_path.c_str(), place_path2.c_str());
    DropStaging();
    return error;
  }
  staged = true;
  made = true;
  EntryMade(staging.Get(), last.c_str());
  return HoldCreated(S_IFLNK);
}

// A POSIX directory keeps no DOS attributes: "not supported", which counts as success.
Error PosixRestoreTarget::SetAttributes(uint32_t) { return Common::NoError; }

Error PosixRestoreTarget::SetOwner(uint32_t uid, uint32_t gid) {
  int result = own_file != nullptr ? fchown(own_file->GetFd(), uid, gid)
                                   : fchownat(held.Get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (result != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOwnerSite), Common::FILE_ACCESS_DENIED,
                              entry_path.c_str());
  return Common::NoError;
}

Error PosixRestoreTarget::SetPermissions(uint32_t mode) {
  // A link has no mode of its own; chmod would change its target ("not supported").
  if (kind == kTypeSymLink) return Common::NoError;
  int result = own_file != nullptr ? fchmod(own_file->GetFd(), mode)
                                   : ChangeModeOfDescriptor(held.Get(), staged ? staging.Get() : parent.Get(),
                                                            last.c_str(), staged, mode);
  if (result != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kPermissionsSite), Common::FILE_ACCESS_DENIED,
                              entry_path.c_str());
  mode_set = own_file != nullptr;
  return Common::NoError;
}

Error PosixRestoreTarget::SetTimes(uint64_t modification, uint64_t, uint64_t access) {
  // Link times are not set ("not supported", which counts as success).
  if (kind == kTypeSymLink) return Common::NoError;
  const timeval access_time = PosixSites::MillisToTimeval(static_cast<int64_t>(access));
  const timeval modification_time = PosixSites::MillisToTimeval(static_cast<int64_t>(modification));
  constexpr long kNanosPerMicro = 1000;
  const timespec times[2] = {
      {access_time.tv_sec, static_cast<long>(access_time.tv_usec * kNanosPerMicro)},
      {modification_time.tv_sec, static_cast<long>(modification_time.tv_usec * kNanosPerMicro)}};
  // Kernels before AT_EMPTY_PATH in utimensat reach the inode through /proc only.
  if (utimensat(held.Get(), "", times, AT_EMPTY_PATH) != 0 &&
      (errno != EINVAL || !ProcServes() || utimensat(AT_FDCWD, ThreadProcPath(held.Get()).c_str(), times, 0) != 0))
    return Common::MakeError(PosixSites::kSource.At(PosixSites::kEntryTimesSite), Common::FILE_WRITE_ERROR);
  return Common::NoError;
}

// A POSIX directory sets no flags by name ("not supported"); the outcome is not looked at.
Error PosixRestoreTarget::SetFlags(uint32_t) { return Common::NoError; }

// The whole file replaces whatever stood at the name (a file, a hard link, a FIFO, a
// device, a link), which is never written through; what was linked elsewhere keeps its
// old content. The restore succeeds only when the name then holds the file it wrote.
// Any other entry replaces nothing: a name taken meanwhile fails as its create would.
Error PosixRestoreTarget::Finish() {
  // Any other entry goes to its name whole, its owner, mode and times set.
  if (staged) return Place(*place_site, place_site == &PosixSites::kSymLinkSite ? place_path2.c_str() : nullptr);
  if (own_file == nullptr) return Common::NoError;
  // A stream without a mode leaves the file the mode a by-name create gives it.
  if (!mode_set) {
    mode_t mask = 0;
    if (Error error = LearnUmask(&mask)) return error;
    if (fchmod(own_file->GetFd(), kDefaultFileMode & ~mask) != 0)
      return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kPermissionsSite), Common::FILE_ACCESS_DENIED,
                                entry_path.c_str());
  }
  std::string from = entry_path.substr(0, entry_path.rfind('/') + 1) + (temporary.empty() ? last : temporary);
  if (!temporary.empty()) {
    if (renameat(parent.Get(), temporary.c_str(), parent.Get(), last.c_str()) != 0)
      return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kRenameSite), Common::FILE_RENAME_ERROR,
                                from.c_str(), entry_path.c_str());
    temporary.clear();
  }
  // Exchanged for another file on the way, the name holds that one now, and the restored
  // file lies where the other stood: neither is this restore's to remove.
  struct stat64 st;
  if (fstatat64(parent.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kRenameSite), Common::FILE_RENAME_ERROR,
                              from.c_str(), entry_path.c_str());
  if (!SameInode(st, identity))
    return PathErrorWithoutCause(PosixSites::kSource.At(PosixSites::kRenameSite), Common::FILE_RENAME_ERROR,
                                 from.c_str(), entry_path.c_str());
  return Common::NoError;
}
