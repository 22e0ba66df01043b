// The parent's side of a launch: the fork context and its snapshot, the pipes, the fork,
// and waiting for the child. The child's side, the environment block, the status report
// and the error records are the other parts of fork_process.
#include "enterprise/common/child_process/fork_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/file/unix/name_codec.h"
#include "core/file/unix/signal_disposition.h"
#include "enterprise/common/child_process/fork_process_parts.h"

namespace ChildProcess {

using ForkParts::CloseIfOpen;
using ForkParts::ForkPipes;
using ForkParts::kSource;
using ForkParts::MoveAboveStdHandles;

namespace {

constexpr Common::Site kStatusPipeSite{"ForkProcess", 118};
constexpr Common::Site kCloexecSite{"ForkProcess", 124};
constexpr Common::Site kStdinPipeSite{"ForkProcess", 131};
constexpr Common::Site kStdoutPipeSite{"ForkProcess", 137};
constexpr Common::Site kStderrPipeSite{"ForkProcess", 143};
constexpr Common::Site kForkSite{"ForkProcess", 160};
// The pipe of the child's word that it has let go of the parent's descriptors (a site of
// this implementation).
constexpr Common::Site kReleasedPipeSite{"ForkProcess", 146};

// A pipe whose ends are never 0, 1 or 2, which the child's redirections would overwrite
// (possible when the parent was started with one of them closed). Both ends are
// close-on-exec from the start: a program that another thread of this process starts
// meanwhile must not inherit them, or the child's end of file (and the wait for it) would
// last as long as that program. The child's standard handles lose the flag through dup2.
bool CreatePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int end = 0; end < 2; ++end) {
    fds[end] = MoveAboveStdHandles(fds[end]);
    if (fds[end] != -1) continue;
    int saved = errno;
    CloseIfOpen(fds[1 - end]);
    errno = saved;
    return false;
  }
  return true;
}

// Every signal blocked on this thread from construction until Restore: a signal that
// reaches the child before it has reset its handlers (a terminal's SIGINT to the process
// group) stays pending there instead of running a handler of the caller in the child,
// which unblocks only once its handlers are the defaults.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    blocked = pthread_sigmask(SIG_SETMASK, &all, &callers) == 0;
  }
  ~AllSignalsBlocked() { Restore(); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  // Keeps errno, which the caller may still have to report.
  void Restore() {
    if (!blocked) return;
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    errno = saved;
    blocked = false;
  }

 private:
  sigset_t callers;
  bool blocked = false;
};

[[noreturn]] void ThrowForkFailure(const ForkContext& context, ForkPipes& pipes, const char* call, Common::Site site) {
  int saved = errno;
  CloseForkPipes(pipes.Status, pipes.Input, pipes.Output, pipes.Error);
  CloseIfOpen(pipes.Released[0]);
  CloseIfOpen(pipes.Released[1]);
  throw MakeLaunchError(kSource.At(site), context.GetArgv(), call, saved);
}

// The bytes of stack the child's first steps run on: the set-up, execvp and its search
// of PATH, with room for the sanitizers' frames.
constexpr size_t kChildStackBytes = 64 * 1024;

struct ChildStart {
  const ForkSnapshot* Snapshot;
  ForkPipes* Pipes;
};

int StartChild(void* start) {
  auto* what = static_cast<ChildStart*>(start);
  ForkParts::RunChild(*what->Snapshot, *what->Pipes);
}

// Held by one launch from its clone until its child has closed the descriptors it took
// over from the parent. A file that a caller has closed is then held open by no child of
// an earlier launch once the next launch starts, so executing it never fails with ETXTBSY
// because another launch's child still had it open for writing.
pthread_mutex_t g_releaseMutex = PTHREAD_MUTEX_INITIALIZER;

// A process that the caller forks has none of the parent's launches under way (only the
// forking thread goes on there), so it starts with the lock free, however the fork found
// it. Registered before main: a registration on the first launch could be under way on
// another thread at a fork, and the forked process would wait for it for good.
void FreeReleaseLockInForkedChild() { pthread_mutex_init(&g_releaseMutex, nullptr); }

[[maybe_unused]] const bool g_releaseLockFreedInForks =
    pthread_atfork(nullptr, nullptr, FreeReleaseLockInForkedChild) == 0;

// Waits for the child's byte, or for the end of the pipe when the child ended first.
void WaitUntilReleased(int fd) {
  char byte;
  while (read(fd, &byte, 1) == -1 && errno == EINTR) {
  }
}

