// The error record of a failed backup: the core text record plus the UTF-16 "path" and
// "name" parameters, each stored like the text (copied into the record, or referred to
// when it is a catalog text; absent: 0).
#pragma once

#include <cstdint>

#include "core/common/error.h"

extern const Common::ErrorKind BackupErrorKind;

uint64_t GetBackupNumberParam(const Common::ErrorRecord* record, const char* name);
const char* GetBackupAsciiParam(const Common::ErrorRecord* record, const char* name);
const char16_t* GetBackupWideParam(const Common::ErrorRecord* record, const char* name);
const char* GetBackupParamNames(const Common::ErrorRecord* record);

// One block of the kind: the text record with its two fields, then the copied texts. Null
// when memory runs out.
Common::ErrorRecord* AllocateBackupRecord(const Common::SourceLocation& location, uint32_t code, const char16_t* text,
                                          const char16_t* path, const char16_t* name);
