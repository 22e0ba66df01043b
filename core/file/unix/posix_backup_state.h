// What posix_backup.cpp keeps process-wide for its test seam (posix_backup_testing.cpp,
// built into the test programs alone); nothing else uses this header. Hidden, so that the
// program's dynamic symbol table does not export it.
#pragma once

#pragma GCC visibility push(hidden)

namespace PosixBackupState {

// The steps a backup takes on its way to the listed entry.
enum class BackupStep {
  kListed,  // the entry is listed; nothing of it is held yet
  kHeld,    // a descriptor holds the listed entry, proved the same inode; nothing opened it
};

using StepHook = void (*)(BackupStep step, void* context);

// Called, when set, at each step, on the thread that backs up.
extern StepHook BackupStepHook;
extern void* BackupStepContext;

}  // namespace PosixBackupState

#pragma GCC visibility pop
