// Test support: runs a helper program of the build in a child process with a chosen
// environment, capturing what it writes to standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/testing/bounded_wait.h"

extern char** environ;

namespace Testing {

struct ChildOutcome {
  bool Exited = false;  // ended by exit, with ExitCode; otherwise ended by Signal
  int ExitCode = -1;
  int Signal = 0;
  std::string Output;  // standard output
  std::string Errors;  // standard error (an emulator may add its own lines here)
};

// A variable to set (a value) or to remove (no value) in the child's environment.
using EnvSetting = std::pair<std::string, std::optional<std::string>>;

// The path of a helper program built into `folder` of the build tree.
inline std::string HelperPath(const std::string& folder, const std::string& name) {
  return std::string(ORMIVANE_TEST_BINARY_DIR) + "/" + folder + "/" + name;
}

inline ChildOutcome RunHelper(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<EnvSetting>& settings) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    for (const EnvSetting& setting : settings)
      if (text.compare(0, setting.first.size() + 1, setting.first + "=") == 0) replaced = true;
    if (!replaced) env.push_back(text);
  }
  for (const EnvSetting& setting : settings)
    if (setting.second) env.push_back(setting.first + "=" + *setting.second);

  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);

  ChildOutcome outcome;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return outcome;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return outcome;
  }
  pid_t pid = fork();
  if (pid == 0) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // the aborting cases leave no core files behind
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return outcome;
  }
  const ChildEnd end =
      CollectAndReapWithin(pid, {{out[0], &outcome.Output}, {err[0], &outcome.Errors}}, kRunPatience, path);
  close(out[0]);
  close(err[0]);
  outcome.Exited = end.Reaped && end.Status >= 0;
  outcome.ExitCode = end.Status;
  outcome.Signal = end.Signal;
  return outcome;
}

}  // namespace Testing
