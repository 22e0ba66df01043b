// Tests of the POSIX chunks of a backup (extended attributes, flag words, their order and
// bytes, failures of the sink) and of the POSIX restore (attribute records, malformed
// records, the error that wraps every failure, refused owners as an unprivileged user).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/error_display.h"
#include "core/file/unix/posix_backup.h"
#include "core/file/unix/posix_restore.h"
#include "core/file/unix/tests/posix_backup_fixture.h"
#include "core/file/unix/tests/posixsp_support.h"
#include "tools/testing/location_id.h"

namespace {

using BackupTesting::Bytes;
using BackupTesting::Join;
using BackupTesting::RecordedChunk;
using BackupTesting::RecordingSink;
using BackupTesting::ScriptedCallback;
using BackupTesting::SinkOptions;
using BackupTesting::Text;
using BackupTesting::U16;
using BackupTesting::U32;
using BackupTesting::U64;
using PosixBackupTest::GetAttribute;
using PosixBackupTest::SendBackup;
using PosixBackupTest::SendRestore;
using Testing::RecordAt;

// The inode flags word of a path, or false when the file system has none.
bool InodeFlags(const std::string& path, uint32_t& flags) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The word is read into an
  // int, which FS_IOC_GETFLAGS fills, and `flags` is assigned even when the ioctl failed, so
  // callers look at the result before the word.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int word = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &word) == 0;
  close(fd);
  flags = static_cast<uint32_t>(word);
  return ok;
}

// Writes the flags word through a read-only descriptor, as the reading helper does; false when
// either the open or the ioctl fails.
bool SetInodeFlags(const std::string& path, uint32_t flags) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int word = static_cast<int>(flags);
  bool ok = ioctl(fd, FS_IOC_SETFLAGS, &word) == 0;
  close(fd);
  return ok;
}

// The flag chunks a backup of `path` must end with: CHUNK_UNIX_FLAGS only for a non-zero word.
std::vector<uint32_t> ExpectedFlagChunks(const std::string& path) {
  uint32_t flags = 0;
  // A file system without flags and a zero word both add nothing, so the expected list ends with
  // the attribute chunk in those cases.
  if (InodeFlags(path, flags) && flags != 0) return {CHUNK_UNIX_FLAGS};
  return {};
}

// Record layout: 2-byte name length counting the trailing NUL, 8-byte value length, name, NUL,
// value. The separate `valueLength` lets a test declare a length that differs from the bytes
// present; e.g. "user.v" with "abc" makes 2 + 8 + 7 + 3 = 20 bytes.
Bytes XattrRecord(const std::string& name, const std::string& value, uint64_t valueLength) {
  return Join({U16(static_cast<uint16_t>(name.size() + 1)), U64(valueLength), Text(name), Bytes(1, 0), Text(value)});
}
// The honest form: the declared length is the value's own size.
Bytes XattrRecord(const std::string& name, const std::string& value) { return XattrRecord(name, value, value.size()); }

struct ParsedRecord {
  std::string Name;
  std::string Value;
};

// Splits a CHUNK_XATTR payload; fails the test on a malformed one.
std::vector<ParsedRecord> ParseXattrs(const Bytes& payload) {
  std::vector<ParsedRecord> records;
  size_t at = 0;
  while (at < payload.size()) {
    // Each record opens with a 10-byte header (2-byte name length, 8-byte value length). The
    // EXPECT records the failure, and the break that follows stops the loop before anything past
    // the payload is read.
    EXPECT_GE(payload.size() - at, 10u);
    if (payload.size() - at < 10) break;
    uint16_t nameBytes = BackupFormat::LoadLe16(&payload[at]);
    uint64_t valueBytes = BackupFormat::LoadLe64(&payload[at + 2]);
    at += 10;
    // Name and value must fit in what is left; a header at offset 0 declaring 7 and 3 bytes needs
    // a payload of at least 20 bytes.
    EXPECT_LE(at + nameBytes + valueBytes, payload.size());
    if (at + nameBytes + valueBytes > payload.size()) break;
    // The declared name length includes its NUL, which the stored name leaves out.
    EXPECT_EQ(payload[at + nameBytes - 1], 0);
    ParsedRecord record;
    record.Name.assign(reinterpret_cast<const char*>(&payload[at]), nameBytes - 1);
    at += nameBytes;
    record.Value.assign(reinterpret_cast<const char*>(&payload[at]), static_cast<size_t>(valueBytes));
    at += static_cast<size_t>(valueBytes);
    records.push_back(record);
  }
  return records;
}

