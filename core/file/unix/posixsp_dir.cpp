// posix_dir: path joining, the open operations, special directories, name operations,
// iterator factories, queries and the directory control codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/safe_assert.h"
#include "core/common/text.h"
#include "core/file/backup.h"
#include "core/file/unix/name_codec.h"
#include "core/file/unix/posix_backup.h"
#include "core/file/unix/posix_restore.h"
#include "core/include/file/posix_control.h"
#include "core/file/unix/posixsp.h"
#include "core/file/unix/posixsp_site.h"

using PosixSites::kSource;

namespace {

using PosixSites::kCreateSite;
// Each site pairs the operation's name with a number that goes into the error record. Several
// operations have more than one site, such as an empty-name site used by JoinName and a site for
// the system call itself, so failures of one operation at different points produce different
// records.
constexpr Common::Site kHomeSite{"OpenSpecialDir", 891};
constexpr Common::Site kSpecialUnknownSite{"OpenSpecialDir", 901};
constexpr Common::Site kRemoveEmptySite{"Remove", 914};
using PosixSites::kRemoveSite;
constexpr Common::Site kRenameEmptySite{"Rename", 929};
using PosixSites::kRenameSite;
constexpr Common::Site kCreateDirEmptySite{"CreateDir", 942};
using PosixSites::kCreateDirSite;
constexpr Common::Site kRemoveDirEmptySite{"RemoveDir", 963};
constexpr Common::Site kRemoveDirSite{"RemoveDir", 965};
constexpr Common::Site kAccessAssertSite{"SetAccessRights", 972};
constexpr Common::Site kIteratorOpenSite{"GetIterator", 991};
constexpr Common::Site kIteratorMemorySite{"GetIterator", 998};
constexpr Common::Site kIteratorByNameEmptySite{"GetIterator", 1011};
constexpr Common::Site kIteratorByNameMemorySite{"GetIterator", 1017};
constexpr Common::Site kIteratorByIdNullSite{"GetIterator", 1033};
using PosixSites::kIteratorByIdMemorySite;
constexpr Common::Site kSelfIteratorMemorySite{"GetSelfIterator", 1060};
constexpr Common::Site kPathByIteratorSite{"GetPath", 1084};
constexpr Common::Site kPathByIdSite{"GetPath", 1098};
constexpr Common::Site kDriveSizeSite{"GetDriveSize", 1157};
constexpr Common::Site kDriveBlockSizeSite{"GetDriveSize", 1164};
constexpr Common::Site kOwnerEmptySite{"SetUnixOwner", 1325};
using PosixSites::kOwnerSite;
constexpr Common::Site kPermissionsEmptySite{"SetUnixPermissions", 1341};
constexpr Common::Site kPermissionsStatSite{"SetUnixPermissions", 1347};
using PosixSites::kPermissionsLinkSite;
using PosixSites::kPermissionsSite;
constexpr Common::Site kDeviceNodeEmptySite{"CreateDeviceNode", 1396};
using PosixSites::kDeviceNodeTypeSite;
using PosixSites::kDeviceNodeSite;
constexpr Common::Site kHardLinkEmptySite{"CreateHardLink", 1440};
constexpr Common::Site kHardLinkExistingEmptySite{"CreateHardLink", 1447};
constexpr Common::Site kHardLinkSite{"CreateHardLink", 1452};
constexpr Common::Site kSymLinkEmptySite{"CreateSymLink", 1468};
using PosixSites::kSymLinkSite;
constexpr Common::Site kDevicePathSite{"IOCTL", 1495};
constexpr Common::Site kEntryTimesStatSite{"IOCTL", 1542};
using PosixSites::kEntryTimesLinkSite;
using PosixSites::kEntryTimesSite;
constexpr Common::Site kFsTypeSite{"IOCTL", 1601};
// Sites of this file's own: an empty joined path names no entry.
constexpr Common::Site kOpenEmptyPathSite{"Open", 92};
constexpr Common::Site kOpenDirEmptyPathSite{"OpenDir", 105};

constexpr uint32_t kOpenReadOnly = O_RDONLY;
constexpr uint32_t kOpenWriteOnly = O_WRONLY;
constexpr uint32_t kOpenReadWrite = O_RDWR;
// Create opens read-write, makes the file if it is missing, and truncates a file already standing
// at the name instead of refusing it.
constexpr uint32_t kOpenCreate = O_RDWR | O_CREAT | O_TRUNC;
// The modes used when the caller gives no AccessRights; open and mkdir still apply the process
// umask to them.
constexpr uint32_t kDefaultFileMode = 0644;
constexpr uint32_t kDefaultDirMode = 0755;
// The getcwd buffer size. A working directory longer than this makes getcwd fail, and
// CurrentDirCache then falls back to "/".
constexpr size_t kCurrentDirBytes = 4096;

// The native path with a '/' after it, unless it is exactly one byte long ("/").
std::string WithSlash(const std::string& path) { return path.size() == 1 ? path : path + '/'; }

// Shared body of the three OpenDir overloads. It joins `what` to this directory's path, and the
// result is a new posix_dir over that path, with nothing opened on disk.
template <typename What>
posix_dir* OpenSubdir(posix_dir& dir, const What& what) {
  std::string path;
  dir.GetPath(what, path);
  // An iterator or identifier that cannot name an entry has already set the last error in GetPath;
  // a name that does not convert sets no error and only empties the path.
  if (dir.last_error) return nullptr;
  // An empty path would leave later names relative to the process's working directory.
  if (path.empty()) {
    ReplaceLastError(dir, Common::MakeError(kSource.At(kOpenDirEmptyPathSite), Common::FILE_OPEN_ERROR));
    return nullptr;
  }
  // The caller owns the new directory. A null or empty name gives a second directory over this
  // same path.
  return new posix_dir(path);
}

// Accepts only identifiers of this family that carry a native name. Any other identifier type, or
// one built without native bytes, gives null, so callers report it as naming nothing.
const the_identifier* NativeIdentifier(const file_identifier* id) {
  auto* own = dynamic_cast<const the_identifier*>(id);
  if (own == nullptr || own->GetNativeName() == nullptr) return nullptr;
  return own;
}

// A path record without the errno cause that MakeFileError attaches.
Common::Error PathErrorWithoutCause(Common::Site site, uint32_t code, const char* path) {
  // Cleared first so that errno left over from an earlier call is not read into this record.
  errno = 0;
  Common::Error error = FileErrorFromErrno(kSource.At(site), code, path);
  error.AddCause(Common::Error());
  return error;
}

// One row of the magic-to-name table that FsTypeName searches in order.
struct FsMagicName {
  uint32_t Magic;
  const char* Name;
};

// Several magics can share one name, so the search returns the first row whose magic matches.
constexpr FsMagicName kFsMagicNames[] = {
    {0xADF5, "adfs"},        {0xADFF, "affs"},         {0x42465331, "befs"},     {0x1BADFACE, "bfs"},
    {0x9123683E, "btrfs"},   {0xFF534D42, "cifs"},     {0x73757245, "coda"},     {0x012FF7B7, "coh"},
    {0x28CD3D45, "cramfs"},  {0x1373, "devfs"},        {0x00414A53, "efs"},      {0x137D, "ext2"},
    {0xEF51, "ext2"},        {0xEF53, "ext2"},         {0x4244, "hfs"},          {0xF995E849, "hpfs"},
    {0x958458F6, "hugetlbfs"}, {0x9660, "isofs"},      {0x72B6, "jffs2"},        {0x3153464A, "jfs"},
    {0x137F, "minix"},       {0x138F, "minix"},        {0x2468, "minix"},        {0x2478, "minix"},
    {0x564C, "ncpfs"},       {0x6969, "nfs"},          {0x5346544E, "ntfs"},     {0x9FA1, "openprom"},
    {0x9FA0, "procfs"},      {0x002F, "qnx4fs"},       {0x52654973, "reiserfs"}, {0x7275, "romfs"},
    {0x517B, "smbfs"},       {0x012FF7B5, "sysvfs"},   {0x012FF7B6, "sysvfs"},   {0x01021994, "tmpfs"},
    {0x15013346, "udf"},     {0x00011954, "ufs"},      {0x9FA2, "usbfs"},        {0x4D44, "vfat"},
    {0xA501FCF5, "vxfs"},    {0x012FF7B4, "xenix"},    {0x58465342, "xfs"},      {0x012FD16D, "xiafs"},
};

// Process-wide: an unknown magic answers with the last known name.
std::atomic<const char*> g_lastFsTypeName{""};

// Filled once, on the first call, through a function-local static, which C++ initializes only once
// even when threads race. Later chdir calls are never seen.
const std::string& CurrentDirCache() {
  static const std::string cached = [] {
    char buffer[kCurrentDirBytes] = {};
    // If getcwd fails, for example because the path does not fit in the buffer, the buffer is
    // zeroed and becomes "/", so the cache is never empty.
    if (getcwd(buffer, sizeof buffer) == nullptr) {
      std::memset(buffer, 0, sizeof buffer);
      buffer[0] = '/';
    }
    return std::string(buffer);
  }();
  return cached;
}

}  // namespace

