// Prompt recognition and answer reading for the console relay.
#include "packer/console_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <new>

#include "core/common/text.h"

namespace Launcher {

namespace {

constexpr size_t kLongestPromptBytes = std::max(kPasswordPrompt.size(), kCodePrompt.size());
constexpr size_t kTailBytes = kLongestPromptBytes - 1;

// Every occurrence of a prompt has a ':' at the same place as the prompt itself, so one
// pass over the colons of a piece finds both prompts: a piece is read once, not twice.
constexpr size_t kPasswordColon = kPasswordPrompt.find(':');
constexpr size_t kCodeColon = kCodePrompt.find(':');
static_assert(kPasswordColon != std::string_view::npos && kCodeColon != std::string_view::npos);

// Whether `prompt` starts at `colon` - `promptColon` in window and ends after its first
// `seen` bytes, which the previous piece already showed.
bool PromptAt(std::string_view window, size_t colon, size_t seen, std::string_view prompt, size_t promptColon) {
  if (colon < promptColon) return false;
  size_t start = colon - promptColon;
  return window.size() - start >= prompt.size() && start + prompt.size() > seen &&
         window.compare(start, prompt.size(), prompt) == 0;
}

PromptsFound FindPrompts(std::string_view window, size_t seen) {
  PromptsFound found;
  for (size_t colon = window.find(':'); colon != std::string_view::npos; colon = window.find(':', colon + 1)) {
    found.Password = found.Password || PromptAt(window, colon, seen, kPasswordPrompt, kPasswordColon);
    found.Code = found.Code || PromptAt(window, colon, seen, kCodePrompt, kCodeColon);
  }
  return found;
}

// While an answer is read from a terminal, one thread alone, the reading one, owns the
// terminal and decides. It blocks every signal, so a read of the terminal in the background
// fails (EIO) rather than stopping the launcher behind its back; only the read that meets the
// kernel's job control (MeetJobControl), made with none of the launcher's modes on the
// terminal, lets SIGTTIN through as the launcher was started. While the launcher's modes
// are on the terminal, handlers record the signals that would end or stop it (they run on
// the main thread, the only one that takes signals) and wake the read; the reading thread
// then puts the modes back and ends or stops the launcher by that signal with its default
// action, an ending signal first. At every other moment no handler is in place and every
// signal acts by default, as outside a prompt.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kSignalSlots = NSIG;
constexpr size_t kReadBytes = 4096;

bool IsStopSignal(int signal) {
  return std::find(std::begin(kStopSignals), std::end(kStopSignals), signal) != std::end(kStopSignals);
}

// Whether the default action of `signal` ends the process, with or without a core file;
// SIGKILL and SIGSTOP cannot be caught.
bool EndsByDefault(int signal) {
  switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

bool ActsByDefault(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

// What the handlers share with the reading thread: lock-free, since a handler may interrupt
// anything.
std::atomic<bool> recorded[kSignalSlots];
std::atomic<bool> listening{false};
std::atomic<int> handlersRunning{0};
int wakeEnds[2] = {-1, -1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// A handler that comes after the reading thread stopped listening (the signal arrived just
// before the handlers went) sends its signal again, to meet the action now in place.
extern "C" void RecordSignal(int signal) {
  const int savedErrno = errno;
  handlersRunning.fetch_add(1);
  if (listening.load()) {
    recorded[signal].store(true);
    const char wake = 0;
    [[maybe_unused]] ssize_t ignored = write(wakeEnds[1], &wake, 1);
  } else if (signal != SIGCONT) {
    kill(getpid(), signal);
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

bool MakeWakePipe() {
  return wakeEnds[0] != -1 || pipe2(wakeEnds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void DrainWakePipe() {
  char bytes[64];
  while (read(wakeEnds[0], bytes, sizeof bytes) > 0) {
  }
}

// The signals recorded since the last call, ending ones first. A SIGCONT recorded only
// woke the read: the launcher goes on as it is.
struct Recorded {
  int ending = 0;
  int stop = 0;
};

Recorded TakeRecorded() {
  Recorded taken;
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (!recorded[signal].exchange(false) || signal == SIGCONT) continue;
    if (IsStopSignal(signal))
      taken.stop = taken.stop != 0 ? taken.stop : signal;
    else if (taken.ending == 0)
      taken.ending = signal;
  }
  return taken;
}

// Every signal that acts by default and would end or stop the launcher, and SIGCONT. One the
// launcher was started with ignored (nohup's SIGHUP) stays ignored.
bool installed[kSignalSlots];

void InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: the main thread's wait for the tool sees the signal interrupt it and
  // goes on by itself, and the thread sanitizer runs a handler only once the call returns.
  action.sa_flags = 0;
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (!EndsByDefault(signal) && !IsStopSignal(signal) && signal != SIGCONT) continue;
    // Fails for those the C library keeps.
    installed[signal] = ActsByDefault(signal) && sigaction(signal, &action, nullptr) == 0;
  }
}

void RemoveHandlers() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (installed[signal]) sigaction(signal, &standard, nullptr);
    installed[signal] = false;
  }
}

void SetSignalBlocked(int signal, int how) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(how, &one, nullptr);
}

// Ends the launcher by `signal`, as its default action does; the modes are back already.
void EndBy(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigaction(signal, &standard, nullptr);
  SetSignalBlocked(signal, SIG_UNBLOCK);
  raise(signal);
  SetSignalBlocked(signal, SIG_BLOCK);
}

// The signals the launcher was started with blocked, taken while it has one thread: the main
// thread keeps them so and every other thread blocks them all.
const sigset_t blockedAtStart = [] {
  sigset_t blocked;
  sigemptyset(&blocked);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return blocked;
}();

// A signal that would end the launcher and waits for it (sent while it was stopped) wins
// over a stop: otherwise the launcher would stop again before it is taken. SIGPIPE and
// SIGXFSZ may wait for this thread alone, from its own writes.
void EndIfAnEndingSignalWaits() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (signal == SIGPIPE || signal == SIGXFSZ || !EndsByDefault(signal)) continue;
    // One the launcher was started with blocked waits for as long as it was meant to.
    if (sigismember(&blockedAtStart, signal) == 1) continue;
    if (sigismember(&pending, signal) == 1 && ActsByDefault(signal)) EndBy(signal);
  }
}

// Stops the launcher alone by `signal` with its default action, as the kernel stops a
// process; returns once it is continued (at once where the kernel discards the stop).
void StopBy(int signal) {
  EndIfAnEndingSignalWaits();
  SetSignalBlocked(signal, SIG_UNBLOCK);
  raise(signal);
  SetSignalBlocked(signal, SIG_BLOCK);
}

Recorded Merged(const Recorded& first, const Recorded& then) {
  Recorded both = first;
  if (both.ending == 0) both.ending = then.ending;
  if (both.stop == 0) both.stop = then.stop;
  return both;
}

void ActOn(const Recorded& taken) {
  if (taken.ending != 0) EndBy(taken.ending);
  if (taken.stop != 0) StopBy(taken.stop);
}

AnswerInput& StandardInput() {
  static AnswerInput input;
  return input;
}

// A description of the launcher's controlling terminal of its own that does not block, so
// that standard input's flags stay as they are; -1 when it cannot be opened.
int OpenTerminalWithoutBlocking() {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int terminal = open("/dev/tty", kFlags);
  return terminal >= 0 ? terminal : open("/proc/self/fd/0", kFlags);
}

// Where the launcher's pid namespace sees neither its group nor the terminal's foreground
// one (both began outside it), the kernel tells: a read of no bytes, made while this thread
// blocks SIGTTIN, meets its job control all the same and is refused in the background; it
// takes nothing, so what is typed for the shell after an answer stays for the shell.
// Where the terminal cannot be opened again, the launcher counts as in the foreground.
bool ForegroundAsTheKernelSees() {
  const int terminal = OpenTerminalWithoutBlocking();
  if (terminal < 0) return true;
  char byte;
  ssize_t n;
  while ((n = read(terminal, &byte, 0)) < 0 && errno == EINTR) {
  }
  const int readError = errno;
  close(terminal);
  return n >= 0 || readError == EAGAIN || readError == EWOULDBLOCK;
}

// A terminal that is not the launcher's controlling one has no foreground to respect.
bool InForeground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground == -1) return true;
  const pid_t group = getpgrp();
  if (foreground == 0 && group == 0) return ForegroundAsTheKernelSees();
  return foreground == group;
}

