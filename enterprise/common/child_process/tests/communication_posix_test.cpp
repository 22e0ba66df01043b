// The output relays and the input writer, over plain pipes (no child needed).
#include "enterprise/common/child_process/communication_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <latch>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "enterprise/common/child_process/tests/child_test_support.h"
#include "enterprise/common/child_process/tests/probe_pattern.h"
#include "tools/testing/error_matchers.h"
#include "tools/testing/failing_new.h"
#include "tools/testing/location_id.h"

namespace ChildProcess {
namespace {

using ::testing::AllOf;
using Testing::CauseAt;
using Testing::HasCode;
using Testing::HasLocation;
using Testing::HasSite;

using namespace ChildProcessTesting;

constexpr Common::SourceFileId kCommunicationFile = Common::Locations::ChildProcessCommunicationPosix;

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int TakeRead() { return std::exchange(fds[0], -1); }
  int TakeWrite() { return std::exchange(fds[1], -1); }
  void CloseRead() {
    if (fds[0] != -1) close(TakeRead());
  }
  void CloseWrite() {
    if (fds[1] != -1) close(TakeWrite());
  }
  int fds[2] = {-1, -1};
};

std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(ProbePatternByte(i));
  return bytes;
}

// Writes `bytes` in pieces of varying size and closes the descriptor.
void WriteAndClose(int fd, const std::string& bytes) {
  size_t sent = 0;
  for (size_t piece = 1; sent < bytes.size(); piece = piece * 3 % 20011 + 1) {
    size_t length = std::min(piece, bytes.size() - sent);
    ssize_t done = write(fd, bytes.data() + sent, length);
    if (done <= 0) break;
    sent += static_cast<size_t>(done);
  }
  close(fd);
}

// ---- one relay ----------------------------------------------------------------------------------

TEST(ChildOutputRelayTest, SeveralMegabytesWithNulBytesArriveExactlyInPiecesOfAtMost4096) {
  TraceRecorder traces;
  Pipe pipe;
  auto sink = std::make_shared<MemorySink>();
  const std::string bytes = Pattern(5 * 1024 * 1024 + 123);
  std::thread writer(WriteAndClose, pipe.TakeWrite(), bytes);
  {
    OutputCommunicationLogic relay(pipe.TakeRead(), sink);
    relay.Communicate();
  }
  writer.join();
  EXPECT_TRUE(sink->Data() == bytes) << "relayed " << sink->Data().size() << " of " << bytes.size() << " bytes";
  EXPECT_LE(sink->LargestPiece(), kRelayPieceBytes);
  EXPECT_EQ(sink->FlushCalls(), 1u);
  EXPECT_TRUE(traces.Errors().empty());
}

TEST(ChildOutputRelayTest, EndOfFileAtOnceOnlyFlushes) {
  TraceRecorder traces;
  Pipe pipe;
  pipe.CloseWrite();
  auto sink = std::make_shared<MemorySink>();
  OutputCommunicationLogic(pipe.TakeRead(), sink).Communicate();
  EXPECT_EQ(sink->WriteCalls(), 0u);
  EXPECT_EQ(sink->FlushCalls(), 1u);
  EXPECT_TRUE(traces.Errors().empty());
}

// The target's failure is traced with the taken error as cause, the target works again,
// it is not flushed, and the rest of the output is drained so the writer never blocks.
TEST(ChildOutputRelayTest, FailingTargetStopsItsRelayWithoutBlockingTheWriter) {
  TraceRecorder traces;
  Pipe pipe;
  auto sink = std::make_shared<MemorySink>();
  sink->FailWriteNumber(2);
  const std::string bytes = Pattern(4 * 1024 * 1024);  // far more than a pipe holds
  std::thread writer(WriteAndClose, pipe.TakeWrite(), bytes);
  OutputCommunicationLogic(pipe.TakeRead(), sink).Communicate();
  writer.join();
  EXPECT_EQ(sink->WriteCalls(), 2u);
  EXPECT_EQ(sink->FlushCalls(), 0u);
  EXPECT_EQ(sink->HeldCode(), 0u);
  std::vector<Common::Error> errors = traces.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(traces.Levels()[0], Common::kTraceError);
  EXPECT_THAT(errors[0], AllOf(HasCode(Common::CHILD_COMMUNICATION_ABORTED), HasSite("Communicate", 127),
                               HasLocation(kCommunicationFile, 127), CauseAt(1, HasCode(Common::FILE_WRITE_ERROR))));
}

