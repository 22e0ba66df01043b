// Test seam of the POSIX restore, built into the test programs only.
#include "core/file/unix/posix_restore_testing.h"

#include "core/file/unix/posix_restore_state.h"

void SetEntryMadeStepForTesting(void (*step)(int directory, const char* name)) { RestoreState::EntryMadeHook = step; }

void SetStagingMadeStepForTesting(void (*step)(int directory, const char* name)) {
  RestoreState::StagingMadeHook = step;
}