// In the background, a read of the terminal meets the kernel's job control, which alone
// knows whether the group is orphaned: it stops the whole job for terminal input until it
// is continued, or refuses the read (EIO) where it would stop no reader: an orphaned group,
// SIGTTIN ignored, or blocked (the reading thread blocks it as the launcher was started).
// The read goes through a description of the terminal of its own that does not block, so
// that once the launcher is in the foreground it returns at once and the answer is waited
// for with the echo off; standard input's own flags stay as they are. What it reads was
// typed for the answer.
enum class BackgroundRead { Foreground, Refused, NoMemory };

BackgroundRead MeetJobControl(AnswerInput& input) {
  // The first process of a pid namespace is neither stopped nor refused: the kernel drops
  // the stop and has the read start over at once, without end. It answers empty.
  if (getpid() == 1) return BackgroundRead::Refused;
  // Only the controlling terminal has a foreground to be out of (InForeground), so standard
  // input is that terminal.
  const int terminal = OpenTerminalWithoutBlocking();
  if (terminal < 0) return BackgroundRead::Refused;
  // The stop the read may bring must not come before an ending signal that waits.
  EndIfAnEndingSignalWaits();
  const bool blockedSinceStart = sigismember(&blockedAtStart, SIGTTIN) == 1;
  if (!blockedSinceStart) SetSignalBlocked(SIGTTIN, SIG_UNBLOCK);
  char bytes[kReadBytes];
  ssize_t n;
  while ((n = read(terminal, bytes, sizeof bytes)) < 0 && errno == EINTR) {
  }
  const int readError = errno;
  if (!blockedSinceStart) SetSignalBlocked(SIGTTIN, SIG_BLOCK);
  // Nothing read is the input's end only where the terminal gathers lines: one that hands
  // over keys as they come, without waiting for any (a program left it so), returns
  // nothing at once when none was typed.
  termios modes{};
  const bool gathersLines = tcgetattr(terminal, &modes) != 0 || (modes.c_lflag & ICANON) != 0;
  close(terminal);
  if (n > 0) {
    const bool added = input.Add(std::string_view(bytes, static_cast<size_t>(n)));
    return added ? BackgroundRead::Foreground : BackgroundRead::NoMemory;
  }
  // As a read of standard input takes it (ReadInto).
  if (n == 0 && gathersLines) input.End();
  // Nothing typed yet: the answer is waited for as in the foreground.
  if (n == 0 || readError == EAGAIN || readError == EWOULDBLOCK) return BackgroundRead::Foreground;
  return BackgroundRead::Refused;
}