// Writes `bytes` with SIGPIPE blocked until the pipe fails; the bytes written.
size_t WriteUntilClosed(int fd, const std::string& bytes) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t done = write(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 4096));
    if (done <= 0) break;
    sent += static_cast<size_t>(done);
  }
  close(fd);
  struct timespec immediately = {0, 0};
  sigtimedwait(&pipeOnly, nullptr, &immediately);
  return sent;
}

// A target whose own reader is gone has the relay close the pipe rather than drain it: the
// writer finds its output closed, as it would writing to that reader itself.
TEST(ChildOutputRelayTest, TargetWhoseReaderIsGoneClosesThePipe) {
  TraceRecorder traces;
  Pipe pipe;
  auto sink = std::make_shared<MemorySink>();
  sink->FailWriteNumber(2, Common::FILE_PIPE_CLOSED);
  const std::string bytes = Pattern(4 * 1024 * 1024);
  std::future<size_t> sent = std::async(std::launch::async, WriteUntilClosed, pipe.TakeWrite(), bytes);
  OutputCommunicationLogic(pipe.TakeRead(), sink).Communicate();
  EXPECT_LT(sent.get(), bytes.size()) << "the writer was drained to its end";
  EXPECT_EQ(sink->WriteCalls(), 2u);
  EXPECT_EQ(sink->FlushCalls(), 0u);
  std::vector<Common::Error> errors = traces.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], AllOf(HasCode(Common::CHILD_COMMUNICATION_ABORTED), HasSite("Communicate", 127),
                               CauseAt(1, HasCode(Common::FILE_PIPE_CLOSED))));
}

TEST(ChildOutputRelayTest, FlushFailuresOtherThanNotSupportedAreTraced) {
  struct Case {
    uint32_t FlushCode;
    bool Traced;
  } cases[] = {{Common::FILE_NOT_SUPPORTED, false}, {Common::FILE_WRITE_ERROR, true}, {Common::FILE_DISK_FULL, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FlushCode);
    TraceRecorder traces;
    Pipe pipe;
    auto sink = std::make_shared<MemorySink>();
    sink->FailFlushWith(c.FlushCode);
    WriteAndClose(pipe.TakeWrite(), "some output");
    OutputCommunicationLogic(pipe.TakeRead(), sink).Communicate();
    EXPECT_EQ(sink->Data(), "some output");
    EXPECT_EQ(sink->HeldCode(), 0u);
    std::vector<Common::Error> errors = traces.Errors();
    ASSERT_EQ(errors.size(), c.Traced ? 1u : 0u);
    if (c.Traced) {
      EXPECT_THAT(errors[0], AllOf(HasCode(Common::CHILD_COMMUNICATION_ABORTED), HasSite("Communicate", 121),
                                   HasLocation(kCommunicationFile, 121), CauseAt(1, HasCode(c.FlushCode))));
    }
  }
}

TEST(ChildOutputRelayTest, FailedReadIsTracedAndTheTargetStillFlushed) {
  TraceRecorder traces;
  Pipe pipe;
  auto sink = std::make_shared<MemorySink>();
  OutputCommunicationLogic(pipe.TakeWrite(), sink).Communicate();  // a write end cannot be read
  EXPECT_EQ(sink->FlushCalls(), 1u);
  std::vector<Common::Error> errors = traces.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], AllOf(HasCode(Common::CHILD_COMMUNICATION_ABORTED), HasSite("Communicate", 100),
                               HasLocation(kCommunicationFile, 100), CauseAt(1, HasCode(Common::POSIX_ERROR))));
  EXPECT_EQ(errors[0].GetHead()->Cause->Size, static_cast<uint32_t>(EBADF));
}

