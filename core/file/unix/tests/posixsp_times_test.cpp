// Times before 1970 and times that a 32-bit count of seconds cannot hold, on real files:
// before 1901, just after January 2038 and in 2100. Stat, iteration, "SFTM", "STME" and a backup and restore
// must all carry them unchanged. The test reads and sets times through the kernel's
// 64-bit interfaces itself, so that it checks the library and not its own build. Where the
// file system of the temporary directory clamps such a time (ext4 before 1901), a tmpfs
// takes its place, mounted in a mount namespace of the test's own: no other process sees it.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/common/error_display.h"
#include "core/include/file/posix_control.h"
#include "core/file/unix/tests/posix_backup_fixture.h"
#include "core/file/unix/tests/posixsp_support.h"
#include "tools/testing/bounded_wait.h"

namespace {

constexpr int64_t kMillisPerSecond = 1000;
constexpr int64_t kNanosPerMilli = 1000000;
constexpr auto kSharerWait = std::chrono::seconds(30);

// The kernel's 64-bit timespec, whatever the size of this build's time_t.
struct KernelTimespec {
  int64_t Seconds;
  int64_t Nanos;
};

KernelTimespec FromMillis(int64_t millis) {
  int64_t seconds = millis / kMillisPerSecond;
  int64_t rest = millis % kMillisPerSecond;
  if (rest < 0) {
    rest += kMillisPerSecond;
    seconds -= 1;
  }
  return {seconds, rest * kNanosPerMilli};
}

bool SetTimes(const std::string& path, int64_t accessMillis, int64_t modificationMillis) {
#ifdef SYS_utimensat_time64
  constexpr long kUtimensat = SYS_utimensat_time64;
#else
  constexpr long kUtimensat = SYS_utimensat;
#endif
  KernelTimespec times[2] = {FromMillis(accessMillis), FromMillis(modificationMillis)};
  return syscall(kUtimensat, AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

int64_t ToMillis(const struct statx_timestamp& t) {
  return t.tv_sec * kMillisPerSecond + static_cast<int64_t>(t.tv_nsec) / kNanosPerMilli;
}

struct Times {
  int64_t Access = 0;
  int64_t Modification = 0;
};

// An unreadable entry gives a time nobody sets in these tests.
Times ReadTimes(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ATIME | STATX_MTIME, &sx) != 0) return {-1, -1};
  return {ToMillis(sx.stx_atime), ToMillis(sx.stx_mtime)};
}

struct TimeCase {
  const char* Name;
  int64_t Modification;  // milliseconds since 1970
  int64_t Access;
};

void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.Name; }

// A tmpfs over a directory, mounted in a mount namespace that only the calling thread
// enters (the test body's, which makes every file call of these tests); at its end the
// thread goes back to the namespace it came from, and the tmpfs ends with its namespace.
// A thread started meanwhile that still runs shares the namespace and keeps the calling
// thread from going back: that fails the test, as the rest of its program would otherwise
// run there.
class OwnTmpfs {
 public:
  OwnTmpfs() = default;
  OwnTmpfs(const OwnTmpfs&) = delete;
  OwnTmpfs& operator=(const OwnTmpfs&) = delete;
  ~OwnTmpfs() {
    const std::string stranded = Leave();
    if (!stranded.empty()) ADD_FAILURE() << stranded;
  }