// `scratch` is declared before `dir`, so the directory exists when `dir` is built from its path;
// swapping the two would build `dir` on a path not yet made.
class PosixChunks : public testing::Test {
 protected:
  Testing::TempDir scratch;
  posix_dir dir{scratch.Path()};
};

// ---- Backup ----

TEST_F(PosixChunks, RegularFileOrderEndsWithTheAttributesAndTheFlagWord) {
  scratch.WriteFile("f", "abc");
  RecordingSink sink;
  ASSERT_TRUE(SendBackup(dir, "f", &sink).IsEmpty());
  // Common chunks first, then the attribute chunk, then the flag word chunk, but only where
  // ExpectedFlagChunks finds a non-zero word.
  std::vector<uint32_t> expected = {CHUNK_ATTRIBUTES, CHUNK_DATA, CHUNK_TIMES, CHUNK_ENTRY, CHUNK_XATTR};
  for (uint32_t type : ExpectedFlagChunks(scratch.File("f"))) expected.push_back(type);
  EXPECT_EQ(sink.Types(), expected);
  uint32_t flags = 0;
  const RecordedChunk* chunk = sink.Find(CHUNK_UNIX_FLAGS);
  // The payload is the flags word as four little-endian bytes, compared only where the word can
  // still be read.
  if (chunk != nullptr && InodeFlags(scratch.File("f"), flags)) {
    EXPECT_EQ(chunk->Payload, U32(flags));
  }
  EXPECT_TRUE(dir.last_error.IsEmpty());
}

TEST_F(PosixChunks, RequestFlagsLeaveThePosixChunks) {
  scratch.WriteFile("f", "abc");
  RecordingSink sink;
  // These request flags drop the common chunks but leave the POSIX ones, so the attribute chunk
  // and any flag chunk are all that remain.
  ASSERT_TRUE(SendBackup(dir, "f", &sink, kBackupNoData | kBackupNoMetadata).IsEmpty());
  std::vector<uint32_t> expected = {CHUNK_XATTR};
  for (uint32_t type : ExpectedFlagChunks(scratch.File("f"))) expected.push_back(type);
  EXPECT_EQ(sink.Types(), expected);
}

TEST_F(PosixChunks, AttributeRecordsInListingOrder) {
  if (!PosixBackupTest::AttributesWork(scratch.Path(), "user.probe")) GTEST_SKIP() << "no user. attributes here";
  scratch.WriteFile("f", "");
  ASSERT_EQ(setxattr(scratch.File("f").c_str(), "user.key", "value", 5, 0), 0);
  ASSERT_EQ(setxattr(scratch.File("f").c_str(), "user.empty", "", 0, 0), 0);
  // The listing may hold names the test never set, such as a security label. The expectation is
  // therefore built from the whole listing, in its order, rather than from the two names set here.
  char list[256];
  ssize_t n = llistxattr(scratch.File("f").c_str(), list, sizeof list);
  ASSERT_GT(n, 0);
  std::vector<std::string> names;
  // Names are NUL-separated, so each step moves past one name and its terminator.
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) names.emplace_back(list + at);

  RecordingSink sink(SinkOptions{9, true});
  ASSERT_TRUE(SendBackup(dir, "f", &sink).IsEmpty());
  const RecordedChunk* chunk = sink.Find(CHUNK_XATTR);
  ASSERT_NE(chunk, nullptr);
  std::vector<ParsedRecord> records = ParseXattrs(chunk->Payload);
  // One record per listed name, none dropped and none added.
  ASSERT_EQ(records.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(records[i].Name, names[i]);
    EXPECT_EQ(records[i].Value, GetAttribute(scratch.File("f"), names[i].c_str()));
  }
  // The empty value is a record of 11 + name length bytes.
  const Bytes emptyRecord = XattrRecord("user.empty", "");
  // "user.empty" has 10 characters, so its record is 2 + 8 + 10 + 1 + 0 = 21 bytes.
  EXPECT_EQ(emptyRecord.size(), 11u + std::strlen("user.empty"));
  // The exact bytes of the empty-value record must appear in the payload, which checks that a
  // zero-length value still gets its full header.
  EXPECT_NE(std::search(chunk->Payload.begin(), chunk->Payload.end(), emptyRecord.begin(), emptyRecord.end()),
            chunk->Payload.end());
  // Every buffer the sink handed out has been released once the backup returns.
  EXPECT_EQ(BackupTesting::CountedBuffer::Live(), 0);
}

