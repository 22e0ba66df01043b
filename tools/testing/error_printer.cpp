// The printer of Common::Error that core/common/error.h declares for the tests: a failing
// expectation shows the error's display text rather than the bytes of its handle.
#include <ostream>

#include "core/common/error.h"
#include "tools/testing/error_chain.h"

namespace Common {

void PrintTo(const Error& error, std::ostream* out) { *out << "\n" << Testing::DisplayText(error); }

}  // namespace Common
