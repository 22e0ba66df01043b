// The entry a backup or restore acts on is the one its name joins to: several components,
// ".." as the name reads, an absolute name, and on the way the links no other user could
// have put or moved there, such as a system's own /var/run -> /run. A link another user
// could have put on the way is refused, and the operation fails where the call it stands
// for fails, with the refusal's errno; so do names whose directory is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error_display.h"
#include "core/file/unix/posixsp_site.h"
#include "core/file/unix/tests/posix_backup_fixture.h"
#include "core/file/unix/tests/posixsp_support.h"
#include "tools/testing/error_matchers.h"

namespace {

using BackupTesting::RecordedChunk;
using PosixBackupTest::Lstat;
using PosixBackupTest::SendBackup;
using PosixBackupTest::SendRestore;
using testing::AllOf;
using Testing::CauseAt;
using Testing::ChainErrno;
using Testing::HasCode;
using Testing::IsErrno;
using Testing::RaisedAt;

constexpr Common::SourceFile kBackupSource{Common::Locations::CoreFileUnixPosixBackup,
                                           "core/file/unix/posix_backup.cpp"};
constexpr Common::Site kRecoverSite{"PosixRestoreFile", 551};
constexpr Common::Site kEntryOpenSite{"PosixBackupFile", 81};
constexpr int kChildSeconds = 20;
constexpr int kDropFailed = 126;

// The entries of every kind a restore makes, as src/ holds them.
struct Kind {
  const char* Name;
  mode_t Type;
  Common::Site CreateSite;   // where a restore of it fails to make it
  Common::Site RefusedSite;  // the same for a failure of no code of its own, which a file's
                             // create wraps
};
const Kind kKinds[] = {
    {"file", S_IFREG, PosixSites::kOpenSite, PosixSites::kCreateSite},
    {"dir", S_IFDIR, PosixSites::kCreateDirSite, PosixSites::kCreateDirSite},
    {"fifo", S_IFIFO, PosixSites::kDeviceNodeSite, PosixSites::kDeviceNodeSite},
    {"link", S_IFLNK, PosixSites::kSymLinkSite, PosixSites::kSymLinkSite},
};

// The payload of the first chunk of `type`, empty where there is none.
std::string ChunkText(const std::vector<RecordedChunk>& chunks, uint32_t type) {
  for (const RecordedChunk& chunk : chunks)
    if (chunk.Type == type) return std::string(chunk.Payload.begin(), chunk.Payload.end());
  return {};
}

// The mode word of the stream's entry record.
uint32_t StreamMode(const std::vector<RecordedChunk>& chunks) {
  constexpr size_t kModeOffset = 16;
  const std::string record = ChunkText(chunks, CHUNK_ENTRY);
  if (record.size() < kModeOffset + 4) return 0;
  uint32_t mode = 0;
  std::memcpy(&mode, record.data() + kModeOffset, sizeof mode);
  return mode;
}

// Whether the scratch directory, the caller's own just below /tmp, is one no other user
// could have moved there: /tmp sticky or closed to others, and "/" closed to others. A link
// below it is followed only then.
bool TmpKeepsItsEntries() {
  const struct stat64 root = Lstat("/");
  const struct stat64 tmp = Lstat("/tmp");
  const auto closed = [](const struct stat64& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  return closed(root) && S_ISDIR(tmp.st_mode) &&
         (closed(tmp) || ((tmp.st_mode & S_ISVTX) != 0 && (tmp.st_uid == 0 || tmp.st_uid == geteuid())));
}

// src/ holds one entry of every kind, backed up once; sys/ is laid out as a system is:
// var/run a link to ../run, var/lock an absolute link to run/lock, var/up a link that
// climbs back with "..", var/loop a link to itself, tmp a sticky directory holding a
// directory of the test's own user with a link to ../../run, and a decoy lib/ beside
// var/lib that ".." taken as the system takes it would reach.
class EntryNames : public testing::Test {
 protected:
  void SetUp() override {
    scratch.MakeDir("src");
    scratch.WriteFile("src/file", "restored", 0640);
    Dir("src/dir", 0750);
    ASSERT_EQ(mkfifo(scratch.File("src/fifo").c_str(), 0640), 0);
    ASSERT_EQ(symlink("somewhere", scratch.File("src/link").c_str()), 0);
    for (const Kind& kind : kKinds) {
      BackupTesting::RecordingSink sink;
      posix_dir src(scratch.File("src"));
      Common::Error error = SendBackup(src, kind.Name, &sink);
      ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
      streams.push_back(sink.chunks);
    }
    for (const char* dir : {"sys", "sys/run", "sys/run/X", "sys/run/lock", "sys/var", "sys/var/lib", "sys/lib"})
      Dir(dir, 0755);
    Dir("sys/tmp", 01777);
    Dir("sys/tmp/keep", 0755);
    ASSERT_EQ(symlink("../run", scratch.File("sys/var/run").c_str()), 0);
    ASSERT_EQ(symlink(scratch.File("sys/run/lock").c_str(), scratch.File("sys/var/lock").c_str()), 0);
    ASSERT_EQ(symlink("../../run", scratch.File("sys/tmp/keep/run").c_str()), 0);
    ASSERT_EQ(symlink("../run/X/..", scratch.File("sys/var/up").c_str()), 0);
    ASSERT_EQ(symlink("loop", scratch.File("sys/var/loop").c_str()), 0);
    Dir("outside", 0755);
  }

  // A directory of exactly `mode`, whatever the umask.
  void Dir(const std::string& name, mode_t mode) {
    scratch.MakeDir(name, mode);
    ASSERT_EQ(chmod(scratch.File(name).c_str(), mode), 0);
  }

  Common::Error Restore(const std::string& dir, const std::string& name, const Kind& kind) {
    posix_dir at(scratch.File(dir));
    return SendRestore(at, Common::ToUtf16(name.c_str()).c_str(), streams[static_cast<size_t>(&kind - kKinds)]);
  }

  Testing::TempDir scratch;
  std::vector<std::vector<RecordedChunk>> streams;
};

// Each name is given to a directory of sys/ and must restore the entry at `Lands`.
TEST_F(EntryNames, RestoreLandsWhereTheNameJoinsThroughTheSystemsOwnLinks) {
  struct Row {
    const char* What;
    const char* Dir;
    std::string Name;  // the entry's name is appended
    const char* Lands;
  };
  const Row rows[] = {
      {"through a relative link", "sys", "var/run/X/", "sys/run/X/"},
      {"through an absolute link", "sys", "var/lock/", "sys/run/lock/"},
      {"through a link whose text goes back up with '..'", "sys", "var/up/", "sys/run/"},
      {"'..' after a link, as the name reads", "sys", "var/run/../lib/", "sys/var/lib/"},
      {"'..' above the directory, then a link", "sys/var/lib", "../run/X/", "sys/run/X/"},
      {"a link of one's own in a sticky directory's own-user directory", "sys", "tmp/keep/run/X/", "sys/run/X/"},
      {"an absolute name through a link", "outside", scratch.File("sys/var/run/X/"), "sys/run/X/"},
      {"a link of one's own in the directory handed in, one's own in a sticky directory", "sys/tmp/keep", "run/X/",
       "sys/run/X/"},
  };
  if (!TmpKeepsItsEntries()) GTEST_SKIP() << "/tmp or / may be written to by others here";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.Name);
      const auto decoy = PosixBackupTest::Names(scratch.File("sys/lib"));
      Common::Error error = Restore(row.Dir, row.Name + kind.Name, kind);
      EXPECT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
      const std::string landed = scratch.File(std::string(row.Lands) + kind.Name);
      EXPECT_EQ(Lstat(landed).st_mode & S_IFMT, kind.Type);
      EXPECT_EQ(PosixBackupTest::Names(scratch.File("sys/lib")), decoy);
      if (kind.Type == S_IFDIR) {
        EXPECT_EQ(rmdir(landed.c_str()), 0);
      } else {
        EXPECT_EQ(unlink(landed.c_str()), 0);
      }
    }
  }
}

