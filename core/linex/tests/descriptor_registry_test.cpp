// Tests of the descriptor registry: parking and taking back descriptors, what a release
// closes, the choice of a file's class, and the two classes of Windows shares, which a
// local file system never chooses and which are therefore made directly.
#include "core/linex/descriptor_registry.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <climits>
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/common/tests/safe_assert_recorder.h"
#include "core/linex/descriptor_registry_testing.h"
#include "core/linex/network_mount.h"
#include "core/linex/tests/lock_fixture.h"
#include "core/linex/tests/lock_probe.h"
#include "tools/testing/syscall_filter.h"

namespace {

using namespace Testing;
using FileLock::FileObjectClass;
using FileLock::kMaxOffset;

class RegistryTest : public LockFileTest {
 protected:
  std::shared_ptr<FileLock::FileObject> ObjectOf(int fd) { return FileLock::FindFileObject(fd); }

  size_t Parked(int fd, int mode) {
    size_t count = 0;
    WithFileObject(fd, [&](FileLock::FileObject& o) {
      count = o.ParkedFds[mode].size();
      return true;
    });
    return count;
  }

  off_t Offset(int fd) { return lseek(fd, 0, SEEK_CUR); }
};

TEST_F(RegistryTest, DescriptorsOfOneFileShareOneObject) {
  int a = Open(O_RDONLY), b = Open(O_WRONLY);
  std::string other = dir + "/other";
  int c = GetDescriptor(other.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(c, 0);
  EXPECT_EQ(ObjectOf(a), ObjectOf(b));
  EXPECT_NE(ObjectOf(a), ObjectOf(c));
  EXPECT_TRUE(WithFileObject(a, [](FileLock::FileObject& o) { return o.RefCount == 2; }));
  EXPECT_NE(dynamic_cast<FileLock::PosixFileObject*>(ObjectOf(a).get()), nullptr);
  for (int fd : {a, b, c}) EXPECT_EQ(LinuxExClose(fd), 0);
}

TEST_F(RegistryTest, ReleaseParksWhileOthersHoldLocks) {
  int a = Open(O_RDONLY), b = Open(O_RDONLY);
  ASSERT_EQ(Shared(a, 0, 0), kLocked);
  ASSERT_EQ(Shared(b, 0, 0), kLocked);
  std::shared_ptr<FileLock::FileObject> object = ObjectOf(a);
  ASSERT_EQ(LinuxExClose(a), 0);
  EXPECT_TRUE(IsOpen(a));
  EXPECT_EQ(Parked(b, 0), 1u);
  EXPECT_EQ(ProbeOsLock(path, 0, 0).Type, F_RDLCK);  // closing a would have dropped b's lock
  ASSERT_EQ(LinuxExClose(b), 0);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_FALSE(IsOpen(b));
  EXPECT_EQ(ProbeOsLock(path, 0, 0).Type, F_UNLCK);
  EXPECT_EQ(object.use_count(), 1);  // gone from the table
}

TEST_F(RegistryTest, ParkedDescriptorIsTakenBackByTheSameAccessMode) {
  int holder = Open(O_RDWR);
  ASSERT_EQ(Exclusive(holder, 100, 10), kLocked);
  int a = Open(O_RDONLY);
  char buffer[16];
  ASSERT_EQ(read(a, buffer, sizeof buffer), static_cast<ssize_t>(sizeof buffer));
  ASSERT_EQ(LinuxExClose(a), 0);
  ASSERT_TRUE(IsOpen(a));

  int w = Open(O_WRONLY);  // another access mode: a new descriptor
  EXPECT_NE(w, a);
  std::string same = dir + "/./file";
  int created = GetDescriptor(same.c_str(), O_RDONLY | O_CREAT, 0644);  // O_CREAT never takes one back
  EXPECT_NE(created, a);
  int r = Open(O_RDONLY);
  EXPECT_EQ(r, a);
  EXPECT_EQ(Offset(r), 0);
  EXPECT_EQ(Parked(holder, 0), 0u);
  EXPECT_TRUE(WithFileObject(r, [](FileLock::FileObject& o) { return o.RefCount == 4; }));
  for (int fd : {w, created, r, holder}) EXPECT_EQ(LinuxExClose(fd), 0);
  EXPECT_FALSE(IsOpen(r));
}

TEST_F(RegistryTest, ExclusiveOpenNeverTakesBack) {
  int holder = Open(O_RDWR);
  ASSERT_EQ(Shared(holder, 0, 1), kLocked);
  int a = Open(O_RDWR);
  ASSERT_EQ(LinuxExClose(a), 0);
  std::string fresh = dir + "/fresh";
  int excl = GetDescriptor(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(excl, 0);
  EXPECT_NE(excl, a);
  EXPECT_EQ(GetDescriptor(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  int again = Open(O_RDWR);
  EXPECT_EQ(again, a);
  for (int fd : {excl, again, holder}) EXPECT_EQ(LinuxExClose(fd), 0);
}

// A control request may switch appending on; a later ordinary open that takes the
// descriptor back must write at its position, not at the end.
TEST_F(RegistryTest, TakenBackDescriptorDoesNotAppend) {
  int holder = Open(O_RDWR);
  ASSERT_EQ(Shared(holder, 0, 1), kLocked);
  int a = Open(O_RDWR);
  int flags = fcntl(a, F_GETFL);
  ASSERT_EQ(fcntl(a, F_SETFL, flags | O_APPEND), 0);
  ASSERT_EQ(LinuxExClose(a), 0);
  int b = Open(O_RDWR);
  ASSERT_EQ(b, a);
  EXPECT_EQ(fcntl(b, F_GETFL) & O_APPEND, 0);
  ASSERT_EQ(write(b, "AB", 2), 2);
  char start[2];
  ASSERT_EQ(pread(b, start, 2, 0), 2);
  EXPECT_EQ(std::string(start, 2), "AB");
  for (int fd : {b, holder}) EXPECT_EQ(LinuxExClose(fd), 0);
}

TEST_F(RegistryTest, ReleaseWithoutLocksClosesParkedDescriptorsToo) {
  int holder = Open(O_RDWR);
  ASSERT_EQ(Exclusive(holder, 0, 10), kLocked);
  int parked = Open(O_RDONLY);
  ASSERT_EQ(LinuxExClose(parked), 0);
  ASSERT_TRUE(IsOpen(parked));
  ASSERT_EQ(Unlock(holder, 0, 10), kLocked);
  int last = Open(O_WRONLY);
  ASSERT_EQ(LinuxExClose(last), 0);  // no lock left anywhere
  EXPECT_FALSE(IsOpen(last));
  EXPECT_FALSE(IsOpen(parked));
  EXPECT_EQ(Parked(holder, 0), 0u);
  EXPECT_EQ(LinuxExClose(holder), 0);
}

TEST_F(RegistryTest, ReleaseDropsOwnLocksOnlyWhateverTheirCount) {
  int a = Open(O_RDONLY), b = Open(O_RDONLY);
  ASSERT_EQ(Shared(a, 0, 100), kLocked);
  ASSERT_EQ(Shared(a, 0, 100), kLocked);
  ASSERT_EQ(Shared(b, 50, 100), kLocked);
  ASSERT_EQ(LinuxExClose(a), 0);
  EXPECT_TRUE(WithFileObject(b, [&](FileLock::FileObject& o) {
    return o.Regions.size() == 1 && o.Regions.begin()->first.OwnerFd == b;
  }));
  EXPECT_EQ(ProbeOsLock(path, 0, 50).Type, F_UNLCK);
  EXPECT_EQ(ProbeOsLock(path, 50, 100).Type, F_RDLCK);
  EXPECT_EQ(LinuxExClose(b), 0);
}

TEST_F(RegistryTest, FailuresOfTheCalls) {
  int plain = open(path.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  errno = 0;
  EXPECT_EQ(LinuxExClose(plain), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(IsOpen(plain));  // nothing closed
  close(plain);
  std::string missing = dir + "/missing";
  EXPECT_EQ(GetDescriptor(missing.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  std::string below = dir + "/missing/x";
  EXPECT_EQ(GetDescriptor(below.c_str(), O_RDWR | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GetDescriptor(dir.c_str(), O_WRONLY, 0), -1);
  EXPECT_EQ(errno, EISDIR);
}

// A number whose holder closed it without the registry, then opened again: the old
// registration and its regions go instead of blocking the file for ever.
TEST_F(RegistryTest, StaleRegistrationIsDropped) {
  int a = Open(O_RDWR), b = Open(O_RDWR);
  ASSERT_EQ(Exclusive(a, 0, 10), kLocked);
  std::shared_ptr<FileLock::FileObject> object = ObjectOf(a);
  close(a);  // behind the registry's back (the system drops the process's locks)
  std::string other = dir + "/other";
  int c = GetDescriptor(other.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_EQ(c, a);
  EXPECT_NE(ObjectOf(c), object);
  EXPECT_EQ(Exclusive(b, 0, 10), kLocked);
  EXPECT_TRUE(WithFileObject(b, [](FileLock::FileObject& o) { return o.RefCount == 1; }));
  for (int fd : {b, c}) EXPECT_EQ(LinuxExClose(fd), 0);
}

// A registered number closed behind the registry's back and given to another file that
// holds a lock through a descriptor of its own: dropping the old registration makes no
// system call through the number, which would unlock the new file's range for the whole
// process.
TEST_F(RegistryTest, StaleRegistrationLeavesTheNewFilesLocksAlone) {
  const std::string other = dir + "/other";
  int x = Open(O_RDWR);
  ASSERT_EQ(Exclusive(x, 0, 10), kLocked);
  int y1 = GetDescriptor(other.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(y1, 0);
  ASSERT_EQ(Exclusive(y1, 0, 10), kLocked);
  close(x);  // behind the registry's back
  int y2 = GetDescriptor(other.c_str(), O_RDWR, 0);
  ASSERT_EQ(y2, x);
  EXPECT_EQ(ProbeOsLock(other, 0, 10).Type, F_WRLCK);
  EXPECT_EQ(Exclusive(y2, 0, 10), (LockResult{-1, EAGAIN}));
  for (int fd : {y1, y2}) EXPECT_EQ(LinuxExClose(fd), 0);
}

// The caller closes a parked number a second time (its own fault) and another file gets
// the number and locks through it: the layer neither closes that descriptor when the
// parked ones go nor hands it out as the parked one, and reports the number as an
// assertion.
TEST_F(RegistryTest, ParkedNumberNowNamingAnotherFileIsLeftOpen) {
  const std::string other = dir + "/other";
  for (bool takeBackFirst : {false, true}) {
    SCOPED_TRACE(takeBackFirst ? "taken back" : "closed with the parked descriptors");
    int a = Open(O_RDONLY), b = Open(O_RDONLY);
    ASSERT_EQ(Shared(a, 0, 10), kLocked);
    ASSERT_EQ(LinuxExClose(b), 0);
    ASSERT_EQ(Parked(a, 0), 1u);
    ASSERT_EQ(close(b), 0);
    int c = GetDescriptor(other.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(c, b);
    ASSERT_EQ(Exclusive(c, 0, 10), kLocked);
    int d = -1;
    if (takeBackFirst) {
      d = Open(O_RDONLY);
      EXPECT_NE(d, c);
      EXPECT_EQ(ObjectOf(d), ObjectOf(a));
    }
    EXPECT_EQ(LinuxExClose(a), 0);
    if (d >= 0) {
      EXPECT_EQ(LinuxExClose(d), 0);
    }
    EXPECT_TRUE(IsOpen(c));
    EXPECT_EQ(ProbeOsLock(other, 0, 10).Type, F_WRLCK);
    EXPECT_EQ(ProbeOsLock(path, 0, 10).Type, F_UNLCK);
    EXPECT_EQ(asserts->Reports(),
              (std::vector<std::string>{AssertText("parked descriptor names its file", "core/linex/filelock",
                                                   takeBackFirst ? 570 : 463)}));
    asserts = std::make_unique<AssertRecorder>();
    EXPECT_EQ(LinuxExClose(c), 0);
    EXPECT_FALSE(IsOpen(c));
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  }
}

// In a child only: every status call on a descriptor fails with ESTALE, as it does for a
// file that its network server no longer knows; calls on paths still work.
bool FailStatusOfDescriptors() {
#if defined(__i386__)
  constexpr uint32_t kStatAt = __NR_fstatat64, kStatDescriptor = __NR_fstat64;
#else
  constexpr uint32_t kStatAt = __NR_newfstatat, kStatDescriptor = __NR_fstat;
#endif
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 2),
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JA, 4, 0, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStatAt, 0, 2),
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStatDescriptor, 2, 1),
      /* 8: flags */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 1, 0),
      /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ESTALE),
  };
  return Testing::InstallSyscallFilter(program);
}

// A parked descriptor whose file cannot be examined any more (a stale network file, a file
// system whose server is gone) is still the file's own: a release closes it, and a later
// open takes it back, rather than leaving it open for ever. The check runs in a child whose
// status calls on descriptors fail.
TEST_F(RegistryTest, ParkedDescriptorThatCannotBeExaminedIsStillTheFilesOwn) {
  for (bool takeBackFirst : {false, true}) {
    SCOPED_TRACE(takeBackFirst ? "taken back" : "closed with the parked descriptors");
    int a = Open(O_RDONLY), b = Open(O_RDONLY);
    ASSERT_EQ(Shared(a, 0, 10), kLocked);
    ASSERT_EQ(LinuxExClose(b), 0);
    ASSERT_EQ(Parked(a, 0), 1u);
    // The child reports what went wrong as its exit status.
    enum Outcome { kHeld = 0, kNoFilter, kNotTakenBack, kLeftOpen, kAsserted };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!FailStatusOfDescriptors()) _exit(kNoFilter);
      if (takeBackFirst) {
        if (GetDescriptor(path.c_str(), O_RDONLY, 0) != b) _exit(kNotTakenBack);
        if (LinuxExClose(b) != 0) _exit(kNotTakenBack);
      }
      if (LinuxExClose(a) != 0 || IsOpen(b)) _exit(kLeftOpen);
      _exit(asserts->Reports().empty() ? kHeld : kAsserted);
    }
    ChildEnd end = ReapWithin(child, kPatience, "the child that releases the descriptors");
    if (end.ExitedWith(kNoFilter)) GTEST_SKIP() << "a seccomp filter cannot be installed here";
    EXPECT_TRUE(end.ExitedWith(kHeld)) << "status " << end.Status << ", signal " << end.Signal;
    EXPECT_EQ(LinuxExClose(a), 0);
    EXPECT_FALSE(IsOpen(b));
  }
}

TEST(NetworkMountTest, PrefixIsTheResolvedRunDirectory) {
  char resolved[PATH_MAX];
  std::string base = realpath("/var/run", resolved) ? resolved : "/var/run";
  EXPECT_EQ(std::string(NetworkMountPrefix()), base + "/.mnt_net_");
  EXPECT_EQ(NetworkMountPrefix(), NetworkMountPrefix());
}

TEST(NetworkMountTest, InsideAMountDirectory) {
  const std::string prefix = NetworkMountPrefix();
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {prefix + "share", false},         // the mount directory itself
      {prefix + "share/f", true},
      {prefix + "share/d/f", true},
      {prefix + "/f", true},
      {prefix, false},
      {prefix.substr(0, prefix.size() - 1) + "/f", false},
      {"/mnt/share/f", false},
      {"/", false},
      {"/tmp" + prefix + "x/f", false},  // compared from the start
  };
  AssertRecorder asserts;
  for (const Case& c : cases) EXPECT_EQ(IsInNetworkMount(c.path), c.inside) << c.path;
  EXPECT_TRUE(asserts.Reports().empty());
  EXPECT_FALSE(IsInNetworkMount("relative/" + prefix));  // asserts, then answers
  EXPECT_FALSE(IsInNetworkMount(""));
  const std::string report = AssertText("!path.empty() && path[0] == '/'", "core/linex/network_mount", 69);
  EXPECT_EQ(asserts.Reports(), (std::vector<std::string>{report, report}));
}

TEST(FileClassTest, ChosenByFileSystemAndPath) {
  const std::string mount = std::string(NetworkMountPrefix()) + "x/file";
  struct Case {
    uint64_t fsType;
    std::string path;
    FileObjectClass expected;
  };
  const Case cases[] = {
      {FileLock::kCifsMagic, mount, FileObjectClass::Windows},
      {FileLock::kCifsMagic, "/mnt/share/file", FileObjectClass::WindowsNoRanges},
      {FileLock::kCifsMagic, std::string(NetworkMountPrefix()) + "x", FileObjectClass::WindowsNoRanges},
      {0xEF53, mount, FileObjectClass::Posix},  // ext4
      {0, "/tmp/file", FileObjectClass::Posix},  // statfs failed
      {0xFFFFFFFFFF534D42ull, mount, FileObjectClass::Posix},
  };
  for (const Case& c : cases) EXPECT_EQ(FileLock::ChooseFileObjectClass(c.fsType, c.path), c.expected) << c.path;
  EXPECT_NE(dynamic_cast<FileLock::WindowsFileObjectNoRanges*>(FileLock::MakeFileObject(FileObjectClass::WindowsNoRanges).get()), nullptr);
  auto windows = FileLock::MakeFileObject(FileObjectClass::Windows);
  EXPECT_NE(dynamic_cast<FileLock::WindowsFileObject*>(windows.get()), nullptr);
  EXPECT_EQ(dynamic_cast<FileLock::WindowsFileObjectNoRanges*>(windows.get()), nullptr);
}

// A share with whole-file locks only: those become flock; ranges are refused.
TEST_F(RegistryTest, WholeFileOnlyShareUsesFlock) {
  int fd = open(path.c_str(), O_RDWR);
  int other = open(path.c_str(), O_RDWR);  // another open file description: flock conflicts
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  {
    FileLock::WindowsFileObjectNoRanges object;
    errno = 0;
    EXPECT_EQ(object.LockRegion(fd, 0, 10, FileLock::LOCK_SHARED, false), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    errno = 0;
    EXPECT_EQ(object.LockRegion(fd, 10, kMaxOffset - 10, FileLock::LOCK_EXCLUSIVE, true), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(object.Regions.empty());
    EXPECT_EQ(object.LockRegion(fd, 0, kMaxOffset, FileLock::LOCK_EXCLUSIVE, false), 0);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(ProbeOsLock(path, 0, 0).Type, F_UNLCK);  // no record lock
    EXPECT_EQ(object.UnlockRegion(fd, 0, kMaxOffset), 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(other, LOCK_UN), 0);
    EXPECT_EQ(object.LockRegion(fd, 0, kMaxOffset, FileLock::LOCK_SHARED, true), 0);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(flock(other, LOCK_UN), 0);
    EXPECT_EQ(object.UnlockRegion(fd, 0, kMaxOffset), 0);
  }
  close(fd);
  close(other);
}

// Through the entry point, for a descriptor registered with that class.
TEST_F(RegistryTest, WholeFileOnlyShareThroughTheEntryPoint) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(FileLock::RegisterDescriptorAsForTesting(fd, O_RDWR, path.c_str(), FileObjectClass::WindowsNoRanges), 0);
  EXPECT_EQ(Shared(fd, 0, 10), (LockResult{-1, EOPNOTSUPP}));
  EXPECT_EQ(Exclusive(fd, 5, 10, true), (LockResult{-1, EOPNOTSUPP}));
  EXPECT_TRUE(WithFileObject(fd, [](FileLock::FileObject& o) { return o.Regions.empty(); }));
  EXPECT_EQ(Exclusive(fd, 0, 0), kLocked);
  EXPECT_EQ(Unlock(fd, 0, 0), kLocked);
  EXPECT_EQ(LinuxExClose(fd), 0);
  EXPECT_FALSE(IsOpen(fd));
}

// A share whose server keeps locks per descriptor: a release unlocks exactly its range
// (on a local file system that drops the overlap for the whole process, which shows it).
TEST_F(RegistryTest, PerDescriptorShareUnlocksExactly) {
  int a = open(path.c_str(), O_RDWR);
  ASSERT_GE(a, 0);
  {
    FileLock::WindowsFileObject object;
    ASSERT_EQ(object.LockRegion(a, 0, 100, FileLock::LOCK_SHARED, false), 0);
    ASSERT_EQ(object.LockRegion(a + 1000, 50, 100, FileLock::LOCK_SHARED, false), -1);  // no such descriptor
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(object.Regions.size() == 1);
    ASSERT_EQ(object.LockRegion(a, 50, 100, FileLock::LOCK_SHARED, false), 0);
    ASSERT_EQ(object.UnlockRegion(a, 0, 100), 0);
    EXPECT_EQ(ProbeOsLock(path, 0, 100).Type, F_UNLCK);
    EXPECT_EQ(ProbeOsLock(path, 100, 50).Type, F_RDLCK);
    ASSERT_EQ(object.UnlockRegion(a, 50, 100), 0);
  }
  close(a);
}

}  // namespace