TEST_F(PosixChunks, SymbolicLinkGivesItsOwnAttributesAndNoFlagWords) {
  scratch.WriteFile("target", "t");
  ASSERT_EQ(symlink("target", scratch.File("link").c_str()), 0);
  // Only root on a file system that takes trusted. names can give the target and the link
  // different values, which is what tells which of the two was read.
  bool trusted = geteuid() == 0 && PosixBackupTest::AttributesWork(scratch.Path(), "trusted.probe");
  if (trusted) {
    ASSERT_EQ(setxattr(scratch.File("target").c_str(), "trusted.who", "target", 6, 0), 0);
    ASSERT_EQ(lsetxattr(scratch.File("link").c_str(), "trusted.who", "link", 4, 0), 0);
  }
  RecordingSink sink;
  ASSERT_TRUE(SendBackup(dir, "link", &sink).IsEmpty());
  // A link yields no data chunk and no flag word chunk.
  EXPECT_EQ(sink.Types(), (std::vector<uint32_t>{CHUNK_ATTRIBUTES, CHUNK_TIMES, CHUNK_ENTRY, CHUNK_XATTR}));
  // Without trusted attributes only the chunk order can be checked.
  if (!trusted) return;
  std::vector<ParsedRecord> records = ParseXattrs(sink.Find(CHUNK_XATTR)->Payload);
  ASSERT_EQ(records.size(), 1u);
  // The value "link" proves the attributes came from the link itself, not from its target.
  EXPECT_EQ(records[0].Value, "link");
}

TEST_F(PosixChunks, FifoIsNeverOpenedAndHasNoFlagWords) {
  ASSERT_EQ(mkfifo(scratch.File("p").c_str(), 0600), 0);
  RecordingSink sink;
  // Opening the FIFO for reading would block here.
  ASSERT_TRUE(SendBackup(dir, "p", &sink).IsEmpty());
  // Same list as a link: no data chunk and no flag word chunk.
  EXPECT_EQ(sink.Types(), (std::vector<uint32_t>{CHUNK_ATTRIBUTES, CHUNK_TIMES, CHUNK_ENTRY, CHUNK_XATTR}));
}

// The directory itself is asked for its own flags, not those of a child of the same name.
TEST_F(PosixChunks, DirectoryItselfReportsItsOwnFlags) {
  scratch.MakeDir("d");
  scratch.MakeDir("d/d");
  uint32_t childFlags = 0;
  // FS_NOATIME_FL goes on the child only, so the two words differ; the test skips where the word
  // cannot be read or set.
  if (!InodeFlags(scratch.File("d/d"), childFlags) || !SetInodeFlags(scratch.File("d/d"), childFlags | FS_NOATIME_FL))
    GTEST_SKIP() << "inode flags cannot be set here";
  uint32_t ownFlags = 0;
  ASSERT_TRUE(InodeFlags(scratch.File("d"), ownFlags));
  ASSERT_TRUE(InodeFlags(scratch.File("d/d"), childFlags));
  ASSERT_NE(ownFlags, childFlags);

  // Covers both routes: by name from the parent, and through a posix_dir on the directory itself
  // with a null name.
  for (bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "by name from the parent" : "the directory itself");
    RecordingSink sink;
    posix_dir self(scratch.File("d"));
    ASSERT_TRUE((byName ? SendBackup(dir, "d", &sink) : SendBackup(self, nullptr, &sink)).IsEmpty());
    const RecordedChunk* chunk = sink.Find(CHUNK_UNIX_FLAGS);
    // A zero word sends no flag chunk at all.
    if (ownFlags == 0) {
      EXPECT_EQ(chunk, nullptr);
    } else {
      ASSERT_NE(chunk, nullptr);
      EXPECT_EQ(chunk->Payload, U32(ownFlags));
    }
    // The common flags chunk never appears; only the POSIX flag word does.
    EXPECT_EQ(sink.Find(CHUNK_FLAGS), nullptr);
  }
}

