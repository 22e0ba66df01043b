// The launcher's standard output end to end, with the probe as its tool: a reader that is
// only slow gets every byte, also through a descriptor someone else set non-blocking; an
// output that cannot take the run's bytes ends it without 0; a reader that goes away ends
// the run at once, the directory removed, while the tool keeps the caller's SIGPIPE and a
// SIGPIPE sent from outside still ends the launcher as any signal does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "packer/tests/launcher_support.h"
#include "tools/testing/bounded_wait.h"
#include "tools/testing/temp_dir.h"

namespace {

using Testing::kPatience;
using Testing::kRunPatience;

const std::regex kUnpackDirLine("Unpack files to (/tmp/[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/)\n");

std::string UnpackDir(const std::string& output) {
  std::smatch found;
  return std::regex_search(output, found, kUnpackDirLine) ? found[1].str() : std::string();
}

// What the probe's "big:N" writes.
std::string Big(size_t bytes) {
  std::string text;
  char line[32];
  for (long number = 1; text.size() < bytes; ++number) {
    std::snprintf(line, sizeof line, "line %09ld\n", number);
    text += line;
  }
  text.resize(bytes);
  return text;
}

std::string ToolOutput(const std::string& output) {
  static const std::string kStart = "Start executing...\n\n";
  size_t at = output.find(kStart);
  return at == std::string::npos ? std::string("<not started>") : output.substr(at + kStart.size());
}

// How the launcher's standard output is set up.
struct Output {
  bool NonBlocking = false;       // its file description set O_NONBLOCK, as by whoever shares it
  int PipeBytes = 0;              // the pipe's capacity, 0 for the system's
  size_t PrefilledBytes = 0;      // bytes in the pipe before the launcher starts
  bool ReaderGoneAtStart = false;  // the reading end is closed before the launcher starts
  std::string File;               // a file in place of the pipe
  bool IgnoreSigpipe = false;     // the launcher starts with SIGPIPE ignored
  bool KeepWriter = false;        // the test keeps a writing end of the pipe (Fill)
  bool FullAtStart = false;       // with KeepWriter: the pipe is full when the launcher starts
  rlim_t FileSizeLimit = 0;       // the launcher's RLIMIT_FSIZE, 0 for none
};

Output NonBlockingPipe() {
  Output output;
  output.NonBlocking = true;
  return output;
}

Output FileOutput(const std::string& path) {
  Output output;
  output.File = path;
  return output;
}

// A pipe of `capacity` bytes that holds `prefilled` of them before the launcher starts.
Output PrefilledPipe(int capacity, size_t prefilled) {
  Output output;
  output.PipeBytes = capacity;
  output.PrefilledBytes = prefilled;
  return output;
}

Output NoReader() {
  Output output;
  output.ReaderGoneAtStart = true;
  return output;
}

Output SigpipeIgnored(bool ignored) {
  Output output;
  output.IgnoreSigpipe = ignored;
  return output;
}

// A launcher started with the probe payload, /dev/null as its standard input and error,
// and its standard output as `output` says; `out` reads it (-1 for a file).
class Launch {
 public:
  Launch(const std::vector<std::string>& args, const Output& output) {
    int ends[2] = {-1, -1};
    if (output.File.empty()) {
      if (pipe2(ends, O_CLOEXEC) != 0) return;
      if (output.PipeBytes != 0 && fcntl(ends[1], F_SETPIPE_SZ, output.PipeBytes) != output.PipeBytes) {
        ADD_FAILURE() << "the pipe cannot be given " << output.PipeBytes << " bytes";
        return;
      }
      if (output.NonBlocking) fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
      if (output.PrefilledBytes != 0) {
        const std::string fill(output.PrefilledBytes, '#');
        if (write(ends[1], fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) return;
      }
      if (output.ReaderGoneAtStart) {
        close(ends[0]);
        ends[0] = -1;
      }
    } else {
      ends[1] = open(output.File.c_str(), O_WRONLY | O_CLOEXEC);
      if (ends[1] < 0) return;
    }
    if (output.KeepWriter) writer = ends[1];
    if (output.FullAtStart) prefilled = Fill();
    const std::string program = LauncherTest::ProbeLauncher();
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(ends[1], STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      signal(SIGPIPE, output.IgnoreSigpipe ? SIG_IGN : SIG_DFL);
      if (output.FileSizeLimit != 0) {
        struct rlimit limit = {output.FileSizeLimit, output.FileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (!output.KeepWriter) close(ends[1]);
    out = ends[0];
  }
  ~Launch() {
    CloseWriter();
    if (out != -1) close(out);
    if (pid > 0 && !reaped) Testing::KillAndReap(pid, "the launcher");
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool Started() const { return pid > 0; }
  // The bytes that filled the pipe before the launcher started.
  size_t Prefilled() const { return prefilled; }

  // Reads until `text` has come; false at the end of the output.
  bool ReadUntil(const std::string& text) {
    while (read.find(text) == std::string::npos) {
      if (Testing::ReadSomeWithin(out, read, kRunPatience, "\"" + text + "\" from the launcher") !=
          Testing::ReadOutcome::kData)
        return false;
    }
    return true;
  }

  // Reads until `bytes` have come in all.
  bool ReadBytes(size_t bytes) {
    while (read.size() < bytes) {
      if (Testing::ReadSomeWithin(out, read, kRunPatience, "the launcher's first bytes") != Testing::ReadOutcome::kData)
        return false;
    }
    return true;
  }

  // The reader goes away.
  void CloseOutput() {
    close(out);
    out = -1;
  }

  // Through the test's writing end (a non-blocking pipe): '#' bytes until the pipe takes
  // no more, so that the launcher's next write finds it full. The count written.
  size_t Fill() {
    const std::string fill(4096, '#');
    size_t filled = 0;
    for (;;) {
      ssize_t written = write(writer, fill.data(), fill.size());
      if (written > 0) {
        filled += static_cast<size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      break;
    }
    return filled;
  }

  void CloseWriter() {
    if (writer != -1) close(writer);
    writer = -1;
  }

  // The bytes waiting in the pipe.
  int Waiting() const {
    int bytes = 0;
    return ioctl(out, FIONREAD, &bytes) == 0 ? bytes : -1;
  }

  // The rest of the output, if it is still read, and the launcher's end, within kPatience
  // of the moment this is called: a launcher that outlives its reader fails here.
  Testing::ChildEnd Finish() {
    if (out != -1) Testing::ReadToEndWithin(out, read, kRunPatience, "the rest of the launcher's output");
    reaped = true;
    return Testing::ReapWithin(pid, kPatience, "the launcher");
  }

  const std::string& Read() const { return read; }

 private:
  pid_t pid = -1;
  int out = -1;
  int writer = -1;
  size_t prefilled = 0;
  bool reaped = false;
  std::string read;
};

// ---- a reader that is only slow ------------------------------------------------------------------

// The launcher's output is a pipe set non-blocking, full when the launcher starts and full
// again when the tool starts writing: every byte still arrives, and the run ends as the
// tool did.
TEST(LauncherConsole, ASlowReaderOfANonBlockingOutputGetsEveryByte) {
  constexpr size_t kToolBytes = 1000000;
  Testing::TempDir dir;
  const std::string go = dir.File("go");
  Output output = NonBlockingPipe();
  output.KeepWriter = true;
  output.FullAtStart = true;
  Launch launch({"wait-for:" + go, "big:" + std::to_string(kToolBytes), "exit:0"}, output);
  ASSERT_TRUE(launch.Started());
  const size_t first = launch.Prefilled();
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(launch.ReadUntil("waiting\n")) << launch.Read().substr(0, 200);
  const size_t second = launch.Fill();
  launch.CloseWriter();
  dir.WriteFile("go", "");
  Testing::ChildEnd end = launch.Finish();
  EXPECT_TRUE(end.ExitedWith(0)) << "status " << end.Status << ", signal " << end.Signal;
  EXPECT_EQ(launch.Read().substr(0, first), std::string(first, '#'));
  const std::string tool = ToolOutput(launch.Read());
  const std::string expected = "waiting\n" + std::string(second, '#') + Big(kToolBytes);
  EXPECT_EQ(tool.size(), expected.size());
  EXPECT_TRUE(tool == expected) << "the tool's output arrived changed";
  EXPECT_FALSE(LauncherTest::PathExists(UnpackDir(launch.Read())));
}

// ---- an output that fails -----------------------------------------------------------------------

// /dev/full takes no byte: the run ends with 1 although the tool ends with 0.
TEST(LauncherConsole, AnOutputThatTakesNothingEndsTheRunWithoutZero) {
  Launch launch({"print:lost", "exit:0"}, FileOutput("/dev/full"));
  ASSERT_TRUE(launch.Started());
  Testing::ChildEnd end = launch.Finish();
  EXPECT_TRUE(end.ExitedWith(1)) << "status " << end.Status << ", signal " << end.Signal;
}

// The output is a file that takes no more once the tool's output has begun (the file size
// limit, past which a write fails with EFBIG): the run ends with 1 although the tool, whose
// further output is dropped, ends with 0.
TEST(LauncherConsole, AnOutputThatFailsWhileTheToolWritesEndsTheRunWithoutZero) {
  constexpr rlim_t kLimit = 8 << 20;  // above every unpacked file, below the tool's output
  Testing::TempDir dir;
  dir.WriteFile("out", "");
  Output output = FileOutput(dir.File("out"));
  output.FileSizeLimit = kLimit;
  Launch launch({"big:" + std::to_string(2 * kLimit), "exit:0"}, output);
  ASSERT_TRUE(launch.Started());
  Testing::ChildEnd end = launch.Finish();
  EXPECT_TRUE(end.ExitedWith(1)) << "status " << end.Status << ", signal " << end.Signal;
  struct stat written {};
  ASSERT_EQ(stat(dir.File("out").c_str(), &written), 0);
  EXPECT_EQ(static_cast<rlim_t>(written.st_size), kLimit);
  const std::string text = dir.ReadFile("out");
  const std::string unpackDir = UnpackDir(text);
  ASSERT_FALSE(unpackDir.empty());
  EXPECT_FALSE(LauncherTest::PathExists(unpackDir));
}

// ---- a reader that goes away ------------------------------------------------------------------------

// The tool writes without end; the reader leaves once the tool's first line has come, as
// `launcher | head` does: the launcher ends at once, without 0 and not by the signal, and
// its directory is gone.
TEST(LauncherConsole, AReaderLeavingWhileTheToolWritesEndsTheRun) {
  Launch launch({"big:100000000000"}, Output{});
  ASSERT_TRUE(launch.Started());
  ASSERT_TRUE(launch.ReadUntil("line 000000001\n")) << launch.Read();
  const std::string dir = UnpackDir(launch.Read());
  launch.CloseOutput();
  Testing::ChildEnd end = launch.Finish();
  EXPECT_TRUE(end.ExitedWith(1)) << "status " << end.Status << ", signal " << end.Signal;
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(LauncherTest::PathExists(dir));
  if (end.Signal != 0) LauncherTest::RemoveTree(dir);
}

// The reader leaves while the launcher prints its unpack lines: a pipe of one page holds
// exactly what comes before, so the launcher waits to write the next line until the test
// has read them and left.
TEST(LauncherConsole, AReaderLeavingDuringTheUnpackLinesEndsTheRun) {
  constexpr int kPage = 4096;
  // "ormivane_tool packed", "Start unpacking..." and "Unpack files to /tmp/GUID/".
  constexpr size_t kFirstLinesBytes = 21 + 19 + 59;
  Launch launch({"print:never-shown"}, PrefilledPipe(kPage, kPage - kFirstLinesBytes));
  ASSERT_TRUE(launch.Started());
  Testing::PollWithin(kRunPatience, "the launcher's first lines", [&] { return launch.Waiting() == kPage; });
  ASSERT_TRUE(launch.ReadBytes(kPage));
  launch.CloseOutput();
  const std::string dir = UnpackDir(launch.Read());
  Testing::ChildEnd end = launch.Finish();
  EXPECT_TRUE(end.ExitedWith(1)) << "status " << end.Status << ", signal " << end.Signal;
  ASSERT_FALSE(dir.empty()) << launch.Read().substr(kPage - kFirstLinesBytes);
  EXPECT_FALSE(LauncherTest::PathExists(dir));
  if (end.Signal != 0) LauncherTest::RemoveTree(dir);
}

// No reader at all: the banner finds none, and nothing is unpacked.
TEST(LauncherConsole, NoReaderFromTheStartEndsTheRunAtOnce) {
  Launch launch({"print:never-shown"}, NoReader());
  ASSERT_TRUE(launch.Started());
  Testing::ChildEnd end = launch.Finish();
  EXPECT_TRUE(end.ExitedWith(1)) << "status " << end.Status << ", signal " << end.Signal;
}

// ---- SIGPIPE ---------------------------------------------------------------------------------------

// The tool starts with the SIGPIPE disposition the launcher was started with.
TEST(LauncherConsole, TheToolKeepsTheCallersSigpipe) {
  struct Case {
    bool Ignored;
    const char* Line;
  } cases[] = {{false, "sigpipe default\n"}, {true, "sigpipe ignored\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    Launch launch({"sigpipe"}, SigpipeIgnored(c.Ignored));
    ASSERT_TRUE(launch.Started());
    Testing::ChildEnd end = launch.Finish();
    EXPECT_TRUE(end.ExitedWith(0)) << "status " << end.Status << ", signal " << end.Signal;
    EXPECT_EQ(ToolOutput(launch.Read()), c.Line);
  }
}

// A SIGPIPE sent to the launcher from outside ends it as any signal does, leaving the
// directory behind.
TEST(LauncherConsole, ASigpipeFromOutsideEndsTheLauncher) {
  Launch launch({"kill-parent:" + std::to_string(SIGPIPE)}, Output{});
  ASSERT_TRUE(launch.Started());
  ASSERT_TRUE(launch.ReadUntil("Files unpacked to "));
  const std::string dir = UnpackDir(launch.Read());
  Testing::ChildEnd end = launch.Finish();
  EXPECT_EQ(end.Signal, SIGPIPE) << "status " << end.Status;
  EXPECT_TRUE(LauncherTest::PathExists(dir));
  LauncherTest::RemoveTree(dir);
}

}  // namespace