// The child is started like a forked one, and with a process descriptor of its own: under
// a caller's SIGCHLD ignored the kernel reaps the child itself, and the descriptor is what
// still gives its status where the kernel keeps it (the caller's disposition is then the
// caller's to keep; elsewhere a DefaultSigchldHold replaces it until the wait). A kernel
// that ignores the flag starts it without one. Where the clone is refused (a system call filter
// that knows the plain fork only, whatever errno it gives) the child is forked as before,
// without a descriptor; a fork that fails then gives the launch its errno.
//
// clone asks for a stack: the child runs on a part of the caller's, the copy in the child
// that the caller's frames above it do not use. Inside the thread's own stack it keeps the
// address sanitizer's view of that stack right.
pid_t CloneChild(ChildStart& start, int* pidfd) {
  alignas(16) char stack[kChildStackBytes];
  *pidfd = -1;
  pid_t pid = clone(StartChild, stack + sizeof stack, CLONE_PIDFD | SIGCHLD, &start, pidfd);
  if (pid != -1) return pid;
  *pidfd = -1;
  pid = fork();
  if (pid == 0) ForkParts::RunChild(*start.Snapshot, *start.Pipes);
  return pid;
}

// What the kernel keeps of a reaped child for its process descriptor (linux/pidfd.h of
// Linux 6.15, whose first published form this is).
struct PidfdInfo {
  uint64_t Mask;
  uint64_t CgroupId;
  uint32_t Pid, Tgid, Ppid, Ruid, Rgid, Euid, Egid, Suid, Sgid, Fsuid, Fsgid;
  int32_t ExitCode;
};
static_assert(sizeof(PidfdInfo) == 64, "the first published size of struct pidfd_info");
constexpr uint64_t kPidfdInfoExit = uint64_t{1} << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
// A child the kernel reaps itself has its status recorded a moment after its descriptor
// turns readable: how often to look again meanwhile.
constexpr int kExitInfoLooks = 100000;

// The status of a child reaped by someone else: -1 when the kernel keeps none.
int StatusKeptFor(int pidfd) {
  for (int look = 0; look < kExitInfoLooks; ++look) {
    PidfdInfo info{};
    info.Mask = kPidfdInfoExit;
    if (ioctl(pidfd, kPidfdGetInfo, &info) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if ((info.Mask & kPidfdInfoExit) != 0) return WIFEXITED(info.ExitCode) ? WEXITSTATUS(info.ExitCode) : -1;
    sched_yield();
  }
  return -1;
}

// ---- whether the kernel keeps a reaped child's status -----------------------------------------

// The answer, once found; a forked process starts without it (registered before main, as
// the release lock's handler).
enum KeptAnswer : int { kNotAsked, kKept, kNotKept };
std::atomic<int> g_keptAnswer{kNotAsked};

void ForgetKeptAnswerInForkedChild() { g_keptAnswer.store(kNotAsked); }

[[maybe_unused]] const bool g_keptAnswerForgottenInForks =
    pthread_atfork(nullptr, nullptr, ForgetKeptAnswerInForkedChild) == 0;

// The stacks of the throwaway process and of its child, each on the stack of its parent.
constexpr size_t kProbeStackBytes = 64 * 1024;
constexpr size_t kProbeChildStackBytes = 16 * 1024;
// What the throwaway process's child exits with, and what the process exits with when
// the kernel gave that status for the reaped child's descriptor.
constexpr int kProbeChildStatus = 5;
constexpr int kProbeKeptExit = 0;
constexpr int kProbeNotKeptExit = 1;
// How long the child, which only exits, may take to be reaped.
constexpr int kProbeEndMilliseconds = 10000;

int ExitAtOnce(void*) { _exit(kProbeChildStatus); }

// The throwaway process: its own SIGCHLD ignored, so the kernel reaps its child, whose
// status then comes from the descriptor or not at all. Every signal stays blocked, as the
// parent had them at the clone.
int ProbeKeptStatus(void*) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGCHLD, &ignore, nullptr) != 0) _exit(kProbeNotKeptExit);
  alignas(16) char stack[kProbeChildStackBytes];
  int pidfd = -1;
  if (clone(ExitAtOnce, stack + sizeof stack, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd) == -1 || pidfd == -1)
    _exit(kProbeNotKeptExit);
  pollfd ended{pidfd, POLLIN, 0};
  int ready;
  while ((ready = poll(&ended, 1, kProbeEndMilliseconds)) == -1 && errno == EINTR) {
  }
  if (ready != 1) _exit(kProbeNotKeptExit);
  _exit(StatusKeptFor(pidfd) == kProbeChildStatus ? kProbeKeptExit : kProbeNotKeptExit);
}

}  // namespace

