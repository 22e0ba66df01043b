// Test seam of posix_backup.cpp, built into the test programs only.
#include "core/file/unix/posix_backup_testing.h"

void SetBackupStepHookForTesting(PosixBackupState::StepHook hook, void* context) {
  PosixBackupState::BackupStepContext = context;
  PosixBackupState::BackupStepHook = hook;
}
