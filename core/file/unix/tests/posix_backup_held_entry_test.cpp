// A backup run as root in a directory another user owns, where that user exchanges the
// listed entry for root's device node, root's file or their own link at the very step the
// backup reaches it (through the backup's test seam, with the other user's identity), and
// as an ordinary user over its own entries that it may not read. Nothing is opened before
// it is proved the listed entry, a FIFO or device node never, and what the caller may back
// up by path it still can.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error_display.h"
#include "core/file/unix/posix_backup_testing.h"
#include "core/file/unix/tests/posix_backup_fixture.h"
#include "core/file/unix/tests/posixsp_support.h"
#include "tools/testing/syscall_filter.h"

namespace {

using BackupTesting::RecordedChunk;
using PosixBackupState::BackupStep;
using PosixBackupTest::SendBackup;

constexpr uid_t kOther = PosixTest::kNobody;
constexpr int kDropFailed = 126;
constexpr int kChildSeconds = 30;
constexpr char kMarker[] = "<<root-only-7c2a>>";
constexpr char kPlain[] = "plain";
constexpr char kRootsLinkText[] = "elsewhere";
constexpr char kRootsAttribute[] = "trusted.roots-dir";
// The sites of an entry that is no longer what was listed and of a link text not read.
constexpr uint32_t kEntryChangedLine = 84;
constexpr uint32_t kLinkTextLine = 87;

// The other user's move: `a` and `b` exchanged, in a child with that user's identity alone.
// 0, or the errno of the refused call.
int ExchangeAsOther(const std::string& a, const std::string& b) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
      _exit(kDropFailed);
    _exit(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno);
  }
  return pid < 0 ? -1 : Testing::ReapWithin(pid, Testing::kPatience, "the other user's exchange").Status;
}

// Made at one step of the backup, once: counted, so that every build shows it happened.
struct Interposed {
  BackupStep At;
  std::string Listed;
  std::string Other;
  int Fired = 0;
  int Result = -1;
};

void MoveAtStep(BackupStep step, void* context) {
  auto* move = static_cast<Interposed*>(context);
  if (step != move->At || move->Fired++ != 0) return;
  move->Result = ExchangeAsOther(move->Listed, move->Other);
}