  // "" once the tmpfs stands over `path`, else why it does not.
  std::string MountOn(const std::string& path) {
    if (geteuid() != 0) return "a tmpfs in a mount namespace of the test's own needs root";
    home = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || here < 0) return Failed("cannot open this thread's mount namespace or folder");
    if (!MayComeBack()) {
      Leave();
      return "its mount namespace belongs to an outer user namespace, which the thread could not go back to";
    }
    if (unshare(CLONE_NEWNS) != 0) return Failed("no mount namespace of its own (unshare)");
    entered = true;
    // Private first, so that the tmpfs never reaches the namespace this one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return Failed("cannot make its mounts private");
    if (mount("ormivane-test", path.c_str(), "tmpfs", 0, "mode=0700") != 0) return Failed("cannot mount a tmpfs");
    mounted = path;
    return "";
  }

 private:
  // "" once the thread is back in the namespace it came from (or never left it), else why
  // not. Unmounts first, so that the tmpfs ends even then.
  std::string Leave() {
    std::string stranded;
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    mounted.clear();
    if (entered) {
      if (setns(home, CLONE_NEWNS) == 0)
        fchdir(here);
      else
        stranded = std::string("the test's thread cannot go back to its mount namespace: ") + std::strerror(errno);
    }
    entered = false;
    if (home >= 0) close(home);
    if (here >= 0) close(here);
    home = here = -1;
    return stranded;
  }

  std::string Failed(const char* what) {
    std::string reason = std::string(what) + ": " + std::strerror(errno);
    const std::string stranded = Leave();
    return stranded.empty() ? reason : reason + "; " + stranded;
  }

  // Going back takes the right to administer the namespace's owner: a user namespace the
  // thread is in, not one around it.
  bool MayComeBack() const {
    const int owner = ioctl(home, NS_GET_USERNS);
    if (owner < 0) return errno != EPERM;  // EPERM: an owner outside this thread's user namespace
    struct stat ownerStat {}, ownStat {};
    const bool same = fstat(owner, &ownerStat) == 0 && stat("/proc/thread-self/ns/user", &ownStat) == 0 &&
                      ownerStat.st_dev == ownStat.st_dev && ownerStat.st_ino == ownStat.st_ino;
    close(owner);
    return same;
  }

  int home = -1;
  int here = -1;
  bool entered = false;
  std::string mounted;
};

// A thread started on the tmpfs's namespace that still runs at its end keeps the test's
// thread from going back, which fails the test instead of leaving the rest of the program
// there; once that thread has ended, the way back is open again.
TEST(OwnTmpfsTest, AThreadStillSharingItsNamespaceFailsTheTest) {
  Testing::TempDir scratch;
  // The way back for the rest of the program: the namespace and the folder it runs in.
  const int home = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(home >= 0 && here >= 0) << strerror(errno);
  // The program's first thread starts before: under ThreadSanitizer it also starts the
  // runtime's own, which would otherwise share the namespace until the program ends.
  std::thread([] {}).join();
  std::optional<OwnTmpfs> tmpfs(std::in_place);
  const std::string refused = tmpfs->MountOn(scratch.Path());
  if (!refused.empty()) {
    close(home);
    close(here);
    GTEST_SKIP() << refused;
  }
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0) << strerror(errno);
  std::thread sharer([end = release[0]] { Testing::ReadableWithin(end, kSharerWait, "the sharer's release"); });
  EXPECT_NONFATAL_FAILURE(tmpfs.reset(), "the test's thread cannot go back to its mount namespace");
  close(release[1]);
  sharer.join();
  close(release[0]);
  EXPECT_EQ(setns(home, CLONE_NEWNS), 0) << strerror(errno);
  EXPECT_EQ(fchdir(here), 0) << strerror(errno);
  close(home);
  close(here);
  struct stat underneath {}, parent {};
  ASSERT_EQ(stat(scratch.Path().c_str(), &underneath), 0);
  ASSERT_EQ(stat((scratch.Path() + "/..").c_str(), &parent), 0);
  EXPECT_EQ(underneath.st_dev, parent.st_dev) << "the tmpfs is still mounted";
}

class WideTimes : public testing::TestWithParam<TimeCase> {
 protected:
  // A file whose times are the case's, on a tmpfs of the test's own where the temporary
  // directory's file system cannot store them (the kernel clamps a time to its range, which
  // is not a fault to report); skips, saying why, where neither can.
  void MakeDatedFile(const std::string& name) {
    bool stored = false;
    WriteDatedFile(name, &stored);
    if (HasFatalFailure() || stored) return;
    const std::string refused = tmpfs.MountOn(scratch.Path());
    if (!refused.empty())
      GTEST_SKIP() << "the file system under " << scratch.Path() << " cannot store this time, and " << refused;
    WriteDatedFile(name, &stored);
    if (!HasFatalFailure() && !stored)
      GTEST_SKIP() << "neither the file system under " << scratch.Path() << " nor a tmpfs can store this time";
  }

  void WriteDatedFile(const std::string& name, bool* stored) {
    scratch.WriteFile(name, "dated");
    ASSERT_TRUE(SetTimes(scratch.File(name), GetParam().Access, GetParam().Modification)) << strerror(errno);
    Times times = ReadTimes(scratch.File(name));
    *stored = times.Modification == GetParam().Modification && times.Access == GetParam().Access;
  }

