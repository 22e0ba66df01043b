// Each bounded wait of tools/testing against what never comes (a child that never ends, a
// pipe it holds open and never writes, a condition no one sets): the wait must give up at
// its limit, fail the test saying what it waited for, and leave no child behind. A guard
// ends what the wait waits for after kGuard, so that a wait without a limit fails here
// within seconds instead of hanging.
#include "tools/testing/bounded_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace Testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLimit{300};
constexpr std::chrono::seconds kGuard{5};

// A child that never ends; it holds the writing ends of two pipes and never writes
// unless told what to write first. The test reads the reading ends.
class NeverEndingChild {
 public:
  explicit NeverEndingChild(const std::string& firstOut = "", const std::string& firstErr = "") {
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (!firstOut.empty() && write(out[1], firstOut.data(), firstOut.size()) < 0) _exit(1);
      if (!firstErr.empty() && write(err[1], firstErr.data(), firstErr.size()) < 0) _exit(1);
      for (;;) pause();
    }
    close(out[1]);
    close(err[1]);
  }
  ~NeverEndingChild() {
    if (pid > 0 && !Gone()) KillAndReap(pid, "the never-ending child");
    close(out[0]);
    close(err[0]);
  }

  pid_t Pid() const { return pid; }
  int Out() const { return out[0]; }
  int Err() const { return err[0]; }
  // Whether the child has been reaped (by the wait under test).
  bool Gone() const {
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
  }

 private:
  pid_t pid = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

// After kGuard, unless destroyed first, calls `release` (which ends what a wait waits
// for) and remembers that it had to.
class Guard {
 public:
  explicit Guard(std::function<void()> release)
      : thread([this, release = std::move(release)] {
          std::unique_lock<std::mutex> lock(mutex);
          if (changed.wait_for(lock, kGuard, [this] { return done; })) return;
          acted = true;
          release();
        }) {}
  ~Guard() {
    Stop();
  }
  // Stops the guard; true when it had to end the wait.
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    return acted;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::atomic<bool> acted{false};
  std::thread thread;
};

constexpr const char* kUnbounded = "the wait ended only when the guard ended what it waited for: it has no limit";

TEST(BoundedWaitTest, ReapWithinKillsAndReapsAChildThatNeverEnds) {
  NeverEndingChild child;
  ASSERT_GT(child.Pid(), 0);
  Guard guard([&] { kill(child.Pid(), SIGKILL); });
  ChildEnd end;
  EXPECT_NONFATAL_FAILURE(end = ReapWithin(child.Pid(), kLimit, "the never-ending child"),
                          "gave up waiting for the never-ending child to end after 300 ms; it is killed");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_TRUE(end.Reaped);
  EXPECT_TRUE(end.TimedOut);
  EXPECT_EQ(end.Status, -1);
  EXPECT_EQ(end.Signal, SIGKILL);
  EXPECT_TRUE(child.Gone()) << "the child was left unreaped";
}

TEST(BoundedWaitTest, ReapWithinGivesAnEndedChildsStatus) {
  const pid_t exiting = fork();
  if (exiting == 0) _exit(3);
  ASSERT_GT(exiting, 0);
  const ChildEnd end = ReapWithin(exiting, kPatience, "the exiting child");
  EXPECT_TRUE(end.ExitedWith(3));
  EXPECT_FALSE(end.TimedOut);

  const pid_t signalled = fork();
  if (signalled == 0) {
    raise(SIGTERM);
    _exit(0);
  }
  ASSERT_GT(signalled, 0);
  const ChildEnd killed = ReapWithin(signalled, kPatience, "the signalled child");
  EXPECT_TRUE(killed.Reaped);
  EXPECT_EQ(killed.Status, -1);
  EXPECT_EQ(killed.Signal, SIGTERM);
}

TEST(BoundedWaitTest, KillAndReapEndsAChildThatNeverEnds) {
  NeverEndingChild child;
  ASSERT_GT(child.Pid(), 0);
  Guard guard([&] { kill(child.Pid(), SIGKILL); });
  const ChildEnd end = KillAndReap(child.Pid(), "the never-ending child");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_TRUE(end.Reaped);
  EXPECT_EQ(end.Signal, SIGKILL);
  EXPECT_TRUE(child.Gone());
}

TEST(BoundedWaitTest, ReadableWithinGivesUpOnAPipeThatNeverGetsData) {
  NeverEndingChild child;
  ASSERT_GT(child.Pid(), 0);
  Guard guard([&] { kill(child.Pid(), SIGKILL); });
  bool readable = true;
  EXPECT_NONFATAL_FAILURE(readable = ReadableWithin(child.Out(), kLimit, "the child's output"),
                          "gave up waiting for the child's output after 300 ms");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_FALSE(readable);
}

TEST(BoundedWaitTest, ReadSomeWithinGivesUpOnAPipeThatNeverGetsMore) {
  NeverEndingChild child("first");
  ASSERT_GT(child.Pid(), 0);
  Guard guard([&] { kill(child.Pid(), SIGKILL); });
  std::string got;
  EXPECT_EQ(ReadSomeWithin(child.Out(), got, kLimit, "the child's first bytes"), ReadOutcome::kData);
  EXPECT_EQ(got, "first");
  ReadOutcome second = ReadOutcome::kData;
  EXPECT_NONFATAL_FAILURE(second = ReadSomeWithin(child.Out(), got, kLimit, "the child's next bytes"),
                          "gave up waiting for the child's next bytes after 300 ms");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_EQ(second, ReadOutcome::kTimedOut);
  EXPECT_EQ(got, "first");
}

