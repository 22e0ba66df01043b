// Test support: the waits of tools/testing/bounded_wait.h.
#include "tools/testing/bounded_wait.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/testing/emulation.h"

namespace Testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Between two looks at a child that has not ended: short at first, so that a quick
// child costs little, then longer, so that a long wait costs little too.
constexpr milliseconds kFirstNap{1};
// The nap starts at kFirstNap and doubles after each look until it reaches this cap, so the naps
// run 1, 2, 4, 8, 16, 20, 20... ms.
constexpr milliseconds kLongestNap{20};

// Whole seconds print as seconds and anything else as milliseconds: 10000 gives "10 s", 1500 gives
// "1500 ms".
std::string Duration(milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Status is set only for a normal exit and Signal only for a signal's end; the field that does not
// apply keeps its default (-1 or 0).
ChildEnd Ended(int raw) {
  ChildEnd end;
  end.Reaped = true;
  end.Raw = raw;
  if (WIFEXITED(raw)) end.Status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) end.Signal = WTERMSIG(raw);
  return end;
}

// Reaps `pid` once it has ended, looking until `deadline`; when it has not ended by then,
// `*stillRunning` is set and nothing is reaped.
ChildEnd ReapBy(pid_t pid, Clock::time_point deadline, bool* stillRunning) {
  *stillRunning = false;
  milliseconds nap = kFirstNap;
  for (;;) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 at once while the child still runs, so the loop polls
    // instead of blocking past the deadline.
    const pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got == pid) return Ended(raw);
    // A failure other than EINTR (such as a pid that is not our child) returns an unreaped
    // ChildEnd with *stillRunning false, so callers neither kill nor report a hang.
    if (got < 0 && errno != EINTR) return ChildEnd{};
    if (Clock::now() >= deadline) break;
    // The nap is cut to what is left of the deadline; the cast truncates, so it may be 0 and the
    // loop then looks once more before breaking.
    std::this_thread::sleep_for(std::min(nap, std::chrono::duration_cast<milliseconds>(deadline - Clock::now())));
    nap = std::min(nap * 2, kLongestNap);
  }
  *stillRunning = true;
  return ChildEnd{};
}

// Clamped at zero, so a passed deadline gives a zero timeout and never a negative one.
milliseconds Remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// poll() for at most until `deadline`, again after a signal: the number of ready entries,
// 0 when the deadline passed, -1 on failure.
int PollUntil(std::vector<pollfd>& fds, Clock::time_point deadline) {
  for (;;) {
    // A millisecond more, so that poll never returns just before the deadline.
    const int timeout = static_cast<int>(Remaining(deadline).count()) + 1;
    // A negative timeout would make poll wait forever, which Remaining's clamp rules out.
    const int ready = poll(fds.data(), fds.size(), timeout);
    // After EINTR the loop recomputes the timeout from the fixed deadline, so repeated signals do
    // not stretch the wait.
    if (ready >= 0 || errno != EINTR) return ready;
    if (Clock::now() >= deadline) return 0;
  }
}

}  // namespace

// For example, "gave up waiting for the child to end after 10 s".
std::string LimitPassed(const std::string& what, milliseconds limit) {
  return "gave up waiting for " + what + " after " + Duration(limit);
}

ChildEnd ReapWithin(pid_t pid, milliseconds limit, const std::string& what) {
  bool stillRunning = false;
  ChildEnd end = ReapBy(pid, Clock::now() + limit, &stillRunning);
  // This also returns when waitpid failed, unreaped and without failing the test.
  if (!stillRunning) return end;
  ADD_FAILURE() << LimitPassed(what + " to end", limit) << "; it is killed";
  // The kill gets its own kPatience, so a hung child can take up to limit plus kPatience in all.
  end = KillAndReap(pid, what);
  end.TimedOut = true;
  return end;
}

ChildEnd KillAndReap(pid_t pid, const std::string& what) {
  // The reap follows whatever kill returns; a failed kill then shows as a reap that outlasts
  // kPatience.
  kill(pid, SIGKILL);
  bool stillRunning = false;
  ChildEnd end = ReapBy(pid, Clock::now() + kPatience, &stillRunning);
  if (stillRunning) ADD_FAILURE() << LimitPassed(what + " to end after SIGKILL", kPatience);
  return end;
}

namespace {

bool ReadyWithin(int fd, short events, milliseconds limit, const std::string& what) {
  std::vector<pollfd> fds = {{fd, events, 0}};
  const int ready = PollUntil(fds, Clock::now() + limit);
  if (ready > 0) return true;
  // A poll failure (ready < 0) returns false without failing the test.
  if (ready == 0) ADD_FAILURE() << LimitPassed(what, limit);
  return false;
}

}  // namespace

bool ReadableWithin(int fd, milliseconds limit, const std::string& what) { return ReadyWithin(fd, POLLIN, limit, what); }

bool WritableWithin(int fd, milliseconds limit, const std::string& what) { return ReadyWithin(fd, POLLOUT, limit, what); }