TEST_F(PosixChunks, MissingEntryIsTheDirectoryError) {
  RecordingSink sink;
  Common::Error error = SendBackup(dir, "absent", &sink);
  // The lookup failure is reported as it stands, and nothing reaches the sink.
  EXPECT_EQ(error.GetCode(), Common::FILE_NOT_FOUND);
  EXPECT_TRUE(sink.chunks.empty());
}

TEST_F(PosixChunks, NullSinkIsRefused) {
  scratch.WriteFile("f", "x");
  Common::Error error = SendBackup(dir, "f", nullptr);
  // A null sink is wrapped in a backup error whose second record is the write failure.
  ASSERT_EQ(error.GetCode(), Common::FILE_BACKUP_ERROR);
  EXPECT_EQ(RecordAt(error, 1).Code, Common::FILE_WRITE_ERROR);
  EXPECT_EQ(RecordAt(error, 1).Line, 117u);
}

TEST_F(PosixChunks, SinkFailuresOfThePosixChunks) {
  // Cases that need a record are skipped where user. attributes are refused.
  bool user = PosixBackupTest::AttributesWork(scratch.Path(), "user.probe");
  scratch.WriteFile("f", "abc");
  if (user) {
    ASSERT_EQ(setxattr(scratch.File("f").c_str(), "user.k", "v", 1, 0), 0);
  }
  struct Case {
    const char* Name;
    SinkOptions Options;
    bool NeedsAttribute;
    uint32_t Code;
  } cases[] = {
      // Chunks 1 to 4 are the common ones; the attribute chunk is the fifth. Buffers 1 to
      // 5 go to them (the data copy asks twice), writes 1 to 4.
      {"CreateXattrChunk", {0, false, 5}, false, Common::FILE_WRITE_ERROR},
      {"NoBufferForARecord", {0, false, 0, 0, 6}, true, Common::FILE_BACKUP_ERROR},
      {"ShortBufferForARecord", {0, false, 0, 0, 0, 6}, true, Common::FILE_BACKUP_ERROR},
      {"WriteARecord", {0, false, 0, 5}, true, Common::FILE_WRITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.NeedsAttribute && !user) continue;
    RecordingSink sink(c.Options);
    Common::Error error = SendBackup(dir, "f", &sink);
    EXPECT_EQ(error.GetCode(), c.Code) << Testing::DisplayText(error);
    // Not wrapped: the attribute chunk is the POSIX side's own.
    EXPECT_NE(RecordAt(error, 0).Function, "CommonBackupFile");
    // Even on failure, each chunk that was opened has been closed.
    for (const RecordedChunk& chunk : sink.chunks) EXPECT_TRUE(chunk.Closed);
    // The backup stops at the failed attribute chunk, so no flag chunk follows.
    EXPECT_EQ(sink.Find(CHUNK_UNIX_FLAGS), nullptr);
    // No buffer outlives the failed backup.
    EXPECT_EQ(BackupTesting::CountedBuffer::Live(), 0);
  }
}