// Counts the opens of one entry (an O_PATH descriptor is not an open).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd >= 0 && inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) {
      close(fd);
      fd = -1;
    }
  }
  ~OpenWatch() {
    if (fd >= 0) close(fd);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool Watching() const { return fd >= 0; }
  int Opens() const {
    alignas(inotify_event) char events[4096];
    int count = 0;
    for (ssize_t got; (got = read(fd, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_OPEN) != 0) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd;
};

bool HoldsMarker(const std::vector<RecordedChunk>& chunks) {
  const std::string marker(kMarker);
  return std::any_of(chunks.begin(), chunks.end(), [&](const RecordedChunk& chunk) {
    return std::search(chunk.Payload.begin(), chunk.Payload.end(), marker.begin(), marker.end()) != chunk.Payload.end();
  });
}

const RecordedChunk* FindChunk(const std::vector<RecordedChunk>& chunks, uint32_t type) {
  for (const RecordedChunk& chunk : chunks)
    if (chunk.Type == type) return &chunk;
  return nullptr;
}

uint32_t LoadLe32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// The link text of an entry record, its UTF-16 units taken as ASCII.
std::string LinkText(const RecordedChunk& entry) {
  constexpr size_t kLengthOffset = 20;
  constexpr size_t kTextOffset = 22;
  if (entry.Payload.size() < kTextOffset) return "<short>";
  const size_t units = entry.Payload[kLengthOffset] | (static_cast<size_t>(entry.Payload[kLengthOffset + 1]) << 8);
  std::string text;
  for (size_t i = 0; i < units && kTextOffset + 2 * i < entry.Payload.size(); ++i)
    text += static_cast<char>(entry.Payload[kTextOffset + 2 * i]);
  return text;
}

// What stands at the listed name "x" of the other user's directory, and what they exchange
// it with.
enum class Listed { UsersFile, RootsLink, RootsFifo, RootsDevice, RootsDir };
enum class Swapped { Nothing, RootsDevice, RootsFile, UsersLink };

struct Case {
  const char* Name;
  Listed What;
  Swapped With;
  BackupStep At;
  bool Succeeds;
  const char* Watched;  // the name whose opens must stay 0; null: none
};

class HeldEntry : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another user's moves under a root backup need root";
    // Others may pass through, never list: a killed test leaves nothing they can find.
    scratch.LetOthersThrough();
    // The catalog is loaded while the program's own file can still be found.
    Common::GetCodeText(Common::FILE_OPEN_ERROR);
  }
  void TearDown() override { SetBackupStepHookForTesting(nullptr, nullptr); }

  std::string Work(const std::string& name) const { return scratch.File("work/" + name); }

  // A fresh directory of the other user's holding the entry and the alternative; false
  // where the system does not make one (a device node where mknod is refused).
  bool Build(const Case& row) {
    for (const char* name : {"x", "other"})
      if (unlink(Work(name).c_str()) != 0) rmdir(Work(name).c_str());
    rmdir(scratch.File("work").c_str());
    scratch.MakeDir("work", 0755);
    EXPECT_EQ(chown(scratch.File("work").c_str(), kOther, kOther), 0);
    if (!Make(row.What == Listed::UsersFile    ? "users-file"
              : row.What == Listed::RootsLink  ? "roots-link"
              : row.What == Listed::RootsFifo  ? "roots-fifo"
              : row.What == Listed::RootsDir   ? "roots-dir"
                                               : "roots-device",
              Work("x")))
      return false;
    switch (row.With) {
      case Swapped::Nothing: return true;
      case Swapped::RootsDevice: return Make("roots-device", Work("other"));
      case Swapped::RootsFile: return Make("roots-file", Work("other"));
      case Swapped::UsersLink: return Make("users-link", Work("other"));
    }
    return false;
  }

  // Runs the case: the backup of "x" with the move at its step; the failures are the test's.
  void Check(const Case& row) {
    OpenWatch watch(Work(row.Watched != nullptr ? row.Watched : "x"));
    ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
    Interposed move{row.At, Work("x"), Work("other")};
    if (row.With != Swapped::Nothing) SetBackupStepHookForTesting(MoveAtStep, &move);
    BackupTesting::RecordingSink sink;
    posix_dir work(scratch.File("work"));
    const Common::Error error = SendBackup(work, "x", &sink);
    SetBackupStepHookForTesting(nullptr, nullptr);
    if (row.With != Swapped::Nothing) {
      EXPECT_EQ(move.Fired, 1) << "the other user's move was never made";
      EXPECT_EQ(move.Result, 0) << "the other user's exchange was refused";
    }
    if (row.Watched != nullptr) {
      EXPECT_EQ(watch.Opens(), 0) << row.Watched << " was opened";
    }
    EXPECT_FALSE(HoldsMarker(sink.chunks)) << "the stream holds root's file";
    if (!row.Succeeds) {
      EXPECT_EQ(error.GetCode(), Common::FILE_OPEN_ERROR) << Testing::DisplayText(error);
      EXPECT_EQ(Testing::RecordAt(error, 0).Line, kEntryChangedLine) << Testing::DisplayText(error);
      return;
    }
    ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
    const RecordedChunk* entry = FindChunk(sink.chunks, CHUNK_ENTRY);
    ASSERT_NE(entry, nullptr);
    if (row.What == Listed::UsersFile) {
      const RecordedChunk* data = FindChunk(sink.chunks, CHUNK_DATA);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), kPlain);
      EXPECT_EQ(LoadLe32(entry->Payload, 8), kOther);
    } else {
      EXPECT_EQ(LoadLe32(entry->Payload, 8), 0u) << "the entry record is not root's";
    }
    if (row.What == Listed::RootsLink) {
      EXPECT_EQ(LinkText(*entry), kRootsLinkText);
    }
    if (row.What == Listed::RootsDir) {
      const RecordedChunk* attributes = FindChunk(sink.chunks, CHUNK_XATTR);
      ASSERT_NE(attributes, nullptr);
      const std::string name(kRootsAttribute);
      EXPECT_NE(std::search(attributes->Payload.begin(), attributes->Payload.end(), name.begin(), name.end()),
                attributes->Payload.end())
          << "the directory's attribute is missing";
    }
  }

  Testing::TempDir scratch;

 private:
  bool Make(const std::string& what, const std::string& at) {
    if (what == "users-file") {
      scratch.WriteFile("work/" + at.substr(at.rfind('/') + 1), kPlain, 0644);
      return chown(at.c_str(), kOther, kOther) == 0;
    }
    if (what == "roots-file") {
      scratch.WriteFile("work/" + at.substr(at.rfind('/') + 1), kMarker, 0600);
      return true;
    }
    if (what == "roots-link") return symlink(kRootsLinkText, at.c_str()) == 0;
    if (what == "users-link") return symlink(kMarker, at.c_str()) == 0 && lchown(at.c_str(), kOther, kOther) == 0;
    if (what == "roots-fifo") return mkfifo(at.c_str(), 0600) == 0;
    if (what == "roots-dir") {
      if (mkdir(at.c_str(), 0700) != 0) return false;
      if (setxattr(at.c_str(), kRootsAttribute, "v", 1, 0) == 0) return true;
      std::printf("[  SKIPPED ] %s: no attributes here: %s\n", at.c_str(), std::strerror(errno));
      return false;
    }
    // A copy of /dev/null: what an open of a watchdog or a tape would do shows as the open.
    if (mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return true;
    std::printf("[  SKIPPED ] %s: mknod refused: %s\n", at.c_str(), std::strerror(errno));
    return false;
  }
};