// ---- the owner of both relays -------------------------------------------------------------------

TEST(ChildCommunicationLogicTest, BothRelaysRunAtOnceAndTheDestructorJoinsThem) {
  Pipe out;
  Pipe err;
  auto outSink = std::make_shared<MemorySink>();
  auto errSink = std::make_shared<MemorySink>();
  const std::string outBytes = Pattern(1024 * 1024);
  const std::string errBytes = Pattern(300 * 1024 + 7);
  {
    CommunicationLogic logic;
    logic.SetOutput(out.TakeRead(), outSink);
    logic.SetError(err.TakeRead(), errSink);
    logic.Start();
    EXPECT_TRUE(logic.AllRelaysStarted());
    // Both pipes are written at once, so one relay alone could not drain them.
    std::thread outWriter(WriteAndClose, out.TakeWrite(), outBytes);
    std::thread errWriter(WriteAndClose, err.TakeWrite(), errBytes);
    outWriter.join();
    errWriter.join();
  }
  EXPECT_TRUE(outSink->Data() == outBytes);
  EXPECT_TRUE(errSink->Data() == errBytes);
}

TEST(ChildCommunicationLogicTest, OneTargetSharedByBothRelays) {
  Pipe out;
  Pipe err;
  auto sink = std::make_shared<MemorySink>();
  {
    CommunicationLogic logic;
    logic.SetOutput(out.TakeRead(), sink);
    logic.SetError(err.TakeRead(), sink);
    logic.Start();
    std::thread outWriter(WriteAndClose, out.TakeWrite(), std::string(100000, 'o'));
    std::thread errWriter(WriteAndClose, err.TakeWrite(), std::string(100000, 'e'));
    outWriter.join();
    errWriter.join();
  }
  std::string data = sink->Data();
  EXPECT_EQ(std::count(data.begin(), data.end(), 'o'), 100000);
  EXPECT_EQ(std::count(data.begin(), data.end(), 'e'), 100000);
  EXPECT_EQ(sink->FlushCalls(), 2u);
}

// Relays of several owners, each owner on a thread of its own as the launches of several
// callers are, into one target that refuses every piece, and optionally a caller's own
// thread that writes to it too, holding the relays' lock. Each relay takes the error its
// own write left and traces it once; nobody finds another's error or comes in on another.
TEST(ChildCommunicationLogicTest, OneFailingTargetSharedByRelaysOfSeveralOwners) {
#if defined(__SANITIZE_ADDRESS__) && defined(__i386__)
  // After some hundred short-lived threads, 32-bit AddressSanitizer under qemu's user-mode
  // emulator finds no stack for a new one ("CHECK failed: asan_thread.cpp:238");
  // ConcurrentLaunchesIntoOneRefusingTarget shares a target across owners in this build.
  GTEST_SKIP() << "32-bit AddressSanitizer loses new threads' stacks after this many threads";
#endif
  struct Case {
    const char* Name;
    int Owners;
    bool BothRelays;
    int OwnWrites;  // by a thread of the caller, beside the relays
  } cases[] = {
      {"one owner, both relays", 1, true, 0},
      {"four owners, standard output each", 4, false, 0},
      {"four owners, both relays each", 4, true, 0},
      {"two owners, both relays, and a thread of the caller", 2, true, 10},
  };
  constexpr int kRounds = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (int round = 0; round < kRounds; ++round) {
      TraceRecorder traces;
      auto sink = std::make_shared<RefusingSink>();
      std::latch ready(c.Owners + 1);
      std::vector<std::thread> owners;
      for (int owner = 0; owner < c.Owners; ++owner) {
        owners.emplace_back([&sink, &ready, &c] {
          Pipe out;
          Pipe err;
          CommunicationLogic logic;
          logic.SetOutput(out.TakeRead(), sink);
          if (c.BothRelays) logic.SetError(err.TakeRead(), sink);
          logic.Start();
          ready.arrive_and_wait();
          // Each relay drains what its target refused, so one writer after the other is enough.
          WriteAndClose(out.TakeWrite(), std::string(10000, 'o'));
          if (c.BothRelays) WriteAndClose(err.TakeWrite(), std::string(10000, 'e'));
        });
      }
      int ownFailures = 0;
      ready.arrive_and_wait();
      for (int i = 0; i < c.OwnWrites; ++i) {
        RelayTargetLock lock(sink.get());
        std::lock_guard<RelayTargetLock> turn(lock);
        uint32_t done = 0;
        sink->Write("x", 1, &done);
        if (TakeLastError(*sink).GetCode() == Common::FILE_WRITE_ERROR) ++ownFailures;
      }
      for (std::thread& owner : owners) owner.join();

      const uint32_t relays = static_cast<uint32_t>(c.Owners * (c.BothRelays ? 2 : 1));
      EXPECT_EQ(sink->Overlaps(), 0u) << "round " << round;
      EXPECT_EQ(sink->Writes(), relays + static_cast<uint32_t>(c.OwnWrites)) << "round " << round;
      EXPECT_EQ(ownFailures, c.OwnWrites) << "round " << round;
      std::vector<Common::Error> errors = traces.Errors();
      EXPECT_EQ(errors.size(), relays) << "round " << round;
      for (const Common::Error& error : errors) {
        EXPECT_THAT(error, AllOf(HasCode(Common::CHILD_COMMUNICATION_ABORTED), HasSite("Communicate", 127),
                                 HasLocation(kCommunicationFile, 127), CauseAt(1, HasCode(Common::FILE_WRITE_ERROR))));
      }
      EXPECT_FALSE(sink->last_error);
    }
  }
}

