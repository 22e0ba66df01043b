// What the restore target (posix_restore_target.cpp) keeps process-wide and its test seam
// sets (posix_restore_testing.cpp, built into the test programs alone); nothing else uses
// this header. Hidden, so that the program's dynamic symbol table does not export it.
#pragma once

#pragma GCC visibility push(hidden)

namespace RestoreState {

// Null but in tests: called right after the restore made its own directory beside the
// entry, with the parent and that directory's name, and right after it made an entry
// other than a regular file, with the directory it was made in and its name there.
extern void (*StagingMadeHook)(int directory, const char* name);
extern void (*EntryMadeHook)(int directory, const char* name);

}  // namespace RestoreState

#pragma GCC visibility pop