const Case kCases[] = {
    {"the user's file exchanged with root's device node before it is held", Listed::UsersFile, Swapped::RootsDevice,
     BackupStep::kListed, false, "other"},
    {"the user's file exchanged with root's device node once held", Listed::UsersFile, Swapped::RootsDevice,
     BackupStep::kHeld, true, "other"},
    {"root's link exchanged with the user's link to root's file once held", Listed::RootsLink, Swapped::UsersLink,
     BackupStep::kHeld, true, "x"},
    {"root's FIFO", Listed::RootsFifo, Swapped::Nothing, BackupStep::kHeld, true, "x"},
    {"root's device node", Listed::RootsDevice, Swapped::Nothing, BackupStep::kHeld, true, "x"},
    {"root's directory exchanged with the user's link once held", Listed::RootsDir, Swapped::UsersLink,
     BackupStep::kHeld, true, nullptr},
};

// With /proc the held inode itself is read: an exchange after the check changes nothing.
TEST_F(HeldEntry, NothingIsOpenedBeforeItIsProvedTheListedEntry) {
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.Name);
    if (Build(row)) Check(row);
  }
}

// Without /proc the name is opened again after the check and compared once more: root's
// file exchanged in then is opened but refused, never read, and a link exchanged in for a
// directory fails the backup rather than leave the directory's attributes out in silence.
// (Root's device node exchanged in at that moment would be opened too: the window the
// README names.)
TEST_F(HeldEntry, WithoutProcTheReopenedNameIsComparedAgain) {
  const Case cases[] = {
      kCases[0],
      {"the user's file exchanged with root's file once held", Listed::UsersFile, Swapped::RootsFile, BackupStep::kHeld,
       false, nullptr},
      kCases[2],
      kCases[3],
      kCases[4],
      // The name no longer gives the directory: its attributes cannot be had, so the backup
      // fails rather than succeed without them.
      {"root's directory exchanged with the user's link once held", Listed::RootsDir, Swapped::UsersLink,
       BackupStep::kHeld, false, nullptr},
  };
  auto backups = [&] {
    EXPECT_NE(access("/proc/self/fd", F_OK), 0);
    for (const Case& row : cases) {
      SCOPED_TRACE(row.Name);
      if (Build(row)) Check(row);
    }
    return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
  };
  const int status = PosixTest::RunInChildWithoutProc(backups, kChildSeconds);
  if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
  EXPECT_EQ(status, 0);
}

