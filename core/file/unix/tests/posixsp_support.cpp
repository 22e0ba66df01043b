// Child processes for the POSIX tests.
#include "core/file/unix/tests/posixsp_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace PosixTest {

namespace {

// Forks a child that runs `body` and exits with its answer (124 for an exception); the
// child's pid, or -1.
pid_t StartChild(const std::function<int()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int status = 125;
  try {
    status = body();
  } catch (...) {
    status = 124;
  }
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

int RunInChild(const std::function<int()>& body, int* signal) {
  return RunInChildWithin(body, static_cast<int>(Testing::kRunPatience.count()), signal);
}

int RunInChildWithin(const std::function<int()>& body, int seconds, int* signal) {
  pid_t pid = StartChild(body);
  if (pid < 0) return -1;
  const Testing::ChildEnd end = Testing::ReapWithin(pid, std::chrono::seconds(seconds), "the test's child");
  if (end.Signal != 0 && signal != nullptr) *signal = end.Signal;
  return end.Status;
}

bool EnterPrivateMounts(std::string* why) {
  if (geteuid() != 0) {
    *why = "a mount namespace of its own needs root";
    return false;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool MountInPrivateNamespace(const char* source, const std::string& target, const char* type, const char* options) {
  std::string why;
  if (!EnterPrivateMounts(&why)) {
    std::printf("%s\n", why.c_str());
    return false;
  }
  if (mount(source, target.c_str(), type, 0, options) != 0) {
    std::printf("mounting %s on %s: %s\n", type, target.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

int RunInChildWithoutProc(const std::function<int()>& body, int seconds) {
  return RunInChildWithin(
      [&] {
        if (!MountInPrivateNamespace("none", "/proc", "tmpfs", "size=4k")) return kChildCannotSetUp;
        return body();
      },
      seconds);
}

bool MainThreadEnded() {
  const std::string stat = "/proc/self/task/" + std::to_string(getpid()) + "/stat";
  char line[512] = {};
  FILE* file = std::fopen(stat.c_str(), "re");
  if (file == nullptr) return false;
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* state = read ? std::strrchr(line, ')') : nullptr;
  return state != nullptr && state[1] == ' ' && state[2] == 'Z';
}

bool DropPrivileges() {
  // The catalog comes from the test program's own archive, which the unprivileged user may
  // not be able to reach (a checkout in root's home folder): load it while still allowed.
  Common::GetCodeText(Common::FILE_OPEN_ERROR);
  return setgid(kNobody) == 0 && setuid(kNobody) == 0 && geteuid() == kNobody;
}

int OpenDescriptorCount() {
  // The first message lookup opens the archive behind the catalog, which stays open.
  Common::GetCodeText(Common::FILE_OPEN_ERROR);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

}  // namespace PosixTest