TEST(BoundedWaitTest, ReadToEndWithinGivesUpOnPipesThatNeverEndAndKeepsWhatCame) {
  NeverEndingChild child("out", "err");
  ASSERT_GT(child.Pid(), 0);
  Guard guard([&] { kill(child.Pid(), SIGKILL); });
  std::string out, err;
  bool ended = true;
  EXPECT_NONFATAL_FAILURE(
      ended = ReadToEndWithin({{child.Out(), &out}, {child.Err(), &err}}, kLimit, "the child's output"),
      "gave up waiting for the child's output to end after 300 ms");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_FALSE(ended);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
}

// A pipe whose reader never reads fills up: the write gives up once no room comes.
TEST(BoundedWaitTest, WriteAllWithinGivesUpOnAReaderThatNeverReads) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(pipeEnds[1]);
    for (;;) pause();  // holds the reading end, reads nothing
  }
  close(pipeEnds[0]);
  ASSERT_GT(reader, 0);
  // The guard ends the reader: a write without a limit then fails with EPIPE, not SIGPIPE.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  Guard guard([&] { kill(reader, SIGKILL); });
  bool written = true;
  EXPECT_NONFATAL_FAILURE(
      written = WriteAllWithin(pipeEnds[1], std::string(1 << 20, 'x'), kLimit, "room in the reader's pipe"),
      "gave up waiting for room in the reader's pipe after 300 ms");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_FALSE(written);
  sigaction(SIGPIPE, &previous, nullptr);
  close(pipeEnds[1]);
  KillAndReap(reader, "the reader");
}

TEST(BoundedWaitTest, ReadToEndWithinReadsPipesToTheirEnds) {
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    // More than a pipe holds on each, so that reading one only would leave the other full.
    const std::string piece(4096, 'x');
    for (int i = 0; i < 64; ++i)
      if (write(out[1], piece.data(), piece.size()) < 0 || write(err[1], "e", 1) < 0) _exit(1);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  std::string outText, errText;
  EXPECT_TRUE(ReadToEndWithin({{out[0], &outText}, {err[0], &errText}}, kPatience, "the writer's output"));
  EXPECT_EQ(outText.size(), 64u * 4096u);
  EXPECT_EQ(errText, std::string(64, 'e'));
  EXPECT_TRUE(ReapWithin(writer, kPatience, "the writer").ExitedWith(0));
  close(out[0]);
  close(err[0]);
}

// Whether the child holds its output open or closes it, one that never ends is killed
// at the limit of both together.
TEST(BoundedWaitTest, CollectAndReapWithinKillsAChildThatNeverEnds) {
  for (const bool closesItsOutput : {false, true}) {
    SCOPED_TRACE(closesItsOutput ? "output closed" : "output held open");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (write(out[1], "said", 4) != 4) _exit(1);
      if (closesItsOutput) close(out[1]);
      for (;;) pause();
    }
    close(out[1]);
    ASSERT_GT(child, 0);
    Guard guard([&] { kill(child, SIGKILL); });
    std::string said;
    ChildEnd end;
    EXPECT_NONFATAL_FAILURE(end = CollectAndReapWithin(child, {{out[0], &said}}, kLimit, "the never-ending child"),
                            "gave up waiting for the never-ending child");
    EXPECT_FALSE(guard.Stop()) << kUnbounded;
    close(out[0]);
    EXPECT_TRUE(end.TimedOut);
    EXPECT_EQ(end.Signal, SIGKILL);
    EXPECT_EQ(said, "said");
    errno = 0;
    EXPECT_TRUE(waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD) << "the child was left unreaped";
  }
}

TEST(BoundedWaitTest, WaitWithinGivesUpOnAConditionNoOneSets) {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  Guard guard([&] {
    std::lock_guard<std::mutex> lock(mutex);
    set = true;
    changed.notify_all();
  });
  bool happened = true;
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_NONFATAL_FAILURE(happened = WaitWithin(changed, lock, kLimit, "the flag", [&] { return set; }),
                            "gave up waiting for the flag after 300 ms");
  }
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_FALSE(happened);
}

TEST(BoundedWaitTest, PollWithinGivesUpOnAStateThatNeverComes) {
  std::atomic<bool> set{false};
  Guard guard([&] { set = true; });
  bool came = true;
  EXPECT_NONFATAL_FAILURE(came = PollWithin(kLimit, "the state", [&] { return set.load(); }),
                          "gave up waiting for the state after 300 ms");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_FALSE(came);
}

TEST(BoundedWaitTest, WatchdogKillsTheChildThatHoldsUpAWaitWithoutALimit) {
  NeverEndingChild child;
  ASSERT_GT(child.Pid(), 0);
  Guard guard([&] { kill(child.Pid(), SIGKILL); });
  int raw = 0;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        Watchdog watchdog(kLimit, "a wait for the never-ending child");
        while (waitpid(child.Pid(), &raw, 0) < 0 && errno == EINTR) {
        }
      },
      "gave up waiting for a wait for the never-ending child to end after 300 ms");
  EXPECT_FALSE(guard.Stop()) << kUnbounded;
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
}

// A forked child has no copy of its parent's watching thread: its copy of the watchdog,
// destroyed as a child that returns from its body and exits normally destroys it, must
// not wait for that thread.
TEST(BoundedWaitTest, AForkedChildLeavesItsParentsWatchdogAlone) {
  Watchdog watchdog(kRunPatience, "the forked child");
  // Forked once the watching thread waits, so that the child's copy holds a waiter.
  PollWithin(kPatience, "the watchdog's thread to wait", [] {
    bool started = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == std::to_string(gettid())) continue;
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t end = text.rfind(')');
      if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'S') return false;
      started = true;
    }
    return started;
  });
  const pid_t child = fork();
  if (child == 0) {
    watchdog.~Watchdog();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ReapWithin(child, kPatience, "the child that destroyed its copy of the watchdog").ExitedWith(0));
}

}  // namespace
}  // namespace Testing
