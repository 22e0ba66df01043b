// Support of the launcher's end-to-end tests.
#include "packer/tests/launcher_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/testing/bounded_wait.h"
#include "tools/testing/emulation.h"
#include "tools/testing/fixtures.h"

namespace LauncherTest {

namespace {

// JSON text of a string: quotes, backslashes and control bytes escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A launcher that closed its input needs the rest no more; one that takes nothing for
// kRunPatience fails the test.
void WriteAll(int fd, const std::string& data) {
  Testing::WriteAllWithin(fd, data, Testing::kRunPatience, "the launcher to take its input");
}

// The emulator's own mappings (its code buffer above all) on top of the emulated space.
constexpr rlim_t kEmulatorBytes = rlim_t{512} << 20;

void LimitAddressSpace(size_t bytes, bool emulated) {
  if (bytes == 0) return;
  rlim_t limit = bytes;
  if (emulated) {
    setenv("QEMU_RESERVED_VA", std::to_string(bytes).c_str(), 1);
    limit += kEmulatorBytes;
  }
  struct rlimit space = {limit, limit};
  if (setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
}

// A word of `bytes` bytes and a newline, written piece by piece: a word longer than the
// test's memory is never held.
void WriteWord(int fd, size_t bytes) {
  const std::string piece(65536, 'w');
  while (bytes > 0) {
    const size_t n = std::min(bytes, piece.size());
    if (!Testing::WriteAllWithin(fd, n == piece.size() ? piece : piece.substr(0, n), Testing::kRunPatience,
                                 "the launcher to take its input"))
      return;
    bytes -= n;
  }
  WriteAll(fd, "\n");
}

[[noreturn]] void ExecLauncher(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options, int in, int out, int err, bool emulated = false) {
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  for (int fd : options.Closed) close(fd);
  // Every other descriptor of ours is close-on-exec.
  if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(126);
  umask(static_cast<mode_t>(options.Umask));
  // As an interactive shell starts its commands: every signal acts by default but those
  // asked for, whatever the test's runner ignores (a runner started with '&' by a script
  // ignores SIGINT and SIGQUIT).
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN)
      signal(number, SIG_DFL);
  }
  if (options.IgnoreSigchld) signal(SIGCHLD, SIG_IGN);
  if (options.IgnoreSigttin) signal(SIGTTIN, SIG_IGN);
  if (options.IgnoreSighup) signal(SIGHUP, SIG_IGN);
  // As a shell starts its commands: no signal blocked but those asked for.
  sigset_t blocked;
  sigemptyset(&blocked);
  if (options.BlockSigttin) sigaddset(&blocked, SIGTTIN);
  if (options.BlockSigterm) sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  // Runs that are expected to abort leave no core files behind.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  LimitAddressSpace(options.AddressSpaceBytes, emulated);
  for (const std::string& change : options.Environment) {
    size_t equals = change.find('=');
    if (equals == std::string::npos)
      unsetenv(change.c_str());
    else
      setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<Entry> ProbePayload() {
  std::vector<Entry> entries = {
      {"ormivane_tool.exe", ProbeTool(), "", 8, ""},
      {"libstdc++.so.6", ORMIVANE_RUNTIME_LIBSTDCXX, "", 0, ""},
      {"libgcc_s.so.1", ORMIVANE_RUNTIME_LIBGCC, "", 0, ""},
      {"libssp.so.0", ORMIVANE_SSP_STANDIN, "", 0, ""},
  };
  for (const char* name : {"arvo.dll", "brint.dll", "celto.dll", "dunmar.dll", "elsk.dll", "fenno.dll", "gorra.dll",
                           "libhesk.dll", "istra.dll", "libunwind.dll"})
    entries.push_back({name, "", "Stands in for a library of the tool in the end-to-end tests; nothing loads it.\n", 0, ""});
  entries.push_back({"ormivane_packed.msg", Testing::CatalogPath(), "", 8, ""});
  entries.push_back({"resource.xml", "", "<resources/>\n", 0, ""});
  return entries;
}

std::string ArchiveSpec(const std::vector<Entry>& entries) {
  std::string spec = "{\"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0) spec += ", ";
    spec += "{\"name\": " + Quote(e.Name) + ", ";
    spec += e.File.empty() ? "\"text\": " + Quote(e.Text) : "\"file\": " + Quote(e.File);
    spec += ", \"method\": " + std::to_string(e.Method);
    if (!e.ExtraFields.empty()) spec += ", " + e.ExtraFields;
    spec += "}";
  }
  return spec + "]}";
}

bool PackLauncher(const std::string& out, const std::vector<Entry>& entries, const std::string& scratchDir) {
  std::string spec = scratchDir + "/payload.json";
  std::string archive = scratchDir + "/payload.zip";
  std::string json = ArchiveSpec(entries);
  if (!Testing::WriteFileBytes(spec, std::vector<unsigned char>(json.begin(), json.end()))) return false;
  return Testing::MakeZip(archive, "@" + spec) && Testing::EmbedArchive(BareLauncher(), archive, out);
}

std::string RunResult::UnpackDir() const {
  static const std::string kPrefix = "Unpack files to ";
  for (const std::string& line : Lines)
    if (line.rfind(kPrefix, 0) == 0) return line.substr(kPrefix.size());
  return "";
}

RunResult RunLauncher(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  const bool emulated = options.AddressSpaceBytes != 0 && Testing::UnderEmulation();
  int in[2], out[2], err[2];
  // Close-on-exec, so that launchers run at the same time never hold each other's pipes.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) ExecLauncher(program, args, options, in[0], out[1], err[1], emulated);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid > 0) {
    // A launcher that is done with its input must not stop the test with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    WriteAll(in[1], options.Stdin);
    if (options.StdinWordBytes > 0) WriteWord(in[1], options.StdinWordBytes);
    sigaction(SIGPIPE, &previous, nullptr);
  }
  close(in[1]);
  if (pid > 0) {
    const Testing::ChildEnd end = Testing::CollectAndReapWithin(
        pid, {{out[0], &result.Stdout}, {err[0], &result.Stderr}}, Testing::kRunPatience, "the launcher " + program);
    result.Status = end.Status;
    result.Signal = end.Signal;
  }
  close(out[0]);
  close(err[0]);
  if (pid < 0) return result;
  result.Lines = SplitLines(result.Stdout);
  return result;
}

namespace {

// In the forked child: makes `terminal` the controlling terminal of a new session, which
// makes this process its foreground job.
void LeadTerminalSession(int terminal) {
  if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
}

// In the forked session leader: runs the launcher as a background job and ends as it
// did. A launcher that job control stops is killed, since nobody would continue it.
[[noreturn]] void RunInBackground(const std::string& program, const std::vector<std::string>& args, int terminal,
                                  int out, int null) {
  pid_t job = fork();
  if (job == 0) {
    if (setpgid(0, 0) != 0) _exit(126);
    ExecLauncher(program, args, RunOptions{}, terminal, out, null);
  }
  if (job < 0) _exit(126);
  int status = 0;
  for (;;) {
    if (waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      _exit(126);
    }
    if (!WIFSTOPPED(status)) break;
    kill(job, SIGKILL);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) _exit(kStoppedForTerminal);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// In a job's process, as `scripts` nested scripts that run the launcher: each its own
// child, the last the launcher, all in its process group, and it ends as the launcher did.
[[noreturn]] void RunWrapped(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options, int terminal, int out, int null, int scripts = 1) {
  pid_t launcher = fork();
  if (launcher == 0 && scripts > 1) RunWrapped(program, args, options, terminal, out, null, scripts - 1);
  if (launcher == 0) ExecLauncher(program, args, options, terminal, out, null);
  if (launcher < 0) _exit(126);
  int status = 0;
  while (waitpid(launcher, &status, 0) < 0)
    if (errno != EINTR) _exit(126);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// In a job's process, as `unshare -pf` runs the launcher: the launcher is its child and the
// first process of a new pid namespace, in the job's group, and it ends as the launcher did.
[[noreturn]] void RunInPidNamespace(const std::string& program, const std::vector<std::string>& args,
                                    const RunOptions& options, int terminal, int out, int null) {
  if (unshare(CLONE_NEWPID) != 0) _exit(126);
  RunWrapped(program, args, options, terminal, out, null);
}

// In a job's process, as a script that runs the launcher with `( P & )`: a process started
// for it starts the launcher, reports its id on `events` and on `report`, and ends, so that
// the launcher's parent is gone. With `siblingStays` the script stays on until it is
// killed; otherwise it ends too.
[[noreturn]] void RunWithParentGone(const std::string& program, const std::vector<std::string>& args,
                                    const RunOptions& options, int terminal, int out, int null, int events,
                                    int report, bool siblingStays) {
  const pid_t between = fork();
  if (between == 0) {
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) _exit(126);
    const pid_t launcher = fork();
    if (launcher == 0) {
      char ready;
      if (read(go[0], &ready, 1) != 1) _exit(126);
      ExecLauncher(program, args, options, terminal, out, null);
    }
    // Reported before the launcher starts, so that the id comes before any stop.
    if (launcher < 0 || write(events, &launcher, sizeof launcher) != sizeof launcher ||
        write(report, &launcher, sizeof launcher) != sizeof launcher || write(go[1], "g", 1) != 1)
      _exit(126);
    _exit(0);
  }
  if (between < 0) _exit(126);
  for (int fd : {out, events, report}) close(fd);
  int status = 0;
  while (waitpid(between, &status, 0) < 0)
    if (errno != EINTR) _exit(126);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(126);
  if (!siblingStays) _exit(0);
  for (;;) pause();
}

// The status a stand-in shell or keeper ends with for a job that ended with `status`.
int EndingOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// In the forked session leader, as a job-control shell: runs the launcher as its
// foreground job (or in the background), reports the job's id on `events`, takes the
// terminal back when the job stops and reports the stop there, continues it as `commands`
// say ('f' in the foreground, 'b' in the background), takes the terminal from it while it
// runs ('t') or gives it the terminal without continuing it ('g'), sends its group a signal
// ('s' and the signal; 'k' and the signal: then SIGCONT), and ends as the job did. It
// leaves the terminal's modes alone. A job whose launcher's parent is gone may end before
// the launcher: the shell then serves on until the test is gone, and `report` tells the
// keeper above it the launcher's id.
[[noreturn]] void RunAsShell(const std::string& program, const std::vector<std::string>& args, int terminal, int out,
                             int null, int commands, int events, const TerminalOptions& options, int report) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) _exit(126);
  pid_t job = fork();
  if (job == 0) {
    char ready;
    if (setpgid(0, 0) != 0 || read(go[0], &ready, 1) != 1) _exit(126);
    RunOptions jobOptions;
    jobOptions.IgnoreSigttin = options.IgnoreSigttin;
    jobOptions.IgnoreSighup = options.IgnoreSighup;
    jobOptions.BlockSigttin = options.BlockSigttin;
    jobOptions.BlockSigterm = options.BlockSigterm;
    if (options.Scripts > 0) RunWrapped(program, args, jobOptions, terminal, out, null, options.Scripts);
    if (options.FirstOfAPidNamespace) RunInPidNamespace(program, args, jobOptions, terminal, out, null);
    if (options.ParentGone)
      RunWithParentGone(program, args, jobOptions, terminal, out, null, events, report, options.SiblingStays);
    ExecLauncher(program, args, jobOptions, terminal, out, null);
  }
  if (job < 0) _exit(126);
  // The launcher's output ends with the launcher, not with this shell.
  close(out);
  if (report >= 0) close(report);
  bool jobEnded = false;
  // A shell in the background takes its terminal back without being stopped for it.
  signal(SIGTTOU, SIG_IGN);
  setpgid(job, job);
  if (!options.StartInTheBackground && tcsetpgrp(terminal, job) != 0) _exit(126);
  if (write(events, &job, sizeof job) != sizeof job || write(go[1], "g", 1) != 1) _exit(126);
  for (;;) {
    int status = 0;
    pid_t changed = jobEnded ? 0 : waitpid(job, &status, WUNTRACED | WNOHANG);
    if (changed < 0 && errno != EINTR) _exit(126);
    if (changed == job && WIFSTOPPED(status)) {
      tcsetpgrp(terminal, getpgrp());
      char stopSignal = static_cast<char>(WSTOPSIG(status));
      if (write(events, &stopSignal, 1) != 1) _exit(126);
    } else if (changed == job) {
      if (!options.ParentGone) _exit(EndingOf(status));
      jobEnded = true;
    }
    struct pollfd command = {commands, POLLIN, 0};
    if (poll(&command, 1, 10) != 1) continue;
    char what;
    if (read(commands, &what, 1) != 1) {
      kill(-job, SIGKILL);  // the test is gone
      waitpid(job, nullptr, 0);
      _exit(126);
    }
    if (what == 't' || what == 'g') {
      tcsetpgrp(terminal, what == 't' ? getpgrp() : job);
      continue;
    }
    if (what == 's' || what == 'k') {
      char signal = 0;
      if (read(commands, &signal, 1) != 1) _exit(126);
      kill(-job, signal);
      if (what == 'k') kill(-job, SIGCONT);
      continue;
    }
    if (what == 'f') tcsetpgrp(terminal, job);
    kill(-job, SIGCONT);
  }
}

// In the forked child, for a Job whose launcher's parent is gone: takes in the processes
// orphaned below it (the launcher among them) as they lose their parents, runs the shell
// below in a session of its own, which ties no group of the shell's session to this
// process, and ends as the launcher did, the job and the shell killed after it.
[[noreturn]] void KeepLauncher(const std::string& program, const std::vector<std::string>& args, int terminal,
                               int out, int null, int commands, int events, const TerminalOptions& options) {
  int report[2];
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(report, O_CLOEXEC) != 0) _exit(126);
  const pid_t shell = fork();
  if (shell == 0) {
    close(report[0]);
    LeadTerminalSession(terminal);
    RunAsShell(program, args, terminal, out, null, commands, events, options, report[1]);
  }
  for (int fd : {report[1], out, commands, events}) close(fd);
  pid_t launcher = -1;
  if (shell < 0 || read(report[0], &launcher, sizeof launcher) != sizeof launcher) launcher = -1;
  const pid_t group = launcher > 0 ? getpgid(launcher) : -1;
  int ending = 126;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;
    if (ended != launcher) continue;
    ending = EndingOf(status);
    if (group > 0) kill(-group, SIGKILL);
    kill(shell, SIGKILL);
  }
  _exit(ending);
}

}  // namespace

