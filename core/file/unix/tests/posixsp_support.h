// Test support for the POSIX file and directory tests: a forked child for process-wide
// or privileged cases, in a mount namespace of its own or as an unprivileged user. Their
// temporary directories, error look-ups and bounded waits come from tools/testing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/error.h"
#include "core/common/text.h"
#include "tools/testing/bounded_wait.h"
#include "tools/testing/error_chain.h"
#include "tools/testing/temp_dir.h"

namespace PosixTest {

// Runs `body` in a forked child and returns its exit status, or -1 when it did not exit
// normally (its signal in *signal when given). A child still running after kRunPatience
// is killed (its status -1, its signal SIGKILL) and the test fails.
int RunInChild(const std::function<int()>& body, int* signal = nullptr);

// RunInChild for at most `seconds`.
int RunInChildWithin(const std::function<int()>& body, int seconds, int* signal = nullptr);

// In a child only: moves the process into a mount namespace of its own whose mounts no
// longer propagate anywhere, so that it may mount and unmount freely. False, with the
// reason in *why, where the system does not allow it (not root, no namespaces).
bool EnterPrivateMounts(std::string* why);

// In a child only: EnterPrivateMounts, then mounts `source` of `type` with `options` on
// `target`, so that the mount goes with the child however it ends. False, with the reason
// printed, where that cannot be done.
bool MountInPrivateNamespace(const char* source, const std::string& target, const char* type,
                             const char* options = nullptr);

// The exit status of a child whose gtest assertions failed (they are reported in its own
// output); the parent checks for 0.
inline constexpr int kChildAssertionsFailed = 1;
// A child's report that it cannot set up what it needs: the parent skips the test.
inline constexpr int kChildCannotSetUp = 77;

// RunInChildWithin in a mount namespace of the child's own whose /proc is an empty tmpfs;
// kChildCannotSetUp where that cannot be made.
int RunInChildWithoutProc(const std::function<int()>& body, int seconds);

// Whether the process's main thread has ended (a zombie while the process lives on).
bool MainThreadEnded();

// Loads the message catalog, then drops to an unprivileged user and group (in a child
// only). False when that failed.
bool DropPrivileges();

// Descriptors currently open in this process (after the message catalog is loaded).
int OpenDescriptorCount();

inline constexpr uint32_t kNobody = 65534;

}  // namespace PosixTest
