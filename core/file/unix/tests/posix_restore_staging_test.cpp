// A restored entry other than a regular file or a directory is made where no one else can
// reach it and moved to its name without replacing anything: another user who puts root's
// own entry at the name the moment the restore made its own never gets it adopted; a
// directory is made at its name, and one found there is taken. Calls the kernel or
// a system-call filter refuses (renameat2's flag, fchmodat2) fall back to older ways that
// keep this, never opening a FIFO. The other user's step runs at that very moment through
// the restore's test seam, in a child with the other user's identity.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/common/error_display.h"
#include "core/file/unix/posix_restore_testing.h"
#include "core/file/unix/tests/posix_backup_fixture.h"
#include "core/file/unix/tests/posixsp_support.h"
#include "tools/testing/syscall_filter.h"

namespace {

using BackupTesting::RecordedChunk;
using PosixBackupTest::Lstat;
using PosixBackupTest::Names;
using PosixBackupTest::SendBackup;
using PosixBackupTest::SendRestore;
using Testing::ChainErrno;

constexpr uid_t kOther = PosixTest::kNobody;
constexpr int kChildSeconds = 30;
constexpr int kDropFailed = 126;

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_I386;
#else
#error "the filter below knows x86 only"
#endif
// fchmodat2 has one number on every architecture; the C library's headers may lack it.
constexpr long kFchmodat2Call = 452;
// renameat2: 316 on x86_64, 353 on i386.
constexpr long kRenameat2Call = SYS_renameat2;

// In a child only: the system call `call` answers `answer` from now on, as a kernel or a
// container's filter that does not know it answers.
bool Refuse(long call, int answer) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(answer) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return Testing::InstallSyscallFilter(program);
}

// The step the seam runs, and what it saw; each test's child sets them.
struct Step {
  int Fired = 0;
  int Failed = 0;  // the errno of the step's own call, or kDropFailed
  std::string From, To;  // the other user's rename
  bool MoveAsideFirst = false;  // To is first renamed to To + ".moved"
  std::string Into;      // the directory that To is taken in, when the step names it
  int Watch = -1;        // an inotify descriptor that a FIFO made is added to
};
Step step;

// Renames step.From to step.To as the other user, in a child of its own.
void RenameAsTheOtherUser(int, const char*) {
  ++step.Fired;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
      _exit(kDropFailed);
    if (step.MoveAsideFirst && rename(step.To.c_str(), (step.To + ".moved").c_str()) != 0) _exit(errno);
    _exit(rename(step.From.c_str(), step.To.c_str()) == 0 ? 0 : errno);
  }
  step.Failed = pid < 0 ? -1 : Testing::ReapWithin(pid, Testing::kPatience, "the other user's rename").Status;
}

// The other user's rename to the name the step is given.
void RenameToTheNameMade(int directory, const char* name) {
  step.To = step.Into + "/" + name;
  RenameAsTheOtherUser(directory, name);
}

// Watches a FIFO just made for being opened. It is reached by its directory's descriptor,
// as without /proc there is no path to it.
void WatchAFifoMade(int directory, const char* name) {
  struct stat st;
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) return;
  ++step.Fired;
  int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || fchdir(directory) != 0 || inotify_add_watch(step.Watch, name, IN_OPEN) < 0) step.Failed = errno;
  if (here >= 0) {
    if (fchdir(here) != 0) step.Failed = errno;
    close(here);
  }
}

// Opens the watch saw, without waiting.
int OpensSeen(int watch) {
  alignas(inotify_event) char buffer[4096];
  int opens = 0;
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  return opens;
}

// Makes an entry of `type` at `at` with exactly `mode` (a link: pointing to `text`); 0 or
// the errno of the call that failed.
int Make(mode_t type, const std::string& at, mode_t mode, const char* text) {
  int made = type == S_IFDIR   ? mkdir(at.c_str(), 0)
             : type == S_IFLNK ? symlink(text, at.c_str())
                               : mknod(at.c_str(), type, type == S_IFCHR ? makedev(1, 3) : 0);
  if (made == 0 && type != S_IFLNK) made = chmod(at.c_str(), mode);
  return made == 0 ? 0 : errno;
}

// Entries of every kind but a regular file, made in src/ and backed up, the other user's
// and open to all; restored into work/, a directory the other user owns and writes.
class RestoreStaging : public testing::Test {
 protected:
  struct Kind {
    const char* Name;
    bool NeedsRoot;
    mode_t Type;
  };
  static constexpr Kind kKinds[] = {
      {"fifo", false, S_IFIFO}, {"node", true, S_IFCHR}, {"link", false, S_IFLNK}, {"dir", false, S_IFDIR}};

