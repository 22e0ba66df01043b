// What zipfile.cpp keeps process-wide and its test seam reaches (zipfile_testing.cpp,
// built into the test programs alone); nothing else uses this header. Hidden, so that the
// program's dynamic symbol table does not export it.
#pragma once

#include <atomic>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace ZipFile::State {

// Every step from one central-directory header to the next, by any archive: how much of
// the directories the process has walked. Counted without a locked instruction; steps
// made at once on several threads may be lost, which no caller needs.
extern std::atomic<uint64_t> g_centralHeaderSteps;

}  // namespace ZipFile::State

#pragma GCC visibility pop
