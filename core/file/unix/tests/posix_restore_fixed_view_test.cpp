// Root's restore on a file system that shows every entry with a fixed owner or with every
// mode open, as a FUSE view does (sshfs, a share mounted with uid=, NFS squashing root show
// owners the same way): a directory is restored with its owner, mode and times, through
// what was held at its name, and so is a file; an entry that is made apart first fails as
// unsupported, as no place there can be proved the restore's own; no failure leaves a
// directory of its own; and no link on the way there is followed. The view is bindfs over
// a directory of the test's, mounted in a mount namespace of a child of the test's own, so
// that it goes with the child however that ends.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/common/error_display.h"
#include "core/file/unix/posix_restore_testing.h"
#include "core/file/unix/tests/posix_backup_fixture.h"
#include "core/file/unix/tests/posixsp_support.h"

namespace {

using BackupTesting::RecordedChunk;
using PosixBackupTest::Lstat;
using PosixBackupTest::Names;
using PosixBackupTest::SendBackup;
using PosixBackupTest::SendRestore;
using Testing::ChainErrno;

constexpr int kChildSeconds = 30;
constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC
constexpr uid_t kStreamOwner = 1234;
constexpr gid_t kStreamGroup = 5678;
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0604;
constexpr uint64_t kDirTimeMillis = 1600000000250;

// bindfs serving `real` at `view` in the foreground, ended with its parent.
class FuseView {
 public:
  // In a child only, in a mount namespace of its own. False, with the reason in *why, where
  // the view cannot be made (no bindfs, no FUSE).
  bool Mount(const std::vector<std::string>& options, const std::string& real, const std::string& view,
             std::string* why) {
    std::vector<std::string> words{"bindfs", "-f"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(real);
    words.push_back(view);
    const pid_t parent = getpid();
    std::fflush(stdout);
    pid = fork();
    if (pid < 0) {
      *why = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    if (pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    const bool came = Testing::PollWithin(Testing::kPatience, "bindfs to mount its view", [&] {
      struct statfs fs;
      if (statfs(view.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kFuseMagic) return true;
      ended = waitpid(pid, &status, WNOHANG) == pid;
      return ended;
    });
    if (ended) {
      pid = -1;
      *why = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "no bindfs here"
                                                             : "bindfs could not mount (no FUSE here?)";
      return false;
    }
    if (!came) {
      Testing::KillAndReap(pid, "bindfs that did not mount");
      pid = -1;
      *why = "bindfs did not mount its view in time";
      return false;
    }
    mounted = view;
    return true;
  }

  ~FuseView() {
    // The daemon ends once its mount is gone.
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    if (pid > 0) Testing::ReapWithin(pid, Testing::kPatience, "bindfs to end once unmounted");
  }

 private:
  pid_t pid = -1;
  std::string mounted;
};

// What another user who may write to the directory beneath a view does at the restore's
// two steps: puts a directory of their own, empty and closed to others, at the name of the
// restore's own directory, and then puts `Bait` where the entry was made in it.
struct Planting {
  std::string Real;     // the directory beneath the view
  std::string Planted;  // their empty directory
  std::string Bait;     // their entry put over the one made
  std::string Staging;  // the name the restore's own directory was made at
  int Failed = 0;       // the errno of a step that failed
};
Planting planting;

void PlantTheirDirectory(int, const char* name) {
  planting.Staging = name;
  if (rename(planting.Planted.c_str(), (planting.Real + "/" + name).c_str()) != 0) planting.Failed = errno;
}

void PlantTheirEntry(int, const char* name) {
  const std::string at = planting.Real + "/" + planting.Staging + "/" + name;
  if (rename(planting.Bait.c_str(), at.c_str()) != 0) planting.Failed = errno;
}

struct View {
  const char* Name;
  std::vector<std::string> Options;
};

class RestoreThroughAView : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a FUSE view needs root";
    scratch.MakeDir("src");
    scratch.MakeDir("real");
    scratch.MakeDir("view");
    scratch.MakeDir("outside");
    scratch.MakeDir("outside/d", 0700);
    scratch.MakeDir("src/dir", kDirMode);
    scratch.WriteFile("src/file", "the file's content", kFileMode);
    ASSERT_EQ(mkfifo(scratch.File("src/fifo").c_str(), 0640), 0);
    ASSERT_EQ(symlink("elsewhere", scratch.File("src/link").c_str()), 0);
    ASSERT_EQ(mknod(scratch.File("src/socket").c_str(), S_IFSOCK | 0600, 0), 0);
    // Where root may not make device nodes (some containers), that kind is left out.
    if (mknod(scratch.File("src/node").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0) madeApart.push_back("node");
    posix_dir src(scratch.File("src"));
    std::vector<std::string> names = madeApart;
    names.insert(names.end(), {"dir", "file"});
    for (const std::string& name : names) {
      ASSERT_EQ(lchown(scratch.File("src/" + name).c_str(), kStreamOwner, kStreamGroup), 0);
      BackupTesting::RecordingSink sink;
      Common::Error error = SendBackup(src, name.c_str(), &sink);
      ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
      streams[name] = sink.chunks;
    }
    // A directory's backup carries no times; a stream may, and the directory takes them.
    BackupTesting::Bytes times = BackupTesting::U64(kDirTimeMillis);
    const BackupTesting::Bytes creation = BackupTesting::U64(0);
    times.insert(times.end(), creation.begin(), creation.end());
    streams["dir"].push_back(RecordedChunk{CHUNK_TIMES, times, 0, true});
    // Loaded while the program's own file can be found.
    Common::GetCodeText(Common::FILE_OPEN_ERROR);
  }

  Common::Error Restore(const std::string& name, const std::vector<RecordedChunk>& stream) {
    posix_dir view(scratch.File("view"));
    return SendRestore(view, Common::ToUtf16(name.c_str()).c_str(), stream);
  }

  std::string Real(const std::string& name) const { return scratch.File("real/" + name); }

  Testing::TempDir scratch;
  std::vector<std::string> madeApart{"fifo", "link", "socket"};  // the kinds made apart first
  std::map<std::string, std::vector<RecordedChunk>> streams;      // by the entry's name in src/
};

// Through a view that shows a fixed owner or open modes a directory and a file restore; every
// other kind fails saying why (EOPNOTSUPP) and leaves no directory of the restore's own.
TEST_F(RestoreThroughAView, ADirectoryAndAFileRestoreAndNothingIsLeftBehind) {
  const std::string nobody = std::to_string(PosixTest::kNobody);
  const View views[] = {{"every entry shown as nobody's", {"--force-user=" + nobody, "--force-group=" + nobody}},
                        {"every mode shown open", {"--perms=a+rwx"}}};
  for (const View& view : views) {
    SCOPED_TRACE(view.Name);
    const int status = PosixTest::RunInChildWithin(
        [&] {
          std::string why;
          FuseView fuse;
          if (!PosixTest::EnterPrivateMounts(&why) ||
              !fuse.Mount(view.Options, scratch.File("real"), scratch.File("view"), &why)) {
            std::printf("%s\n", why.c_str());
            // A view that never came is a failure, not a machine without FUSE.
            return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : PosixTest::kChildCannotSetUp;
          }
          // At a free name, over a directory found there (its entries stay), and over a link
          // to a directory outside, which is never followed.
          scratch.MakeDir("real/kept", 0700);
          scratch.WriteFile("real/kept/inside", "stays");
          EXPECT_EQ(symlink(scratch.File("outside/d").c_str(), Real("ldir").c_str()), 0);
          for (const char* name : {"dir", "kept"}) {
            SCOPED_TRACE(name);
            Common::Error error = Restore(name, streams["dir"]);
            EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
            const struct stat64 st = Lstat(Real(name));
            EXPECT_EQ(st.st_mode, S_IFDIR | kDirMode) << std::oct << st.st_mode;
            EXPECT_EQ(st.st_uid, kStreamOwner);
            EXPECT_EQ(st.st_gid, kStreamGroup);
            EXPECT_EQ(PosixBackupTest::MtimeMillis(st), kDirTimeMillis);
          }
          EXPECT_EQ(scratch.ReadFile("real/kept/inside"), "stays");
          Common::Error file = Restore("file", streams["file"]);
          EXPECT_TRUE(file.IsEmpty()) << Testing::DisplayText(file);
          EXPECT_EQ(scratch.ReadFile("real/file"), "the file's content");
          EXPECT_EQ(Lstat(Real("file")).st_mode, S_IFREG | kFileMode) << std::oct << Lstat(Real("file")).st_mode;
          EXPECT_EQ(Lstat(Real("file")).st_uid, kStreamOwner);
          EXPECT_EQ(PosixBackupTest::MtimeMillis(Lstat(Real("file"))),
                    PosixBackupTest::MtimeMillis(Lstat(scratch.File("src/file"))));
          Common::Error overLink = Restore("ldir", streams["dir"]);
          EXPECT_EQ(Testing::RecordAt(overLink, 1).Code, Common::FILE_ALREADY_EXISTS) << Testing::DisplayText(overLink);
          EXPECT_EQ(Lstat(scratch.File("outside/d")).st_mode, S_IFDIR | 0700u);
          EXPECT_EQ(Lstat(scratch.File("outside/d")).st_uid, 0u);

          // No place of the restore's own can be proved here: unsupported, and nothing left.
          for (const std::string& name : madeApart) {
            SCOPED_TRACE(name);
            Common::Error error = Restore(name, streams[name]);
            EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
            EXPECT_EQ(Testing::RecordAt(error, 1).Code, Common::FILE_NOT_SUPPORTED) << Testing::DisplayText(error);
            EXPECT_EQ(ChainErrno(error), EOPNOTSUPP) << Testing::DisplayText(error);
          }
          EXPECT_EQ(Names(scratch.File("real")), (std::vector<std::string>{"dir", "file", "kept", "ldir"}));
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no FUSE view can be mounted here (see above)";
    EXPECT_EQ(status, 0);
    for (const char* name : {"real/kept/inside", "real/ldir", "real/file"}) unlink(scratch.File(name).c_str());
    for (const char* name : {"real/dir", "real/kept"}) rmdir(scratch.File(name).c_str());
    EXPECT_EQ(Names(scratch.File("real")), std::vector<std::string>{});
  }
}

// A view that shows every entry as root's with the modes beneath proves nothing about a
// directory of the restore's own: another user who may write beneath the view can put
// theirs there, closed to others, and it passes. What they then put where the FIFO was made,
// a second name of a FIFO of their own or a link to root's file, is never given the
// stream's owner or mode nor moved to the name, and what is theirs stays where they put it.
// The view keeps no names or attributes cached, so that it shows what is beneath it now.
TEST_F(RestoreThroughAView, AnEntryPutInPlaceOfTheOneMadeIsNeverChanged) {
  struct Row {
    const char* Name;
    bool Link;  // a link to root's file outside, else a second name of their own file
  };
  const Row rows[] = {{"a second name of the other user's own FIFO", false}, {"a link to root's file", true}};
  const uid_t other = PosixTest::kNobody;
  scratch.WriteFile("outside/secret", "root's", 0600);
  ASSERT_EQ(mkfifo(scratch.File("outside/theirs").c_str(), 0600), 0);
  ASSERT_EQ(chown(scratch.File("outside/theirs").c_str(), other, other), 0);
  const struct stat64 secret = Lstat(scratch.File("outside/secret"));
  const struct stat64 theirs = Lstat(scratch.File("outside/theirs"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const int status = PosixTest::RunInChildWithin(
        [&] {
          std::string why;
          FuseView fuse;
          if (!PosixTest::EnterPrivateMounts(&why) ||
              !fuse.Mount({"--force-user=0", "--force-group=0", "-o", "attr_timeout=0,entry_timeout=0"},
                          scratch.File("real"), scratch.File("view"), &why)) {
            std::printf("%s\n", why.c_str());
            return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : PosixTest::kChildCannotSetUp;
          }
          planting = Planting{};
          planting.Real = scratch.File("real");
          planting.Planted = scratch.File("real/planted");
          planting.Bait = scratch.File("real/bait");
          EXPECT_EQ(mkdir(planting.Planted.c_str(), 0700), 0);
          EXPECT_EQ(chown(planting.Planted.c_str(), other, other), 0);
          if (row.Link)
            EXPECT_EQ(symlink(scratch.File("outside/secret").c_str(), planting.Bait.c_str()), 0);
          else
            EXPECT_EQ(link(scratch.File("outside/theirs").c_str(), planting.Bait.c_str()), 0);
          SetStagingMadeStepForTesting(PlantTheirDirectory);
          SetEntryMadeStepForTesting(PlantTheirEntry);
          Common::Error error = Restore("fifo", streams["fifo"]);
          SetStagingMadeStepForTesting(nullptr);
          SetEntryMadeStepForTesting(nullptr);
          EXPECT_EQ(planting.Failed, 0) << std::strerror(planting.Failed);
          EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
          const std::pair<const char*, struct stat64> outside[] = {{"outside/secret", secret},
                                                                   {"outside/theirs", theirs}};
          for (const auto& [name, before] : outside) {
            SCOPED_TRACE(name);
            const struct stat64 st = Lstat(scratch.File(name));
            EXPECT_EQ(st.st_mode, before.st_mode) << std::oct << st.st_mode;
            EXPECT_EQ(st.st_uid, before.st_uid);
            EXPECT_EQ(st.st_gid, before.st_gid);
          }
          // Their directory stays where they put it, holding their entry.
          EXPECT_EQ(Names(scratch.File("real")), std::vector<std::string>{planting.Staging});
          EXPECT_EQ(Names(scratch.File("real/" + planting.Staging)), std::vector<std::string>{"fifo"});
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
        },
        kChildSeconds);
    if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no FUSE view can be mounted here (see above)";
    EXPECT_EQ(status, 0);
    for (const std::string& name : Names(scratch.File("real"))) {
      for (const std::string& inside : Names(scratch.File("real/" + name)))
        unlink(scratch.File("real/" + name + "/" + inside).c_str());
      if (rmdir(scratch.File("real/" + name).c_str()) != 0) unlink(scratch.File("real/" + name).c_str());
    }
    EXPECT_EQ(Names(scratch.File("real")), std::vector<std::string>{});
  }
}

}  // namespace

// On a view that shows every entry as root's and closed to others, what the link on the way
// and the directories above it show is what the file system says, not who may write there:
// a link there is never followed, and nothing outside changes.
TEST_F(RestoreThroughAView, ALinkOnTheWayThroughTheViewIsNotFollowed) {
  scratch.WriteFile("outside/file", "outside", 0644);
  const int status = PosixTest::RunInChildWithin(
      [&] {
        std::string why;
        FuseView fuse;
        if (!PosixTest::EnterPrivateMounts(&why) ||
            !fuse.Mount({"--force-user=0", "--force-group=0", "--perms=go-w"}, scratch.File("real"),
                        scratch.File("view"), &why)) {
          std::printf("%s\n", why.c_str());
          return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : PosixTest::kChildCannotSetUp;
        }
        // Below the view, a directory anyone may write to, holding a link to outside.
        scratch.MakeDir("real/open", 0777);
        EXPECT_EQ(chmod(Real("open").c_str(), 0777), 0);
        EXPECT_EQ(symlink(scratch.File("outside").c_str(), Real("open/l").c_str()), 0);
        const auto before = PosixBackupTest::SnapshotTree(scratch.File("outside"));
        for (const char* name : {"dir", "file"}) {
          SCOPED_TRACE(name);
          Common::Error error = Restore(std::string("open/l/") + name, streams[name]);
          EXPECT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
          EXPECT_EQ(ChainErrno(error), ENOTDIR) << Testing::DisplayText(error);
        }
        BackupTesting::RecordingSink sink;
        posix_dir view(scratch.File("view"));
        Common::Error error = SendBackup(view, "open/l/file", &sink);
        EXPECT_EQ(ChainErrno(error), ENOTDIR) << Testing::DisplayText(error);
        EXPECT_EQ(PosixBackupTest::SnapshotTree(scratch.File("outside")), before);
        return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
      },
      kChildSeconds);
  if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "no FUSE view can be mounted here (see above)";
  EXPECT_EQ(status, 0);
  unlink(Real("open/l").c_str());
  rmdir(Real("open").c_str());
}
