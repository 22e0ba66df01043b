// The launcher's standard output: the tool's output and the launcher's own lines are
// written whole or found undeliverable, never dropped in silence, and a reader that has
// gone away is found without the signal that would end the launcher.
#pragma once

#include <cstddef>
#include <streambuf>

namespace Launcher {

// Writes all `size` bytes to `fd`: goes on after a signal, and waits (poll) while a
// descriptor that someone else set non-blocking is full, leaving its file status flags as
// they are, so a reader that is only slow gets every byte. 0 once all of it is written,
// otherwise the errno of the write that failed (EPIPE: the reader is gone). The SIGPIPE
// that such a write raises for the calling thread is taken, unless one was waiting for
// this thread already; the thread's signal mask is as it was.
int WriteWhole(int fd, const char* data, size_t size);

// The same for a thread that keeps SIGPIPE blocked for good, as the relay thread keeps
// every signal: the mask is neither read nor changed, so each piece costs its write alone.
// Only this thread's own writes raise a SIGPIPE for it, and the one raised here is taken.
int WriteWholeWithPipeSignalBlocked(int fd, const char* data, size_t size);

// The buffer of std::cout for the launcher's own lines: each flush writes the buffered
// bytes whole. The first write that fails calls `onLost` with its errno (which may throw:
// with badbit among the stream's exceptions the exception leaves the stream operation);
// from then on the buffer takes every byte and drops it, and reports no failure again.
class ConsoleBuffer : public std::streambuf {
 public:
  using LostHandler = void (*)(int errnum);

  ConsoleBuffer(int fd, LostHandler onLost);

  bool Lost() const { return lost; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  static constexpr size_t kBufferBytes = 4096;

  // Writes what is buffered; false once the console is lost.
  bool Drain();
  bool Deliver(const char* data, size_t size);

  int fd;
  LostHandler onLost;
  bool lost = false;
  char buffer[kBufferBytes];
};

}  // namespace Launcher