// A linear search of kFsMagicNames. For example, a known magic stores and returns its name, and an
// unknown magic that follows returns that same stored name.
const char* FsTypeName(uint32_t magic) {
  for (const FsMagicName& row : kFsMagicNames) {
    if (row.Magic != magic) continue;
    g_lastFsTypeName.store(row.Name, std::memory_order_relaxed);
    return row.Name;
  }
  // Relaxed ordering is enough because only the single pointer value is shared, and every stored
  // value points to a string literal.
  return g_lastFsTypeName.load(std::memory_order_relaxed);
}

// The caller owns the new directory. Every call copies the same cached path.
void OpenCurrentDir(rio_dir** out) { *out = new posix_dir(CurrentDirCache()); }

rio_dir* OpenCurrentDir() {
  rio_dir* dir = nullptr;
  OpenCurrentDir(&dir);
  return dir;
}

posix_dir::posix_dir(const std::string& native_path) : native_path(native_path) {}

// watch is non-null only while notification is on, so a directory that never enabled it skips the
// call.
posix_dir::~posix_dir() {
  // Resolves to the notification body of this class, not to a derived one.
  if (watch != nullptr) posix_dir::EnableNotification(nullptr);
}

// Path joining ---------------------------------------------------------------------------

void posix_dir::GetPath(const char16_t* name, std::string& out) {
  // Starts from the directory's own path, so a null or empty name yields the directory itself. The
  // last error is cleared even when the name later fails to convert.
  out = native_path;
  ReplaceLastError(*this, Common::NoError);
  if (name == nullptr || *name == 0) return;
  std::string native = ToNativeName(name);
  // A name that does not convert is a bad name, not the directory itself.
  if (native.empty()) {
    // An empty path is the only sign of a bad name. JoinName and OpenByName check for it before
    // any system call.
    out.clear();
    return;
  }
  Common::NormalizePath(out, native);
}