  void SetUp() override {
    // The other user passes through to work/ without listing anything.
    scratch.LetOthersThrough();
    scratch.MakeDir("src");
    scratch.MakeDir("work");
    const bool root = geteuid() == 0;
    for (const Kind& kind : kKinds) {
      if (kind.NeedsRoot && !root) continue;
      const std::string at = scratch.File(std::string("src/") + kind.Name);
      ASSERT_EQ(Make(kind.Type, at, Mode(kind), "/etc/shadow"), 0);
      if (root) {
        ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
      }
      BackupTesting::RecordingSink sink;
      posix_dir src(scratch.File("src"));
      Common::Error error = SendBackup(src, kind.Name, &sink);
      ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
      streams.push_back(sink.chunks);
    }
    if (root) {
      ASSERT_EQ(chown(scratch.File("work").c_str(), kOther, kOther), 0);
    }
    // Loaded while the program's own file can be found, before /proc may go.
    Common::GetCodeText(Common::FILE_OPEN_ERROR);
  }

  void TearDown() override {
    SetEntryMadeStepForTesting(nullptr);
    SetStagingMadeStepForTesting(nullptr);
  }

  // The stream's mode: open to all, the sticky bit on a directory.
  static mode_t Mode(const Kind& kind) { return kind.Type == S_IFDIR ? 01777 : 0666; }

  std::string Work(const std::string& name) const { return scratch.File("work/" + name); }

  Common::Error Restore(const std::string& name, const std::vector<RecordedChunk>& stream) {
    posix_dir work(scratch.File("work"));
    return SendRestore(work, Common::ToUtf16(name.c_str()).c_str(), stream);
  }

  // The stream without its entry record: what it restores keeps the owner and mode it is
  // made with.
  static std::vector<RecordedChunk> WithoutEntry(const std::vector<RecordedChunk>& stream) {
    std::vector<RecordedChunk> bare;
    for (const RecordedChunk& chunk : stream)
      if (chunk.Type != CHUNK_ENTRY) bare.push_back(chunk);
    return bare;
  }

  static std::string UmaskTrace(mode_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "umask %04o", static_cast<unsigned>(mask));
    return text;
  }

  void Clear() {
    for (const std::string& name : Names(scratch.File("work")))
      if (unlink(Work(name).c_str()) != 0) rmdir(Work(name).c_str());
  }

  Testing::TempDir scratch;
  std::vector<std::vector<RecordedChunk>> streams;  // one per kind made, in kKinds' order
};

// Each row in a child of its own, as its filter lasts as long as the process.
struct Refusal {
  const char* Name;
  int Answer;  // 0: the call as the kernel has it
};

// Root restores each kind into the other user's directory. The moment the entry is made,
// the other user renames root's own entry of that kind to the name. A root-owned entry
// with one link is not the one the restore made, and must not get the stream's owner and
// mode (root's 0600 FIFO would become the other user's 0666): the name is found taken and
// the restore fails as a create there does, leaving root's entry as it was and nothing of
// its own; a directory put there over the one made is taken as any directory found at the
// name is. With
// renameat2's flag refused the fallback replaces nothing either, and at a free name every
// kind is made whole.
TEST_F(RestoreStaging, RootsEntryPutAtTheNameIsNeverAdopted) {
  if (geteuid() != 0) GTEST_SKIP() << "the other user's rename of root's entries needs root to set them up";
  const Refusal refusals[] = {{"renameat2 as the kernel has it", 0},
                              {"renameat2 refused: no such call", ENOSYS},
                              {"renameat2 refused by a filter", EPERM},
                              {"renameat2's flag refused by the file system", EINVAL}};
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.Name);
    const int status = PosixTest::RunInChildWithin(
        [&] {
          if (refusal.Answer != 0 && !Refuse(kRenameat2Call, refusal.Answer)) {
            std::printf("no filter here: %s\n", std::strerror(errno));
            return PosixTest::kChildCannotSetUp;
          }
          for (size_t i = 0; i < std::size(kKinds); ++i) {
            const Kind& kind = kKinds[i];
            SCOPED_TRACE(kind.Name);
            const std::string roots = Work("root's");
            // Root's own entry of the kind, as it may stand in the other user's directory.
            EXPECT_EQ(Make(kind.Type, roots, kind.Type == S_IFDIR ? 0700 : 0600, "root's"), 0);
            const struct stat64 before = Lstat(roots);
            step = Step{};
            step.From = roots;
            step.To = Work("x");
            SetEntryMadeStepForTesting(RenameAsTheOtherUser);
            Common::Error error = Restore("x", streams[i]);
            SetEntryMadeStepForTesting(nullptr);
            EXPECT_EQ(step.Fired, 1);
            EXPECT_EQ(step.Failed, 0);
            const struct stat64 after = Lstat(Work("x"));
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (kind.Type == S_IFDIR) {
              EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
              EXPECT_EQ(after.st_mode & 07777, Mode(kind));
            } else {
              EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
              EXPECT_EQ(Testing::RecordAt(error, 1).Code, Common::FILE_ALREADY_EXISTS) << Testing::DisplayText(error);
              EXPECT_EQ(ChainErrno(error), EEXIST) << Testing::DisplayText(error);
              EXPECT_EQ(after.st_uid, 0u);
              EXPECT_EQ(after.st_mode, before.st_mode);
            }
            EXPECT_EQ(Names(scratch.File("work")), std::vector<std::string>{"x"});

            Common::Error free = Restore("y", streams[i]);
            EXPECT_TRUE(free.IsEmpty()) << Testing::DisplayText(free);
            const struct stat64 made = Lstat(Work("y"));
            EXPECT_EQ(made.st_mode & S_IFMT, kind.Type);
            EXPECT_EQ(made.st_uid, kOther);
            if (kind.Type != S_IFLNK) {
              EXPECT_EQ(made.st_mode & 07777, Mode(kind));
            }
            EXPECT_EQ(Names(scratch.File("work")), (std::vector<std::string>{"x", "y"}));
            Clear();
          }
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no system-call filter can be set here";
    EXPECT_EQ(status, 0);
  }
}

