// The POSIX restore processor: the common restore through a target reached by descriptor,
// the extended attributes of a restored file, and every failure under one code.
#include "core/file/unix/posix_restore.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/file/file_error.h"
#include "core/file/restore_processor.h"
#include "core/file/unix/posix_backup.h"
#include "core/file/unix/posix_entry_access.h"
#include "core/file/unix/posix_restore_target.h"
#include "core/file/utils.h"

namespace {

using Common::Error;
using PosixEntryAccess::kSource;

constexpr Common::Site kSetXattrSite{"SetXattr", 171};
constexpr Common::Site kXattrNoBufferSite{"ProcessChunk", 173};
constexpr Common::Site kNoDirPathSite{"ProcessChunk", 435};
constexpr Common::Site kXattrHeaderShortSite{"ProcessChunk", 473};
constexpr Common::Site kXattrValueTooLongSite{"ProcessChunk", 476};
constexpr Common::Site kRecoverSite{"PosixRestoreFile", 551};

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

Error SetXattrError(const std::string& path, const char* name) {
  return FileErrorFromErrno(kSource.At(kSetXattrSite), Common::FILE_WRITE_ERROR, path.c_str(), name);
}

bool IsSkippableAttribute(const char* name) {
  for (const char* skippable : kSkippableAttributes)
    if (std::strcmp(name, skippable) == 0) return true;
  return false;
}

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
