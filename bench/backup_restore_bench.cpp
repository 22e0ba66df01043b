// Per-entry cost of "BKUP" and "RSTR" on many entries of one kind: by default 10,000 files
// of 200 to 700 bytes in three modes and three owners, a user.* attribute on every fourth;
// with --kind as many directories, FIFOs, links or device nodes (root only) in the same
// modes and owners. Each is backed up and then restored into a fresh directory. With
// --names=nested the directory handed in is the scratch directory and each name holds
// the entry's directory ("src/f1"), so that the walk to that directory is measured; with
// --names=link it goes through a link of the caller's in the scratch directory as well
// ("lsrc/f1", lsrc a link to src).
// bench/compare_backup_restore runs it built from several commits, alternated.
//
//   ormivane_backup_restore_bench SCRATCH [ROUNDS] [--stop-after=setup|backup] [--over-existing]
//                                 [--kind=file|dir|fifo|link|node] [--names=plain|nested|link]
//
// prints one line per round: "backup_us_per_file B restore_us_per_file R" (per entry), wall-clock
// time, then the same as CPU time of the process ("backup_cpu_us_per_file ..."), which
// other programs running on the machine disturb less. With
// --stop-after the program ends after the set-up or after one backup round, so that a
// system-call count of the runs can be told apart by phase. With --over-existing each file
// is restored over the file an unmeasured restore made there before.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file/unix/tests/posix_backup_fixture.h"

namespace {

constexpr int kFiles = 10000;
constexpr size_t kSmallestFileBytes = 200;
constexpr size_t kFileBytesSpread = 501;
constexpr mode_t kModes[] = {0644, 0600, 0755};
constexpr uid_t kOwners[] = {0, 1, 2};
constexpr int kAttributeEvery = 4;

using Clock = std::chrono::steady_clock;

double CpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

std::string FileName(int i) { return "f" + std::to_string(i); }

// Makes entry `path` of `kind` other than a file; false when that failed.
bool MakeEntry(const std::string& kind, const std::string& path, mode_t mode) {
  if (kind == "dir") return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
  if (kind == "fifo") return mkfifo(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
  if (kind == "link") return symlink("target/of/a/link", path.c_str()) == 0;
  if (kind == "node") return mknod(path.c_str(), S_IFCHR | mode, makedev(1, 3)) == 0 && chmod(path.c_str(), mode) == 0;
  return false;
}

void MakeSourceEntries(const std::string& source, const std::string& kind) {
  std::filesystem::create_directory(source);
  const bool root = geteuid() == 0;
  int attributesRefused = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = source + "/" + FileName(i);
    if (kind != "file") {
      if (!MakeEntry(kind, path, kModes[i % 3])) {
        std::perror(path.c_str());
        std::exit(1);
      }
      if (root && lchown(path.c_str(), kOwners[i % 3], kOwners[i % 3]) != 0) std::abort();
      continue;
    }
    const std::string content(kSmallestFileBytes + static_cast<size_t>(i * 7919) % kFileBytesSpread,
                              static_cast<char>('a' + i % 26));
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) std::abort();
    std::fclose(file);
    chmod(path.c_str(), kModes[i % 3]);
    if (root && chown(path.c_str(), kOwners[i % 3], kOwners[i % 3]) != 0) std::abort();
    if (i % kAttributeEvery == 0 && setxattr(path.c_str(), "user.bench", "value", 5, 0) != 0) ++attributesRefused;
  }
  if (attributesRefused > 0) std::fprintf(stderr, "note: the file system refused user.* attributes\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH [ROUNDS] [--stop-after=setup|backup] [--over-existing] [--kind=KIND]\n",
                 argv[0]);
    return 2;
  }
  const std::string scratch = argv[1];
  int rounds = 1;
  std::string stopAfter;
  bool overExisting = false;
  std::string kind = "file";
  std::string names_form = "plain";
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--stop-after=", 13) == 0)
      stopAfter = argv[i] + 13;
    else if (std::strncmp(argv[i], "--kind=", 7) == 0)
      kind = argv[i] + 7;
    else if (std::strncmp(argv[i], "--names=", 8) == 0)
      names_form = argv[i] + 8;
    else if (std::strcmp(argv[i], "--over-existing") == 0)
      overExisting = true;
    else
      rounds = std::atoi(argv[i]);
  }

  const std::string source = scratch + "/src";
  const std::string target = scratch + "/dst";
  std::filesystem::remove_all(source);
  std::filesystem::remove_all(target);
  if (kind != "file" && kind != "dir" && kind != "fifo" && kind != "link" && kind != "node") {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  if (names_form != "plain" && names_form != "nested" && names_form != "link") {
    std::fprintf(stderr, "unknown form of names %s\n", names_form.c_str());
    return 2;
  }
  MakeSourceEntries(source, kind);
  const bool linked = names_form == "link";
  if (linked) {
    std::filesystem::remove(scratch + "/lsrc");
    std::filesystem::remove(scratch + "/ldst");
    if (symlink("src", (scratch + "/lsrc").c_str()) != 0 || symlink("dst", (scratch + "/ldst").c_str()) != 0) {
      std::perror("symlink");
      return 1;
    }
  }
  if (stopAfter == "setup") return 0;

  // The names as the backup and the restore give them, to the directory each is sent to.
  const std::string sourcePrefix = names_form == "plain" ? "" : linked ? "lsrc/" : "src/";
  const std::string targetPrefix = names_form == "plain" ? "" : linked ? "ldst/" : "dst/";
  std::vector<std::string> names;
  std::vector<std::u16string> wideNames;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(sourcePrefix + FileName(i));
    wideNames.push_back(Common::ToUtf16((targetPrefix + FileName(i)).c_str()).c_str());
  }
  posix_dir sourceDir(names_form == "plain" ? source : scratch);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::vector<BackupTesting::RecordedChunk>> streams(kFiles);
    Clock::time_point start = Clock::now();
    double cpuStart = CpuMicros();
    for (int i = 0; i < kFiles; ++i) {
      BackupTesting::RecordingSink sink;
      if (PosixBackupTest::SendBackup(sourceDir, names[i].c_str(), &sink)) {
        std::fprintf(stderr, "the backup of %s failed\n", names[i].c_str());
        return 1;
      }
      streams[i] = std::move(sink.chunks);
    }
    const double backup = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFiles;
    const double backupCpu = (CpuMicros() - cpuStart) / kFiles;
    if (stopAfter == "backup") return 0;

    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    posix_dir targetDir(names_form == "plain" ? target : scratch);
    for (int i = 0; overExisting && i < kFiles; ++i)
      if (PosixBackupTest::SendRestore(targetDir, wideNames[i].c_str(), streams[i])) return 1;
    start = Clock::now();
    cpuStart = CpuMicros();
    for (int i = 0; i < kFiles; ++i) {
      if (PosixBackupTest::SendRestore(targetDir, wideNames[i].c_str(), streams[i])) {
        std::fprintf(stderr, "the restore of %s failed\n", names[i].c_str());
        return 1;
      }
    }
    const double restore = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFiles;
    const double restoreCpu = (CpuMicros() - cpuStart) / kFiles;
    std::printf("backup_us_per_file %.2f restore_us_per_file %.2f backup_cpu_us_per_file %.2f restore_cpu_us_per_file %.2f\n",
                backup, restore, backupCpu, restoreCpu);
    std::fflush(stdout);
  }
  // The scratch directory is left to the caller, so that no clean-up counts in a phase.
  return 0;
}
