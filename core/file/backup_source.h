// What the common backup writer and the common restore processor share: the source-file
// identity their errors carry (both raise as core/file/backup), the size of the pieces
// they copy, and the cancellation test. Nothing else uses this header.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/file/backup.h"

namespace BackupSource {

inline constexpr Common::SourceFile kSource{Common::Locations::CoreFileBackup, "core/file/backup.cpp"};
// Assertion reports name the file without its extension.
inline constexpr const char* kAssertFile = "core/file/backup";

inline constexpr uint32_t kCopyPieceBytes = 16384;

inline bool Canceled(BackupCallback* callback) { return callback != nullptr && callback->IsCanceled(); }

}  // namespace BackupSource
