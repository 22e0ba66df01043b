// Test seam of the POSIX restore: a step of the test's own at the moment another user
// would act, so that a race is met every time rather than sometimes.
#pragma once

// `step` (null: none) runs right after every later restore made an entry other than a
// regular file, before the restore holds it, with the directory the entry was made in and
// its name there. Set it only while no restore runs.
void SetEntryMadeStepForTesting(void (*step)(int directory, const char* name));
// `step` (null: none) runs right after every later restore made the directory of its own
// that the entry is made in, before the restore opens it, with the parent's descriptor and
// that directory's name.
void SetStagingMadeStepForTesting(void (*step)(int directory, const char* name));
