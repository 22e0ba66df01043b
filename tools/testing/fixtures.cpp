// Test support: runs of programs and the fixture tool.
#include "tools/testing/fixtures.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// The process environment, read by both runs: RunProgram hands it to the child unchanged,
// RunCaptured copies it and applies its changes to the copy.
extern char** environ;

namespace Testing {

// Each argument pointer points into the caller's strings, which outlive the spawn; posix_spawnp
// searches PATH for argv[0]. A failed spawn returns -1 without any wait.
int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return ReapWithin(pid, limit, argv[0]).Status;
}

ProcessResult RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::milliseconds limit) {
  ProcessResult result;
  std::vector<std::string> env;
  // Changes apply in order to a copy of the environment. "LANG=C" drops every "LANG=" entry and
  // appends itself; "LANG" alone only drops. The match takes the name with its '=', so
  // "LANGUAGE=x" survives a change to LANG.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : environment) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  std::vector<char*> envp;
  // These pointers point into env's strings, so env must not grow or shrink after this loop.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Programs that are expected to abort leave no core files behind.
  struct rlimit noCore = {0, 0};
  // Set in this process before spawning, so the child inherits it.
  setrlimit(RLIMIT_CORE, &noCore);
  int out[2];
  if (pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps the write end only as its standard output; closing both original descriptors
  // in it means the read sees the end once the child closes that output.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  // Unlike RunProgram, posix_spawn does no PATH search: argv[0] must be a path.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own copy of the write end would keep the pipe open and the read below would never
  // see its end.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  // One limit for the output and the end together; a program whose output did not end in
  // it is killed at once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reading comes before reaping: a child blocked on a full pipe would never exit while the parent
  // waited for it.
  const bool outputEnded = ReadToEndWithin(out[0], result.Output, limit, argv[0] + "'s output");
  close(out[0]);
  // The reap gets what the read left of the limit, clamped at zero: a read that took 1000 ms of a
  // 1000 ms limit leaves the reap nothing more to wait.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const ChildEnd end = outputEnded ? ReapWithin(pid, std::max(left, std::chrono::milliseconds(0)), argv[0])
                                   : KillAndReap(pid, argv[0]);
  result.Status = end.Status;
  result.Signal = end.Signal;
  return result;
}

namespace {
bool RunTool(std::vector<std::string> args) {
  // The interpreter and the tool's path come from the build; only exit status 0 counts as success.
  args.insert(args.begin(), {ORMIVANE_PYTHON, ORMIVANE_FIXTURE_TOOL});
  return RunProgram(args) == 0;
}
}  // namespace

bool MakeZip(const std::string& out, const std::string& jsonSpec) { return RunTool({"zip", out, jsonSpec}); }

bool MakeElf(const std::string& out, const std::string& jsonSpec) { return RunTool({"elf", out, jsonSpec}); }

bool EmbedArchive(const std::string& program, const std::string& archive, const std::string& out, bool decoy) {
  std::vector<std::string> args = {"embed", program, archive, out, "--objcopy", ORMIVANE_OBJCOPY};
  if (decoy) args.push_back("--decoy");
  return RunTool(args);
}

bool MakeCatalog(const std::string& out, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"catalog", out};
  args.insert(args.end(), options.begin(), options.end());
  return RunTool(args);
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  // Opened at its end so that tellg gives the size; any failure, like an empty file, gives an
  // empty vector.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<unsigned char> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool CopyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::error_code error;
  // The chmod sets `mode` exactly, whatever the source's mode; false when the copy or the chmod
  // fails.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  return !error && chmod(to.c_str(), mode) == 0;
}

std::string CatalogPath() { return ORMIVANE_CATALOG_PATH; }

}  // namespace Testing