void posix_dir::GetPath(const i_dir::iterator* entry, std::string& out) {
  // Cleared first, so that every failure path below returns an empty path alongside its error.
  out.clear();
  auto* own = dynamic_cast<const stat_iterator*>(entry);
  // Only this family's iterators are accepted, and only while they have a current entry and no
  // pending error. Iterators of another family, or ones at end of data, give FILE_OPEN_ERROR.
  const char* native = own != nullptr && !own->last_error ? own->GetNativeName() : nullptr;
  if (native == nullptr) {
    ReplaceLastError(*this, Common::MakeError(kSource.At(kPathByIteratorSite), Common::FILE_OPEN_ERROR));
    return;
  }
  // The error is cleared only after the join, so the out path and the NoError state always appear
  // together.
  out = native_path;
  Common::NormalizePath(out, native);
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::GetPath(const file_identifier* id, std::string& out) {
  out.clear();
  // Identifiers without native bytes cannot be joined, because the native name, not the UTF-16
  // one, is what names the entry on disk.
  const the_identifier* own = NativeIdentifier(id);
  if (own == nullptr) {
    ReplaceLastError(*this, Common::MakeError(kSource.At(kPathByIdSite), Common::FILE_OPEN_ERROR));
    return;
  }
  out = native_path;
  Common::NormalizePath(out, own->GetNativeName());
  ReplaceLastError(*this, Common::NoError);
}

// Wraps GetPath for the name operations. Each caller passes its own empty-name site and code; for
// example, Remove reports FILE_DELETE_ERROR and SetUnixOwner reports FILE_OPEN_ERROR.
bool posix_dir::JoinName(const char16_t* name, std::string& path, Common::Site emptySite, uint32_t code) {
  GetPath(name, path);
  // GetPath has already set NoError here, so on success the last error stays clear for the system
  // call that follows.
  if (!path.empty()) return true;
  ReplaceLastError(*this, Common::MakeError(kSource.At(emptySite), code));
  return false;
}

// Opening files and directories ----------------------------------------------------------

// Opens the entry that `what` names (a name, an iterator or an identifier). An empty
// joined path names nothing: it is refused before any system call.
template <typename What>
posix_file* posix_dir::OpenByName(const What& what, uint32_t flags, bool range_locks, uint32_t mode) {
  std::string path;
  // Overload resolution on What picks the name, iterator or identifier form of GetPath.
  GetPath(what, path);
  // Only the iterator and identifier forms can fail here; a bad name falls through to the
  // empty-path check below.
  if (last_error) return nullptr;
  if (path.empty()) {
    ReplaceLastError(*this, Common::MakeError(kSource.At(kOpenEmptyPathSite), Common::FILE_OPEN_ERROR));
    return nullptr;
  }
  return Open(path, flags, range_locks, mode);
}

// Mode 0 is ignored because none of the read or write opens carries O_CREAT.
ri_file* posix_dir::OpenI(const char16_t* name, bool range_locks) {
  return OpenByName(name, kOpenReadOnly, range_locks, 0);
}

ri_file* posix_dir::OpenI(const i_dir::iterator* entry, bool range_locks) {
  return OpenByName(entry, kOpenReadOnly, range_locks, 0);
}

ri_file* posix_dir::OpenI(const file_identifier* id, bool range_locks) {
  return OpenByName(id, kOpenReadOnly, range_locks, 0);
}

ro_file* posix_dir::OpenO(const char16_t* name, bool range_locks) {
  return OpenByName(name, kOpenWriteOnly, range_locks, 0);
}

ro_file* posix_dir::OpenO(const i_dir::iterator* entry, bool range_locks) {
  return OpenByName(entry, kOpenWriteOnly, range_locks, 0);
}

ro_file* posix_dir::OpenO(const file_identifier* id, bool range_locks) {
  return OpenByName(id, kOpenWriteOnly, range_locks, 0);
}

rio_file* posix_dir::OpenIO(const char16_t* name, bool range_locks) {
  return OpenByName(name, kOpenReadWrite, range_locks, 0);
}

rio_file* posix_dir::OpenIO(const i_dir::iterator* entry, bool range_locks) {
  return OpenByName(entry, kOpenReadWrite, range_locks, 0);
}

rio_file* posix_dir::OpenIO(const file_identifier* id, bool range_locks) {
  return OpenByName(id, kOpenReadWrite, range_locks, 0);
}

posix_file* posix_dir::CreateByName(const char16_t* name, uint32_t flags, bool range_locks,
                                     const AccessRights* rights) {
  // Rights give the exact mode passed to open, which the umask then narrows. Without rights the
  // mode is 0644.
  uint32_t mode = rights != nullptr ? rights->Mode : kDefaultFileMode;
  posix_file* file = OpenByName(name, flags, range_locks, mode);
  // Open has set the last error to its outcome. An open failure, including the empty-path refusal
  // in OpenByName, is wrapped as FILE_CREATE_ERROR with the open error kept as its cause; any
  // other code passes through unchanged.
  if (last_error.GetCode() == Common::FILE_OPEN_ERROR) {
    Common::Error failed = Common::MakeError(kSource.At(kCreateSite), Common::FILE_CREATE_ERROR);
    failed.AddCause(last_error);
    ReplaceLastError(*this, failed);
  }
  return file;
}

// Every Create truncates. A caller that must not replace an existing file needs another path.
rio_file* posix_dir::Create(const char16_t* name, bool range_locks, const AccessRights* rights) {
  return CreateByName(name, kOpenCreate, range_locks, rights);
}

// The three OpenDir overloads differ only in how GetPath resolves what they are given.
rio_dir* posix_dir::OpenDir(const char16_t* name) { return OpenSubdir(*this, name); }

rio_dir* posix_dir::OpenDir(const i_dir::iterator* entry) { return OpenSubdir(*this, entry); }

rio_dir* posix_dir::OpenDir(const file_identifier* id) { return OpenSubdir(*this, id); }

// Splits *name at its last '/': the part before it is opened as a subdirectory, and *name is moved
// past it. For example, u"a/b/c" opens u"a/b/" and leaves *name at u"c".
rio_dir* posix_dir::GetParentDir(const char16_t** name) {
  const char16_t* path = name != nullptr ? *name : nullptr;
  const char16_t* last = nullptr;
  for (const char16_t* at = path; at != nullptr && *at != 0; ++at)
    if (*at == u'/') last = at;
  // With no '/' (or a null name) the parent is this directory, reopened through ".", and *name is
  // not changed.
  if (last == nullptr) return OpenDir(u".");
  // The prefix keeps its trailing '/', so u"/x" opens u"/".
  Common::WString prefix(path, static_cast<size_t>(last - path) + 1);
  rio_dir* parent = OpenDir(prefix.c_str());
  // *name is moved only when the open succeeds, so a failed call leaves the caller's name
  // untouched.
  if (parent != nullptr) *name = last + 1;
  return parent;
}

// Each id maps to a fixed absolute path, except the home ids, which take HOME. Since opening a
// directory touches nothing on disk, a path that does not exist is not detected here.
rio_dir* posix_dir::OpenSpecialDir(uint32_t id) {
  switch (id) {
    case kSpecialDirVarLib:
      return new posix_dir("/var/lib");
    case kSpecialDirHome:
    case kSpecialDirHomeAlias: {
      const char* home = std::getenv("HOME");
      // A HOME that is unset or relative is refused, because a relative path would later resolve
      // against the process's working directory.
      if (home == nullptr || home[0] != '/') {
        ReplaceLastError(*this, Common::MakeError(kSource.At(kHomeSite), Common::FILE_OPEN_ERROR));
        return nullptr;
      }
      return new posix_dir(home);
    }
    case kSpecialDirTmp:
      return new posix_dir("/tmp");
    case kSpecialDirVarLog:
      return new posix_dir("/var/log");
    default:
      ReplaceLastError(*this, Common::MakeError(kSource.At(kSpecialUnknownSite), Common::FILE_NOT_SUPPORTED));
      return nullptr;
  }
}

// Name operations ------------------------------------------------------------------------

void posix_dir::Remove(const char16_t* name) {
  std::string path;
  if (!JoinName(name, path, kRemoveEmptySite, Common::FILE_DELETE_ERROR)) return;
  // unlink removes the name only. A directory at the name fails here and needs RemoveDir.
  if (unlink(path.c_str()) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kRemoveSite), Common::FILE_DELETE_ERROR, path.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::Rename(const char16_t* from, const char16_t* to) {
  std::string fromPath;
  std::string toPath;
  GetPath(from, fromPath);
  GetPath(to, toPath);
  // Both names are joined before either is checked, so either one failing to convert gives the
  // same rename error.
  if (fromPath.empty() || toPath.empty())
    return ReplaceLastError(*this, Common::MakeError(kSource.At(kRenameEmptySite), Common::FILE_RENAME_ERROR));
  // rename replaces an entry already at the destination. The error record carries both paths,
  // source first.
  if (rename(fromPath.c_str(), toPath.c_str()) != 0)
    return ReplaceLastError(*this, FileErrorFromErrno(kSource.At(kRenameSite), Common::FILE_RENAME_ERROR,
                                                      fromPath.c_str(), toPath.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::CreateDir(const char16_t* name, const AccessRights* rights) {
  std::string path;
  if (!JoinName(name, path, kCreateDirEmptySite, Common::FILE_CREATE_ERROR)) return;
  // mkdir refuses a name that is already taken, with EEXIST in the error's cause.
  mode_t mode = rights != nullptr ? rights->Mode : kDefaultDirMode;
  if (mkdir(path.c_str(), mode) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kCreateDirSite), Common::FILE_CREATE_ERROR, path.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::RemoveDir(const char16_t* name) {
  std::string path;
  if (!JoinName(name, path, kRemoveDirEmptySite, Common::FILE_DELETE_ERROR)) return;
  if (rmdir(path.c_str()) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kRemoveDirSite), Common::FILE_DELETE_ERROR, path.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::SetAccessRights(const char16_t* name, const AccessRights* rights) {
  // SafeAssert flags the call; the error still reaches the caller.
  if (rights == nullptr) {
    SafeAssert("Access", PosixSites::kSourceFile, kAccessAssertSite);
    // Without rights there is no mode to apply.
    return ReplaceLastError(*this, Common::MakeError(kSource.At(kAccessAssertSite), Common::FILE_NOT_SUPPORTED));
  }
  // Only the Mode of the rights is applied, with the same link refusal as SetUnixPermissions.
  SetUnixPermissions(name, rights->Mode);
}

void posix_dir::SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  std::string path;
  if (!JoinName(name, path, kOwnerEmptySite, Common::FILE_OPEN_ERROR)) return;
  // lchown changes a symbolic link itself, never its target.
  if (lchown(path.c_str(), uid, gid) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kOwnerSite), Common::FILE_ACCESS_DENIED, path.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::SetUnixPermissions(const char16_t* name, uint32_t mode) {
  std::string path;
  if (!JoinName(name, path, kPermissionsEmptySite, Common::FILE_OPEN_ERROR)) return;
  struct stat64 st;
  // Checked with lstat so that a link is detected at the name instead of being followed.
  if (lstat64(path.c_str(), &st) != 0)
    return ReplaceLastError(
        *this, FileErrorFromErrno(kSource.At(kPermissionsStatSite), Common::FILE_READ_ERROR, path.c_str()));
  // chmod would follow the link and change its target.
  if (S_ISLNK(st.st_mode))
    return ReplaceLastError(*this, Common::MakeError(kSource.At(kPermissionsLinkSite), Common::FILE_NOT_SUPPORTED));
  // Every operation here returns on failure, so reaching this point means the entry was not a
  // link.
  if (chmod(path.c_str(), mode) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kPermissionsSite), Common::FILE_ACCESS_DENIED, path.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::CreateDeviceNode(const char16_t* name, uint32_t type, uint32_t mode, uint32_t major,
                                 uint32_t minor) {
  // The type argument indexes this table: 0 regular, 1 character device, 2 block device, 3 FIFO, 4
  // socket.
  static constexpr mode_t kNodeTypes[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
  std::string path;
  if (!JoinName(name, path, kDeviceNodeEmptySite, Common::FILE_CREATE_ERROR)) return;
  // An index outside the table, 5 or more, is refused before mknod is called.
  if (type >= std::size(kNodeTypes))
    return ReplaceLastError(*this, Common::MakeError(kSource.At(kDeviceNodeTypeSite), Common::FILE_CREATE_ERROR));
  // Any type bits in mode are dropped before the table's type is added. For example, type 3 with
  // mode 0644 asks mknod for S_IFIFO|0644.
  mode_t nodeMode = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | kNodeTypes[type];
  if (mknod(path.c_str(), nodeMode, makedev(major, minor)) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kDeviceNodeSite), Common::FILE_CREATE_ERROR, path.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::CreateHardLink(const char16_t* link, const char16_t* existing) {
  std::string linkPath;
  std::string existingPath;
  if (!JoinName(link, linkPath, kHardLinkEmptySite, Common::FILE_CREATE_ERROR)) return;
  if (!JoinName(existing, existingPath, kHardLinkExistingEmptySite, Common::FILE_CREATE_ERROR)) return;
  // Both paths are joined to this directory. The error lists the new link first, then the existing
  // entry.
  if (::link(existingPath.c_str(), linkPath.c_str()) != 0)
    return ReplaceLastError(*this, FileErrorFromErrno(kSource.At(kHardLinkSite), Common::FILE_CREATE_ERROR,
                                                      linkPath.c_str(), existingPath.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

// The type and flags arguments are not used.
void posix_dir::CreateSymLink(const char16_t* link, const char16_t* target, uint32_t, uint32_t) {
  std::string linkPath;
  if (!JoinName(link, linkPath, kSymLinkEmptySite, Common::FILE_CREATE_ERROR)) return;
  // Stored as given: a relative target stays relative to the link.
  std::string nativeTarget = ToNativeName(target != nullptr ? target : u"");
  if (symlink(nativeTarget.c_str(), linkPath.c_str()) != 0)
    return ReplaceLastError(*this, FileErrorFromErrno(kSource.At(kSymLinkSite), Common::FILE_CREATE_ERROR,
                                                      linkPath.c_str(), nativeTarget.c_str()));
  ReplaceLastError(*this, Common::NoError);
}

// Iterators ------------------------------------------------------------------------------

posix_dir::stat_iterator* posix_dir::CreateIterator(const char* native_path, DIR* handle) {
  // The iterator is created before its first entry is read.
  return new iterator(native_path, handle);
}

posix_dir::stat_iterator* posix_dir::CreateSelfIterator(const char* native_path) {
  return new self_iterator(native_path);
}

i_dir::iterator* posix_dir::GetIterator() {
  // opendir is called on the directory's own path; an iterator never names anything below it.
  DIR* handle = opendir(native_path.c_str());
  if (handle == nullptr) {
    ReplaceLastError(*this,
                     FileErrorFromErrno(kSource.At(kIteratorOpenSite), Common::FILE_OPEN_ERROR, native_path.c_str()));
    return nullptr;
  }
  stat_iterator* entries = nullptr;
  // The handle becomes the iterator's only once it exists.
  try {
    entries = CreateIterator(native_path.c_str(), handle);
  } catch (...) {
    closedir(handle);
    throw;
  }
  // Only an overriding factory can return null here. The handle is still the directory's, so it is
  // closed before the error is reported.
  if (entries == nullptr) {
    closedir(handle);
    ReplaceLastError(*this, Common::MakeError(kSource.At(kIteratorMemorySite), Common::FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  // An empty directory shows as end of data in the iterator's own error.
  ReplaceLastError(*this, Common::NoError);
  return entries;
}

// A self iterator has already stat'ed its path when it was built. Its error, such as a missing
// entry, becomes the directory's, the iterator is deleted, and the caller gets null.
i_dir::iterator* posix_dir::AdoptSelfIterator(stat_iterator* entry, Common::Site nullSite) {
  if (entry == nullptr) {
    ReplaceLastError(*this, Common::MakeError(kSource.At(nullSite), Common::FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  // On success this copies NoError, so the directory and the returned iterator agree.
  ReplaceLastError(*this, entry->last_error);
  if (last_error) {
    delete entry;
    return nullptr;
  }
  return entry;
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  std::string path;
  if (!JoinName(name, path, kIteratorByNameEmptySite, Common::FILE_OPEN_ERROR)) return nullptr;
  return AdoptSelfIterator(CreateSelfIterator(path.c_str()), kIteratorByNameMemorySite);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  const the_identifier* own = NativeIdentifier(id);
  if (own == nullptr) {
    ReplaceLastError(*this, Common::MakeError(kSource.At(kIteratorByIdNullSite), Common::FILE_OPEN_ERROR));
    return nullptr;
  }
  // The path is built by hand instead of through NormalizePath. A '/' is added only when the path
  // has two or more bytes, so "/" and "x" give "/x", while "/a" and "x" give "/a/x".
  std::string path = native_path;
  if (path.size() >= 2) path += '/';
  path += own->GetNativeName();
  return AdoptSelfIterator(CreateSelfIterator(path.c_str()), kIteratorByIdMemorySite);
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  return AdoptSelfIterator(CreateSelfIterator(native_path.c_str()), kSelfIteratorMemorySite);
}

// Queries --------------------------------------------------------------------------------

const char16_t* posix_dir::GetDirPath() {
  // Converted once and cached; later calls return the same buffer. For example, "/home/u" gives
  // u"/home/u/" and "/" stays u"/".
  if (dir_path.empty()) {
    dir_path = FromNativeName(native_path.c_str());
    if (native_path.size() > 1) dir_path.push_back(u'/');
  }
  return dir_path.c_str();
}

uint32_t posix_dir::CompareLocation(i_dir* other) {
  // Results mean: other is this same location, other lies inside it, or other is elsewhere.
  constexpr uint32_t kSame = 0;
  constexpr uint32_t kInside = 1;
  constexpr uint32_t kElsewhere = 2;
  if (other == nullptr) return kElsewhere;
  if (other == static_cast<i_dir*>(this)) return kSame;
  auto* posix = dynamic_cast<posix_dir*>(other);
  if (posix == nullptr) return kElsewhere;
  const std::string& mine = native_path;
  const std::string& theirs = posix->native_path;
  size_t l = mine.size();
  size_t m = theirs.size();
  // A longer path cannot lie inside a shorter one.
  if (l > m) return kElsewhere;
  // A prefix must end at a component boundary. For example, "/a" against "/ab" is elsewhere,
  // because neither theirs[1] nor theirs[2] is '/', while "/a" against "/a/b" passes, and "/"
  // passes against any absolute path because theirs[0] is '/'.
  if (l < m && l > 0 && theirs[l - 1] != '/' && theirs[l] != '/') return kElsewhere;
  // The comparison is on bytes and case-sensitive, so paths that differ only in "." or ".."
  // components or in links count as elsewhere.
  if (theirs.compare(0, l, mine) != 0) return kElsewhere;
  return l == m ? kSame : kInside;
}

// Compares native names only. A missing one gives 1, so such identifiers never compare equal, not
// even with themselves.
int32_t posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  const the_identifier* left = NativeIdentifier(a);
  const the_identifier* right = NativeIdentifier(b);
  // Identifiers without native names name nothing this directory can compare.
  if (left == nullptr || right == nullptr) return 1;
  return std::strcmp(left->GetNativeName(), right->GetNativeName());
}

void posix_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  *total = 0;
  *free = 0;
  *available = 0;
  // The outputs are zeroed first, so every failure below leaves all three sizes at 0.
  struct statfs64 info;
  if (statfs64(native_path.c_str(), &info) != 0)
    return ReplaceLastError(
        *this, FileErrorFromErrno(kSource.At(kDriveSizeSite), Common::FILE_READ_ERROR, native_path.c_str()));
  // Each size is the block size times a block count. For example, 4096 bytes and 1000 blocks give
  // a total of 4096000.
  int64_t blockBytes = static_cast<int32_t>(info.f_bsize);
  // A zero block size would give sizes of 0 that look valid, so it is reported as a read error
  // without an errno cause.
  if (blockBytes == 0)
    return ReplaceLastError(*this,
                            PathErrorWithoutCause(kDriveBlockSizeSite, Common::FILE_READ_ERROR, native_path.c_str()));
  *total = static_cast<uint64_t>(blockBytes * static_cast<int64_t>(info.f_blocks));
  *free = static_cast<uint64_t>(blockBytes * static_cast<int64_t>(info.f_bfree));
  *available = static_cast<uint64_t>(blockBytes * static_cast<int64_t>(info.f_bavail));
  ReplaceLastError(*this, Common::NoError);
}

// Control codes --------------------------------------------------------------------------

void posix_dir::IOCTL(void* request) {
  if (request == nullptr) return rio_dir::IOCTL(request);
  switch (PosixControl::ReadControlCode(request)) {
    case PosixControl::kSetEntryTimes:
      return SetEntryTimes(request);
    case PosixControl::kGetDevicePath:
      return GetDevicePath(request);
    case PosixControl::kGetFsType:
      return GetFsType(request);
    case PosixControl::kBackup:
      return RouteBackup(request);
    case PosixControl::kRestore:
      return RouteRestore(request);
    default:
      return rio_dir::IOCTL(request);
  }
}

// Backup and restore of one entry: the bodies get the block from its second word on, and
// their outcome becomes the last error.
void posix_dir::RouteBackup(void* request) {
  // The body starts at the request block's second word, after the control code that
  // ReadControlCode read.
  const BackupRequestBody& body = static_cast<const BackupRequest*>(request)->Body;
  Common::Error result = PosixBackupFile(this, body.Entry, body);
  ReplaceLastError(*this, result);
}

void posix_dir::RouteRestore(void* request) {
  const RestoreRequestBody& body = static_cast<const RestoreRequest*>(request)->Body;
  // The restore receives the UTF-16 directory path with its trailing '/' together with the entry's
  // name, and reports its own outcome through the last error.
  Common::Error result = PosixRestoreFile(this, GetDirPath(), body.Name, body);
  ReplaceLastError(*this, result);
}

void posix_dir::SetEntryTimes(void* request) {
  auto* block = static_cast<PosixControl::SetEntryTimesRequest*>(request);
  std::string path;
  // A null or empty name selects the directory itself.
  GetPath(block->Name, path);
  struct stat64 st;
  // lstat, not stat, so that a link at the name is found instead of its target.
  if (lstat64(path.c_str(), &st) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kEntryTimesStatSite), Common::FILE_READ_ERROR, path.c_str()));
  // utimes would follow the link: link times are not set.
  if (S_ISLNK(st.st_mode))
    return ReplaceLastError(*this, Common::MakeError(kSource.At(kEntryTimesLinkSite), Common::FILE_NOT_SUPPORTED));
  // utimes expects the access time first, then the modification time; both arrive here in
  // milliseconds.
  timeval times[2] = {PosixSites::MillisToTimeval(block->AccessTime),
                      PosixSites::MillisToTimeval(block->ModificationTime)};
  // This failure's record carries neither the path nor the errno.
  if (utimes(path.c_str(), times) != 0)
    return ReplaceLastError(*this, Common::MakeError(kSource.At(kEntryTimesSite), Common::FILE_WRITE_ERROR));
  ReplaceLastError(*this, Common::NoError);
}

void posix_dir::GetDevicePath(void* request) {
  auto* block = static_cast<PosixControl::GetDevicePathRequest*>(request);
  // Starts from the directory's own path with a trailing '/', so that stat follows a final link to
  // the directory it names.
  std::string candidate = WithSlash(native_path);
  // Walks up to the nearest ancestor that exists: a directory that is still to be made
  // reports the device it will be made on.
  for (;;) {
    struct stat64 st;
    if (stat64(candidate.c_str(), &st) == 0) {
      block->Major = major(st.st_dev);
      block->Minor = minor(st.st_dev);
      // The device may come from an ancestor, but the path reported is always this directory's
      // own.
      block->Path = GetDirPath();
      return ReplaceLastError(*this, Common::NoError);
    }
    // Only a missing entry or a non-directory component moves the walk upward. Any other failure,
    // or a candidate shorter than three bytes, reports the control as unsupported.
    if ((errno != ENOENT && errno != ENOTDIR) || candidate.size() < 3)
      return ReplaceLastError(*this, Common::MakeError(kSource.At(kDevicePathSite), Common::FILE_NOT_SUPPORTED));
    // The search starts before the trailing '/' and its preceding byte, to reach the parent. For
    // example, "/a/b/c/" becomes "/a/b/", then "/a/", then "/", and "ab/" becomes "" and fails on
    // the next pass.
    size_t slash = candidate.rfind('/', candidate.size() - 3);
    candidate.resize(slash == std::string::npos ? 0 : slash + 1);
  }
}

void posix_dir::GetFsType(void* request) {
  auto* block = static_cast<PosixControl::GetFsTypeRequest*>(request);
  // The trailing '/' makes statfs reach the directory itself even when its path is a link.
  std::string path = WithSlash(native_path);
  struct statfs64 info;
  if (statfs64(path.c_str(), &info) != 0)
    return ReplaceLastError(*this,
                            FileErrorFromErrno(kSource.At(kFsTypeSite), Common::FILE_NOT_SUPPORTED, path.c_str()));
  // The magic passes through FsTypeName, so an unknown file system reports the last name known to
  // this process, or "" before any.
  const char* name = FsTypeName(static_cast<uint32_t>(info.f_type));
  size_t i = 0;
  // The name is copied upper-cased and cut to kFsTypeNameUnits minus one units, so the terminator
  // always fits. For example, "ext2" is stored as u"EXT2".
  for (; name[i] != 0 && i + 1 < PosixControl::kFsTypeNameUnits; ++i)
    block->Name[i] = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(name[i])));
  block->Name[i] = 0;
}
