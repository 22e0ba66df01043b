// The POSIX body of the directory control code "RSTR": the common restore through a
// target reached by descriptor, which also sets the extended attributes of a restored file.
#pragma once

#include "core/common/error.h"
#include "core/file/backup.h"
#include "core/file/unix/posixsp.h"

// Restores entry `name` of dir (whose path, with its trailing '/', is dir_path) from the
// request's chunks, by descriptor: dir is opened once, and no link or swapped entry on the
// way makes the restore act outside the entry. A regular file is made at a free name, or
// apart and renamed over whatever stands there once whole, so a failed restore leaves what
// stood there; it succeeds only when the name then holds that file. Every failure is
// reported as "Error occurred while recovering." with the failure below it; an entry other
// than a directory that the restore created is removed again.
Common::Error PosixRestoreFile(posix_dir* dir, const char16_t* dir_path, const char16_t* name,
                               const RestoreRequestBody& request);
