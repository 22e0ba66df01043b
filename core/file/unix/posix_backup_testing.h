// Test seam of posix_backup.cpp: a step of the test's own at the moment a backup reaches the
// listed entry, where another user's rename or exchange would land in a race.
#pragma once

#include "core/file/unix/posix_backup_state.h"

// `hook` (null: none) is called with `context` at each step of every backup after this.
void SetBackupStepHookForTesting(PosixBackupState::StepHook hook, void* context);