// An ordinary user backs up its own entries that it may not read, as by path: a directory
// it may only search, a FIFO it may only write, a file it may only write without its data.
// The data of such a file stays refused. With /proc and without it.
TEST_F(HeldEntry, AnOrdinaryCallerBacksUpWhatItMayNotRead) {
  struct Row {
    const char* Name;
    uint32_t Flags;
    uint32_t Code;  // 0: succeeds
  };
  const Row rows[] = {{"dir", 0, 0},
                      {"fifo", 0, 0},
                      {"file", kBackupNoData, 0},
                      {"file", 0, Common::FILE_ACCESS_DENIED}};
  scratch.MakeDir("own", 0755);
  scratch.MakeDir("own/dir", 0311);
  ASSERT_EQ(mkfifo(scratch.File("own/fifo").c_str(), 0200), 0);
  scratch.WriteFile("own/file", "unreadable", 0200);
  for (const char* name : {"own", "own/dir", "own/fifo", "own/file"}) {
    ASSERT_EQ(chown(scratch.File(name).c_str(), kOther, kOther), 0);
  }
  ASSERT_EQ(chmod(scratch.File("own/dir").c_str(), 0311), 0);
  ASSERT_EQ(chmod(scratch.File("own/fifo").c_str(), 0200), 0);
  for (bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    auto backups = [&] {
      if (!PosixTest::DropPrivileges()) return kDropFailed;
      posix_dir own(scratch.File("own"));
      for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        BackupTesting::RecordingSink sink;
        const Common::Error error = SendBackup(own, row.Name, &sink, row.Flags);
        EXPECT_EQ(error.GetCode(), row.Code) << Testing::DisplayText(error);
      }
      return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
    };
    const int status = proc ? PosixTest::RunInChildWithin(backups, kChildSeconds)
                            : PosixTest::RunInChildWithoutProc(backups, kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) {
      std::printf("[  SKIPPED ] without /proc: needs root to hide /proc in a mount namespace of its own\n");
      continue;
    }
    EXPECT_EQ(status, 0);
  }
}

// In a child only: `program` becomes the process's system-call filter.
template <size_t N>
bool InstallFilter(sock_filter (&program)[N]) {
  return Testing::InstallSyscallFilter(program);
}

// In a child only: readlinkat answers `refusal`, as a system-call filter or an old kernel
// answers a call it does not let through.
bool RefuseReadlinkat(int refusal) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_readlinkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refusal)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallFilter(program);
}

// A link's text that the link held does not give is an error, never an empty text or one
// read by name, where another link may stand.
TEST_F(HeldEntry, ALinkTextRefusedFailsTheBackup) {
  ASSERT_EQ(symlink(kRootsLinkText, scratch.File("link").c_str()), 0);
  const std::pair<int, uint32_t> refusals[] = {{ENOSYS, Common::FILE_READ_ERROR}, {EPERM, Common::FILE_ACCESS_DENIED}};
  for (const auto& [refusal, code] : refusals) {
    SCOPED_TRACE(std::strerror(refusal));
    const int status = PosixTest::RunInChildWithin(
        [&, refusal = refusal, code = code] {
          if (!RefuseReadlinkat(refusal)) return PosixTest::kChildCannotSetUp;
          posix_dir dir(scratch.Path());
          BackupTesting::RecordingSink sink;
          const Common::Error error = SendBackup(dir, "link", &sink);
          EXPECT_EQ(error.GetCode(), code) << Testing::DisplayText(error);
          EXPECT_EQ(Testing::RecordAt(error, 0).Line, kLinkTextLine) << Testing::DisplayText(error);
          EXPECT_EQ(Testing::ErrnoOf(Testing::RecordAt(error, 1).Record), refusal) << Testing::DisplayText(error);
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no system-call filter here";
    EXPECT_EQ(status, 0);
  }
}

}  // namespace

namespace {

// In a child only: the open of a directory for reading (not the O_PATH hold) answers
// `refusal`, as a system-call filter answers a call it does not let through.
bool RefuseDirectoryReads(int refusal) {
  constexpr uint32_t kFlagsLow = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_PATH, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refusal)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallFilter(program);
}

// A directory whose open for reading a filter refuses is a failed backup, with /proc and
// without it: the refusal is no mode of the directory's, and passing it over would leave
// the directory's attributes and flags out of a backup that reports success.
TEST(HeldEntryRefused, AReadRefusedByAFilterFailsTheBackup) {
  Testing::TempDir scratch;
  scratch.MakeDir("dir", 0755);
  Common::GetCodeText(Common::FILE_OPEN_ERROR);
  constexpr uint32_t kEntryOpenLine = 81;
  for (bool proc : {true, false}) {
    for (int refusal : {ENOSYS, EPERM}) {
      SCOPED_TRACE(std::string(proc ? "with /proc, " : "without /proc, ") + std::strerror(refusal));
      auto backup = [&] {
        if (!RefuseDirectoryReads(refusal)) return PosixTest::kChildCannotSetUp;
        posix_dir dir(scratch.Path());
        BackupTesting::RecordingSink sink;
        const Common::Error error = SendBackup(dir, "dir", &sink);
        EXPECT_EQ(Testing::RecordAt(error, 0).Line, kEntryOpenLine) << Testing::DisplayText(error);
        EXPECT_EQ(Testing::ErrnoOf(Testing::RecordAt(error, 1).Record), refusal) << Testing::DisplayText(error);
        return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
      };
      const int status = proc ? PosixTest::RunInChildWithin(backup, kChildSeconds)
                              : PosixTest::RunInChildWithoutProc(backup, kChildSeconds);
      if (status == PosixTest::kChildCannotSetUp) {
        std::printf("[  SKIPPED ] %s: no system-call filter or no /proc of its own here\n", proc ? "with /proc" : "without /proc");
        continue;
      }
      EXPECT_EQ(status, 0);
    }
  }
}

}  // namespace