// Memory runs out after the standard-output relay's thread has started: Start reports the
// missing relay instead of throwing, the running relay still passes its output on and is
// joined, and the pipe left without a relay is closed with the rest.
TEST(ChildCommunicationLogicTest, NoMemoryForTheSecondRelayThread) {
  TraceRecorder traces;
  Pipe out;
  Pipe err;
  auto outSink = std::make_shared<MemorySink>();
  auto errSink = std::make_shared<MemorySink>();
  {
    CommunicationLogic logic;
    logic.SetOutput(out.TakeRead(), outSink);
    logic.SetError(err.TakeRead(), errSink);
    bool threw = false;
    {
      // The second thread object Start allocates is the standard-error relay's.
      Testing::NewFailure secondThread(Testing::kScalarNew, 2, sizeof(Common::Thread));
      try {
        logic.Start();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      EXPECT_TRUE(secondThread.Failed());
    }
    EXPECT_FALSE(threw) << "Start let std::bad_alloc out";
    EXPECT_FALSE(logic.AllRelaysStarted());
    WriteAndClose(out.TakeWrite(), "still relayed");
  }
  EXPECT_EQ(outSink->Data(), "still relayed");
  EXPECT_EQ(outSink->FlushCalls(), 1u);
  EXPECT_EQ(errSink->WriteCalls(), 0u);
  EXPECT_EQ(errSink->FlushCalls(), 0u);
  EXPECT_TRUE(traces.Errors().empty());
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  EXPECT_EQ(write(err.fds[1], "x", 1), -1) << "the unread pipe was left open";
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ChildCommunicationLogicTest, WithoutRelaysNothingStarts) {
  CommunicationLogic logic;
  logic.Start();
  EXPECT_TRUE(logic.AllRelaysStarted());
}

// ---- the input writer ----------------------------------------------------------------------------

bool PipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool PipeSignalBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

TEST(ChildInputWriterTest, WritesOnceAndCountsWhatWasTaken) {
  Pipe pipe;
  InputCommunicationLogic writer(pipe.TakeWrite());
  uint32_t done = 99;
  writer.Write("hello\n", 6, &done);
  EXPECT_EQ(done, 6u);
  EXPECT_TRUE(writer.last_error.IsEmpty());
  writer.Flush();
  EXPECT_TRUE(writer.last_error.IsEmpty());
  char buffer[16];
  EXPECT_EQ(read(pipe.fds[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "hello\n");
}

TEST(ChildInputWriterTest, ShortWriteIsPassedOnWithoutError) {
  Pipe pipe;
  fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK);
  InputCommunicationLogic writer(pipe.TakeWrite());
  const std::string big(4 * 1024 * 1024, 'x');
  uint32_t done = 0;
  writer.Write(big.data(), static_cast<uint32_t>(big.size()), &done);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());
  EXPECT_TRUE(writer.last_error.IsEmpty());
  // The pipe is full now: the next write fails with EAGAIN.
  writer.Write(big.data(), 1, &done);
  EXPECT_EQ(done, 0u);
  Common::ErrorRecord* head = writer.last_error.GetHead();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Code, Common::CHILD_COMMUNICATION_ABORTED);
  EXPECT_EQ(head->Line, 69u);
  ASSERT_NE(head->Cause, nullptr);
  EXPECT_EQ(head->Cause->Size, static_cast<uint32_t>(EAGAIN));
}