// The launcher's modes on the terminal, for one answer: the echo off while it is in the
// foreground, the handlers in place meanwhile.
class TerminalHold {
 public:
  ~TerminalHold() {
    if (held) ActOn(Release());
  }
  TerminalHold(const TerminalHold&) = delete;
  TerminalHold& operator=(const TerminalHold&) = delete;
  TerminalHold() = default;

  bool Held() const { return held; }

  enum class Taken { Held, InTheBackground, Unmanaged };

  // Unmanaged: the terminal's modes cannot be read, or the read cannot be woken; the answer
  // is then read as the terminal is.
  Taken Take() {
    if (!MakeWakePipe()) return Taken::Unmanaged;
    listening.store(true);
    InstallHandlers();
    held = true;
    if (!InForeground()) {
      ActOn(Release());
      return Taken::InTheBackground;
    }
    // Taken at the first hold of the answer: the shell that continues the launcher later may
    // leave its own line-editing modes on the terminal.
    if (!haveModes) {
      if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        ActOn(Release());
        return Taken::Unmanaged;
      }
      quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      haveModes = true;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    return Taken::Held;
  }

  // After a continue the shell may have put its own modes back.
  void SwitchEchoOffAgain() {
    if (InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }

  // The modes as found, when the launcher is still in the foreground (otherwise they are the
  // foreground job's), and the handlers gone. Returns what they recorded.
  Recorded Release() {
    if (haveModes && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    held = false;
    RemoveHandlers();
    listening.store(false);
    while (handlersRunning.load() != 0) sched_yield();
    DrainWakePipe();
    return TakeRecorded();
  }

 private:
  bool held = false;
  bool haveModes = false;
  termios saved{};
  termios quiet{};
};

// NothingYet: a descriptor that does not block had nothing to read, which is not the input's end.
enum class ReadOutcome { Bytes, NothingYet, NoMemory, Failed, InTheBackground };

ReadOutcome ReadInto(AnswerInput& input) {
  char bytes[kReadBytes];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n > 0) return input.Add(std::string_view(bytes, static_cast<size_t>(n))) ? ReadOutcome::Bytes : ReadOutcome::NoMemory;
    if (n == 0) {
      input.End();
      return ReadOutcome::Bytes;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::NothingYet;
    return errno == EIO && !InForeground() ? ReadOutcome::InTheBackground : ReadOutcome::Failed;
  }
}

// Waits without the processor for standard input or for a recorded signal; true for the
// signal. Standard input may be a description someone else made non-blocking: the wait
// comes before every read.
bool WaitForInputOrSignal(bool withWake) {
  struct pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeEnds[0], POLLIN, 0}};
  while (poll(ready, withWake ? 2 : 1, -1) < 0) {
    if (errno != EINTR && errno != EAGAIN) return false;
  }
  return withWake && ready[1].revents != 0;
}

