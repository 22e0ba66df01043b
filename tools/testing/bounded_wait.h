// Test support: waits that end. A test never waits for a child, a pipe or another thread
// without a limit: past it the wait fails the test, saying what it waited for, and a
// child it waited for is killed and reaped, so that a hang is a failure within seconds
// and leaves no process behind. The limits guard against hangs; none measures speed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Testing {

// How long a test waits for what should come at once (a child's end, a pipe's next
// bytes, another thread's step) before it takes it for a hang: long enough for a loaded
// machine and an emulator, short enough that a hang fails well inside the test's time.
inline constexpr std::chrono::seconds kPatience{10};

// How long a test waits for a whole program it runs (the fixture tool, a probe, a
// launcher) to end: several seconds' work under a sanitizer and an emulator.
inline constexpr std::chrono::seconds kRunPatience{60};

// How a child ended.
struct ChildEnd {
  bool Reaped = false;    // waitpid gave its status (false: not our child, or it failed)
  bool TimedOut = false;  // still running at the limit: it was killed, then reaped
  int Status = -1;        // its exit status, -1 when it did not exit
  int Signal = 0;         // the signal that ended it, 0 when it exited
  int Raw = 0;            // the status word waitpid gave

  bool ExitedWith(int status) const { return Reaped && !TimedOut && Status == status; }
};

// Waits at most `limit` for the child `pid` to end and reaps it. A child still running
// then is killed with SIGKILL and reaped, and the test fails saying that `what` did not
// end in time.
ChildEnd ReapWithin(pid_t pid, std::chrono::milliseconds limit, const std::string& what);

// Kills the child `pid` (SIGKILL) and reaps it: for a child the test is done with. The
// test fails when even the killed child does not go within kPatience.
ChildEnd KillAndReap(pid_t pid, const std::string& what);

// Waits at most `limit` until `fd` can be read (it has bytes, or is at its end); false
// after it, and the test fails saying that `what` did not come.
bool ReadableWithin(int fd, std::chrono::milliseconds limit, const std::string& what);

// Waits at most `limit` until `fd` takes more bytes (a pipe or terminal has room, or its
// reader is gone); false after it, and the test fails saying that `what` did not come.
bool WritableWithin(int fd, std::chrono::milliseconds limit, const std::string& what);

// Writes `data` to `fd` in pieces a pipe takes without blocking, waiting at most `limit`
// for room before each. True when all of it went; false when the reader is gone (a
// failed write: SIGPIPE must be ignored) or when no room came in time (the test fails).
bool WriteAllWithin(int fd, const std::string& data, std::chrono::milliseconds limit, const std::string& what);

enum class ReadOutcome { kData, kEnd, kTimedOut, kFailed };

// One read of `fd`, appended to `into`, after waiting at most `limit` for it to be
// readable (kTimedOut then, and the test fails). kEnd at the end of the data; kFailed
// when the read itself failed.
ReadOutcome ReadSomeWithin(int fd, std::string& into, std::chrono::milliseconds limit, const std::string& what);

// A descriptor to read to its end and where its bytes go.
struct Drain {
  int Fd;
  std::string* Into;
};

// Reads every descriptor of `drains` to its end at once (a child's standard output and
// error, say, so that neither fills while the other is read), in at most `limit` in
// all. False when the limit passed first (the test fails) or a read failed.
bool ReadToEndWithin(const std::vector<Drain>& drains, std::chrono::milliseconds limit, const std::string& what);
bool ReadToEndWithin(int fd, std::string& into, std::chrono::milliseconds limit, const std::string& what);

// Reads the child `pid`'s pipes `drains` to their ends, then reaps it, in `limit` in all.
// A child whose output has not ended by then is killed and reaped (TimedOut), and the
// test fails saying that `what` did not end.
ChildEnd CollectAndReapWithin(pid_t pid, const std::vector<Drain>& drains, std::chrono::milliseconds limit,
                              const std::string& what);

// The message of a wait that reached its limit, with why it may have under an emulator.
std::string LimitPassed(const std::string& what, std::chrono::milliseconds limit);

// Waits at most `limit` on `changed` until `ready()` holds (`lock` held on `changed`'s
// mutex); false after it, and the test fails saying that `what` did not happen.
template <typename Predicate>
bool WaitWithin(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                const std::string& what, Predicate ready) {
  if (changed.wait_for(lock, limit, ready)) return true;
  ADD_FAILURE() << LimitPassed(what, limit);
  return false;
}

// Checks `done()` every millisecond for at most `limit`, for a state no one signals (a
// terminal's modes, another process's files); false after it, and the test fails.
template <typename Condition>
bool PollWithin(std::chrono::milliseconds limit, const std::string& what, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << LimitPassed(what, limit);
  return false;
}

// The children of this process, reaped or not (read from /proc; empty without it).
std::vector<pid_t> OwnChildren();

// Bounds a test whose threads launch children or wait in calls that take no limit, where
// a hang cannot be bounded call by call: once `limit` has passed without the watchdog
// being destroyed, it fails the test and kills every child of this process, so that the
// launches and waits held up by a child return; a test that has still not ended kGrace
// later is ended with the whole program, saying why on standard error. Its thread blocks
// every signal, so that a signal the test expects goes to the test's own threads. A forked
// child has no copy of that thread: its copy of the watchdog neither watches nor waits.
class Watchdog {
 public:
  static constexpr std::chrono::seconds kGrace{5};

  Watchdog(std::chrono::milliseconds limit, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Watch(std::chrono::milliseconds limit, const std::string& what);

  // What the thread and the destructor share; a forked child leaves its copy alone (a
  // condition its parent's thread waited on cannot be destroyed there).
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  Shared* shared;
  pid_t owner;
  std::thread thread;
};

}  // namespace Testing
