// Installs a system-call filter on the calling thread and the children it makes, for tests
// that make a call fail the way a kernel or a container's policy would.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <span>

namespace Testing {

// False where the system takes no filter (no seccomp, or a policy that refuses one).
inline bool InstallSyscallFilter(std::span<const sock_filter> program) {
  sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace Testing
