// The POSIX body of the directory control code "BKUP": the common chunks of an entry plus
// its extended attributes and flag words; the record of those attributes, which the
// restore (posix_restore.h) reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/common/error.h"
#include "core/file/backup.h"
#include "core/file/unix/posixsp.h"
#include "core/include/file/dir.h"

// Backs up entry `id` of dir (dir itself when id is null): the common chunks, then
// CHUNK_XATTR (always, possibly empty), then for a regular file or a directory
// CHUNK_UNIX_FLAGS and CHUNK_FLAGS when their words are known and not 0. The entry is held
// beneath the directory by an O_PATH descriptor without following a link, and an entry
// swapped since the listing fails the backup; only then is a regular file or a directory
// opened for reading (through /proc where it serves, else by name and compared again), and
// its data, attributes and flags come through that one descriptor. Anything else is never
// opened: its attributes are read through /proc, and left out where /proc does not serve;
// a link's text is read from the link held. An entry the caller may not read is backed up
// without what needs reading, unless its data is asked for.
Common::Error PosixBackupFile(i_dir* dir, const file_identifier* id, const BackupRequestBody& request);

// lgetxattr of the attribute `name` of `path` itself (a symbolic link is not followed);
// *result gets its return value, -1 on failure.
Common::Error GetXattr(const char* path, const char* name, void* value, size_t size, ssize_t* result);

// The extended attribute record of CHUNK_XATTR: u16 name length (its zero byte included),
// u64 value length (a restore reads its low 32 bits), the name with its zero, the value.
namespace XattrRecordLayout {

inline constexpr uint32_t kNameLengthOffset = 0;
inline constexpr uint32_t kValueLengthOffset = 2;
inline constexpr uint32_t kHeaderBytes = 10;

}  // namespace XattrRecordLayout