TerminalRun::TerminalRun(const std::string& program, const std::vector<std::string>& args,
                         const TerminalOptions& options) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
  const char* name = ptsname(master);
  if (name == nullptr) return;
  terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int pipeEnds[2];
  if (terminal < 0 || pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  if (options.StartWithEchoOff) {
    termios modes{};
    if (tcgetattr(terminal, &modes) != 0) return;
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(terminal, TCSANOW, &modes) != 0) return;
  }
  if (tcgetattr(terminal, &modesAtStart) != 0) return;
  int commands[2] = {-1, -1}, events[2] = {-1, -1};
  if (options.Role == TerminalRole::Job && (pipe2(commands, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0)) return;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid = null < 0 ? -1 : fork();
  if (pid == 0) {
    // The test's own ends: a shell that held them would never see the test go, nor the
    // terminal hang up when the test closes its side.
    for (int end : {commands[1], events[0], master})
      if (end >= 0) close(end);
    if (options.Role == TerminalRole::Job && options.ParentGone)
      KeepLauncher(program, args, terminal, pipeEnds[1], null, commands[0], events[1], options);
    if (options.Role != TerminalRole::Detached) LeadTerminalSession(terminal);
    if (options.Role == TerminalRole::Background) RunInBackground(program, args, terminal, pipeEnds[1], null);
    if (options.Role == TerminalRole::Job)
      RunAsShell(program, args, terminal, pipeEnds[1], null, commands[0], events[1], options, -1);
    ExecLauncher(program, args, RunOptions{}, terminal, pipeEnds[1], null);
  }
  if (null >= 0) close(null);
  close(pipeEnds[1]);
  out = pipeEnds[0];
  for (int end : {commands[0], events[1]})
    if (end >= 0) close(end);
  shellCommands = commands[1];
  shellEvents = events[0];
  if (options.Role == TerminalRole::Detached || options.Role == TerminalRole::Foreground) launcher = pid;
  if (shellEvents >= 0 && pid > 0) {
    job = ReadStartedId();
    if (job < 0) pid = -1;
    if (options.Scripts == 0 && !options.ParentGone && !options.FirstOfAPidNamespace) launcher = job;
    if (options.ParentGone && job > 0) launcher = ReadStartedId();
  }
}

