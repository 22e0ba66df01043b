// The common backup writer: one directory entry as typed chunks into the sink of a
// "BKUP" request.
#pragma once

#include "core/common/error.h"
#include "core/file/backup.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"

// Writes the chunks of entry `id` of dir (dir itself when id is null) to the request's
// sink. A failure of the chunk writing is reported as "Error occurred while backing up."
// with the directory's path and the entry's name, the cause below it; a failure to reach
// the entry comes back as the directory's own error. Chunks written stay written.
Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, const BackupRequestBody& request);

// The entry form once the iterator and the data file (or null) are had: the chunks, and a
// failure of their writing wrapped as the entry form wraps it. For a caller that reaches
// the entry and its data its own way.
Common::Error CommonBackupEntry(i_dir* dir, i_file* data, i_dir::iterator* entry, const BackupRequestBody& request);

// Writes the chunks of the entry the iterator stands on, with its opened data file or null:
// CHUNK_ATTRIBUTES, CHUNK_DATA, CHUNK_TIMES, CHUNK_ENTRY, as the flags and the entry allow.
Common::Error CommonBackupFile(i_file* data, i_dir::iterator* entry, const BackupRequestBody& request);

// Copies the data file to its end into the chunk of `writer`.
Common::Error BackupPlainStream(i_file* data, ChunkWriter* writer, const BackupRequestBody& request);