// A directory is made at its name and changed only through what stands there when it is
// held, never through a link: a link to root's directory outside put there in between
// fails the restore as a taken name and leaves that directory as it was; the other user's
// own directory put there is taken, as one found at the name is.
TEST_F(RestoreStaging, ADirectoryIsChangedOnlyThroughWhatStandsAtItsName) {
  if (geteuid() != 0) GTEST_SKIP() << "the other user's renames under a root restore need root to set them up";
  scratch.MakeDir("outside", 0700);
  const std::string outside = scratch.File("outside");
  const struct stat64 outsideBefore = Lstat(outside);
  const std::vector<RecordedChunk>& stream = streams.back();
  struct Row {
    const char* Name;
    mode_t Type;  // what the other user puts at the name
  };
  for (const Row& row : {Row{"a link to root's directory outside", S_IFLNK}, Row{"their own directory", S_IFDIR}}) {
    SCOPED_TRACE(row.Name);
    const std::string planted = Work("planted");
    ASSERT_EQ(Make(row.Type, planted, 0700, outside.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), kOther, kOther), 0);
    const struct stat64 before = Lstat(planted);
    step = Step{};
    step.From = planted;
    step.To = Work("x");
    step.MoveAsideFirst = true;  // the directory made, away first
    SetEntryMadeStepForTesting(RenameAsTheOtherUser);
    Common::Error error = Restore("x", stream);
    SetEntryMadeStepForTesting(nullptr);
    EXPECT_EQ(step.Fired, 1);
    EXPECT_EQ(step.Failed, 0);
    const struct stat64 after = Lstat(Work("x"));
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (row.Type == S_IFLNK) {
      EXPECT_EQ(Testing::RecordAt(error, 1).Code, Common::FILE_ALREADY_EXISTS) << Testing::DisplayText(error);
      EXPECT_EQ(ChainErrno(error), EEXIST) << Testing::DisplayText(error);
    } else {
      EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
      EXPECT_EQ(after.st_mode, S_IFDIR | Mode(kKinds[3])) << std::oct << after.st_mode;
    }
    const struct stat64 outsideAfter = Lstat(outside);
    EXPECT_EQ(outsideAfter.st_mode, outsideBefore.st_mode);
    EXPECT_EQ(outsideAfter.st_uid, outsideBefore.st_uid);
    EXPECT_EQ(Names(scratch.File("work")), (std::vector<std::string>{"x", "x.moved"}));
    Clear();
  }
}