TEST_F(PosixChunks, FlagChunkThatCannotBeOpenedEndsTheBackup) {
  scratch.WriteFile("f", "abc");
  // The sixth chunk exists only for a file with a non-zero flags word.
  if (ExpectedFlagChunks(scratch.File("f")).empty()) GTEST_SKIP() << "this file has no inode flags here";
  // Counting as in the sink failure cases, the chunk after the attribute chunk (the flag chunk) is
  // refused.
  RecordingSink sink(SinkOptions{0, false, 6});
  Common::Error error = SendBackup(dir, "f", &sink);
  EXPECT_EQ(error.GetCode(), Common::FILE_WRITE_ERROR);
  // The sink's injected error comes back at the head, unwrapped.
  EXPECT_EQ(RecordAt(error, 0).Function, "Injected");
}

TEST(GetXattr, ReportsTheFailureWithBothNames) {
  ssize_t result = 0;
  // A missing path yields -1 in `result` and FILE_NOT_FOUND. The record names the path and the
  // attribute, and ENOENT is its cause.
  Common::Error error = GetXattr("/nonexistent/path", "user.x", nullptr, 0, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error.GetCode(), Common::FILE_NOT_FOUND);
  EXPECT_EQ(RecordAt(error, 0).Line, 154u);
  EXPECT_EQ(RecordAt(error, 0).Function, "GetXattr");
  EXPECT_EQ(Testing::AsciiParam(error.GetHead(), "path1"), "/nonexistent/path");
  EXPECT_EQ(Testing::AsciiParam(error.GetHead(), "path2"), "user.x");
  EXPECT_EQ(Testing::ErrnoOf(error.GetHead()->Cause), ENOENT);
}

// ---- Restore ----

std::vector<RecordedChunk> Chunks(std::initializer_list<std::pair<uint32_t, Bytes>> list) {
  std::vector<RecordedChunk> chunks;
  // Every chunk is recorded as closed.
  for (const auto& [type, payload] : list) chunks.push_back(RecordedChunk{type, payload, 0, true});
  return chunks;
}

Bytes Entry(uint32_t size, uint32_t type, uint32_t mode, Bytes extra = {}) {
  // `mode` is a st_mode value; e.g. 020600 is a character device and 0100644 a regular file.
  return Join({U32(size), U32(type), U32(0xFFFFFFFF), U32(0xFFFFFFFF), U32(mode), extra});
}

struct FailedRestoreCase {
  const char* Name;
  std::vector<RecordedChunk> Chunks;
  uint32_t CauseCode;
  const char* CauseFunction;
  uint32_t CauseLine;  // 0: not checked
};

void PrintTo(const FailedRestoreCase& c, std::ostream* out) { *out << c.Name; }

class FailedRestore : public testing::TestWithParam<FailedRestoreCase> {};

// Every failure of the restore must come back as a single FILE_RECOVER_ERROR from
// PosixRestoreFile, with the cause as the second record, and no entry may be left behind.
TEST_P(FailedRestore, IsWrappedAndLeavesNoEntry) {
  const FailedRestoreCase& c = GetParam();
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  Common::Error error = SendRestore(dir, u"x", c.Chunks);
  ASSERT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(error);
  EXPECT_EQ(RecordAt(error, 0).Line, 551u);
  EXPECT_EQ(Testing::LocationId(error), 0x0EE4C316B43CF3AAu);  // posix_backup, line 551
  EXPECT_EQ(RecordAt(error, 0).Function, "PosixRestoreFile");
  EXPECT_EQ(RecordAt(error, 1).Code, c.CauseCode) << Testing::DisplayText(error);
  EXPECT_EQ(RecordAt(error, 1).Function, c.CauseFunction);
  if (c.CauseLine != 0) {
    EXPECT_EQ(RecordAt(error, 1).Line, c.CauseLine);
  }
  EXPECT_NE(access(scratch.File("x").c_str(), F_OK), 0);
}