  void ExpectTimes(const std::string& name, int64_t access, int64_t modification) {
    Times stored = ReadTimes(scratch.File(name));
    EXPECT_EQ(stored.Modification, modification);
    EXPECT_EQ(stored.Access, access);
  }

  Testing::TempDir scratch;
  OwnTmpfs tmpfs;  // ends before the directory it stands over is removed
  posix_dir dir{scratch.Path()};
};

TEST_P(WideTimes, StatAndIterationReportThem) {
  MakeDatedFile("f");
  if (IsSkipped()) return;
  std::unique_ptr<i_dir::iterator> self(dir.GetIterator(u"f"));
  ASSERT_NE(self, nullptr) << Testing::DisplayText(dir.last_error);
  EXPECT_EQ(static_cast<int64_t>(self->GetModificationTime()), GetParam().Modification);
  EXPECT_EQ(static_cast<int64_t>(self->GetAccessTime()), GetParam().Access);
  EXPECT_FALSE(self->last_error) << Testing::DisplayText(self->last_error);

  std::unique_ptr<i_dir::iterator> walk(dir.GetIterator());
  ASSERT_NE(walk, nullptr);
  ASSERT_FALSE(walk->last_error);
  EXPECT_EQ(Common::ToUtf8(walk->GetName()), "f");
  EXPECT_EQ(static_cast<int64_t>(walk->GetModificationTime()), GetParam().Modification);
  EXPECT_EQ(walk->GetSize(), 5u);
  EXPECT_FALSE(walk->last_error) << Testing::DisplayText(walk->last_error);

  dir.SetUnixPermissions(u"f", 0600);
  EXPECT_FALSE(dir.last_error) << Testing::DisplayText(dir.last_error);
}

TEST_P(WideTimes, SetThroughFileAndDirectory) {
  MakeDatedFile("probe");
  if (IsSkipped()) return;
  const TimeCase& c = GetParam();
  scratch.WriteFile("f", "x");
  std::unique_ptr<ro_file> file(dir.OpenO(u"f", true));
  ASSERT_NE(file, nullptr);
  PosixControl::SetFileTimesRequest onFile{PosixControl::kSetFileTimes, c.Modification, 0, c.Access};
  file->IOCTL(&onFile);
  EXPECT_FALSE(file->last_error) << Testing::DisplayText(file->last_error);
  ExpectTimes("f", c.Access, c.Modification);

  scratch.WriteFile("g", "x");
  PosixControl::SetEntryTimesRequest byName{PosixControl::kSetEntryTimes, u"g", c.Modification, 0, c.Access};
  dir.IOCTL(&byName);
  EXPECT_FALSE(dir.last_error) << Testing::DisplayText(dir.last_error);
  ExpectTimes("g", c.Access, c.Modification);
}

// The restore sets the access time to the modification time.
TEST_P(WideTimes, SurviveBackupAndRestore) {
  MakeDatedFile("f");
  if (IsSkipped()) return;
  scratch.MakeDir("restored");
  BackupTesting::RecordingSink sink;
  Common::Error backedUp = PosixBackupTest::SendBackup(dir, "f", &sink);
  ASSERT_TRUE(backedUp.IsEmpty()) << Testing::DisplayText(backedUp);
  posix_dir target(scratch.File("restored"));
  Common::Error restored = PosixBackupTest::SendRestore(target, u"f", sink.chunks);
  ASSERT_TRUE(restored.IsEmpty()) << Testing::DisplayText(restored);
  // Before the content is read, which may move the access time.
  ExpectTimes("restored/f", GetParam().Modification, GetParam().Modification);
  EXPECT_EQ(scratch.ReadFile("restored/f"), "dated");
}

INSTANTIATE_TEST_SUITE_P(PosixTimes, WideTimes,
                         testing::Values(TimeCase{"Before1901", -2147483649000 + 250, -2147483649000 + 750},
                                         TimeCase{"Year1938", -1000000000000 + 250, -999},
                                         TimeCase{"JustPast2038", 2147483648000 + 500, 2147483647000},
                                         TimeCase{"Year2100", 4102444800000 + 125, 4102444800000 + 999}),
                         [](const testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.Name); });

}  // namespace