// Runs on a thread whose mask has SIGPIPE as the caller chose: the writer must neither
// end the process nor leave the signal pending, and the mask must be as before.
void WriteToClosedPipe(bool callerBlocksSigpipe) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(callerBlocksSigpipe ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, nullptr);
  Pipe pipe;
  pipe.CloseRead();
  InputCommunicationLogic writer(pipe.TakeWrite());
  uint32_t done = 99;
  writer.Write("answer\n", 7, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(PipeSignalBlocked(), callerBlocksSigpipe);
  EXPECT_FALSE(PipeSignalPending());
  Common::ErrorRecord* head = writer.last_error.GetHead();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Code, Common::FILE_PIPE_CLOSED);
  EXPECT_EQ(head->Line, 67u);
  EXPECT_STREQ(head->Function, "Write");
  EXPECT_EQ(head->IdLow, kCommunicationFile.Base + 67);
  EXPECT_EQ(Testing::LocationId(writer.last_error), 0xBCC58F4D534AF934u);  // communication_posix, line 67
  EXPECT_EQ(head->Cause, nullptr);
  EXPECT_EQ(RecordText(head), u"The reading end of a pipe is closed.");

  // The first error stays; nothing more is written until it is taken.
  writer.Write("again\n", 6, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(writer.last_error.GetHead(), head);
  EXPECT_EQ(TakeLastError(writer).GetCode(), Common::FILE_PIPE_CLOSED);
  writer.Write("again\n", 6, &done);
  EXPECT_EQ(writer.last_error.GetCode(), Common::FILE_PIPE_CLOSED);
  EXPECT_FALSE(PipeSignalPending());
}

TEST(ChildInputWriterTest, ClosedReaderGivesPipeClosedAndTheProcessSurvives) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "SIGPIPE blocked by the caller" : "SIGPIPE not blocked");
    std::thread thread(WriteToClosedPipe, blocked);
    thread.join();
  }
}

TEST(ChildInputWriterTest, OtherWriteFailuresKeepTheirErrno) {
  Pipe pipe;
  InputCommunicationLogic writer(pipe.TakeRead());  // a read end cannot be written
  uint32_t done = 99;
  writer.Write("x", 1, &done);
  EXPECT_EQ(done, 0u);
  Common::ErrorRecord* head = writer.last_error.GetHead();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Code, Common::CHILD_COMMUNICATION_ABORTED);
  EXPECT_EQ(head->Line, 69u);
  ASSERT_NE(head->Cause, nullptr);
  EXPECT_EQ(head->Cause->Code, Common::POSIX_ERROR);
  EXPECT_EQ(head->Cause->Size, static_cast<uint32_t>(EBADF));
}

TEST(ChildInputWriterTest, DeletingTheWriterClosesThePipe) {
  Pipe pipe;
  auto writer = std::make_unique<InputCommunicationLogic>(pipe.TakeWrite());
  uint32_t done = 0;
  writer->Write("last", 4, &done);
  writer.reset();
  char buffer[8];
  EXPECT_EQ(read(pipe.fds[0], buffer, sizeof buffer), 4);
  EXPECT_EQ(read(pipe.fds[0], buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace ChildProcess