pid_t TerminalRun::ReadStartedId() {
  pid_t started = -1;
  if (!Testing::ReadableWithin(shellEvents, Testing::kRunPatience, "the stand-in shell to report a process it started"))
    return -1;
  ssize_t n;
  while ((n = read(shellEvents, &started, sizeof started)) < 0 && errno == EINTR) {
  }
  return n == sizeof started ? started : -1;
}

TerminalRun::~TerminalRun() {
  // A Job's shell kills its job when the test is gone: the job may be stopped.
  if (shellCommands >= 0) {
    close(shellCommands);
    shellCommands = -1;
    if (pid > 0) Testing::PollWithin(Testing::kPatience, "the stand-in shell to end with its job", [&] { return Ended(); });
  }
  if (pid > 0 && !reaped) status = Testing::KillAndReap(pid, "the launcher on the terminal").Raw;
  for (int fd : {master, terminal, out, shellCommands, shellEvents})
    if (fd >= 0) close(fd);
}

bool TerminalRun::EchoOn() const {
  termios modes{};
  return tcgetattr(terminal, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
}

termios TerminalRun::Modes() const {
  termios modes{};
  if (tcgetattr(terminal, &modes) != 0) modes = termios{};
  return modes;
}

bool TerminalRun::SetModes(const termios& modes) { return tcsetattr(terminal, TCSANOW, &modes) == 0; }

int TerminalRun::WaitForStop(int millis) {
  struct pollfd event = {shellEvents, POLLIN, 0};
  int ready;
  while ((ready = poll(&event, 1, millis)) < 0 && errno == EINTR) {
  }
  char stopSignal = 0;
  if (ready != 1 || read(shellEvents, &stopSignal, 1) != 1) return 0;
  return static_cast<unsigned char>(stopSignal);
}

void TerminalRun::Continue(bool foreground) { WriteAll(shellCommands, foreground ? "f" : "b"); }

bool TerminalRun::TakeTerminal() {
  const pid_t job = ForegroundGroup();
  WriteAll(shellCommands, "t");
  return Testing::PollWithin(Testing::kPatience, "the stand-in shell to take the terminal from its job", [&] {
    const pid_t now = ForegroundGroup();
    return now != job && now > 0;
  });
}

bool TerminalRun::GiveTerminal() {
  WriteAll(shellCommands, "g");
  return Testing::PollWithin(Testing::kPatience, "the stand-in shell to give the terminal to its job",
                             [&] { return ForegroundGroup() == job; });
}

void TerminalRun::SignalJob(int signal, bool thenContinue) {
  const char command[] = {thenContinue ? 'k' : 's', static_cast<char>(signal)};
  WriteAll(shellCommands, std::string(command, sizeof command));
}

pid_t TerminalRun::ForegroundGroup() const { return tcgetpgrp(master); }

bool TerminalRun::WaitForEchoOff() {
  bool off = false;
  Testing::PollWithin(Testing::kRunPatience, "the launcher to switch the echo off", [&] {
    off = !EchoOn();
    return off || Ended();
  });
  return off;
}

bool TerminalRun::ReadMore() {
  return Testing::ReadSomeWithin(out, stdoutText, Testing::kRunPatience, "the launcher's output") ==
         Testing::ReadOutcome::kData;
}

bool TerminalRun::ReadUntil(const std::string& text) {
  while (stdoutText.find(text) == std::string::npos)
    if (!ReadMore()) return false;
  return true;
}

bool TerminalRun::Shows(const std::string& text) {
  for (;;) {
    if (stdoutText.find(text) != std::string::npos) return true;
    struct pollfd ready = {out, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || !ReadMore()) return false;
  }
}

void TerminalRun::Type(const std::string& text) { WriteAll(master, text); }

int TerminalRun::Finish() {
  while (ReadMore()) {
  }
  if (!reaped) {
    const Testing::ChildEnd end = Testing::ReapWithin(pid, Testing::kRunPatience, "the launcher on the terminal");
    if (!end.Reaped) return -1;
    status = end.Raw;
    reaped = true;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TerminalRun::Ended() {
  if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  return reaped;
}

int TerminalRun::EndSignal() const { return reaped && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

bool TerminalRun::FillOutput() {
  // A description of its own: the launcher's end must stay blocking.
  std::string self = "/proc/self/fd/" + std::to_string(out);
  int filler = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return false;
  const std::string piece(4096, '#');
  for (size_t size = piece.size(); size > 0;) {
    ssize_t n = write(filler, piece.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      size /= 2;  // a smaller piece may still find room
      continue;
    }
    if (n <= 0) break;
  }
  close(filler);
  return true;
}

std::string TerminalRun::Echoed() {
  std::string echoed;
  int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  char buffer[256];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<size_t>(n));
  fcntl(master, F_SETFL, flags);
  return echoed;
}

void TerminalRun::HangUp() {
  close(master);
  master = -1;
}

std::string TerminalRun::Unread() {
  // A description of its own that does not block: the launcher's must stay as it is.
  const std::string self = "/proc/self/fd/" + std::to_string(terminal);
  const int reader = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reader < 0) return "";
  std::string unread;
  char buffer[256];
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) unread.append(buffer, static_cast<size_t>(n));
  close(reader);
  return unread;
}

namespace {

// The fields of /proc/PID/stat after the name, from the state on; empty when it is gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may hold anything, blanks and parentheses included.
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Positions in StatFields: the state, the parent, and the user and system times in clock ticks.
constexpr size_t kStateField = 0;
constexpr size_t kParentField = 1;
constexpr size_t kUserTicksField = 11;
constexpr size_t kSystemTicksField = 12;

}  // namespace

bool PidNamespacesAvailable() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWPID) == 0 ? 0 : 1);
  if (child < 0) return false;
  const Testing::ChildEnd end = Testing::ReapWithin(child, Testing::kPatience, "the trial of a pid namespace");
  return end.ExitedWith(0);
}