// A data chunk comes first in most cases so that a file exists before the bad chunk.
// XattrHeaderCut gives 5 of the 10 header bytes. XattrNameCut declares a 9-byte name but holds
// only "user". DeviceRecordCut declares 24 bytes for a character device and carries one extra
// word.
INSTANTIATE_TEST_SUITE_P(
    Malformed, FailedRestore,
    testing::Values(
        FailedRestoreCase{"XattrHeaderCut", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, Bytes(5, 1)}}),
                          Common::FILE_END_OF_FILE, "ProcessChunk", 473},
        FailedRestoreCase{"XattrNameCut", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, Join({U16(9), U64(0), Text("user")})}}),
                          Common::FILE_END_OF_FILE, "Read", 27},
        FailedRestoreCase{"XattrValueLongerThanItsChunk",
                          Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, XattrRecord("user.v", "abc", 0x100)}}),
                          Common::FILE_END_OF_FILE, "Read", 27},
        // No value Linux could take is longer than 64 KiB: a longer one is refused unread,
        // so a declared 4 GiB holds no memory.
        FailedRestoreCase{"XattrValueOverTheSystemLimit",
                          Chunks({{CHUNK_DATA, Text("a")},
                                  {CHUNK_XATTR, XattrRecord("user.v", std::string(65537, 'v'))}}),
                          Common::FILE_END_OF_FILE, "ProcessChunk", 476},
        FailedRestoreCase{"XattrValueOf4GiB",
                          Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, XattrRecord("user.v", "abc", 0xFFFFFFFF)}}),
                          Common::FILE_END_OF_FILE, "ProcessChunk", 476},
        FailedRestoreCase{"XattrOfUnknownNamespace", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, XattrRecord("bogus.n", "v")}}),
                          Common::FILE_NOT_SUPPORTED, "SetXattr", 171},
        FailedRestoreCase{"DeviceRecordCut", Chunks({{CHUNK_ENTRY, Entry(24, 1, 020600, U32(1))}}), Common::FILE_CORRUPTED,
                          "ProcessChunk", 1301},
        FailedRestoreCase{"FileThenDirectory", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_ATTRIBUTES, U32(0x10)}}),
                          Common::FILE_CORRUPTED, "MayCreate", 1093}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PosixRestore, SetXattrFailureNamesTheEntryAndTheAttribute) {
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  Common::Error error = SendRestore(dir, u"x", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, XattrRecord("bogus.n", "v")}}));
  // The cause record itself must name both the entry's full path and the attribute.
  const Common::ErrorRecord* cause = RecordAt(error, 1).Record;
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(Testing::AsciiParam(cause, "path1"), scratch.File("x"));
  EXPECT_EQ(Testing::AsciiParam(cause, "path2"), "bogus.n");
  // An unknown namespace fails with EOPNOTSUPP and is reported as not supported.
  EXPECT_EQ(Testing::ErrnoOf(cause->Cause), EOPNOTSUPP);
}

// Time limit for each forked child.
constexpr int kChildSeconds = 30;

// Where the file system refuses them, security.selinux (and trusted.pfcache when run as root) are
// skipped and the restore succeeds. Any other security. name must still fail.
void ExpectTwoNamesSkipped(posix_dir& dir) {
  Bytes skipped = XattrRecord("security.selinux", "system_u:object_r:tmp_t:s0");
  // Without privileges a trusted name is refused for want of them, not as unsupported.
  if (geteuid() == 0) skipped = Join({skipped, XattrRecord("trusted.pfcache", "x")});
  Common::Error kept = SendRestore(dir, u"f", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, skipped}}));
  EXPECT_TRUE(kept.IsEmpty()) << Testing::DisplayText(kept);

  Common::Error refused =
      SendRestore(dir, u"g", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_XATTR, XattrRecord("security.other", "v")}}));
  ASSERT_EQ(refused.GetCode(), Common::FILE_RECOVER_ERROR) << Testing::DisplayText(refused);
  Testing::RecordView cause = RecordAt(refused, 1);
  EXPECT_EQ(cause.Code, Common::FILE_NOT_SUPPORTED);
  EXPECT_EQ(cause.Function, "SetXattr");
  EXPECT_EQ(cause.Line, 171u);
  EXPECT_EQ(Testing::AsciiParam(cause.Record, "path2"), "security.other");
}

