// POSIX backup and restore: the common chunks of an entry, then its extended attributes
// and flag words; the restore processor that sets extended attributes on the restored
// file and reports every failure under one code.
#include "core/file/unix/posix_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/file/file_error.h"
#include "core/file/unix/name_codec.h"
#include "core/file/unix/posix_backup_state.h"
#include "core/file/unix/posixsp.h"
#include "core/file/unix/posix_restore_state.h"
#include "core/file/unix/posixsp_site.h"
#include "core/file/utils.h"

namespace PosixBackupState {

StepHook BackupStepHook = nullptr;
void* BackupStepContext = nullptr;

}  // namespace PosixBackupState

namespace {

using Common::Error;

constexpr Common::SourceFile kSource{Common::Locations::CoreFileUnixPosixBackup, "core/file/unix/posix_backup.cpp"};

constexpr Common::Site kBackupNoBufferSite{"PosixBackupFile", 97};
constexpr Common::Site kGetXattrSite{"GetXattr", 154};
constexpr Common::Site kSetXattrSite{"SetXattr", 171};
constexpr Common::Site kXattrNoBufferSite{"ProcessChunk", 173};
constexpr Common::Site kNoDirPathSite{"ProcessChunk", 435};
constexpr Common::Site kXattrHeaderShortSite{"ProcessChunk", 473};
constexpr Common::Site kXattrValueTooLongSite{"ProcessChunk", 476};
constexpr Common::Site kRecoverSite{"PosixRestoreFile", 551};
// Sites of this file's own: the backup's entry that is no longer what was listed.
constexpr Common::Site kEntryOpenSite{"PosixBackupFile", 81};
constexpr Common::Site kEntryChangedSite{"PosixBackupFile", 84};
constexpr Common::Site kLinkTextSite{"PosixBackupFile", 87};

constexpr uint32_t kFlagsWordBytes = 4;
// A value is read in pieces of this size, so a damaged length costs no more memory than
// the chunk really holds.
constexpr uint32_t kValuePieceBytes = 65536;
// Linux takes no longer value (XATTR_SIZE_MAX): a record that declares one is damaged,
// and reading it would only hold memory until fsetxattr refused it.
constexpr uint32_t kLargestValueBytes = 65536;

// File systems that do not take these attributes lose nothing the restored file needs.
constexpr const char* kSkippableAttributes[] = {"security.selinux", "trusted.pfcache"};
// chown clears this attribute, so the restore sets it again after the owner.
constexpr const char* kCapabilityAttribute = "security.capability";

using EntryTypes::kTypeBlockDevice;
using EntryTypes::kTypeCharDevice;
using EntryTypes::kTypeDirectory;
using EntryTypes::kTypeRegular;
using EntryTypes::kTypeRegularAlias;
using EntryTypes::kTypeSymLink;
using RestoreHelpers::kTargetNotCreated;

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

Error SetXattrError(const std::string& path, const char* name) {
  return FileErrorFromErrno(kSource.At(kSetXattrSite), Common::FILE_WRITE_ERROR, path.c_str(), name);
}

bool IsSkippableAttribute(const char* name) {
  for (const char* skippable : kSkippableAttributes)
    if (std::strcmp(name, skippable) == 0) return true;
  return false;
}

// ---- Descriptors ------------------------------------------------------------------------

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
constexpr char kThreadDescriptors[] = "/proc/thread-self/fd";

// The path through /proc that reaches what `fd` is open on, whatever now stands at its
// name, for the calls that have no descriptor form for an O_PATH descriptor: the backup's
// attributes of a link, a FIFO, a device node or a socket and its reopen of the entry
// held; the restore's mode on a kernel without fchmodat2 and times on one without
// AT_EMPTY_PATH in utimensat. Only where ProcServes.
std::string ThreadProcPath(int fd) { return kThreadDescriptors + ("/" + std::to_string(fd)); }

// The process's umask, read without setting it (another thread may be creating files);
// false when the system does not tell it.
bool ReadUmask(mode_t* mask) {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  bool found = false;
  char line[256];
  unsigned int value = 0;
  while (!found && std::fgets(line, sizeof line, status) != nullptr) found = std::sscanf(line, "Umask: %o", &value) == 1;
  std::fclose(status);
  *mask = static_cast<mode_t>(value & 0777);
  return found;
}

bool SameInode(const struct stat64& a, const struct stat64& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A path error with no errno record: nothing refused, something was not what it was.
Error PathErrorWithoutCause(Common::SourceLocation location, uint32_t code, const char* path,
                            const char* path2 = nullptr) {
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

// ---- Extended attributes of a backed-up entry --------------------------------------------

// An attribute read: *result the call's return value, -1 on failure reported with the
// entry's path and the attribute's name.
Error XattrResult(ssize_t got, const char* path, const char* name, ssize_t* result) {
  *result = got;
  if (got >= 0) return Common::NoError;
  *result = -1;
  return FileErrorFromErrno(kSource.At(kGetXattrSite), Common::FILE_READ_ERROR, path, name);
}

// The entry the backup verified: a descriptor of it open for reading (a regular file or a
// directory), or else a path through /proc to its O_PATH descriptor, or neither where /proc
// does not serve and the entry could not be opened for reading.
struct EntryAttributes {
  int fd = -1;
  std::string access;
  std::string path;  // names the entry in errors

  ssize_t List(char* list, size_t size) const {
    return fd >= 0 ? flistxattr(fd, list, size) : listxattr(access.c_str(), list, size);
  }
  ssize_t Get(const char* name, void* value, size_t size) const {
    return fd >= 0 ? fgetxattr(fd, name, value, size) : getxattr(access.c_str(), name, value, size);
  }
};

// The attribute names in the order the system lists them; none when the list cannot be
// read or changes between the two calls, and none of an entry that neither a descriptor
// nor /proc reaches. Through /proc a list that cannot be had is a failure unless the file
// system keeps no attributes.
Error ListXattrNames(const EntryAttributes& entry, std::vector<std::string>& names) {
  names.clear();
  if (entry.fd < 0 && entry.access.empty()) return Common::NoError;
  ssize_t size = entry.List(nullptr, 0);
  if (size < 0 && entry.fd < 0 && errno != ENOTSUP) {
    ssize_t failed = 0;
    return XattrResult(size, entry.path.c_str(), nullptr, &failed);
  }
  if (size <= 0) return Common::NoError;
  std::vector<char> list(static_cast<size_t>(size));
  if (entry.List(list.data(), list.size()) != size) return Common::NoError;
  for (size_t at = 0; at < list.size();) {
    const char* name = list.data() + at;
    size_t length = strnlen(name, list.size() - at);
    if (length > 0) names.emplace_back(name, length);
    at += length + 1;
  }
  return Common::NoError;
}

Error ReadXattr(const EntryAttributes& entry, const std::string& name, void* value, size_t size, ssize_t* result) {
  return XattrResult(entry.Get(name.c_str(), value, size), entry.path.c_str(), name.c_str(), result);
}

// One record of CHUNK_XATTR: header, name and value, the value read straight into the
// buffer behind the name.
Error WriteXattrRecord(ChunkWriter& writer, const EntryAttributes& entry, const std::string& name) {
  namespace L = XattrRecordLayout;
  ssize_t size = 0;
  if (Error error = ReadXattr(entry, name, nullptr, 0, &size)) return error;
  const uint32_t nameBytes = static_cast<uint32_t>(name.size()) + 1;
  const uint32_t wanted = L::kHeaderBytes + nameBytes + static_cast<uint32_t>(size);

  std::unique_ptr<raw_data> buffer = GetWholeBuffer(writer, wanted);
  if (!buffer) {
    // No room for the record: fail rather than write through a missing buffer.
    Error error = Common::MakeError(kSource.At(kBackupNoBufferSite), Common::FILE_BACKUP_ERROR);
    if (writer.last_error) error.AddCause(TakeLastError(writer));
    return error;
  }
  uint8_t* payload = buffer->Payload();
  ssize_t got = 0;
  if (Error error = ReadXattr(entry, name, payload + L::kHeaderBytes + nameBytes, static_cast<size_t>(size), &got))
    return error;
  if (got > size) {
    // Asked with no room, the call reports a value that grew meanwhile without copying it.
    errno = ERANGE;
    return FileErrorFromErrno(kSource.At(kGetXattrSite), Common::FILE_READ_ERROR, entry.path.c_str(), name.c_str());
  }

  BackupFormat::StoreLe16(payload + L::kNameLengthOffset, static_cast<uint16_t>(nameBytes));
  BackupFormat::StoreLe64(payload + L::kValueLengthOffset, static_cast<uint64_t>(static_cast<int64_t>(got)));
  std::memcpy(payload + L::kHeaderBytes, name.c_str(), nameBytes);
  buffer->size = L::kHeaderBytes + nameBytes + static_cast<uint32_t>(got);
  writer.WriteBuffer(buffer);
  if (writer.last_error) return TakeLastError(writer);
  return Common::NoError;
}

Error BackupXattrs(ChunkSink& sink, const EntryAttributes& entry) {
  std::unique_ptr<ChunkWriter> writer(sink.CreateChunk(CHUNK_XATTR));
  if (!writer) return TakeLastError(sink);
  std::vector<std::string> names;
  if (Error error = ListXattrNames(entry, names)) return error;
  for (const std::string& name : names)
    if (Error error = WriteXattrRecord(*writer, entry, name)) return error;
  return Common::NoError;
}

// A flag word as a chunk of its own. Only a chunk that cannot be opened is a failure.
Error WriteFlagChunk(ChunkSink& sink, uint32_t type, uint32_t word) {
  std::unique_ptr<ChunkWriter> writer(sink.CreateChunk(type));
  if (!writer) return TakeLastError(sink);
  std::unique_ptr<raw_data> buffer = GetWholeBuffer(*writer, kFlagsWordBytes);
  if (buffer) {
    BackupFormat::StoreLe32(buffer->Payload(), word);
    buffer->size = kFlagsWordBytes;
  }
  writer->WriteBuffer(buffer);
  return Common::NoError;
}

// The inode flags word of the verified entry, through its own descriptor; false when it
// cannot be had (no descriptor for reading, say).
bool ReadInodeFlags(posix_file* file, uint32_t* word) {
  if (file == nullptr) return false;
  PosixControl::InodeFlagsRequest request{PosixControl::kGetInodeFlags, 0};
  file->IOCTL(&request);
  if (TakeLastError(*file)) return false;
  *word = request.Flags;
  return true;
}

Error BackupFlags(i_dir& dir, ChunkSink& sink, posix_file* file, const char16_t* name) {
  uint32_t word = 0;
  if (ReadInodeFlags(file, &word) && word != 0)
    if (Error error = WriteFlagChunk(sink, CHUNK_UNIX_FLAGS, word)) return error;

  auto* writable = dynamic_cast<o_dir*>(&dir);
  if (writable == nullptr) return Common::NoError;
  word = 0;
  if (!GetFlagsByName(writable, name, &word).IsEmpty() || word == 0) return Common::NoError;
  return WriteFlagChunk(sink, CHUNK_FLAGS, word);
}

// Tells the test seam each step on the way to the listed entry.
void ReachedStep(PosixBackupState::BackupStep step) {
  if (PosixBackupState::BackupStepHook != nullptr)
    PosixBackupState::BackupStepHook(step, PosixBackupState::BackupStepContext);
}

// Whether the thread's descriptors in /proc are the kernel's, so that a path through them
// reaches the very inode a descriptor holds: asked once, and again in a forked child, which
// may change its mounts.
std::atomic<int> proc_state{0};  // 0 not asked yet, 1 serves, 2 does not
void ForgetProc() { proc_state.store(0, std::memory_order_relaxed); }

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

// The entry a backup reads, held without following a link by an O_PATH descriptor, which
// opens nothing (no device, FIFO or terminal notices it); a regular file or a directory is
// opened for reading only once that descriptor proves to be the listed inode, so that its
// data, attributes and flags come through that one descriptor. Anything else is never
// opened.
struct ListedEntry {
  Descriptor held;
  std::unique_ptr<posix_file> file;  // null where the entry could not be read
};

// The caller may not read the entry: an ordinary user's own entry of a mode without read
// permission, say. What needs no reading is still backed up. (A system-call filter refuses
// with EPERM or ENOSYS: that is a failure, not a mode.)
bool MayNotRead(int error) { return error == EACCES; }

// The name no longer gives a regular file or a directory: something else stands there.
bool NoLongerThere(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR || error == ENXIO; }

// A descriptor for reading of the held regular file or directory. Through /proc it is the
// very inode held, proved a regular file or directory, so the open may wait (for a lease
// holder to let the file go, as an open by name waits). Where /proc does not serve, the
// name is opened again without waiting (a FIFO may stand there by then), and what that
// gives must prove the same inode. `refused` tells that the caller may not read it.
// O_NOCTTY: a terminal exchanged in at that moment never becomes the controlling one.
Error ReopenForReading(int held, int at, const std::string& last, const struct stat64& identity,
                       const std::string& path, Descriptor& readable, bool& refused) {
  const int access = O_RDONLY | O_NOCTTY | O_CLOEXEC | (S_ISDIR(identity.st_mode) ? O_DIRECTORY : 0);
  struct stat64 st;
  if (ProcServes()) {
    readable.Reset(open(ThreadProcPath(held).c_str(), access));
    if (readable.IsOpen() && fstat64(readable.Get(), &st) == 0 && SameInode(st, identity)) return Common::NoError;
    if (!readable.IsOpen() && errno != ENOENT) {
      refused = MayNotRead(errno);
      return FileErrorFromErrno(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR, path.c_str());
    }
    // Not the held inode after all: /proc is not what it seemed.
    readable.Reset(-1);
  }
  readable.Reset(openat(at, last.c_str(), access | O_NONBLOCK | O_NOFOLLOW));
  if (!readable.IsOpen() && NoLongerThere(errno))
    return PathErrorWithoutCause(kSource.At(kEntryChangedSite), Common::FILE_OPEN_ERROR, path.c_str());
  if (!readable.IsOpen() || fstat64(readable.Get(), &st) != 0) {
    refused = !readable.IsOpen() && MayNotRead(errno);
    return FileErrorFromErrno(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR, path.c_str());
  }
  if ((st.st_mode & S_IFMT) != (identity.st_mode & S_IFMT) || !SameInode(st, identity)) {
    readable.Reset(-1);
    return PathErrorWithoutCause(kSource.At(kEntryChangedSite), Common::FILE_OPEN_ERROR, path.c_str());
  }
  return Common::NoError;
}

// Holds the entry the iterator listed, beneath its directory (`name` null: the directory
// itself), and refuses it unless it is the very inode the iterator's lstat saw; only then
// is a regular file or a directory opened for reading. A link's text is read from the link
// held. Where the caller may not read the entry, only a backup that wants its data fails.
Error OpenListedEntry(posix_dir::stat_iterator& listed, const std::string& directory, const char* name,
                      const std::string& path, bool data_wanted, ListedEntry& out) {
  const struct stat64* seen = listed.GetStatRecord();
  if (seen == nullptr) return TakeLastError(listed);
  Descriptor parent;
  std::string last = directory;
  if (name != nullptr)
    if (Error error = ReachParent(directory, name, false, path, kSource.At(kEntryOpenSite), parent, last))
      return error;
  const mode_t type = seen->st_mode & S_IFMT;
  const struct stat64 listed_as = *seen;
  ReachedStep(PosixBackupState::BackupStep::kListed);
  const int at = parent.IsOpen() ? parent.Get() : AT_FDCWD;
  Descriptor held(openat(at, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held.IsOpen()) return FileErrorFromErrno(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR, path.c_str());
  struct stat64 now;
  if (fstat64(held.Get(), &now) != 0)
    return FileErrorFromErrno(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR, path.c_str());
  if ((now.st_mode & S_IFMT) != type || !SameInode(now, listed_as))
    return PathErrorWithoutCause(kSource.At(kEntryChangedSite), Common::FILE_OPEN_ERROR, path.c_str());
  ReachedStep(PosixBackupState::BackupStep::kHeld);
  out.held = std::move(held);
  // A link's text that cannot be read from the link held is not read from its name.
  if (type == S_IFLNK && !listed.ReadLinkTargetFrom(out.held.Get()))
    return FileErrorFromErrno(kSource.At(kLinkTextSite), Common::FILE_READ_ERROR, path.c_str());
  if (type != S_IFREG && type != S_IFDIR) return Common::NoError;

  Descriptor readable;
  bool refused = false;
  if (Error error = ReopenForReading(out.held.Get(), at, last, now, path, readable, refused))
    return refused && !data_wanted ? Common::NoError : error;
  Error error;
  out.file.reset(AdoptOpenedFile(readable.Release(), O_RDONLY, true, now, path, error));
  return error;
}

// ---- The restore target ------------------------------------------------------------------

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

// The entry of a restore, reached by descriptor alone. The directory handed in is opened
// once, at the start; each further component of the name is opened beneath it without
// following a link, and ".." may not climb above it. Everything after acts through
// descriptors: a regular file is written under a temporary name and renamed over the
// name once it is whole; any other entry is made in a directory of the restore's own
// beside the name, which no one else can reach, held there by a descriptor and moved to
// the name without replacing anything: a directory at once, anything else once its owner,
// mode and times are set. Whatever else is planted or swapped in on the way is refused
// or replaced, never written through.
class PosixRestoreTarget : public RestoreHelpers::RestoreTarget {
 public:
  PosixRestoreTarget(posix_dir* directory, const char16_t* entry_name);
  ~PosixRestoreTarget() override;

  Error CreateDirectory() override;
  Error CreateFile(std::unique_ptr<ro_file>& created) override;
  Error CreateDevice(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) override;
  Error CreateLink(const char16_t* link) override;
  Error SetAttributes(uint32_t attributes) override;
  Error SetOwner(uint32_t uid, uint32_t gid) override;
  Error SetPermissions(uint32_t mode) override;
  Error SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  Error SetFlags(uint32_t flags) override;
  Error Finish() override;

  // The descriptor extended attributes are set through: the file's, else none.
  int FileDescriptor() const { return own_file != nullptr ? own_file->GetFd() : -1; }
  const std::string& EntryPath() const { return entry_path; }

 private:
  // Opens what now stands at the name (in the staging directory while the entry is staged)
  // as a descriptor of the kind just created. What the restore made is adopted only when
  // it is that entry: its kind, a single link and the restore's own user as owner;
  // anything else is refused.
  Error HoldCreated(mode_t type, int extraFlags);
  // Checks that the name is free (else fails at `site` as a create there fails) and makes
  // the staging directory.
  Error Stage(const Common::Site& site, const char* path2);
  // The staging directory: made 0700 at a temporary name beside the entry, and proved
  // empty, the restore's own and closed to everyone else through its descriptor.
  Error MakeStagingDirectory(const Common::Site& site, const char* path2);
  // Moves the staged entry to its name without replacing anything; a name taken fails at
  // `site` with EEXIST, as a create at a taken name does.
  Error Place(const Common::Site& site, const char* path2);
  // Removes the staged entry when it is still the one made, then the staging directory.
  void DropStaging();
  // Removes `name` from the parent when it is still the inode the restore made.
  void RemoveIfOurs(const std::string& name, const struct stat64& made);
  std::string TemporaryName();
  // The umask, from the system or else from a probe file made and removed in the parent.
  Error LearnUmask(mode_t* mask);

  Error resolved;           // the failure to reach the entry's directory, for every operation
  Descriptor parent;        // the directory that holds the entry
  std::string last;         // the entry's own name in it
  std::string entry_path;   // the entry's native path, for error parameters
  Descriptor held;          // what was created or found at the name (not a regular file)
  bool made = false;        // the restore created what `held` or the file is open on
  struct stat64 identity {};  // of what the restore created
  posix_file* own_file = nullptr;  // the target's file, owned by `file`
  std::string temporary;    // the file's temporary name until it is renamed over the name
  bool mode_set = false;    // the stream's mode was given to the file
  Descriptor staging;       // the restore's own directory beside the entry, while it exists
  std::string staging_name;  // its name in the parent
  struct stat64 staging_identity {};
  bool staged = false;      // the entry stands in `staging` under `last`
  const Common::Site* place_site = nullptr;  // where a staged entry's taken name fails
  std::string place_path2;  // and that failure's second path (a link's target)
};

PosixRestoreTarget::PosixRestoreTarget(posix_dir* directory, const char16_t* entry_name)
    : RestoreTarget(directory, entry_name) {
  const std::string native = entry_name != nullptr ? ToNativeName(entry_name) : std::string();
  entry_path = directory->GetNativePath();
  Common::NormalizePath(entry_path, native);
  // A name that does not convert names nothing: the empty name of the by-name operations.
  const bool unconvertible = native.empty() && entry_name != nullptr && *entry_name != 0;
  resolved = ReachParent(directory->GetNativePath(), native, unconvertible, entry_path,
                         PosixSites::kSource.At(PosixSites::kOpenSite), parent, last);
}

PosixRestoreTarget::~PosixRestoreTarget() {
  DropStaging();
  if (!temporary.empty() && own_file != nullptr) RemoveIfOurs(temporary, identity);
  own_file = nullptr;
  file.reset();
  if (error && made && kind != kTargetNotCreated && kind != kTypeDirectory) RemoveIfOurs(last, identity);
}

Error PosixRestoreTarget::HoldCreated(mode_t type, int extraFlags) {
  int fd = openat(staged ? staging.Get() : parent.Get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | extraFlags);
  if (fd < 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                              entry_path.c_str());
  held.Reset(fd);
  struct stat64 st;
  if (fstat64(fd, &st) != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                              entry_path.c_str());
  // A hard link to another's inode of the same kind swapped in since (where the system
  // lets a user link what they do not own) has more links, or another owner.
  // A directory has no hard links (and some file systems count its links otherwise).
  const bool ours = !made || ((type == S_IFDIR || st.st_nlink == 1) && st.st_uid == geteuid());
  // Swapped for something else since it was made: that is not the restore's to change.
  if ((st.st_mode & S_IFMT) != type || !ours) {
    held.Reset(-1);
    made = false;
    return PathErrorWithoutCause(PosixSites::kSource.At(PosixSites::kOpenSite), Common::FILE_OPEN_ERROR,
                                 entry_path.c_str());
  }
  if (made) identity = st;
  return Common::NoError;
}

void PosixRestoreTarget::RemoveIfOurs(const std::string& entry, const struct stat64& ours) {
  struct stat64 st;
  if (fstatat64(parent.Get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(st, ours)) return;
  // Best effort: a failed restore reports its own failure, not the clean-up's.
  unlinkat(parent.Get(), entry.c_str(), 0);
}

Error PosixRestoreTarget::Stage(const Common::Site& site, const char* path2) {
  struct stat64 st;
  const bool taken = fstatat64(parent.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken || errno != ENOENT) {
    if (taken) errno = EEXIST;
    return FileErrorFromErrno(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(), path2);
  }
  return MakeStagingDirectory(site, path2);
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
  // held without being opened for reading, which a umask may have taken from its owner.
  staging.Reset(openat(parent.Get(), staging_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging.IsOpen() || fstat64(staging.Get(), &staging_identity) != 0 || staging_identity.st_uid != geteuid() ||
      (staging_identity.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    staging.Reset(-1);
    return PathErrorWithoutCause(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str(), path2);
  }
  // A umask that takes the owner's bits would keep the restore out of its own directory;
  // the set-group-ID bit a parent passes on stays, so that what is made inherits its group.
  const mode_t found = staging_identity.st_mode & 07777;
  const mode_t wanted = (found & S_ISGID) | kStagingMode;
  const bool complete = (found & kStagingMode) == kStagingMode;
  Descriptor listing;
  // Through the listing descriptor once there is one; before, through the held one.
  auto setMode = [&](mode_t mode) {
    if (listing.IsOpen()) return fchmod(listing.Get(), mode) == 0;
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
  // Listed through "." of the held descriptor: that very directory. Its mode changes first
  // only where its owner may not read it.
  constexpr int kListAccess = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  listing.Reset(openat(staging.Get(), ".", kListAccess));
  bool changed = false;
  if (!listing.IsOpen() && errno == EACCES && !complete) {
    if (!setMode(wanted)) return failed(true);
    changed = true;
    listing.Reset(openat(staging.Get(), ".", kListAccess));
  }
  if (!listing.IsOpen()) return failed(true);
  bool empty = true;
  alignas(dirent64) char entries[512];
  for (ssize_t got = 1; empty && got > 0;) {
    got = getdents64(listing.Get(), entries, sizeof entries);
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
  // Where the flag is refused, ways that cannot replace: a hard link at the name for
  // anything but a directory; a directory is renamed only over a name found free, and a
  // rename replaces no more than an empty directory put there in between, which whoever
  // put it there could have removed.
  if (moved != 0 && CallRefused(errno)) {
    if (!S_ISDIR(identity.st_mode)) {
      moved = linkat(staging.Get(), last.c_str(), parent.Get(), last.c_str(), 0);
      if (moved == 0) unlinkat(staging.Get(), last.c_str(), 0);
    } else {
      struct stat64 st;
      if (fstatat64(parent.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        errno = EEXIST;
      else if (errno == ENOENT)
        moved = renameat(staging.Get(), last.c_str(), parent.Get(), last.c_str());
      if (moved != 0 && (errno == ENOTEMPTY || errno == ENOTDIR)) errno = EEXIST;
    }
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
  // reaches the directory.
  if (staged && unlinkat(staging.Get(), last.c_str(), 0) != 0 && errno == EISDIR)
    unlinkat(staging.Get(), last.c_str(), AT_REMOVEDIR);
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
  // The probe holds nothing and is removed at once; its mode is the umask's complement in
  // the bits a created file may have, so no one else may ever write to it.
  constexpr mode_t kProbeMode = kDefaultFileMode;
  Descriptor probe;
  std::string name;
  for (int attempt = 0; !probe.IsOpen() && attempt < kTemporaryNameAttempts; ++attempt) {
    name = TemporaryName();
    probe.Reset(openat(parent.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProbeMode));
    if (!probe.IsOpen() && errno != EEXIST) break;
  }
  struct stat64 st;
  if (!probe.IsOpen() || fstat64(probe.Get(), &st) != 0)
    return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kPermissionsSite), Common::FILE_ACCESS_DENIED,
                              entry_path.c_str());
  RemoveIfOurs(name, st);
  *mask = ~st.st_mode & kProbeMode;
  return Common::NoError;
}

// "Already exists" counts as success only over a directory itself, never a link to one:
// the owner and mode of the stream are applied to what stands there next.
Error PosixRestoreTarget::CreateDirectory() {
  if (resolved) return resolved;
  const Common::Site& site = PosixSites::kCreateDirSite;
  Error failed = Stage(site, nullptr);
  if (!failed) {
    if (mkdirat(staging.Get(), last.c_str(), kDefaultDirMode) != 0) {
      failed = FileErrorFromErrno(PosixSites::kSource.At(site), Common::FILE_CREATE_ERROR, entry_path.c_str());
      DropStaging();
      return failed;
    }
    staged = true;
    made = true;
    EntryMade(staging.Get(), last.c_str());
    if (Error error = HoldCreated(S_IFDIR, O_DIRECTORY)) return error;
    // Moved at once, before its mode: moving a directory to another parent rewrites its
    // "..", which takes write access to it. Where the umask took the owner's write bit, the
    // bit is lent for the move.
    const mode_t madeMode = identity.st_mode & 07777;
    const bool lent = (madeMode & S_IWUSR) == 0 && fchmodat(staging.Get(), last.c_str(), madeMode | S_IWUSR, 0) == 0;
    failed = Place(site, nullptr);
    if (!failed && lent && ChangeModeOfDescriptor(held.Get(), parent.Get(), last.c_str(), false, madeMode) != 0)
      return FileErrorFromErrno(PosixSites::kSource.At(PosixSites::kPermissionsSite), Common::FILE_ACCESS_DENIED,
                                entry_path.c_str());
    if (!failed) return Common::NoError;
    held.Reset(-1);
    DropStaging();
    made = false;
  }
  if (failed.GetCode() != Common::FILE_ALREADY_EXISTS) return failed;
  if (HoldCreated(S_IFDIR, O_DIRECTORY)) return failed;
  return Common::NoError;
}

Error PosixRestoreTarget::CreateFile(std::unique_ptr<ro_file>& created) {
  Error error = resolved;
  // Where nothing stands at the name the file is made there; over anything else it is made
  // apart and renamed over the name once whole.
  for (int attempt = -1; !error && attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = attempt < 0 ? last : TemporaryName();
    // Created fresh beneath the parent's descriptor: nothing that stands anywhere is
    // opened, so nothing planted is written through.
    constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Descriptor made_fd(openat(parent.Get(), candidate.c_str(), kCreateFlags, kTemporaryFileMode));
    if (!made_fd.IsOpen()) {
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
  if (resolved) return resolved;
  if (type >= std::size(kNodeTypes))
    return Common::MakeError(PosixSites::kSource.At(PosixSites::kDeviceNodeTypeSite), Common::FILE_CREATE_ERROR);
  mode_t nodeMode = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | kNodeTypes[type];
  place_site = &PosixSites::kDeviceNodeSite;
  if (Error error = Stage(*place_site, nullptr)) return error;
  if (mknodat(staging.Get(), last.c_str(), nodeMode, makedev(major, minor)) != 0) {
    Error error = FileErrorFromErrno(PosixSites::kSource.At(*place_site), Common::FILE_CREATE_ERROR,
                                     entry_path.c_str());
    DropStaging();
    return error;
  }
  staged = true;
  made = true;
  EntryMade(staging.Get(), last.c_str());
  return HoldCreated(kNodeTypes[type], 0);
}

Error PosixRestoreTarget::CreateLink(const char16_t* link) {
  if (resolved) return resolved;
  // Stored as given: a relative target stays relative to the link.
  place_path2 = ToNativeName(link != nullptr ? link : u"");
  place_site = &PosixSites::kSymLinkSite;
  if (Error error = Stage(*place_site, place_path2.c_str())) return error;
  if (symlinkat(place_path2.c_str(), staging.Get(), last.c_str()) != 0) {
    Error error = FileErrorFromErrno(PosixSites::kSource.At(*place_site), Common::FILE_CREATE_ERROR,
                                     entry_path.c_str(), place_path2.c_str());
    DropStaging();
    return error;
  }
  staged = true;
  made = true;
  EntryMade(staging.Get(), last.c_str());
  return HoldCreated(S_IFLNK, 0);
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

// ---- The POSIX restore processor ---------------------------------------------------------

// Reads a value of `length` bytes piece by piece, so that memory grows only with the
// bytes the chunk delivers.
Error ReadValue(i_file& reader, uint32_t length, std::vector<uint8_t>& value) {
  value.clear();
  while (value.size() < length) {
    size_t have = value.size();
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kValuePieceBytes, length - have));
    try {
      value.resize(have + piece);
    } catch (const std::bad_alloc&) {
      return Common::MakeError(kSource.At(kXattrNoBufferSite), Common::FILE_OUT_OF_MEMORY);
    }
    if (Error error = ReadExact(reader, value.data() + have, piece)) return error;
  }
  return Common::NoError;
}

class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir* dir, const char16_t* dir_path, const char16_t* name)
      : PosixRestoreChunkProcessor(std::make_unique<PosixRestoreTarget>(dir, name), dir_path) {}

  Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& reader, const RestoreRequestBody& request) override;

 protected:
  void RestoreOwnership() override;

 private:
  PosixRestoreChunkProcessor(std::unique_ptr<PosixRestoreTarget> target, const char16_t* dir_path)
      : CommonRestoreChunkProcessor(std::move(target)),
        directory_path(dir_path != nullptr ? dir_path : u""),
        posix_target(static_cast<PosixRestoreTarget&>(Target())) {}

  Error RestoreXattrs(i_file& reader, int fd);

  Common::WString directory_path;  // with its trailing '/'
  PosixRestoreTarget& posix_target;
  bool has_capability = false;
  std::vector<uint8_t> capability;
};

Error PosixRestoreChunkProcessor::ProcessChunk(uint8_t type, std::unique_ptr<i_file>& reader,
                                               const RestoreRequestBody& request) {
  if (directory_path.empty()) return Common::MakeError(kSource.At(kNoDirPathSite), Common::FILE_READ_ERROR);
  if (Error error = CommonRestoreChunkProcessor::ProcessChunk(type, reader, request)) return error;
  if (type != CHUNK_XATTR) return Common::NoError;
  // Only an open regular file takes the attributes (not a directory or a link).
  int fd = posix_target.FileDescriptor();
  if (fd < 0 || !reader) return Common::NoError;
  return RestoreXattrs(*reader, fd);
}

Error PosixRestoreChunkProcessor::RestoreXattrs(i_file& reader, int fd) {
  namespace L = XattrRecordLayout;
  const std::string& path = posix_target.EntryPath();
  for (;;) {
    uint8_t header[L::kHeaderBytes];
    uint32_t count = 0;
    reader.Read(header, sizeof header, &count);
    if (reader.last_error) return TakeLastError(reader);
    if (count == 0) return Common::NoError;
    if (count != sizeof header) return Common::MakeError(kSource.At(kXattrHeaderShortSite), Common::FILE_END_OF_FILE);
    const uint16_t nameBytes = BackupFormat::LoadLe16(header + L::kNameLengthOffset);
    const uint32_t valueBytes = BackupFormat::LoadLe32(header + L::kValueLengthOffset);
    if (valueBytes > kLargestValueBytes)
      return Common::MakeError(kSource.At(kXattrValueTooLongSite), Common::FILE_END_OF_FILE);

    std::vector<char> name(static_cast<size_t>(nameBytes) + 1, 0);
    if (Error error = ReadExact(reader, name.data(), nameBytes)) return error;
    std::vector<uint8_t> value;
    if (Error error = ReadValue(reader, valueBytes, value)) return error;

    static const uint8_t kEmptyValue = 0;
    const void* bytes = value.empty() ? &kEmptyValue : value.data();
    if (fsetxattr(fd, name.data(), bytes, value.size(), 0) != 0) {
      Error error = SetXattrError(path, name.data());
      if (error.GetCode() == Common::FILE_NOT_SUPPORTED && IsSkippableAttribute(name.data())) continue;
      return error;
    }
    if (std::strcmp(name.data(), kCapabilityAttribute) == 0) {
      capability = std::move(value);
      has_capability = true;
    }
  }
}

void PosixRestoreChunkProcessor::RestoreOwnership() {
  CommonRestoreChunkProcessor::RestoreOwnership();
  int fd = posix_target.FileDescriptor();
  if (!has_capability || posix_target.error || fd < 0) return;
  static const uint8_t kEmptyValue = 0;
  const void* bytes = capability.empty() ? &kEmptyValue : capability.data();
  if (fsetxattr(fd, kCapabilityAttribute, bytes, capability.size(), 0) != 0)
    posix_target.error = SetXattrError(posix_target.EntryPath(), kCapabilityAttribute);
}

}  // namespace

void (*RestoreState::StagingMadeHook)(int directory, const char* name) = nullptr;
void (*RestoreState::EntryMadeHook)(int directory, const char* name) = nullptr;

Common::Error GetXattr(const char* path, const char* name, void* value, size_t size, ssize_t* result) {
  return XattrResult(lgetxattr(path, name, value, size), path, name, result);
}

Common::Error PosixBackupFile(i_dir* dir, const file_identifier* id, const BackupRequestBody& request) {
  std::unique_ptr<i_dir::iterator> entry(id != nullptr ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (!entry) return TakeLastError(*dir);
  auto* listed = dynamic_cast<posix_dir::stat_iterator*>(entry.get());
  auto* posix = dynamic_cast<posix_dir*>(dir);
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (listed == nullptr || posix == nullptr || (id != nullptr && (identifier == nullptr || identifier->GetNativeName() == nullptr)))
    return Common::MakeError(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR);

  // The entry as the identifier names it, which may hold several components.
  const char* native = id != nullptr ? identifier->GetNativeName() : nullptr;
  EntryAttributes attributes;
  attributes.path = posix->GetNativePath();
  if (native != nullptr) Common::NormalizePath(attributes.path, native);

  uint32_t type = entry->GetType();
  bool regular = type == kTypeRegular || type == kTypeRegularAlias;
  const bool data_wanted = id != nullptr && regular && (request.Flags & kBackupNoData) == 0;

  // Everything of the entry is read through one descriptor of the inode that was listed.
  ListedEntry opened;
  if (Error error = OpenListedEntry(*listed, posix->GetNativePath(), native, attributes.path, data_wanted, opened))
    return error;
  if (opened.file)
    attributes.fd = opened.file->GetFd();
  else if (ProcServes())
    attributes.access = ThreadProcPath(opened.held.Get());

  i_file* data = data_wanted ? opened.file.get() : nullptr;
  if (Error error = CommonBackupEntry(dir, data, entry.get(), request)) return error;

  if (Error error = BackupXattrs(*request.Sink, attributes)) return error;
  if (type != kTypeRegular && type != kTypeDirectory) return Common::NoError;
  // The directory itself is "." to itself; its last component would name a child.
  const char16_t* name = id != nullptr ? entry->GetName() : u".";
  return BackupFlags(*dir, *request.Sink, opened.file.get(), name);
}

Common::Error PosixRestoreFile(posix_dir* dir, const char16_t* dir_path, const char16_t* name,
                               const RestoreRequestBody& request) {
  Error result;
  {
    PosixRestoreChunkProcessor processor(dir, dir_path, name);
    result = processor.DoRestore(request);
  }
  if (result.GetCode() == 0 || result.GetCode() == Common::FILE_RECOVER_ERROR) return result;
  Error wrapped = Common::MakeError(kSource.At(kRecoverSite), Common::FILE_RECOVER_ERROR);
  wrapped.AddCause(result);
  return wrapped;
}