// Asked of the kernel rather than read from its version: a system call filter may refuse
// what the version would promise. The throwaway process has no exit signal, so neither a
// caller's ignored SIGCHLD nor a caller's wait for its own children takes it; only this
// wait does. Two threads that ask at once both find the same answer.
bool KeepsStatusOfReapedChildren() {
  int answer = g_keptAnswer.load();
  if (answer != kNotAsked) return answer == kKept;
  alignas(16) char stack[kProbeStackBytes];
  AllSignalsBlocked blocked;
  pid_t pid = clone(ProbeKeptStatus, stack + sizeof stack, 0, nullptr);
  blocked.Restore();
  bool kept = false;
  if (pid != -1) {
    int status = 0;
    pid_t result;
    while ((result = waitpid(pid, &status, __WALL)) == -1 && errno == EINTR) {
    }
    kept = result == pid && WIFEXITED(status) && WEXITSTATUS(status) == kProbeKeptExit;
  }
  g_keptAnswer.store(kept ? kKept : kNotKept);
  return kept;
}

// ---- PathString, ForkContext, ForkSnapshot -------------------------------------------------

PathString::PathString(const Common::WString& wide) : Wide(wide), Native(ToNativeName(wide.c_str())) {}

bool PathString::operator<(const PathString& other) const {
  size_t common = std::min(Native.size(), other.Native.size());
  int order = std::memcmp(Native.data(), other.Native.data(), common);
  if (order != 0) return order < 0;
  return Native.size() < other.Native.size();
}

ForkContext::ForkContext(const std::vector<PathString>& argv, const PathString& workingDirectory,
                         const PathMap& environment)
    : Argv(argv), WorkingDirectory(workingDirectory), Environment(environment) {
  ArgvPointers.reserve(Argv.size() + 1);
  for (const PathString& argument : Argv) ArgvPointers.push_back(argument.NativeStr());
  ArgvPointers.push_back(nullptr);
  EnvironmentPointers.reserve(Environment.size() + 1);
  for (const auto& [name, value] : Environment) EnvironmentPointers.emplace_back(name.NativeStr(), value.NativeStr());
  EnvironmentPointers.emplace_back(nullptr, nullptr);
}

ForkContext::~ForkContext() {
  for (int& fd : ParentFds) CloseIfOpen(fd);
  CloseIfOpen(PidFd);
}

void ForkContext::SetStdHandlePath(int index, const PathString& path) {
  HandlePaths[index] = path;
  HandlePathPointers[index] = HandlePaths[index].NativeStr();
}

int ForkContext::TakePidFd() {
  int fd = PidFd;
  PidFd = -1;
  return fd;
}

int ForkContext::TakePipeFd(int index) {
  int fd = ParentFds[index];
  ParentFds[index] = -1;
  return fd;
}

void ForkSnapshot::SetCommand(const ForkContext& context) {
  Program = context.ArgvPointers.front();
  Argv = context.ArgvPointers.data();
}

// A directory whose name did not convert still has to fail in chdir rather than leave the
// child in the parent's directory, so only a directory that was not given at all is null.
void ForkSnapshot::SetWorkingDirectory(const ForkContext& context) {
  const PathString& directory = context.WorkingDirectory;
  WorkingDirectory = directory.IsEmpty() && directory.GetWide().empty() ? nullptr : directory.NativeStr();
}

void ForkSnapshot::SetEnvironment(const ForkContext& context) { Environment = context.EnvironmentPointers.data(); }

void ForkSnapshot::SetHandles(const ForkContext& context) {
  for (int index = 0; index < kStdHandleCount; ++index) {
    InheritFlags[index] = context.InheritFlags[index];
    Paths[index] = context.HandlePathPointers[index];
    PipeFlags[index] = context.PipeFlags[index];
  }
  MergeFlag = context.MergeFlag;
}

// ---- fork and wait -------------------------------------------------------------------------