// A link that leads to itself ends the walk as the system ends one: ELOOP.
TEST_F(EntryNames, LinkThatLeadsToItselfEndsTheWalk) {
  if (!TmpKeepsItsEntries()) GTEST_SKIP() << "/tmp or / may be written to by others here";
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    Common::Error error = Restore("sys", std::string("var/loop/") + kind.Name, kind);
    EXPECT_THAT(error, CauseAt(1, RaisedAt(PosixSites::kSource, kind.RefusedSite))) << Testing::DisplayText(error);
    EXPECT_EQ(ChainErrno(error), ELOOP) << Testing::DisplayText(error);
  }
}

// A backup's data, mode and attributes come from the one entry the name joins to, never
// from the decoy that ".." taken as the system takes it would reach.
TEST_F(EntryNames, BackupReadsTheEntryTheNameJoinsTo) {
  scratch.WriteFile("sys/var/lib/f", "var-lib", 0640);
  scratch.WriteFile("sys/lib/f", "decoy", 0604);
  scratch.WriteFile("sys/run/X/f", "run-x", 0644);
  const bool attributes = PosixBackupTest::AttributesWork(scratch.File("sys"), "user.test");
  if (attributes) {
    ASSERT_EQ(setxattr(scratch.File("sys/var/lib/f").c_str(), "user.which", "var-lib", 7, 0), 0);
    ASSERT_EQ(setxattr(scratch.File("sys/lib/f").c_str(), "user.which", "decoy", 5, 0), 0);
    ASSERT_EQ(setxattr(scratch.File("sys/run/X/f").c_str(), "user.which", "run-x", 5, 0), 0);
  }
  struct Row {
    const char* Dir;
    std::string Name;
    const char* Content;
    uint32_t Mode;
  };
  const Row rows[] = {
      {"sys", "var/run/../lib/f", "var-lib", S_IFREG | 0640},
      {"sys", "var/run/X/f", "run-x", S_IFREG | 0644},
      {"sys/var/lib", "../run/X/f", "run-x", S_IFREG | 0644},
      {"sys/var/lib", "../run/../lib/f", "var-lib", S_IFREG | 0640},
      {"outside", scratch.File("sys/var/run/../lib/f"), "var-lib", S_IFREG | 0640},
  };
  if (!TmpKeepsItsEntries()) GTEST_SKIP() << "/tmp or / may be written to by others here";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    BackupTesting::RecordingSink sink;
    posix_dir dir(scratch.File(row.Dir));
    Common::Error error = SendBackup(dir, row.Name.c_str(), &sink);
    ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
    EXPECT_EQ(ChunkText(sink.chunks, CHUNK_DATA), row.Content);
    EXPECT_EQ(StreamMode(sink.chunks), row.Mode);
    if (attributes) {
      EXPECT_THAT(ChunkText(sink.chunks, CHUNK_XATTR), testing::HasSubstr(row.Content));
    }
  }
}