// Reads until the next word is whole. A failed read, and one the kernel's job control
// refuses, count as the input failing for this answer only.
ReadOutcome ReadUntilReady(AnswerInput& input) {
  if (isatty(STDIN_FILENO) == 0) {
    while (!input.Ready()) {
      WaitForInputOrSignal(false);
      ReadOutcome outcome = ReadInto(input);
      if (outcome == ReadOutcome::NothingYet) continue;
      if (outcome != ReadOutcome::Bytes) return outcome == ReadOutcome::InTheBackground ? ReadOutcome::Failed : outcome;
    }
    return ReadOutcome::Bytes;
  }
  TerminalHold hold;
  bool unmanaged = false;
  while (!input.Ready()) {
    if (!hold.Held() && !unmanaged) {
      // After a stop, the read starts over here.
      if (!InForeground()) {
        BackgroundRead read = MeetJobControl(input);
        if (read == BackgroundRead::Refused) return ReadOutcome::Failed;
        if (read == BackgroundRead::NoMemory) return ReadOutcome::NoMemory;
        // The kernel let the read through while the terminal names another foreground
        // group (one it does not count as such): wait for the input, not round and round.
        if (!InForeground() && !input.Ready()) WaitForInputOrSignal(false);
        continue;
      }
      TerminalHold::Taken taken = hold.Take();
      if (taken == TerminalHold::Taken::InTheBackground) continue;
      unmanaged = taken == TerminalHold::Taken::Unmanaged;
    }
    if (WaitForInputOrSignal(hold.Held())) {
      DrainWakePipe();
      Recorded taken = TakeRecorded();
      if (taken.ending == 0 && taken.stop == 0) {
        hold.SwitchEchoOffAgain();
        if (!InForeground()) ActOn(hold.Release());
        continue;
      }
      ActOn(Merged(taken, hold.Release()));
      continue;
    }
    ReadOutcome outcome = ReadInto(input);
    if (outcome == ReadOutcome::NothingYet) continue;
    if (outcome == ReadOutcome::InTheBackground) {
      if (hold.Held()) ActOn(hold.Release());
      unmanaged = false;
      continue;
    }
    if (outcome != ReadOutcome::Bytes) return outcome;
  }
  return ReadOutcome::Bytes;
}

Answer ReadWordWithoutEcho() {
  Answer answer;
  AnswerInput& input = StandardInput();
  ReadOutcome outcome = ReadUntilReady(input);
  if (outcome == ReadOutcome::Failed) return answer;
  if (outcome == ReadOutcome::NoMemory) {
    answer.Status = AnswerStatus::NoMemory;
    return answer;
  }
  std::string word;
  answer.Status = input.Take(word);
  if (answer.Status != AnswerStatus::Read) return answer;
  try {
    answer.Word = Common::ToUtf16(word.c_str());
  } catch (const std::bad_alloc&) {
    answer.Status = AnswerStatus::NoMemory;
  }
  return answer;
}

}  // namespace

PromptsFound PromptScanner::Scan(std::string_view piece) {
  // A prompt that began in an earlier piece lies within the tail and the first bytes of
  // this one: only those are copied, the piece itself is searched where it lies.
  const size_t seen = tail.size();
  tail.append(piece.substr(0, kTailBytes));
  PromptsFound found = FindPrompts(tail, seen);
  PromptsFound inPiece = FindPrompts(piece, 0);
  found.Password = found.Password || inPiece.Password;
  found.Code = found.Code || inPiece.Code;
  // Keeping one byte less than the longest prompt means no whole prompt stays behind.
  if (piece.size() >= kTailBytes)
    tail.assign(piece.substr(piece.size() - kTailBytes));
  else if (tail.size() > kTailBytes)
    tail.erase(0, tail.size() - kTailBytes);
  return found;
}

namespace {

// White space as the default locale's extraction sees it.
bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool AnswerInput::Add(std::string_view more) {
  try {
    bytes.append(more);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void AnswerInput::SkipWhiteSpace() {
  size_t start = 0;
  while (start < bytes.size() && IsWhiteSpace(bytes[start])) ++start;
  bytes.erase(0, start);
}

bool AnswerInput::Ready() {
  SkipWhiteSpace();
  if (ended) return true;
  const size_t end = std::min(bytes.size(), kLongestAnswerBytes + 1);
  for (size_t i = 0; i < end; ++i)
    if (IsWhiteSpace(bytes[i])) return true;
  return bytes.size() > kLongestAnswerBytes;
}

AnswerStatus AnswerInput::Take(std::string& word) {
  word.clear();
  SkipWhiteSpace();
  size_t end = 0;
  while (end < bytes.size() && end <= kLongestAnswerBytes && !IsWhiteSpace(bytes[end])) ++end;
  const bool tooLong = end > kLongestAnswerBytes;
  if (tooLong) end = kLongestAnswerBytes;
  try {
    word.assign(bytes, 0, end);
  } catch (const std::bad_alloc&) {
    return AnswerStatus::NoMemory;
  }
  bytes.erase(0, end);
  return tooLong ? AnswerStatus::TooLong : AnswerStatus::Read;
}

Answer ReadPassword() { return ReadWordWithoutEcho(); }

Answer Read2FACode() { return ReadWordWithoutEcho(); }

}  // namespace Launcher