char ProcessState(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return fields.size() > kStateField ? fields[kStateField][0] : 0;
}

pid_t ParentProcess(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return fields.size() > kParentField ? static_cast<pid_t>(std::stol(fields[kParentField])) : 0;
}

long ProcessorMillis(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (fields.size() <= kSystemTicksField || ticksPerSecond <= 0) return -1;
  const long long ticks = std::stoll(fields[kUserTicksField]) + std::stoll(fields[kSystemTicksField]);
  return static_cast<long>(ticks * 1000 / ticksPerSecond);
}

PipedRun::PipedRun(const std::string& program, const std::vector<std::string>& args, bool nonBlockingInput) {
  int in[2], outEnds[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(outEnds, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  input = in[1];
  inputEnd = in[0];
  out = outEnds[0];
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int flags = fcntl(inputEnd, F_GETFL);
  if (null >= 0 && flags != -1 && (!nonBlockingInput || fcntl(inputEnd, F_SETFL, flags | O_NONBLOCK) == 0)) {
    pid = fork();
    if (pid == 0) ExecLauncher(program, args, RunOptions{}, inputEnd, outEnds[1], null);
  }
  if (null >= 0) close(null);
  close(outEnds[1]);
}

PipedRun::~PipedRun() {
  if (pid > 0 && !reaped) Testing::KillAndReap(pid, "the launcher on a pipe");
  for (int fd : {input, inputEnd, out})
    if (fd >= 0) close(fd);
}

bool PipedRun::ReadUntil(const std::string& text) {
  while (stdoutText.find(text) == std::string::npos)
    if (Testing::ReadSomeWithin(out, stdoutText, Testing::kRunPatience, "the launcher's output") !=
        Testing::ReadOutcome::kData)
      return false;
  return true;
}

void PipedRun::Type(const std::string& text) { WriteAll(input, text); }

int PipedRun::InputFlags() const { return fcntl(inputEnd, F_GETFL); }

int PipedRun::Finish() {
  if (input >= 0) close(input);
  input = -1;
  const Testing::ChildEnd end =
      Testing::CollectAndReapWithin(pid, {{out, &stdoutText}}, Testing::kRunPatience, "the launcher on a pipe");
  reaped = end.Reaped;
  return end.Status;
}

bool SameModes(const termios& left, const termios& right) {
  return left.c_iflag == right.c_iflag && left.c_oflag == right.c_oflag && left.c_cflag == right.c_cflag &&
         left.c_lflag == right.c_lflag && left.c_line == right.c_line &&
         std::memcmp(left.c_cc, right.c_cc, sizeof left.c_cc) == 0 && cfgetispeed(&left) == cfgetispeed(&right) &&
         cfgetospeed(&left) == cfgetospeed(&right);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string BareLauncher() { return ORMIVANE_BARE_LAUNCHER; }
std::string ProbeTool() { return ORMIVANE_PROBE_TOOL; }
std::string ProbeLauncher() { return ORMIVANE_PROBE_LAUNCHER; }
std::string PackedProduct() { return ORMIVANE_PACKED_PRODUCT; }

}  // namespace LauncherTest
