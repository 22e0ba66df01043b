/*
 * Hands test programs the process-wide count of central-header steps.
 */
#include "core/file/zipfile_testing.h"

#include "core/file/zipfile_state.h"

uint64_t CentralHeaderStepsForTesting() {
  // A relaxed load suffices because only the count is read.
  return ZipFile::State::g_centralHeaderSteps.load(std::memory_order_relaxed);
}