namespace {

struct LateBackup {
  std::string Directory;
  int Moved = 0;
};

void MoveAwayOnceHeld(BackupStep step, void* context) {
  auto* late = static_cast<LateBackup*>(context);
  if (step != BackupStep::kHeld) return;
  const std::string from = late->Directory + "/file";
  if (rename(from.c_str(), (from + ".moved").c_str()) == 0) ++late->Moved;
}

// Backs up "link" and "file" of the directory once the main thread has ended, and ends the
// process with 0 when both succeeded.
void* BackUpAfterTheMainThread(void* context) {
  auto* late = static_cast<LateBackup*>(context);
  // The main thread ends without unwinding, and stays a zombie as long as the process lives.
  while (!PosixTest::MainThreadEnded()) sched_yield();
  posix_dir dir(late->Directory);
  int failed = 0;
  for (const char* name : {"link", "file"}) {
    // Once held, the file goes from its name: only the descriptor held reaches it then.
    if (std::strcmp(name, "file") == 0) SetBackupStepHookForTesting(MoveAwayOnceHeld, late);
    BackupTesting::RecordingSink sink;
    const Common::Error error = SendBackup(dir, name, &sink);
    SetBackupStepHookForTesting(nullptr, nullptr);
    if (!error.IsEmpty()) std::printf("%s: %s\n", name, Testing::DisplayText(error).c_str());
    failed += error.IsEmpty() ? 0 : 1;
  }
  if (late->Moved != 1) std::printf("the file was moved %d times\n", late->Moved);
  std::fflush(stdout);
  _exit(failed == 0 && late->Moved == 1 ? 0 : PosixTest::kChildAssertionsFailed);
}

// A backup on a thread of a process whose main thread has ended reaches its held entry
// through /proc all the same: /proc/self then has no descriptors, the thread's own entry
// of /proc does. So every link, FIFO and device node is backed up there, and a file is
// read through what is held, never opened again by its name (here gone from it once held).
TEST(HeldEntryThreads, ABackupAfterTheMainThreadEndedStillReachesTheHeldEntry) {
  Testing::TempDir scratch;
  ASSERT_EQ(symlink(kRootsLinkText, scratch.File("link").c_str()), 0);
  scratch.WriteFile("file", kPlain);
  Common::GetCodeText(Common::FILE_OPEN_ERROR);
  LateBackup late{scratch.Path()};
  const int status = PosixTest::RunInChildWithin(
      [&] {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, BackUpAfterTheMainThread, &late) != 0) return PosixTest::kChildCannotSetUp;
        syscall(SYS_exit, 0);
        return PosixTest::kChildAssertionsFailed;
      },
      kChildSeconds);
  if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no thread could be started";
  EXPECT_EQ(status, 0);
}

}  // namespace