// Who puts the link to outside on the way.
enum class Planter { Caller, CallerForAnotherUser, AnotherUser };
// What lets another user write to the first directory below the one handed in, besides its mode.
enum class Grant { None, Acl, Ownership };

// A case of a link another user could have put or moved on the way.
struct PlantedWay {
  const char* What;
  mode_t CaseMode;                                   // of the directory the operation is sent to
  std::vector<std::pair<std::string, mode_t>> Dirs;  // made below it, in this order
  Grant Others;
  Planter By;
  const char* Link;         // below the case's directory
  const char* Handed = "";  // the directory the operation is sent to, below the case's
};

// A directory of exactly `mode`, whatever the umask.
bool MakeDir(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

// An access ACL by which user nobody may write to `path`, as its system attribute holds it.
bool LetNobodyWrite(const std::string& path) {
  struct Entry {
    uint16_t Tag, Permissions;
    uint32_t Id;
  };
  constexpr uint32_t kNoId = ~0u;
  struct {
    uint32_t Version = 2;
    Entry Entries[5] = {
        {0x01, 7, kNoId}, {0x02, 7, PosixTest::kNobody}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}};
  } acl;
  return setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

// Lays the case out below `at`; false, with errno, where it cannot be made.
bool Lay(const PlantedWay& way, const std::string& at, const std::string& target) {
  if (!MakeDir(at, way.CaseMode)) return false;
  for (const auto& [name, mode] : way.Dirs)
    if (!MakeDir(at + "/" + name, mode)) return false;
  const std::string first = way.Dirs.empty() ? at : at + "/" + way.Dirs.front().first;
  if (way.Others == Grant::Acl && !LetNobodyWrite(first)) return false;
  if (way.Others == Grant::Ownership && chown(first.c_str(), PosixTest::kNobody, PosixTest::kNobody) != 0) return false;
  const std::string link = at + "/" + way.Link;
  const auto plant = [&] { return symlink(target.c_str(), link.c_str()) == 0; };
  switch (way.By) {
    case Planter::Caller:
      return plant();
    case Planter::CallerForAnotherUser:
      return plant() && lchown(link.c_str(), PosixTest::kNobody, PosixTest::kNobody) == 0;
    case Planter::AnotherUser:
      return PosixTest::RunInChildWithin([&] { return PosixTest::DropPrivileges() && plant() ? 0 : kDropFailed; },
                                         kChildSeconds) == 0 &&
             Lstat(link).st_uid == PosixTest::kNobody;
  }
  return false;
}

// A way holding a link that another user could have put or moved there: the restore of
// every kind fails at the site of the call that makes it, with the errno of the open that
// would not follow the link, and a backup fails at its own site; nothing outside changes.
TEST_F(EntryNames, LinkAnotherUserCouldHavePutOnTheWayIsRefused) {
  const bool root = geteuid() == 0;
  if (root) scratch.LetOthersThrough();
  scratch.WriteFile("outside/file", "outside", 0644);
  const std::string outside = scratch.File("outside");
  const PlantedWay ways[] = {
      {"in a directory all may write to", 0755, {{"w", 0777}}, Grant::None, Planter::Caller, "w/l"},
      {"in a directory its group may write to", 0755, {{"g", 0775}}, Grant::None, Planter::Caller, "g/l"},
      {"in a directory an ACL lets another write to", 0755, {{"a", 0755}}, Grant::Acl, Planter::Caller, "a/l"},
      {"in a directory of another user", 0755, {{"u", 0755}}, Grant::Ownership, Planter::Caller, "u/l"},
      {"below a directory all may write to", 0755, {{"w", 0777}, {"w/d", 0755}}, Grant::None, Planter::Caller, "w/d/l"},
      {"below another's directory", 0755, {{"u", 0755}, {"u/d", 0755}}, Grant::Ownership, Planter::Caller, "u/d/l"},
      {"in the directory handed in, which all may write to", 0777, {}, Grant::None, Planter::Caller, "l"},
      {"one's own link in a sticky directory", 0755, {{"t", 01777}}, Grant::None, Planter::Caller, "t/l"},
      {"another user's link", 0755, {{"r", 0755}}, Grant::None, Planter::CallerForAnotherUser, "r/l"},
      {"another's link planted in a sticky directory", 0711, {{"t", 01777}}, Grant::None, Planter::AnotherUser, "t/l"},
      {"in the directory handed in, which another may move: all may write to its parent", 0777, {{"d", 0755}},
       Grant::None, Planter::Caller, "d/l", "d"},
      {"in the directory handed in, which another may move: its parent is another's", 0755,
       {{"u", 0755}, {"u/d", 0755}, {"u/d/e", 0755}}, Grant::Ownership, Planter::Caller, "u/d/e/l", "u/d/e"},
  };
  int number = 0;
  for (const PlantedWay& way : ways) {
    SCOPED_TRACE(way.What);
    if ((way.By != Planter::Caller || way.Others == Grant::Ownership) && !root) {
      std::printf("[  SKIPPED ] %s: needs root to act for another user\n", way.What);
      continue;
    }
    const std::string dir = "case" + std::to_string(number++);
    if (!Lay(way, scratch.File(dir), outside)) {
      ASSERT_EQ(way.Others, Grant::Acl) << strerror(errno);
      std::printf("[  SKIPPED ] %s: the file system keeps no access ACLs here\n", way.What);
      continue;
    }
    const std::string handed = way.Handed[0] == 0 ? dir : dir + "/" + way.Handed;
    const std::string link = way.Handed[0] == 0 ? way.Link : std::string(way.Link).substr(std::strlen(way.Handed) + 1);
    const auto before = PosixBackupTest::SnapshotTree(outside);
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.Name);
      Common::Error error = Restore(handed, link + "/" + kind.Name, kind);
      EXPECT_THAT(error, AllOf(HasCode(Common::FILE_RECOVER_ERROR), RaisedAt(kBackupSource, kRecoverSite)))
          << Testing::DisplayText(error);
      EXPECT_THAT(error, CauseAt(1, RaisedAt(PosixSites::kSource, kind.RefusedSite))) << Testing::DisplayText(error);
      const int refused = ChainErrno(error);
      EXPECT_TRUE(refused == ENOTDIR || refused == ELOOP) << Testing::DisplayText(error);
    }
    BackupTesting::RecordingSink sink;
    posix_dir at(scratch.File(handed));
    Common::Error error = SendBackup(at, (link + "/file").c_str(), &sink);
    EXPECT_THAT(error, RaisedAt(kBackupSource, kEntryOpenSite)) << Testing::DisplayText(error);
    const int refused = ChainErrno(error);
    EXPECT_TRUE(refused == ENOTDIR || refused == ELOOP) << Testing::DisplayText(error);
    EXPECT_EQ(ChunkText(sink.chunks, CHUNK_DATA), "");
    EXPECT_EQ(PosixBackupTest::SnapshotTree(outside), before);
  }
}