// Every refusal of fchmodat2 falls back to the older way, ENOSYS or any other: a filter's
// EPERM must neither leave a 01777 directory 0755 nor take a FIFO away again while the
// restore reports success. Without /proc as well, the FIFO's mode is set without opening
// it: an open at its name would release a writer waiting there, to die of SIGPIPE at its
// first write.
TEST_F(RestoreStaging, ARefusedFchmodat2FallsBackAndOpensNoFifo) {
  const Refusal refusals[] = {{"no such call", ENOSYS},
                              {"refused by a filter", EPERM},
                              {"not supported", EOPNOTSUPP},
                              {"invalid", EINVAL}};
  for (const bool withoutProc : {false, true}) {
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(std::string(refusal.Name) + (withoutProc ? ", without /proc" : ", with /proc"));
      const int status = PosixTest::RunInChildWithin(
          [&] {
            std::string why;
            if (withoutProc && (!PosixTest::EnterPrivateMounts(&why) || mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)) {
              std::printf("no /proc of its own: %s %s\n", why.c_str(), std::strerror(errno));
              return PosixTest::kChildCannotSetUp;
            }
            if (!Refuse(kFchmodat2Call, refusal.Answer)) {
              std::printf("no filter here: %s\n", std::strerror(errno));
              return PosixTest::kChildCannotSetUp;
            }
            step = Step{};
            step.Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (step.Watch < 0) return PosixTest::kChildCannotSetUp;
            SetEntryMadeStepForTesting(WatchAFifoMade);
            size_t made = 0;
            for (const Kind& kind : kKinds) {
              if (kind.NeedsRoot && geteuid() != 0) continue;
              SCOPED_TRACE(kind.Name);
              const std::vector<RecordedChunk>& stream = streams[made++];
              // A directory found at the name too, which takes the stream's mode.
              if (kind.Type == S_IFDIR) scratch.MakeDir("work/dir", 0755);
              for (const char* name : {"copy", kind.Name}) {
                if (kind.Type != S_IFDIR && std::strcmp(name, "copy") != 0) continue;
                Common::Error error = Restore(name, stream);
                EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
                const struct stat64 st = Lstat(Work(name));
                EXPECT_EQ(st.st_mode & S_IFMT, kind.Type);
                if (kind.Type != S_IFLNK) {
                  EXPECT_EQ(st.st_mode & 07777, Mode(kind)) << std::oct << st.st_mode;
                }
              }
              Clear();
            }
            SetEntryMadeStepForTesting(nullptr);
            EXPECT_EQ(step.Fired, 1) << "a FIFO was made once";
            EXPECT_EQ(step.Failed, 0);
            EXPECT_EQ(OpensSeen(step.Watch), 0) << "the FIFO was opened";
            close(step.Watch);
            return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
          },
          kChildSeconds);
      if (status == PosixTest::kChildCannotSetUp) {
        if (withoutProc) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
        GTEST_SKIP() << "no system-call filter can be set here";
      }
      EXPECT_EQ(status, 0);
    }
  }
}

// A restore killed once its entry is made leaves what the README names: beside the name a
// directory of the restore's own, 0700, holding the entry under its own name, and nothing
// at the name; a directory, made at its name, stands there with the mode it was made with.
TEST_F(RestoreStaging, ARestoreKilledMidwayLeavesItsOwnDirectoryAlone) {
  const mode_t mask = umask(022);
  umask(mask);
  size_t made = 0;
  for (const Kind& kind : kKinds) {
    if (kind.NeedsRoot && geteuid() != 0) continue;
    SCOPED_TRACE(kind.Name);
    const std::vector<RecordedChunk>& stream = streams[made++];
    int signal = 0;
    PosixTest::RunInChildWithin(
        [&] {
          SetEntryMadeStepForTesting([](int, const char*) { raise(SIGKILL); });
          Restore(kind.Name, stream).IgnoreError();
          return 0;
        },
        kChildSeconds, &signal);
    EXPECT_EQ(signal, SIGKILL);
    const std::vector<std::string> left = Names(scratch.File("work"));
    if (kind.Type == S_IFDIR) {
      EXPECT_EQ(left, std::vector<std::string>{kind.Name});
      EXPECT_EQ(Lstat(Work(kind.Name)).st_mode, S_IFDIR | (0755 & ~mask)) << std::oct << Lstat(Work(kind.Name)).st_mode;
      EXPECT_EQ(Names(Work(kind.Name)), std::vector<std::string>{});
      Clear();
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], std::regex(std::string("\\.") + kind.Name + "\\.[0-9a-f]{16}"))) << left[0];
    const struct stat64 st = Lstat(Work(left[0]));
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(Names(Work(left[0])), std::vector<std::string>{kind.Name});
    EXPECT_EQ(Lstat(Work(left[0] + "/" + kind.Name)).st_mode & S_IFMT, kind.Type);
    const std::string inside = Work(left[0] + "/" + kind.Name);
    if (unlink(inside.c_str()) != 0) rmdir(inside.c_str());
    rmdir(Work(left[0]).c_str());
  }
}

