// Test seam of zipfile.cpp: how many central-directory headers the process has stepped
// over, so that a test can bound the work of a walk instead of timing it.
#pragma once

#include <cstdint>

uint64_t CentralHeaderStepsForTesting();
