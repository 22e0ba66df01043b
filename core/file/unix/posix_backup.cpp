// POSIX backup: the common chunks of an entry, then its extended attributes and flag
// words, all read through one descriptor of the entry that was listed.
#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file/backup_writer.h"
#include "core/file/file_error.h"
#include "core/file/unix/posix_backup_state.h"
#include "core/file/unix/posix_entry_access.h"
#include "core/file/unix/posixsp.h"
#include "core/file/unix/posixsp_site.h"
#include "core/file/utils.h"

namespace PosixBackupState {

StepHook BackupStepHook = nullptr;
void* BackupStepContext = nullptr;

}  // namespace PosixBackupState

namespace {

using Common::Error;
using PosixEntryAccess::kSource;
using PosixEntryAccess::Descriptor;
using PosixEntryAccess::PathErrorWithoutCause;
using PosixEntryAccess::ProcServes;
using PosixEntryAccess::ReachParent;
using PosixEntryAccess::SameInode;
using PosixEntryAccess::ThreadProcPath;

constexpr Common::Site kBackupNoBufferSite{"PosixBackupFile", 97};
constexpr Common::Site kGetXattrSite{"GetXattr", 154};
// Sites of this file's own: the backup's entry that is no longer what was listed.
constexpr Common::Site kEntryOpenSite{"PosixBackupFile", 81};
constexpr Common::Site kEntryChangedSite{"PosixBackupFile", 84};
constexpr Common::Site kLinkTextSite{"PosixBackupFile", 87};

constexpr uint32_t kFlagsWordBytes = 4;

using EntryTypes::kTypeDirectory;
using EntryTypes::kTypeRegular;
using EntryTypes::kTypeRegularAlias;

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
// gives must prove the same inode. `refused` tells that the caller may not read it; an
// open that fails is reported at `failed`.
// O_NOCTTY: a terminal exchanged in at that moment never becomes the controlling one.
Error ReopenForReading(int held, int at, const std::string& last, const struct stat64& identity,
                       const std::string& path, Common::SourceLocation failed, Descriptor& readable, bool& refused) {
  const int access = O_RDONLY | O_NOCTTY | O_CLOEXEC | (S_ISDIR(identity.st_mode) ? O_DIRECTORY : 0);
  struct stat64 st;
  if (ProcServes()) {
    readable.Reset(open(ThreadProcPath(held).c_str(), access));
    if (readable.IsOpen() && fstat64(readable.Get(), &st) == 0 && SameInode(st, identity)) return Common::NoError;
    if (!readable.IsOpen() && errno != ENOENT) {
      refused = MayNotRead(errno);
      return FileErrorFromErrno(failed, Common::FILE_OPEN_ERROR, path.c_str());
    }
    // Not the held inode after all: /proc is not what it seemed.
    readable.Reset(-1);
  }
  readable.Reset(openat(at, last.c_str(), access | O_NONBLOCK | O_NOFOLLOW));
  if (!readable.IsOpen() && NoLongerThere(errno))
    return PathErrorWithoutCause(kSource.At(kEntryChangedSite), Common::FILE_OPEN_ERROR, path.c_str());
  if (!readable.IsOpen() || fstat64(readable.Get(), &st) != 0) {
    refused = !readable.IsOpen() && MayNotRead(errno);
    return FileErrorFromErrno(failed, Common::FILE_OPEN_ERROR, path.c_str());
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
    if (const int failed = ReachParent(directory, name, parent, last)) {
      errno = failed;
      return FileErrorFromErrno(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR, path.c_str());
    }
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

  // A file whose data is read fails its open as the directory's open of it does.
  const Common::SourceLocation open_failed =
      data_wanted ? PosixSites::kSource.At(PosixSites::kOpenSite) : kSource.At(kEntryOpenSite);
  Descriptor readable;
  bool refused = false;
  if (Error error = ReopenForReading(out.held.Get(), at, last, now, path, open_failed, readable, refused))
    return refused && !data_wanted ? Common::NoError : error;
  Error error;
  out.file.reset(AdoptOpenedFile(readable.Release(), O_RDONLY, true, now, path, error));
  return error;
}

// The iterator on the entry the identifier names in `posix`: what its join names where the
// name may lead elsewhere (several components, ".."), so that what is listed and what is
// held are the same entry.
std::unique_ptr<i_dir::iterator> ListEntry(i_dir* dir, posix_dir* posix, const file_identifier* id, const char* native,
                                           const std::string& path, Error& error) {
  std::unique_ptr<i_dir::iterator> entry;
  if (native == nullptr || posix == nullptr ||
      (std::strchr(native, '/') == nullptr && std::strcmp(native, "..") != 0)) {
    entry.reset(id != nullptr ? dir->GetIterator(id) : dir->GetSelfIterator());
    if (!entry) error = TakeLastError(*dir);
    return entry;
  }
  entry.reset(posix->CreateSelfIterator(path.c_str()));
  if (!entry)
    error = Common::MakeError(PosixSites::kSource.At(PosixSites::kIteratorByIdMemorySite), Common::FILE_OUT_OF_MEMORY);
  else if ((error = TakeLastError(*entry)))
    entry.reset();
  return entry;
}

}  // namespace

Common::Error GetXattr(const char* path, const char* name, void* value, size_t size, ssize_t* result) {
  return XattrResult(lgetxattr(path, name, value, size), path, name, result);
}

Common::Error PosixBackupFile(i_dir* dir, const file_identifier* id, const BackupRequestBody& request) {
  auto* posix = dynamic_cast<posix_dir*>(dir);
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  // The entry as the identifier names it, which may hold several components.
  const char* native = identifier != nullptr ? identifier->GetNativeName() : nullptr;
  EntryAttributes attributes;
  if (posix != nullptr) attributes.path = posix->GetNativePath();
  if (native != nullptr) Common::NormalizePath(attributes.path, native);

  Error listed_error;
  std::unique_ptr<i_dir::iterator> entry = ListEntry(dir, posix, id, native, attributes.path, listed_error);
  if (!entry) return listed_error;
  auto* listed = dynamic_cast<posix_dir::stat_iterator*>(entry.get());
  if (listed == nullptr || posix == nullptr || (id != nullptr && native == nullptr))
    return Common::MakeError(kSource.At(kEntryOpenSite), Common::FILE_OPEN_ERROR);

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