// A restore into a directory that does not exist fails where making that kind of entry by
// its path fails, naming the entry.
TEST_F(EntryNames, RestoreIntoAMissingDirectoryFailsAtTheCreateSiteOfItsKind) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    Common::Error error = Restore("outside", std::string("missing/") + kind.Name, kind);
    EXPECT_THAT(error, AllOf(HasCode(Common::FILE_RECOVER_ERROR), RaisedAt(kBackupSource, kRecoverSite)))
        << Testing::DisplayText(error);
    EXPECT_THAT(error,
                CauseAt(1, AllOf(HasCode(Common::FILE_NOT_FOUND), RaisedAt(PosixSites::kSource, kind.CreateSite))))
        << Testing::DisplayText(error);
    EXPECT_THAT(error, CauseAt(2, IsErrno(ENOENT))) << Testing::DisplayText(error);
    EXPECT_TRUE(Testing::DisplayText(error).find(scratch.File(std::string("outside/missing/") + kind.Name)) !=
                std::string::npos)
        << Testing::DisplayText(error);
  }
  EXPECT_EQ(PosixBackupTest::Names(scratch.File("outside")), std::vector<std::string>{});
}

// A directory whose iterators of one entry cannot be made.
class WithoutEntryIterators : public posix_dir {
 public:
  using posix_dir::posix_dir;
  stat_iterator* CreateSelfIterator(const char*) override { return nullptr; }
};