// ramfs takes no extended attribute of any name (tmpfs takes the security and trusted ones
// as root, so a file there would not show the skip): mounted over the scratch directory in
// a mount namespace of a child's own.
TEST(PosixRestore, TwoAttributeNamesAreSkippedWhereTheFileSystemRefusesThem) {
  Testing::TempDir scratch;
  // The mount happens in a child so that it lives and dies with the child's own namespace; its
  // result comes back only through the exit status.
  const int status = PosixTest::RunInChildWithin(
      [&] {
        if (!PosixTest::MountInPrivateNamespace("ramfs", scratch.Path(), "ramfs")) return PosixTest::kChildCannotSetUp;
        posix_dir dir(scratch.Path());
        ExpectTwoNamesSkipped(dir);
        // Assertion failures inside the child never reach the parent's test, so the child turns
        // them into an exit status.
        return testing::Test::HasFailure() ? PosixTest::kChildAssertionsFailed : 0;
      },
      kChildSeconds);
  if (status == PosixTest::kChildCannotSetUp) GTEST_SKIP() << "needs root to mount ramfs in a mount namespace of its own";
  EXPECT_EQ(status, 0);
}

TEST(PosixRestore, AttributesOfARecordRestoredByTheLowWordOfTheLength) {
  Testing::TempDir scratch;
  if (!PosixBackupTest::AttributesWork(scratch.Path(), "user.probe")) GTEST_SKIP() << "no user. attributes here";
  posix_dir dir(scratch.Path());
  // The first record declares 0xFFFFFFFF00000002. Only the low word, 2, is taken, so "ok" is read
  // and the next record starts right after it.
  Bytes records = Join({XattrRecord("user.two", "ok", 0xFFFFFFFF00000002), XattrRecord("user.none", "")});
  Common::Error error = SendRestore(dir, u"x", Chunks({{CHUNK_DATA, Text("d")}, {CHUNK_XATTR, records}}));
  ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
  EXPECT_EQ(GetAttribute(scratch.File("x"), "user.two"), "ok");
  EXPECT_EQ(GetAttribute(scratch.File("x"), "user.none"), "");
  EXPECT_EQ(scratch.ReadFile("x"), "d");
}

TEST(PosixRestore, AttributesOntoADirectoryAreIgnored) {
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  // The attribute chunk is dropped for a directory, even though its 5 bytes could not parse as a
  // record.
  Common::Error error = SendRestore(dir, u"d", Chunks({{CHUNK_ATTRIBUTES, U32(0x10)}, {CHUNK_XATTR, Bytes(5, 0xFF)}}));
  ASSERT_TRUE(error.IsEmpty()) << Testing::DisplayText(error);
  EXPECT_TRUE(S_ISDIR(PosixBackupTest::Lstat(scratch.File("d")).st_mode));
}

TEST(PosixRestore, WithoutDirectoryPathEveryChunkFails) {
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  BackupTesting::ScriptedSource source{{CHUNK_DATA, Text("a")}};
  // With a null directory path the data chunk fails to be read, and that failure is wrapped like
  // any other.
  Common::Error error = PosixRestoreFile(&dir, nullptr, u"x", {&source, nullptr, 0, u"x"});
  ASSERT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR);
  EXPECT_EQ(RecordAt(error, 1).Code, Common::FILE_READ_ERROR);
  EXPECT_EQ(RecordAt(error, 1).Line, 435u);

  BackupTesting::ScriptedSource empty;
  // With no chunks at all there is nothing to fail, and an empty entry is still created.
  EXPECT_TRUE(PosixRestoreFile(&dir, nullptr, u"y", {&empty, nullptr, 0, u"y"}).IsEmpty());
  EXPECT_EQ(access(scratch.File("y").c_str(), F_OK), 0);
}

TEST(PosixRestore, NullNameOrSourceIsAnError) {
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  // A null name fails at creation.
  Common::Error error = SendRestore(dir, nullptr, Chunks({{CHUNK_DATA, Text("a")}}));
  ASSERT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR);
  EXPECT_EQ(RecordAt(error, 1).Code, Common::FILE_CREATE_ERROR);

  // A null source sent through IOCTL leaves the wrapped read failure in last_error, since IOCTL
  // returns nothing.
  RestoreRequest block{PosixControl::kRestore, {nullptr, nullptr, 0, u"x"}};
  dir.IOCTL(&block);
  EXPECT_EQ(dir.last_error.GetCode(), Common::FILE_RECOVER_ERROR);
  EXPECT_EQ(RecordAt(dir.last_error, 1).Code, Common::FILE_READ_ERROR);
}

