// Writing the launcher's standard output whole: a full non-blocking pipe is waited for, a
// reader that is gone is reported without the signal, and the buffer of the launcher's own
// lines says once that its output is lost.
#include "packer/console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <ostream>
#include <string>

#include "tools/testing/bounded_wait.h"

namespace {

using Launcher::ConsoleBuffer;
using Launcher::WriteWhole;

bool PipeSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool PipeSignalBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

std::string Numbered(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += std::to_string(i) + "\n";
  text.resize(bytes);
  return text;
}

// How the thread that writes stands to SIGPIPE, and which writer it calls.
enum class Caller { Unblocked, Blocked, BlockedWithOnePending, BlockedForGood };

// In a death test's own process, SIGPIPE at its default action: a write to a pipe without
// a reader gives EPIPE, the process lives on, and the thread's mask and pending SIGPIPE are
// as they were.
[[noreturn]] void WriteWithoutAReader(Caller caller) {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(caller == Caller::Unblocked ? SIG_UNBLOCK : SIG_BLOCK, &pipeOnly, nullptr);
  if (caller == Caller::BlockedWithOnePending) pthread_kill(pthread_self(), SIGPIPE);
  int ends[2];
  if (pipe(ends) != 0) _exit(3);
  close(ends[0]);
  const std::string line = "a line\n";
  const int failure = caller == Caller::BlockedForGood
                          ? Launcher::WriteWholeWithPipeSignalBlocked(ends[1], line.data(), line.size())
                          : WriteWhole(ends[1], line.data(), line.size());
  const bool ok = failure == EPIPE && PipeSignalBlocked() == (caller != Caller::Unblocked) &&
                  PipeSignalPending() == (caller == Caller::BlockedWithOnePending);
  if (!ok) std::fprintf(stderr, "errno %d, blocked %d, pending %d\n", failure, PipeSignalBlocked(), PipeSignalPending());
  _exit(ok ? 0 : 1);
}

TEST(ConsoleOutput, AReaderThatIsGoneGivesEpipeAndNoSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* Name;
    Caller Of;
  } cases[] = {{"SIGPIPE not blocked", Caller::Unblocked},
               {"SIGPIPE blocked", Caller::Blocked},
               {"SIGPIPE blocked, one waiting already", Caller::BlockedWithOnePending},
               {"SIGPIPE blocked for good (the relay thread's writer)", Caller::BlockedForGood}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EXIT(WriteWithoutAReader(c.Of), ::testing::ExitedWithCode(0), "");
  }
}

// A pipe set non-blocking and full before the write: the write waits for the reader,
// which reads only once the pipe is full, and every byte arrives in order; the pipe's
// flags stay as they were.
TEST(ConsoleOutput, AFullNonBlockingPipeIsWaitedFor) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  const std::string fill(fcntl(ends[1], F_GETPIPE_SZ), '#');
  ASSERT_EQ(write(ends[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  const std::string bytes = Numbered(1 << 20);
  std::future<int> written = std::async(std::launch::async, [&] {
    int failure = WriteWhole(ends[1], bytes.data(), bytes.size());
    close(ends[1]);
    return failure;
  });
  std::string read;
  Testing::ReadToEndWithin(ends[0], read, Testing::kRunPatience, "the whole write");
  close(ends[0]);
  EXPECT_EQ(written.get(), 0);
  EXPECT_EQ(read.size(), fill.size() + bytes.size());
  EXPECT_TRUE(read == fill + bytes) << "the bytes arrived changed";
}

int g_lostCalls = 0;
int g_lostErrno = 0;

void NoteLost(int errnum) {
  ++g_lostCalls;
  g_lostErrno = errnum;
}

// Lines go out whole at each flush; once the reader is gone the loss is told once, and
// what follows is taken and dropped without a failure of the stream.
TEST(ConsoleOutput, TheBufferTellsItsLossOnce) {
  g_lostCalls = 0;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ConsoleBuffer buffer(ends[1], NoteLost);
  std::ostream out(&buffer);
  const std::string longLine(10000, 'x');
  out << "first line" << std::endl << longLine << std::endl;
  std::string read;
  while (read.size() < 11 + longLine.size() + 1)
    ASSERT_EQ(Testing::ReadSomeWithin(ends[0], read, Testing::kPatience, "the lines"), Testing::ReadOutcome::kData);
  EXPECT_EQ(read, "first line\n" + longLine + "\n");
  EXPECT_EQ(g_lostCalls, 0);

  close(ends[0]);
  signal(SIGPIPE, SIG_IGN);  // the test itself, had the buffer let the signal through
  out << "lost" << std::endl;
  out << "dropped" << std::endl;
  signal(SIGPIPE, SIG_DFL);
  EXPECT_TRUE(out.good());
  EXPECT_TRUE(buffer.Lost());
  EXPECT_EQ(g_lostCalls, 1);
  EXPECT_EQ(g_lostErrno, EPIPE);
  close(ends[1]);
}

}  // namespace
