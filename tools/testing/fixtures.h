// Test support for the archive tests: the project's fixture tool
// (tools/fixtures/make_archive.py) run into a temporary directory, runs of programs, and
// whole-file helpers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/testing/bounded_wait.h"
#include "tools/testing/temp_dir.h"

namespace Testing {

// Runs a program with its arguments and waits at most `limit` for it (then it is killed
// and the test fails); its exit status, or -1 when it could not be started or did not
// exit normally.
int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kRunPatience);

// What a program run by RunCaptured did: its exit status (-1 when it did not exit), the
// signal that ended it (0 when none) and its standard output.
struct ProcessResult {
  int Status = -1;
  int Signal = 0;
  std::string Output;
};

// Runs a program with `environment` changes ("NAME=VALUE" sets, "NAME" alone unsets) and
// collects its standard output; its standard error is left alone. It may take `limit`
// in all; then it is killed (Signal SIGKILL) and the test fails.
ProcessResult RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                          std::chrono::milliseconds limit = kRunPatience);

// The fixture tool's subcommands (see its usage text); false when it failed.
bool MakeZip(const std::string& out, const std::string& jsonSpec);
bool MakeElf(const std::string& out, const std::string& jsonSpec);
bool EmbedArchive(const std::string& program, const std::string& archive, const std::string& out,
                  bool decoy = false);
bool MakeCatalog(const std::string& out, const std::vector<std::string>& options = {});

std::vector<unsigned char> ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
bool CopyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

// The catalog the build generated (the one every test program carries in its archive).
std::string CatalogPath();

}  // namespace Testing
