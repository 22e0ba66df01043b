// Writing the launcher's standard output whole.
#include "packer/console_output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/file/unix/signal_disposition.h"

namespace Launcher {

namespace {

// Until `fd` takes bytes again, or has an error that the next write reports. 0, or the
// errno of a poll that failed.
int WaitUntilWritable(int fd) {
  struct pollfd out = {fd, POLLOUT, 0};
  while (poll(&out, 1, -1) == -1) {
    if (errno != EINTR && errno != EAGAIN) return errno;
  }
  return 0;
}

// SIGPIPE blocked on the calling thread while it exists, and whether one was waiting for
// the thread before; the mask comes back as it was.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    changed = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) == 0 && sigismember(&previous, SIGPIPE) == 0;
    // A signal that was not blocked would have been taken already: only a thread that
    // blocked it may have one waiting.
    pendingBefore = !changed && SignalDisposition::PipeSignalPending();
  }
  ~PipeSignalHeld() {
    if (changed) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  bool PendingBefore() const { return pendingBefore; }

 private:
  sigset_t previous;
  bool changed = false;
  bool pendingBefore = false;
};

// Every byte, or the errno of the write that failed.
int WriteAll(int fd, const char* data, size_t size) {
  int failure = 0;
  while (size > 0 && failure == 0) {
    ssize_t written = write(fd, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<size_t>(written);
    } else if (written == 0) {
      failure = EIO;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      failure = WaitUntilWritable(fd);
    } else if (errno != EINTR) {
      failure = errno;
    }
  }
  return failure;
}

}  // namespace

int WriteWhole(int fd, const char* data, size_t size) {
  PipeSignalHeld held;
  const int failure = WriteAll(fd, data, size);
  if (failure == EPIPE && !held.PendingBefore()) SignalDisposition::TakePendingPipeSignal();
  return failure;
}

int WriteWholeWithPipeSignalBlocked(int fd, const char* data, size_t size) {
  const int failure = WriteAll(fd, data, size);
  if (failure == EPIPE) SignalDisposition::TakePendingPipeSignal();
  return failure;
}

ConsoleBuffer::ConsoleBuffer(int fd, LostHandler onLost) : fd(fd), onLost(onLost) {
  setp(buffer, buffer + kBufferBytes);
}

bool ConsoleBuffer::Deliver(const char* data, size_t size) {
  if (lost) return false;
  int failure = WriteWhole(fd, data, size);
  if (failure == 0) return true;
  lost = true;
  onLost(failure);
  return false;
}

bool ConsoleBuffer::Drain() {
  const size_t size = static_cast<size_t>(pptr() - pbase());
  setp(buffer, buffer + kBufferBytes);
  return size == 0 || Deliver(buffer, size);
}

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type c) {
  Drain();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize ConsoleBuffer::xsputn(const char* data, std::streamsize size) {
  const size_t bytes = static_cast<size_t>(size);
  if (bytes > static_cast<size_t>(epptr() - pptr())) {
    Drain();
    if (bytes >= kBufferBytes) {
      Deliver(data, bytes);
      return size;
    }
  }
  std::memcpy(pptr(), data, bytes);
  pbump(static_cast<int>(bytes));
  return size;
}

int ConsoleBuffer::sync() {
  Drain();
  return 0;
}

}  // namespace Launcher