bool WriteAllWithin(int fd, const std::string& data, milliseconds limit, const std::string& what) {
  // A pipe that polls writable has room for PIPE_BUF bytes: a piece no larger never blocks.
  constexpr size_t kPieceBytes = PIPE_BUF;
  size_t done = 0;
  while (done < data.size()) {
    // Each piece gets the full limit for room, so the whole write may take longer than `limit`.
    if (!WritableWithin(fd, limit, what)) return false;
    // With PIPE_BUF at 4096, 10000 bytes go as 4096, 4096 and 1808.
    const ssize_t n = write(fd, data.data() + done, std::min(kPieceBytes, data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A zero write or a failure such as EPIPE returns false without failing the test.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

ReadOutcome ReadSomeWithin(int fd, std::string& into, milliseconds limit, const std::string& what) {
  if (!ReadableWithin(fd, limit, what)) return ReadOutcome::kTimedOut;
  char buffer[65536];
  for (;;) {
    // One read of at most 64 KiB: the caller loops if it wants more.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::kFailed;
    if (n == 0) return ReadOutcome::kEnd;
    into.append(buffer, static_cast<size_t>(n));
    return ReadOutcome::kData;
  }
}

bool ReadToEndWithin(const std::vector<Drain>& drains, milliseconds limit, const std::string& what) {
  // One deadline covers every poll of the loop, so `limit` bounds the whole drain, not each read.
  const Clock::time_point deadline = Clock::now() + limit;
  std::vector<pollfd> fds;
  for (const Drain& drain : drains) fds.push_back({drain.Fd, POLLIN, 0});
  // The count of descriptors not yet at their end or failed; the loop ends when it reaches zero.
  size_t open = fds.size();
  bool failed = false;
  while (open > 0) {
    const int ready = PollUntil(fds, deadline);
    if (ready < 0) return false;
    if (ready == 0) {
      ADD_FAILURE() << LimitPassed(what + " to end", limit);
      return false;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A hung-up pipe sets revents too, so its read returns 0 and the descriptor is closed off
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // After EINTR the descriptor stays open and is tried again after the next poll.
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        drains[i].Into->append(buffer, static_cast<size_t>(n));
        continue;
      }
      // A read error retires the descriptor like an end, but the whole drain then reports false
      // once every descriptor is done.
      failed = failed || n < 0;
      fds[i].fd = -1;  // poll() leaves a negative descriptor alone
      --open;
    }
  }
  return !failed;
}

bool ReadToEndWithin(int fd, std::string& into, milliseconds limit, const std::string& what) {
  return ReadToEndWithin(std::vector<Drain>{{fd, &into}}, limit, what);
}

ChildEnd CollectAndReapWithin(pid_t pid, const std::vector<Drain>& drains, milliseconds limit, const std::string& what) {
  // The deadline is taken before reading so that the reap gets only what the reading left of
  // `limit`.
  const Clock::time_point deadline = Clock::now() + limit;
  if (!ReadToEndWithin(drains, limit, what + "'s output")) {
    ChildEnd end = KillAndReap(pid, what);
    end.TimedOut = true;
    return end;
  }
  // When nothing is left, Remaining gives 0 and ReapBy still looks once with WNOHANG before the
  // child is killed.
  return ReapWithin(pid, Remaining(deadline), what);
}

std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    // Names that are not numbers, such as "self" or ".", give 0 and are skipped.
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::FILE* file = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
    if (file == nullptr) continue;
    char text[1024];
    // At most 1023 bytes are read, leaving room for the terminating NUL.
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    const char* end = std::strrchr(text, ')');  // the command name may hold blanks and parentheses
    char state = 0;
    int parent = 0;
    // After the last ')' come the state letter and the parent's pid: for "1234 (a) b) S 42 ..."
    // this scans 'S' and 42.
    if (end != nullptr && std::sscanf(end + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
      children.push_back(pid);
  }
  closedir(proc);
  return children;
}

// `shared` lives on the heap so that a forked child's copy of the watchdog can leave it
// undestroyed.
Watchdog::Watchdog(milliseconds limit, std::string what) : shared(new Shared), owner(getpid()) {
  // The watching thread takes no signal that the test means for its own threads.
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits the creating thread's signal mask, so every signal is blocked just for
  // its creation and then restored.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The thread keeps `this`, which the deleted copy operations keep from being duplicated.
  thread = std::thread([this, limit, what = std::move(what)] { Watch(limit, what); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Watchdog::~Watchdog() {
  // In a forked child the thread object names the parent's thread, which does not exist here;
  // detaching lets the object be destroyed without joining.
  if (getpid() != owner) {
    thread.detach();  // the parent's thread, not this process's
    return;
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Set under the mutex so that Watch's predicate cannot miss it between checking and waiting.
    shared->ended = true;
  }
  shared->changed.notify_all();
  // The join comes before the delete because Watch uses `shared` until it returns.
  thread.join();
  delete shared;
}

void Watchdog::Watch(milliseconds limit, const std::string& what) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  // The predicate makes a spurious wakeup go back to waiting, and it returns true only once the
  // destructor has set `ended`.
  if (shared->changed.wait_for(lock, limit, [this] { return shared->ended; })) return;
  std::string message = LimitPassed(what + " to end", limit);
  if (UnderEmulation())
    message += " under qemu's user-mode emulator, where a child forked while other threads run can hang before exec";
  ADD_FAILURE() << message << "; its children are killed";
  for (pid_t pid : OwnChildren()) kill(pid, SIGKILL);
  // The lock is released during this wait, so a destructor unblocked by the kills can still set
  // `ended`.
  if (shared->changed.wait_for(lock, kGrace, [this] { return shared->ended; })) return;
  std::fprintf(stderr, "%s, and it had not ended %lld s after its children were killed: the program ends\n",
               message.c_str(), static_cast<long long>(kGrace.count()));
  std::fflush(stderr);
  // _Exit ends the process with status 1 at once, running no destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace Testing