TEST(PosixRestore, CancelledRestoreRemovesTheFile) {
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  ScriptedCallback callback;
  // The second progress query cancels; the partly restored file must then be removed.
  callback.cancelAtQuery = 2;
  Common::Error error = SendRestore(dir, u"x", Chunks({{CHUNK_DATA, Text("abc")}, {CHUNK_TIMES, Join({U64(5), U64(0)})}}),
                                    &callback);
  ASSERT_EQ(error.GetCode(), Common::FILE_RECOVER_ERROR);
  EXPECT_EQ(RecordAt(error, 1).Code, Common::FILE_CANCELED);
  EXPECT_NE(access(scratch.File("x").c_str(), F_OK), 0);
}

TEST(PosixRestore, IgnoredTimesLeaveTheModificationTime) {
  Testing::TempDir scratch;
  posix_dir dir(scratch.Path());
  Bytes times = Join({U64(1000), U64(0)});
  // With kRestoreIgnoreTimes the 1000 ms modification time is not applied; the second restore
  // proves the same chunk does apply it otherwise.
  ASSERT_TRUE(SendRestore(dir, u"kept", Chunks({{CHUNK_TIMES, times}}), nullptr, kRestoreIgnoreTimes).IsEmpty());
  ASSERT_TRUE(SendRestore(dir, u"set", Chunks({{CHUNK_TIMES, times}})).IsEmpty());
  EXPECT_NE(PosixBackupTest::MtimeMillis(PosixBackupTest::Lstat(scratch.File("kept"))), 1000u);
  EXPECT_EQ(PosixBackupTest::MtimeMillis(PosixBackupTest::Lstat(scratch.File("set"))), 1000u);
}

// As an unprivileged user the owner of a record cannot be restored: without a callback
// the restore reports success and the entry goes; answer 0 reports the refusal.
TEST(PosixRestore, RefusedOwnerAsUnprivilegedUser) {
  Testing::TempDir scratch;
  // The directory is world-writable so that the unprivileged child can create entries in it.
  scratch.MakeDir("pub", 0777);
  ASSERT_EQ(chmod(scratch.File("pub").c_str(), 0777), 0);
  scratch.LetOthersThrough();
  std::string pub = scratch.File("pub");
  int status = PosixTest::RunInChild([&] {
    // Exit code 20 marks a child that could not drop privileges, and the parent skips on it.
    if (!PosixTest::DropPrivileges()) return 20;
    posix_dir dir(pub);
    // Five 4-byte words make the declared 20 bytes: owner words of 0 and a regular file of mode
    // 0644.
    Bytes rootOwned = Join({U32(20), U32(0), U32(0), U32(0), U32(0100644)});
    // Without a callback the refused owner still counts as success, but the entry is removed.
    if (!SendRestore(dir, u"quiet", Chunks({{CHUNK_DATA, Text("a")}, {CHUNK_ENTRY, rootOwned}})).IsEmpty()) return 1;
    if (access((pub + "/quiet").c_str(), F_OK) == 0) return 2;
    ScriptedCallback callback;
    // Answer 0 turns the refusal into FILE_ACCESS_DENIED, after exactly one question about the
    // entry's full path.
    callback.answer = 0;
    Common::Error error = SendRestore(dir, u"loud", Chunks({{CHUNK_ENTRY, rootOwned}}), &callback);
    if (error.GetCode() != Common::FILE_RECOVER_ERROR) return 3;
    if (RecordAt(error, 1).Code != Common::FILE_ACCESS_DENIED) return 4;
    if (callback.questions != 1 || callback.questionPath != Common::ToUtf16((pub + "/loud").c_str())) return 5;
    if (access((pub + "/loud").c_str(), F_OK) == 0) return 6;
    // Each failed check exits with its own code, which tells the parent which step went wrong.
    return 0;
  });
  if (status == 20) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
}

}  // namespace