int ForkProcess(ForkContext& context) {
  // Prepared first: nothing that allocates may come between the pipes and the fork.
  DefaultSigchldHold sigchld;
  ForkParts::MergedEnvironment merged(context);
  ForkSnapshot snapshot;
  snapshot.SetCommand(context);
  snapshot.SetWorkingDirectory(context);
  snapshot.SetEnvironment(context);
  snapshot.SetHandles(context);
  snapshot.SetMergedEnvironment(merged.Get());
  snapshot.SetSigchldRestore(sigchld.Original());
  struct sigaction sigxfszFound;
  if (GetFileSizeSignalFound(&sigxfszFound)) snapshot.SetSigxfszRestore(&sigxfszFound);

  ForkPipes pipes;
  if (!CreatePipe(pipes.Status)) ThrowForkFailure(context, pipes, "pipe", kStatusPipeSite);
  if (fcntl(pipes.Status[1], F_SETFD, FD_CLOEXEC) != 0) ThrowForkFailure(context, pipes, "fcntl", kCloexecSite);
  if (context.PipeFlags[kStdInput] && !CreatePipe(pipes.Input))
    ThrowForkFailure(context, pipes, "pipe", kStdinPipeSite);
  if (context.PipeFlags[kStdOutput] && !CreatePipe(pipes.Output))
    ThrowForkFailure(context, pipes, "pipe", kStdoutPipeSite);
  if (!context.MergeFlag && context.PipeFlags[kStdError] && !CreatePipe(pipes.Error))
    ThrowForkFailure(context, pipes, "pipe", kStderrPipeSite);
  if (!CreatePipe(pipes.Released)) ThrowForkFailure(context, pipes, "pipe", kReleasedPipeSite);

  ChildStart start{&snapshot, &pipes};
  AllSignalsBlocked blocked;
  pthread_mutex_lock(&g_releaseMutex);
  pid_t pid = CloneChild(start, &context.PidFd);
  if (pid != -1) {
    CloseIfOpen(pipes.Released[1]);
    WaitUntilReleased(pipes.Released[0]);
  }
  pthread_mutex_unlock(&g_releaseMutex);
  blocked.Restore();
  if (pid == -1) ThrowForkFailure(context, pipes, "fork", kForkSite);
  CloseIfOpen(pipes.Released[0]);

  CloseIfOpen(pipes.Status[1]);
  CloseIfOpen(pipes.Input[0]);
  CloseIfOpen(pipes.Output[1]);
  CloseIfOpen(pipes.Error[1]);
  context.ParentFds[kStdInput] = pipes.Input[1];
  context.ParentFds[kStdOutput] = pipes.Output[0];
  context.ParentFds[kStdError] = pipes.Error[0];

  // The child is reaped before its report becomes an error: building the error may run
  // out of memory, and no child may stay a zombie.
  ForkParts::StatusReport report = ForkParts::ReadStatusReport(pipes.Status[0]);
  CloseIfOpen(pipes.Status[0]);
  if (report.Got == 0) return pid;
  WaitForProcess(pid, context.PidFd);
  throw ForkParts::ResultOfReport(context, report);
}

void CloseForkPipes(int status[2], int input[2], int output[2], int error[2]) {
  for (int* pipeFds : {status, input, output, error}) {
    CloseIfOpen(pipeFds[0]);
    CloseIfOpen(pipeFds[1]);
  }
}

int WaitPid(int pid) {
  int status = 0;
  pid_t result;
  do {
    status = 0;
    result = waitpid(pid, &status, 0);
  } while (result == -1 && errno == EINTR);
  if (result == pid && WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int WaitForProcess(int pid) { return pid == -1 ? -1 : WaitPid(pid); }

void WaitUntilEnded(int pid) {
  if (pid == -1) return;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
}

// A kernel without waits by process descriptor (before 5.4) refuses the type: the id serves.
int WaitForProcess(int pid, int pidfd) {
  if (pid == -1) return -1;
  if (pidfd == -1) return WaitPid(pid);
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) == -1 && errno == EINTR) {
  }
  if (result == 0) return info.si_code == CLD_EXITED ? info.si_status : -1;
  if (errno == EINVAL) return WaitPid(pid);
  return errno == ECHILD ? StatusKeptFor(pidfd) : -1;
}

// Through the descriptor, also when the kernel reaps the child (the wait then ends with
// ECHILD). A kernel that gives descriptors but cannot wait by them (before 5.4) refuses the
// type: the id serves, as it does for the reap.
void WaitUntilEnded(int pid, int pidfd) {
  if (pid == -1) return;
  if (pidfd == -1) return WaitUntilEnded(pid);
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT)) == -1 && errno == EINTR) {
  }
  if (result == -1 && errno == EINVAL) WaitUntilEnded(pid);
}

}  // namespace ChildProcess