// The moment the restore made its own directory, the other user renames another directory
// over it (it is empty, in their directory). Only an empty directory of root's that no one
// else may write to is made into: in anyone else's, or one others may write to, the other
// user could swap what is made there, and in one that holds entries a name may be taken.
// The restore fails as the create fails, and leaves that directory as it was.
TEST_F(RestoreStaging, OnlyItsOwnEmptyClosedDirectoryIsMadeInto) {
  if (geteuid() != 0) GTEST_SKIP() << "the other user's rename of root's directories needs root to set them up";
  struct Row {
    const char* Name;
    uid_t Owner;
    mode_t Mode;
    bool Holds;  // an entry of its own
  };
  const Row rows[] = {{"the other user's own directory, closed to others", kOther, 0700, false},
                      {"root's directory its group may write to", 0, 0770, false},
                      {"root's directory others may write to", 0, 0703, false},
                      {"root's directory that holds an entry", 0, 0700, true},
                      {"root's directory that holds an entry, its owner's bits not all set", 0, 0500, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string planted = Work("planted");
    ASSERT_EQ(Make(S_IFDIR, planted, row.Mode, nullptr), 0);
    if (row.Holds) scratch.WriteFile("work/planted/kept", "kept", 0600);
    ASSERT_EQ(chown(planted.c_str(), row.Owner, row.Owner), 0);
    const struct stat64 before = Lstat(planted);
    step = Step{};
    step.From = planted;
    step.Into = scratch.File("work");
    SetStagingMadeStepForTesting(RenameToTheNameMade);
    Common::Error error = Restore("x", streams[0]);
    SetStagingMadeStepForTesting(nullptr);
    EXPECT_EQ(step.Fired, 1);
    EXPECT_EQ(step.Failed, 0);
    EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
    EXPECT_EQ(Testing::RecordAt(error, 1).Code, Common::FILE_CREATE_ERROR) << Testing::DisplayText(error);
    EXPECT_EQ(ChainErrno(error), 0) << Testing::DisplayText(error);
    const struct stat64 after = Lstat(step.To);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(Names(step.To), row.Holds ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
    EXPECT_EQ(Names(scratch.File("work")), std::vector<std::string>{step.To.substr(step.Into.size() + 1)});
    unlink((step.To + "/kept").c_str());
    rmdir(step.To.c_str());
  }
}

// The same for an ordinary caller whose own directory, one its owner may not read, is put
// over the restore's: the restore gives it the owner's bits to list it, and puts its mode
// back when it holds entries.
TEST_F(RestoreStaging, ItsUsersOwnUnreadableDirectoryIsLeftAsFound) {
  const int status = PosixTest::RunInChildWithin(
      [&] {
        if (geteuid() == 0 && !PosixTest::DropPrivileges()) return PosixTest::kChildCannotSetUp;
        const std::string planted = Work("planted");
        EXPECT_EQ(mkdir(planted.c_str(), 0700), 0);
        scratch.WriteFile("work/planted/kept", "kept", 0600);
        EXPECT_EQ(chmod(planted.c_str(), 0300), 0);
        step = Step{};
        step.From = planted;
        step.Into = scratch.File("work");
        SetStagingMadeStepForTesting([](int, const char* name) {
          ++step.Fired;
          step.To = step.Into + "/" + name;
          if (rename(step.From.c_str(), step.To.c_str()) != 0) step.Failed = errno;
        });
        Common::Error error = Restore("x", streams[0]);
        SetStagingMadeStepForTesting(nullptr);
        EXPECT_EQ(step.Fired, 1);
        EXPECT_EQ(step.Failed, 0);
        EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
        EXPECT_EQ(Testing::RecordAt(error, 1).Code, Common::FILE_CREATE_ERROR) << Testing::DisplayText(error);
        EXPECT_EQ(Lstat(step.To).st_mode, S_IFDIR | 0300u) << std::oct << Lstat(step.To).st_mode;
        EXPECT_EQ(Names(scratch.File("work")), std::vector<std::string>{step.To.substr(step.Into.size() + 1)});
        EXPECT_EQ(chmod(step.To.c_str(), 0700), 0);
        EXPECT_EQ(Names(step.To), std::vector<std::string>{"kept"});
        unlink((step.To + "/kept").c_str());
        rmdir(step.To.c_str());
        return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
      },
      kChildSeconds);
  if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
}

// An ordinary caller whose umask takes the owner's bits restores every kind as the by-name
// calls would: the restore's own directory gets its bits back before it is opened for
// reading (a umask of 0477 or 0777 takes the owner's read bit), and a directory made without
// the owner's write bit keeps the mode the umask gave it.
TEST_F(RestoreStaging, AUmaskThatTakesTheOwnersBitsKeepsNoOneOut) {
  struct Row {
    mode_t Umask;
    mode_t Bare;  // the mode of a directory restored without a mode
  };
  for (const Row& row : {Row{0277, 0500}, Row{0477, 0300}, Row{0777, 0}}) {
    SCOPED_TRACE(UmaskTrace(row.Umask));
    const int status = PosixTest::RunInChildWithin(
        [&] {
          const bool root = geteuid() == 0;
          if (root && !PosixTest::DropPrivileges()) return PosixTest::kChildCannotSetUp;
          umask(row.Umask);
          size_t made = 0;
          for (const Kind& kind : kKinds) {
            if (kind.NeedsRoot && !root) continue;
            const std::vector<RecordedChunk>& stream = streams[made++];
            if (kind.NeedsRoot) continue;
            SCOPED_TRACE(kind.Name);
            Common::Error error = Restore(kind.Name, stream);
            EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
            EXPECT_EQ(Lstat(Work(kind.Name)).st_mode & S_IFMT, kind.Type);
          }
          // Without a mode in the stream a directory keeps the one the umask gave it.
          Common::Error error = Restore("bare", WithoutEntry(streams[made - 1]));
          EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
          EXPECT_EQ(Lstat(Work("bare")).st_mode, S_IFDIR | row.Bare) << std::oct << Lstat(Work("bare")).st_mode;
          EXPECT_EQ(Names(scratch.File("work")), (std::vector<std::string>{"bare", "dir", "fifo", "link"}));
          Clear();
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
  }
}

// Under a set-group-ID parent a directory made at the name takes the parent's group and the
// bit; a restored one does too, also where the umask took the owner's bits: giving the
// restore's own directory its bits back keeps its set-group-ID bit, which the directory made
// in it needs to get the parent's group and the bit rather than the caller's group.
TEST_F(RestoreStaging, ASetGroupIdParentPassesItsGroupOn) {
  // Root's group would be the caller's own: another shows where the group came from.
  const gid_t group = geteuid() == 0 ? kOther : getegid();
  ASSERT_EQ(chown(scratch.File("work").c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(chmod(scratch.File("work").c_str(), 02777), 0);
  const std::vector<RecordedChunk> bare = WithoutEntry(streams.back());
  for (const mode_t mask : {0022u, 0277u}) {
    SCOPED_TRACE(UmaskTrace(mask));
    const int status = PosixTest::RunInChildWithin(
        [&] {
          umask(mask);
          Common::Error error = Restore("bare", bare);
          EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
          const struct stat64 st = Lstat(Work("bare"));
          EXPECT_EQ(st.st_gid, group);
          EXPECT_EQ(st.st_mode, S_IFDIR | S_ISGID | (0755 & ~mask)) << std::oct << st.st_mode;
          EXPECT_EQ(Names(scratch.File("work")), std::vector<std::string>{"bare"});
          Clear();
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    EXPECT_EQ(status, 0);
  }
}

// On a file system whose modes are fixed (FAT's dmask=022, a share's dir_mode=0755) the
// restore's own directory shows 0755: no one else may write to it, so it serves, and every
// kind is restored, leaving nothing beside the name. The step gives the directory that mode
// the moment it is made.
TEST_F(RestoreStaging, ItsOwnDirectoryOthersMayOnlyReadServes) {
  step = Step{};
  SetStagingMadeStepForTesting([](int directory, const char* name) {
    ++step.Fired;
    if (fchmodat(directory, name, 0755, 0) != 0) step.Failed = errno;
  });
  size_t made = 0;
  int staged = 0;  // a directory is made at its name
  for (const Kind& kind : kKinds) {
    if (kind.NeedsRoot && geteuid() != 0) continue;
    SCOPED_TRACE(kind.Name);
    Common::Error error = Restore(kind.Name, streams[made++]);
    if (kind.Type != S_IFDIR) ++staged;
    EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
    EXPECT_EQ(Lstat(Work(kind.Name)).st_mode & S_IFMT, kind.Type);
    EXPECT_EQ(Names(scratch.File("work")), std::vector<std::string>{kind.Name});
    Clear();
  }
  EXPECT_EQ(step.Fired, staged);
  EXPECT_EQ(step.Failed, 0);
}

// A restore that fails once its own directory is made leaves nothing beside the name: not
// that directory, not the entry made in it, whether its listing is refused (getdents64) or
// the descriptors are used up the moment the entry is made (so that it cannot be held). A
// directory needs no directory of the restore's own: it is restored without a listing, and
// one made at its name stays there when it cannot be held. Each row in a child of its own,
// as its filter or limit lasts as long as the process.
TEST_F(RestoreStaging, AFailedRestoreLeavesNothingOfItsOwn) {
  struct Row {
    const char* Name;
    bool RefuseListing;  // else: no descriptor left once the entry is made
  };
  for (const Row& row : {Row{"getdents64 refused by a filter", true}, Row{"no descriptor left", false}}) {
    SCOPED_TRACE(row.Name);
    const int status = PosixTest::RunInChildWithin(
        [&] {
          if (row.RefuseListing && !Refuse(SYS_getdents64, EPERM)) {
            std::printf("no filter here: %s\n", std::strerror(errno));
            return PosixTest::kChildCannotSetUp;
          }
          rlimit limit{};
          if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return PosixTest::kChildCannotSetUp;
          step = Step{};
          if (!row.RefuseListing)
            SetEntryMadeStepForTesting([](int, const char*) {
              ++step.Fired;
              // The lowest free descriptor is the limit: the next open fails.
              const int lowest = dup(0);
              if (lowest < 0) {
                step.Failed = errno;
                return;
              }
              close(lowest);
              rlimit low{};
              if (getrlimit(RLIMIT_NOFILE, &low) != 0) step.Failed = errno;
              low.rlim_cur = static_cast<rlim_t>(lowest);
              if (setrlimit(RLIMIT_NOFILE, &low) != 0) step.Failed = errno;
            });
          size_t made = 0;
          for (const Kind& kind : kKinds) {
            if (kind.NeedsRoot && geteuid() != 0) continue;
            SCOPED_TRACE(kind.Name);
            Common::Error error = Restore(kind.Name, streams[made++]);
            EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
            if (kind.Type == S_IFDIR && row.RefuseListing) {
              EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
            } else {
              EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
            }
          }
          SetEntryMadeStepForTesting(nullptr);
          EXPECT_EQ(step.Fired, row.RefuseListing ? 0 : static_cast<int>(made));
          EXPECT_EQ(step.Failed, 0);
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no system-call filter can be set here";
    EXPECT_EQ(status, 0);
    // Listed here, where getdents64 is not refused.
    const std::vector<std::string> left = Names(scratch.File("work"));
    EXPECT_EQ(left, std::vector<std::string>{"dir"});
    for (const std::string& name : left) {
      for (const std::string& inside : Names(Work(name)))
        if (unlink(Work(name + "/" + inside).c_str()) != 0) rmdir(Work(name + "/" + inside).c_str());
      rmdir(Work(name).c_str());
    }
  }
}

// In a child only: fchmodat2 answers "no such call" and utimensat with AT_EMPTY_PATH
// "invalid", as older kernels answer, so the restore's mode and times of what it holds
// take the way through /proc.
bool RefuseDescriptorModeAndTimes() {
#if defined(__i386__)
  constexpr uint32_t kLastUtimensat = SYS_utimensat_time64;
#else
  constexpr uint32_t kLastUtimensat = SYS_utimensat;
#endif
  constexpr uint32_t kFlagsLow = offsetof(seccomp_data, args) + 3 * sizeof(uint64_t);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, 8),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kFchmodat2Call), 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_utimensat), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLastUtimensat, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(AT_EMPTY_PATH), 0, 2),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(EINVAL)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(ENOSYS)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return Testing::InstallSyscallFilter(program);
}

// Watches every entry the restore makes for being opened.
void WatchTheEntryMade(int directory, const char* name) {
  ++step.Fired;
  int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || fchdir(directory) != 0 || inotify_add_watch(step.Watch, name, IN_OPEN | IN_DONT_FOLLOW) < 0)
    step.Failed = errno;
  if (here >= 0) {
    if (fchdir(here) != 0) step.Failed = errno;
    close(here);
  }
}

// Every free number below this in the main thread's table is another file's, and free in
// the restoring thread's own table.
constexpr int kVictimDescriptors = 128;

struct Restored {
  std::string Name;    // at a free name in Work
  std::string Source;  // what the stream was backed up from
  mode_t Mode;
  bool Times;          // the stream carries times (a directory's carries none)
  const std::vector<RecordedChunk>* Stream;
};

struct ThreadRestore {
  bool AfterTheMainThread;  // else: on a thread with a descriptor table of its own
  std::string Work;
  std::vector<Restored> Entries;
  std::vector<int> Victims;  // the other file's numbers in the main thread's table
  int Faults = 0;        // -1: the thread could not be set up
};

void Fault(ThreadRestore& run, const std::string& what) {
  std::printf("%s\n", what.c_str());
  ++run.Faults;
}

// Restores each entry at its free name and checks its mode and times, and that nothing
// the restore made was opened.
void RestoreAndCheck(ThreadRestore& run) {
  step = Step{};
  step.Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  SetEntryMadeStepForTesting(WatchTheEntryMade);
  posix_dir work(run.Work);
  for (const Restored& entry : run.Entries) {
    Common::Error error = SendRestore(work, Common::ToUtf16(entry.Name.c_str()).c_str(), *entry.Stream);
    if (!error.IsEmpty()) Fault(run, entry.Name + ": " + Testing::DisplayText(error));
    struct stat64 restored {}, source = Lstat(entry.Source);
    if (lstat64((run.Work + "/" + entry.Name).c_str(), &restored) != 0) {
      // A mode or times refused, with no one to ask, take the entry away again.
      Fault(run, entry.Name + ": not restored");
      continue;
    }
    if ((restored.st_mode & 07777) != entry.Mode) Fault(run, entry.Name + ": mode not restored");
    constexpr long kNanosPerMilli = 1000000;
    if (entry.Times && (restored.st_mtim.tv_sec != source.st_mtim.tv_sec ||
                        restored.st_mtim.tv_nsec / kNanosPerMilli != source.st_mtim.tv_nsec / kNanosPerMilli))
      Fault(run, entry.Name + ": times not restored");
  }
  SetEntryMadeStepForTesting(nullptr);
  if (step.Fired != static_cast<int>(run.Entries.size())) Fault(run, "not every entry was watched");
  if (step.Failed != 0) Fault(run, std::string("no watch: ") + std::strerror(step.Failed));
  if (const int opens = OpensSeen(step.Watch); opens != 0) Fault(run, std::to_string(opens) + " opens of an entry made");
  close(step.Watch);
}

void* RestoreOnAThread(void* context) {
  auto* run = static_cast<ThreadRestore*>(context);
  if (run->AfterTheMainThread) {
    // The main thread ends without unwinding, and stays a zombie as long as the process lives.
    while (!PosixTest::MainThreadEnded()) sched_yield();
  } else {
    if (unshare(CLONE_FILES) != 0) {
      std::printf("no descriptor table of its own: %s\n", std::strerror(errno));
      run->Faults = -1;
      return nullptr;
    }
    // Free here, the other file in the main thread's table.
    for (int fd : run->Victims) close(fd);
  }
  RestoreAndCheck(*run);
  std::fflush(stdout);
  if (run->AfterTheMainThread) _exit(run->Faults == 0 ? 0 : PosixTest::kChildAssertionsFailed);
  return nullptr;
}

// Without fchmodat2 and AT_EMPTY_PATH in utimensat, the mode and times of what the restore
// holds go through the calling thread's own descriptors in /proc, not /proc/self's, which
// are the main thread's: once that thread has ended they are gone, and on a thread with a
// descriptor table of its own the same number there names another file.
TEST_F(RestoreStaging, ModeAndTimesReachTheHeldEntryFromAnyThread) {
  std::vector<Restored> entries;
  size_t made = 0;
  for (const Kind& kind : kKinds) {
    if (kind.NeedsRoot && geteuid() != 0) continue;
    const std::vector<RecordedChunk>& stream = streams[made++];
    if (kind.Type == S_IFDIR || kind.Type == S_IFIFO)
      entries.push_back({std::string(kind.Name) + ".copy", scratch.File(std::string("src/") + kind.Name), Mode(kind),
                         kind.Type == S_IFIFO, &stream});
  }
  for (const bool afterTheMainThread : {true, false}) {
    SCOPED_TRACE(afterTheMainThread ? "after the main thread ended" : "a descriptor table of its own");
    scratch.WriteFile("victim", "another file", 0600);
    const struct stat64 before = Lstat(scratch.File("victim"));
    ThreadRestore run{afterTheMainThread, scratch.File("work"), entries, {}, 0};
    const int status = PosixTest::RunInChildWithin(
        [&] {
          if (!RefuseDescriptorModeAndTimes()) {
            std::printf("no filter here: %s\n", std::strerror(errno));
            return PosixTest::kChildCannotSetUp;
          }
          if (!afterTheMainThread) {
            const int victim = open(scratch.File("victim").c_str(), O_RDONLY | O_CLOEXEC);
            if (victim < 0) return PosixTest::kChildCannotSetUp;
            for (int fd = victim; fd >= 0 && fd < kVictimDescriptors; fd = fcntl(victim, F_DUPFD_CLOEXEC, 0))
              run.Victims.push_back(fd);
          }
          pthread_t thread;
          if (pthread_create(&thread, nullptr, RestoreOnAThread, &run) != 0) return PosixTest::kChildCannotSetUp;
          if (afterTheMainThread) syscall(SYS_exit, 0);
          pthread_join(thread, nullptr);
          if (run.Faults < 0) return PosixTest::kChildCannotSetUp;
          return run.Faults == 0 ? 0 : PosixTest::kChildAssertionsFailed;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no system-call filter or no thread of its own here";
    EXPECT_EQ(status, 0);
    const struct stat64 after = Lstat(scratch.File("victim"));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    Clear();
    ASSERT_EQ(unlink(scratch.File("victim").c_str()), 0);
  }
}

}  // namespace