// A backup whose entry cannot be listed fails as the directory's listing of it does, whatever
// the name holds.
TEST_F(EntryNames, BackupOfAnEntryThatCannotBeListedFailsAsItsListing) {
  scratch.MakeDir("outside/sub");
  scratch.WriteFile("outside/sub/file", "data");
  for (const char* name : {"sub", "sub/file", "sub/../sub", "sub/."}) {
    SCOPED_TRACE(name);
    BackupTesting::RecordingSink sink;
    WithoutEntryIterators dir(scratch.File("outside"));
    Common::Error error = SendBackup(dir, name, &sink);
    EXPECT_THAT(error, AllOf(HasCode(Common::FILE_OUT_OF_MEMORY),
                             RaisedAt(PosixSites::kSource, PosixSites::kIteratorByIdMemorySite)))
        << Testing::DisplayText(error);
    EXPECT_TRUE(sink.chunks.empty());
  }
}

// A backup of a regular file whose data the caller may not read ends with the error of the
// directory's open of that file.
TEST_F(EntryNames, BackupOfAFileTheCallerMayNotReadFailsAsItsOpen) {
  scratch.WriteFile("outside/secret", "secret", 0200);
  const bool root = geteuid() == 0;
  if (root) {
    scratch.LetOthersThrough();
    ASSERT_EQ(chown(scratch.File("outside/secret").c_str(), PosixTest::kNobody, PosixTest::kNobody), 0);
  }
  const auto backup = [&] {
    if (root && !PosixTest::DropPrivileges()) return kDropFailed;
    BackupTesting::RecordingSink sink;
    posix_dir outside(scratch.File("outside"));
    Common::Error error = SendBackup(outside, "secret", &sink);
    EXPECT_THAT(error, AllOf(HasCode(Common::FILE_ACCESS_DENIED), RaisedAt(PosixSites::kSource, PosixSites::kOpenSite)))
        << Testing::DisplayText(error);
    EXPECT_THAT(error, CauseAt(1, IsErrno(EACCES))) << Testing::DisplayText(error);
    return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
  };
  EXPECT_EQ(root ? PosixTest::RunInChildWithin(backup, kChildSeconds) : backup(), 0);
}

}  // namespace
