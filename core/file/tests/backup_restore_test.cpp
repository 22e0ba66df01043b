// Tests of the common restore processor against a directory that logs every call: the
// creation of the target by chunk, the order of the end-of-restore steps, malformed
// records and streams, the security question's answers, cancellation and clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/tests/safe_assert_recorder.h"
#include "core/file/backup.h"
#include "core/file/restore_processor.h"
#include "core/file/tests/backup_fakes.h"
#include "tools/testing/error_matchers.h"

namespace {

using Testing::HasSite;

using BackupTesting::Bytes;
using BackupTesting::Join;
using BackupTesting::RecordingDir;
using BackupTesting::ScriptedCallback;
using BackupTesting::ScriptedSource;
using BackupTesting::Text;
using BackupTesting::U16;
using BackupTesting::U32;
using BackupTesting::U64;
using BackupTesting::Units;
using RestoreHelpers::CommonRestoreChunkProcessor;

// All ones in a uid, gid or mode field; the expected logs show that an all-ones mode leaves out
// the chmod, while an all-ones owner and group are still passed to SetUnixOwner.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Builds an entry record: size, type, uid, gid and mode as 32-bit fields, then the extra bytes.
// The size is written as given, not counted, so a case can make it disagree with what follows; 20
// covers the bare header, and 28 adds two device numbers.
Bytes Entry(uint32_t size, uint32_t type, uint32_t uid, uint32_t gid, uint32_t mode, Bytes extra = {}) {
  return Join({U32(size), U32(type), U32(uid), U32(gid), U32(mode), extra});
}
// A link record sized to hold its target exactly: 20 header bytes, a 16-bit unit count, the units
// and a closing zero unit, so for u"t" the size is 24 + 2 = 26. Owner 1, group 2 and mode 0120777
// are fixed.
Bytes LinkEntry(const std::u16string& target) {
  return Entry(24 + 2 * static_cast<uint32_t>(target.size()), 5, 1, 2, 0120777,
               Join({U16(static_cast<uint16_t>(target.size())), Units(target), U16(0)}));
}
// A stream as it sits in a CHUNK_STREAMS chunk: id, a constant 32-bit field, the declared 64-bit
// size, the name's byte count, then the name and the body. The declared size does not depend on
// the body, so cases can cut a body short or overstate it.
Bytes Stream(uint32_t id, uint64_t size, Bytes name = {}, Bytes body = {}) {
  return Join({U32(id), U32(0x55), U64(size), U32(static_cast<uint32_t>(name.size())), name, body});
}
// A sparse block is stream 9, and its declared size counts the 8-byte offset plus the data;
// Sparse(10, Text("XY")) declares 10.
Bytes Sparse(uint64_t offset, Bytes body) { return Stream(9, 8 + body.size(), {}, Join({U64(offset), body})); }
// Modification first, then creation, in the same order as the processor's times array.
Bytes Times(uint64_t m, uint64_t c) { return Join({U64(m), U64(c)}); }

// Wraps FileTesting::InjectedError to give the error that a scripted call in the directory
// answers.
Common::Error Injected(uint32_t code) { return FileTesting::InjectedError(code); }

// One restore of entry "x" into a logging directory; the processor is gone when Run returns.
struct Restore {
  // Logs each call by name; `failures` makes the named call answer an error, and `existing` gives
  // the type already at a name when creation says it exists.
  RecordingDir dir;
  ScriptedSource source;
  ScriptedCallback callback;
  // False sends a null callback, so no progress, cancellation or question can reach the test.
  bool withCallback = false;
  uint32_t flags = 0;
  // The restored file as it was just before the processor (its owner) went.
  std::string dataAtEnd;
  int flushesAtEnd = 0;
  int writesAtEnd = 0;

  // The processor lives in an inner scope so that its destructor, which releases the target and
  // may remove the entry, runs before the reader count is checked.
  Common::Error Run(const char16_t* name = u"x") {
    Common::Error result;
    {
      CommonRestoreChunkProcessor processor(&dir, name);
      // The request carries source, callback, flags and name in that order; the same name is also
      // given to the processor.
      result = processor.DoRestore({&source, withCallback ? &callback : nullptr, flags, name});
      if (!dir.files.empty()) {
        // Captured before the processor's destructor closes the file, so the values show what the
        // restore itself left.
        dataAtEnd.assign(dir.files[0]->data.begin(), dir.files[0]->data.end());
        flushesAtEnd = dir.files[0]->flushCalls;
        writesAtEnd = dir.files[0]->writeCalls;
      }
    }
    // Every reader the source handed out must be released once the processor is gone, on success
    // and on failure alike.
    EXPECT_EQ(source.ReadersAlive(), 0);
    return result;
  }
};

// With no chunk at all the entry is still created as a plain file; the single Next call is the one
// that finds the end.
TEST(Restore, EmptyStreamCreatesAnEmptyFile) {
  Restore r;
  EXPECT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(), "Create(x,default)");
  EXPECT_EQ(r.source.nextCalls, 1);
  EXPECT_EQ(r.dataAtEnd, "");
}

// Chunks arrive in mixed order, yet the expected log applies attributes, times, owner, mode and
// then flags, each from the last chunk of its type. SFTM and SMUF carry no name here, while the
// directory case below logs the named forms.
TEST(Restore, AppliesEverythingAfterTheLastChunkInItsOrder) {
  Restore r;
  r.source.Add(CHUNK_ATTRIBUTES, U32(0x20));
  r.source.Add(CHUNK_TIMES, Times(1, 1));
  // Times(5000, 7000) become SFTM(5000,7000,5000): the access time takes the modification value.
  r.source.Add(CHUNK_TIMES, Times(5000, 7000));  // the last of its type wins
  r.source.Add(CHUNK_ENTRY, Entry(20, 0, 1, 2, 0100640));
  r.source.Add(CHUNK_FLAGS, U32(0x10));
  r.source.Add(CHUNK_DATA, Text("hello"));
  r.source.Add(CHUNK_UNIX_FLAGS, U32(0x80));  // read by nobody
  r.source.Add(42, Text("ignored"));

  ASSERT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(),
            "Create(x,default) SetDOSAttributes(x,32) SFTM(5000,7000,5000) SetUnixOwner(x,1,2) "
            "SetUnixPermissions(x,0100640) SMUF(16)");
  EXPECT_EQ(r.dataAtEnd, "hello");
  EXPECT_EQ(r.flushesAtEnd, 1);
  // readCalls is indexed by chunk position: the unix flags chunk and the unknown type 42 are never
  // read at all.
  EXPECT_EQ(r.source.readCalls[6], 0);
  EXPECT_EQ(r.source.readCalls[7], 0);
}

// Attributes 0x10 that come before any entry record make the target a directory, so the data chunk
// after them is left unread.
TEST(Restore, DirectoryTargetSkipsDataAndSetsTimesByName) {
  Restore r;
  r.source.Add(CHUNK_ATTRIBUTES, U32(0x10));
  r.source.Add(CHUNK_DATA, Text("zz"));
  r.source.Add(CHUNK_TIMES, Times(0, 9));
  r.source.Add(CHUNK_ENTRY, Entry(20, 128, 3, 4, 040700));
  r.source.Add(CHUNK_FLAGS, U32(7));
  ASSERT_TRUE(r.Run().IsEmpty());
  // Times(0, 9) become STME(x,9,9,9): with a zero modification the creation value fills all three,
  // whereas Times(10, 0) further down give 10,0,10.
  EXPECT_EQ(r.dir.Calls(),
            "CreateDir(x,default) SetDOSAttributes(x,16) STME(x,9,9,9) SetUnixOwner(x,3,4) "
            "SetUnixPermissions(x,040700) SMFN(x,7)");
  EXPECT_EQ(r.source.readCalls[1], 0);
}

// An "already exists" answer is accepted because the existing type is the one the directory record
// asks for; the all-ones owner is still passed on, and the all-ones mode brings no chmod.
TEST(Restore, ExistingDirectoryIsAccepted) {
  Restore r;
  r.dir.failures["CreateDir"] = Injected(Common::FILE_ALREADY_EXISTS);
  r.dir.existing[u"x"] = 128;
  r.source.Add(CHUNK_ENTRY, Entry(20, 128, kNone, kNone, kNone));
  EXPECT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(), "CreateDir(x,default) SetUnixOwner(x,4294967295,4294967295)");
}

// Over anything else "already exists" ends the restore: owner and mode must not land on it.
TEST(Restore, ExistingEntryThatIsNoDirectoryIsRefused) {
  // Two existing types other than the directory's 128: the error comes back unchanged, and no call
  // follows CreateDir.
  for (uint32_t existingType : {0u, 5u}) {
    SCOPED_TRACE(existingType);
    Restore r;
    r.dir.failures["CreateDir"] = Injected(Common::FILE_ALREADY_EXISTS);
    r.dir.existing[u"x"] = existingType;
    r.source.Add(CHUNK_ENTRY, Entry(20, 128, 1, 2, 040700));
    EXPECT_EQ(r.Run().GetCode(), Common::FILE_ALREADY_EXISTS);
    EXPECT_EQ(r.dir.Calls(), "CreateDir(x,default)");
  }
}

// The second data chunk writes on after the first in the same open file; no second Create appears.
TEST(Restore, SecondDataChunkAppends) {
  Restore r;
  r.source.Add(CHUNK_DATA, Text("abc"));
  r.source.Add(CHUNK_DATA, Text("def"));
  r.source.Add(CHUNK_ENTRY, Entry(20, 0, 1, 1, 0100600));
  ASSERT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dataAtEnd, "abcdef");
  EXPECT_EQ(r.dir.Calls(), "Create(x,default) SetUnixOwner(x,1,1) SetUnixPermissions(x,0100600)");
}

// With kRestoreIgnoreTimes the times chunk is skipped unread, and no time call is made.
TEST(Restore, IgnoreTimesFlagLeavesTheChunkUnread) {
  Restore r;
  r.flags = kRestoreIgnoreTimes;
  r.source.Add(CHUNK_TIMES, Times(5, 6));
  ASSERT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(), "Create(x,default)");
  EXPECT_EQ(r.source.readCalls[0], 0);
}

// A size of 0, below the 20-byte header, still creates the node with the record's type and mode,
// but neither owner nor mode is applied afterwards.
TEST(Restore, ShortEntrySizeCreatesButAppliesNothing) {
  Restore r;
  r.source.Add(CHUNK_ENTRY, Entry(0, 3, 1, 2, 010640));
  ASSERT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(), "CreateDeviceNode(x,3,010640,0,0)");
}

// A record without a mode must not turn into 07777 (setuid, setgid, sticky, writable by
// all): nodes get a default mode and no chmod follows.
TEST(Restore, RecordWithoutModeIsNeverAppliedAsAllBits) {
  // Types 3 and 4 get 0644, and types 1 and 2 get 0600 with their two device numbers from the
  // extra bytes; a regular file is created with the default, and only the owner follows.
  struct Case {
    Bytes Record;
    std::string Calls;
  } cases[] = {
      {Entry(20, 0, 1, 2, kNone), "Create(x,default) SetUnixOwner(x,1,2)"},
      {Entry(20, 3, 1, 2, kNone), "CreateDeviceNode(x,3,0644,0,0) SetUnixOwner(x,1,2)"},
      {Entry(20, 4, 1, 2, kNone), "CreateDeviceNode(x,4,0644,0,0) SetUnixOwner(x,1,2)"},
      {Entry(28, 1, 1, 2, kNone, Join({U32(1), U32(3)})), "CreateDeviceNode(x,1,0600,1,3) SetUnixOwner(x,1,2)"},
      {Entry(28, 2, 1, 2, kNone, Join({U32(8), U32(0)})), "CreateDeviceNode(x,2,0600,8,0) SetUnixOwner(x,1,2)"},
  };
  for (const Case& c : cases) {
    Restore r;
    r.source.Add(CHUNK_ENTRY, c.Record);
    EXPECT_TRUE(r.Run().IsEmpty());
    EXPECT_EQ(r.dir.Calls(), c.Calls);
  }
}

// Type 6 creates a regular file as type 0 does, types 1 and 2 take their device numbers from the
// extra bytes, and a link target is logged as UTF-8 bytes.
TEST(Restore, EntryTypesCreateTheirKind) {
  struct Case {
    Bytes Record;
    std::string Calls;
  } cases[] = {
      {Entry(20, 6, 0, 0, 0100600), "Create(x,default) SetUnixOwner(x,0,0) SetUnixPermissions(x,0100600)"},
      {Entry(28, 1, 0, 0, 020600, Join({U32(4), U32(64)})),
       "CreateDeviceNode(x,1,020600,4,64) SetUnixOwner(x,0,0) SetUnixPermissions(x,020600)"},
      // Extra bytes past the device numbers are read and not used.
      {Entry(32, 2, 0, 0, 060600, Join({U32(7), U32(1), U32(99)})),
       "CreateDeviceNode(x,2,060600,7,1) SetUnixOwner(x,0,0) SetUnixPermissions(x,060600)"},
      {LinkEntry(u"../t\u00e9"),
       "CreateSymLink(x,../t\xC3\xA9,5,0) SetUnixOwner(x,1,2) SetUnixPermissions(x,0120777)"},
      // The target ends at its first zero unit, whatever the length field says.
      {Entry(30, 5, 1, 2, 0120777, Join({U16(9), Units(u"ab"), U16(0), U16('c')})),
       "CreateSymLink(x,ab,5,0) SetUnixOwner(x,1,2) SetUnixPermissions(x,0120777)"},
  };
  for (const Case& c : cases) {
    Restore r;
    r.source.Add(CHUNK_ENTRY, c.Record);
    EXPECT_TRUE(r.Run().IsEmpty());
    EXPECT_EQ(r.dir.Calls(), c.Calls);
  }
}

// A second record of another unknown type neither creates the entry again nor fails the restore.
TEST(Restore, UnknownEntryTypeIsReportedAndCreatedAsAFileOnce) {
  Restore r;
  r.source.Add(CHUNK_ENTRY, Entry(20, 77, 1, 2, 0600));
  r.source.Add(CHUNK_ENTRY, Entry(20, 78, 1, 2, 0600));
  EXPECT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(), "Create(x,default) SetUnixOwner(x,1,2) SetUnixPermissions(x,0600)");
}

// ---- Contradictions and malformed input ----

struct BadStreamCase {
  const char* Name;
  std::vector<ScriptedSource::Chunk> Chunks;
  uint32_t Code;
  // The function recorded at the head of the returned error.
  const char* Function;
  uint32_t Line;           // 0: not checked
  bool RemovedAtTheEnd;    // a created non-directory entry goes again
};

// Lets gtest print a case by its name rather than dump its byte vectors.
void PrintTo(const BadStreamCase& c, std::ostream* out) { *out << c.Name; }

class BadStream : public testing::TestWithParam<BadStreamCase> {};

TEST_P(BadStream, FailsWithItsErrorAndCleansUp) {
  const BadStreamCase& c = GetParam();
  Restore r;
  r.source.chunks = c.Chunks;
  Common::Error error = r.Run();
  // The code is checked first, and on a mismatch the display text shows which error came back.
  ASSERT_EQ(error.GetCode(), c.Code) << Testing::DisplayText(error);
  EXPECT_STREQ(error.GetHead()->Function, c.Function);
  if (c.Line != 0) {
    EXPECT_EQ(error.GetHead()->Line, c.Line);
  }
  // Removal counts only when Remove(x) is the last logged call, made as the target is released.
  bool removed = !r.dir.log.empty() && r.dir.log.back() == "Remove(x)";
  EXPECT_EQ(removed, c.RemovedAtTheEnd) << r.dir.Calls();
  // Nothing is applied after a failure.
  EXPECT_EQ(r.dir.Calls().find("SetUnix"), std::string::npos);
}

// Offsets and sizes near the top wrap when added: Sparse(kMax - 4, ten bytes) ends at 5 after
// passing 2^64, and a declared size of kMax - 1 plus a 4-byte name wraps to 2.
const uint64_t kMax = ~uint64_t{0};
const uint32_t kEof = Common::FILE_END_OF_FILE;
const uint32_t kBad = Common::FILE_CORRUPTED;

// Record errors are found before anything is created, so nothing is removed. Contradicting records
// and stream errors come after creation, and the created file or node is removed, except the
// directory in DirectoryThenFile. EntryBeyondTheCap declares 131096 bytes, 2 more than 24 + 2 *
// 65535.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BadStream,
    testing::Values(
        BadStreamCase{"DeviceWithoutNumbers", {{CHUNK_ENTRY, Entry(20, 1, 0, 0, 020600)}}, kBad, "ProcessChunk", 1301, false},
        BadStreamCase{"DeviceShorterThan28", {{CHUNK_ENTRY, Entry(27, 2, 0, 0, 060600, Bytes(7, 1))}}, kBad, "ProcessChunk", 1301, false},
        BadStreamCase{"LinkWithoutTarget", {{CHUNK_ENTRY, Entry(20, 5, 0, 0, 0120777)}}, kBad, "ProcessChunk", 1318, false},
        BadStreamCase{"LinkOnlyLengthField", {{CHUNK_ENTRY, Entry(22, 5, 0, 0, 0120777, U16(0))}}, kBad, "ProcessChunk", 1318, false},
        BadStreamCase{"LinkOddLength", {{CHUNK_ENTRY, Entry(25, 5, 0, 0, 0120777, Join({U16(1), U16('a'), Bytes(1, 0)}))}}, kBad, "ProcessChunk", 1318, false},
        BadStreamCase{"LinkWithoutZeroUnit", {{CHUNK_ENTRY, Entry(26, 5, 0, 0, 0120777, Join({U16(2), Units(u"ab")}))}}, kBad, "ProcessChunk", 1318, false},
        BadStreamCase{"EntryBeyondTheCap", {{CHUNK_ENTRY, Entry(24 + 2 * 65535 + 2, 0, 0, 0, 0100600)}}, kBad, "ProcessChunk", 0, false},
        BadStreamCase{"EntryHugeSize", {{CHUNK_ENTRY, Entry(0xFFFFFFF0, 5, 0, 0, 0120777)}}, kBad, "ProcessChunk", 0, false},
        BadStreamCase{"EntryLongerThanItsChunk", {{CHUNK_ENTRY, Entry(1000, 0, 0, 0, 0100600, Bytes(10, 0))}}, kEof, "Read", 27, false},
        BadStreamCase{"EntryHeaderCut", {{CHUNK_ENTRY, Bytes(19, 0)}}, kEof, "Read", 27, false},
        BadStreamCase{"AttributesCut", {{CHUNK_ATTRIBUTES, Bytes(3, 0)}}, kEof, "Read", 27, false},
        BadStreamCase{"TimesCut", {{CHUNK_TIMES, Bytes(15, 0)}}, kEof, "Read", 27, false},
        BadStreamCase{"FlagsCut", {{CHUNK_FLAGS, Bytes(2, 0)}}, kEof, "Read", 27, false},
        BadStreamCase{"TypeThreeFirst", {{3, Text("?")}}, Common::FILE_NOT_SUPPORTED, "ProcessChunk", 1249, false},
        BadStreamCase{"FileThenLink", {{CHUNK_DATA, Text("a")}, {CHUNK_ENTRY, LinkEntry(u"t")}}, kBad, "MayCreate", 1093, true},
        BadStreamCase{"LinkThenData", {{CHUNK_ENTRY, LinkEntry(u"t")}, {CHUNK_ENTRY, Entry(20, 0, 0, 0, 0100600)}}, kBad, "MayCreate", 1093, true},
        BadStreamCase{"DirectoryThenFile", {{CHUNK_ATTRIBUTES, U32(0x10)}, {CHUNK_ENTRY, Entry(20, 0, 0, 0, 0100600)}}, kBad, "MayCreate", 1093, false},
        BadStreamCase{"FifoThenSocket", {{CHUNK_ENTRY, Entry(20, 3, 0, 0, 010600)}, {CHUNK_ENTRY, Entry(20, 4, 0, 0, 0140600)}}, kBad, "MayCreate", 1093, true},
        BadStreamCase{"StreamHeaderCut", {{CHUNK_STREAMS, Bytes(7, 1)}}, kEof, "RestoreWindowsStream", 705, true},
        BadStreamCase{"SparseWithoutOffset", {{CHUNK_STREAMS, Stream(9, 7, {}, Bytes(7, 0))}}, kBad, "RestoreWindowsStream", 728, true},
        BadStreamCase{"SparseOffsetCut", {{CHUNK_STREAMS, Stream(9, 8, {}, Bytes(3, 0))}}, kEof, "Read", 27, true},
        BadStreamCase{"SparseEndWrapsU64", {{CHUNK_STREAMS, Sparse(kMax - 4, Text("0123456789"))}}, kBad, "RestoreWindowsStream", 760, true},
        BadStreamCase{"SparseBeyondFilePositions", {{CHUNK_STREAMS, Sparse(uint64_t{1} << 63, Text("a"))}}, kBad, "RestoreWindowsStream", 760, true},
        BadStreamCase{"DataNegativeLength", {{CHUNK_STREAMS, Stream(1, uint64_t{1} << 63)}}, kBad, "RestoreWindowsStream", 760, true},
        BadStreamCase{"SkippedSizesWrap", {{CHUNK_STREAMS, Stream(3, kMax - 1, Text("name"))}}, kBad, "RestoreWindowsStream", 0, true},
        BadStreamCase{"DataAfterData", {{CHUNK_STREAMS, Join({Stream(1, 3, {}, Text("abc")), Stream(1, 2, {}, Text("de"))})}}, kBad, "RestoreWindowsStream", 760, true},
        BadStreamCase{"SparseBeforeEnd", {{CHUNK_STREAMS, Join({Stream(1, 4, {}, Text("abcd")), Sparse(2, Text("x"))})}}, kBad, "RestoreWindowsStream", 760, true},
        BadStreamCase{"DataBodyCut", {{CHUNK_STREAMS, Stream(1, 10, {}, Text("abc"))}}, kEof, "Read", 27, true},
        BadStreamCase{"SkippedBodyCut", {{CHUNK_STREAMS, Stream(4, 100, Text("n"), Text("abc"))}}, kEof, "Read", 27, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// Type 3 after the entry exists is left unread and the restore succeeds, whereas as the first
// chunk it ends the restore as not supported.
TEST(Restore, TypeThreeAfterCreationIsIgnored) {
  Restore r;
  r.source.Add(CHUNK_DATA, Text("a"));
  r.source.Add(3, Text("??"));
  EXPECT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.source.readCalls[1], 0);
}

// A failed Create is the result as it stands: nothing was created, so nothing is removed, and no
// further chunk is asked for.
TEST(Restore, CreationFailureIsTheResultAndNothingIsRemoved) {
  Restore r;
  r.dir.failures["Create"] = Injected(Common::FILE_ACCESS_DENIED);
  r.source.Add(CHUNK_DATA, Text("abc"));
  r.source.Add(CHUNK_ENTRY, Entry(20, 0, 1, 2, 0600));
  EXPECT_EQ(r.Run().GetCode(), Common::FILE_ACCESS_DENIED);
  EXPECT_EQ(r.dir.Calls(), "Create(x,default)");
  EXPECT_EQ(r.source.nextCalls, 1);
}

// A null source fails as a read error and a null name as a create error, before any chunk is asked
// for; the directory sees no call in either case.
TEST(Restore, NullSourceOrNameIsAnErrorNotACrash) {
  RecordingDir dir;
  {
    CommonRestoreChunkProcessor processor(&dir, u"x");
    Common::Error error = processor.DoRestore({nullptr, nullptr, 0, u"x"});
    EXPECT_EQ(error.GetCode(), Common::FILE_READ_ERROR);
  }
  {
    ScriptedSource source{{CHUNK_DATA, Text("a")}};
    CommonRestoreChunkProcessor processor(&dir, nullptr);
    Common::Error error = processor.DoRestore({&source, nullptr, 0, nullptr});
    EXPECT_EQ(error.GetCode(), Common::FILE_CREATE_ERROR);
    EXPECT_EQ(source.nextCalls, 0);
  }
  EXPECT_EQ(dir.Calls(), "");
}

// ---- Windows streams ----

TEST(Restore, StreamsRestoreDataAndSparseBlocksAndSkipTheRest) {
  // Named streams are skipped even with ids 1 and 9, and so are other ids. The file is "abcd", six
  // zeros up to offset 10, "XY", then eight zeros up to the empty block at 20, so 20 bytes.
  // Progress counts only the bytes written, 4 then 2.
  Restore r;
  r.withCallback = true;
  r.source.Add(CHUNK_STREAMS, Join({
                                  Stream(1, 4, {}, Text("abcd")),
                                  Stream(1, 2, Text("NAME"), Text("zz")),   // named: skipped
                                  Stream(9, 9, Text("N"), Bytes(9, 'q')),   // named sparse: skipped
                                  Stream(7, 5, {}, Text("xxxxx")),          // other id: skipped
                                  Sparse(10, Text("XY")),
                                  Sparse(20, {}),                            // a hole to the end
                              }));
  ASSERT_TRUE(r.Run().IsEmpty());
  std::string expected = "abcd" + std::string(6, '\0') + "XY" + std::string(8, '\0');
  EXPECT_EQ(r.dataAtEnd, expected);
  EXPECT_EQ(r.callback.progress, (std::vector<uint64_t>{4, 2}));
  EXPECT_EQ(r.flushesAtEnd, 1);
}

// An empty block at 5000 grows the file to 5000 zero bytes with a single write call.
TEST(Restore, StreamsEndingWithBlockOfLengthZeroExtendTheFile) {
  Restore r;
  r.source.Add(CHUNK_STREAMS, Sparse(5000, {}));
  ASSERT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dataAtEnd, std::string(5000, '\0'));
  EXPECT_EQ(r.writesAtEnd, 1);
}

// A refinement may take over streams of its own.
class HookedProcessor : public CommonRestoreChunkProcessor {
 public:
  using CommonRestoreChunkProcessor::CommonRestoreChunkProcessor;
  // Each header's id is recorded. Id 42 is consumed here, 43 answers an error of its own, and the
  // rest go to the base, which answers not supported so the common handling takes them.
  Common::Error ProcessWinntStream(i_file* reader, const StreamHeader* header, BackupCallback* callback) override {
    ids.push_back(header->Id);
    if (header->Id == 42) {
      // A hook that takes a stream must read its name and its body, Size + NameSize bytes, so that
      // the next header starts where the reader stops.
      std::vector<uint8_t> body(header->Size + header->NameSize);
      ::Read(*reader, body.data(), static_cast<uint32_t>(body.size()));
      // Any read error the reader holds becomes the answer, so a cut stream still ends the chunk.
      return TakeLastError(*reader);
    }
    if (header->Id == 43) return FileTesting::InjectedError(Common::FILE_SEEK_ERROR);
    return CommonRestoreChunkProcessor::ProcessWinntStream(reader, header, callback);
  }
  std::vector<uint32_t> ids;
};

// After the hook has consumed stream 42, the unnamed stream still restores, so the file holds only
// "ok". An error from the hook, here for 43, ends the restore with its own code.
TEST(Restore, StreamHookTakesOverOrEndsTheChunk) {
  RecordingDir dir;
  ScriptedSource source{{CHUNK_STREAMS, Join({Stream(42, 3, Text("n"), Text("own")), Stream(1, 2, {}, Text("ok"))})}};
  {
    HookedProcessor processor(&dir, u"x");
    EXPECT_TRUE(processor.DoRestore({&source, nullptr, 0, u"x"}).IsEmpty());
    EXPECT_EQ(processor.ids, (std::vector<uint32_t>{42, 1}));
    EXPECT_EQ(std::string(dir.files[0]->data.begin(), dir.files[0]->data.end()), "ok");
  }
  RecordingDir other;
  ScriptedSource failing{{CHUNK_STREAMS, Stream(43, 0)}};
  HookedProcessor processor(&other, u"x");
  EXPECT_EQ(processor.DoRestore({&failing, nullptr, 0, u"x"}).GetCode(), Common::FILE_SEEK_ERROR);
}

// The base hook answers not supported at its own site, and the null reader passed here is not a
// problem for it.
TEST(Restore, BaseStreamHookAnswersNotSupported) {
  RecordingDir dir;
  CommonRestoreChunkProcessor processor(&dir, u"x");
  StreamHeader header{1, 0, 0, 0};
  Common::Error error = processor.ProcessWinntStream(nullptr, &header, nullptr);
  EXPECT_EQ(error.GetCode(), Common::FILE_NOT_SUPPORTED);
  EXPECT_THAT(error.GetHead(), HasSite("ProcessWinntStream", 1350u));
}

// ---- Progress and cancellation ----

TEST(Restore, DataProgressReportsEachPiece) {
  Restore r;
  r.withCallback = true;
  // Progress comes as four reports of 10000, one for each piece of the 40000-byte chunk.
  r.source.Add(CHUNK_DATA, Bytes(40000, 'd'), 10000);
  ASSERT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dataAtEnd.size(), 40000u);
  EXPECT_EQ(r.callback.progress, (std::vector<uint64_t>{10000, 10000, 10000, 10000}));
}

struct CancelCase {
  const char* Name;
  bool Directory;
  // The number of the callback query that answers cancel, counting from 1 as the comment on the
  // cases lays out.
  int CancelAtQuery;
  const char* Function;
  uint32_t Line;
  bool Removed;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.Name; }

class RestoreCancel : public testing::TestWithParam<CancelCase> {};

// A cancelled file is removed. In the directory case the attributes chunk comes first, so query 2
// falls in DoRestore before the data chunk, and the created directory stays.
TEST_P(RestoreCancel, StopsAndRemovesACreatedFileButNoDirectory) {
  const CancelCase& c = GetParam();
  Restore r;
  r.withCallback = true;
  r.callback.cancelAtQuery = c.CancelAtQuery;
  if (c.Directory) r.source.Add(CHUNK_ATTRIBUTES, U32(0x10));
  r.source.Add(CHUNK_DATA, Text("abc"));
  r.source.Add(CHUNK_ENTRY, Entry(20, c.Directory ? 128 : 0, 1, 2, 0600));
  Common::Error error = r.Run();
  ASSERT_EQ(error.GetCode(), Common::FILE_CANCELED);
  EXPECT_THAT(error.GetHead(), HasSite(c.Function, c.Line));
  bool removed = !r.dir.log.empty() && r.dir.log.back() == "Remove(x)";
  EXPECT_EQ(removed, c.Removed) << r.dir.Calls();
}

// Queries: 1 before the first chunk; for the data chunk 2 before reading, 3 before writing,
// 4 before the read that finds its end; 5 before the entry chunk.
INSTANTIATE_TEST_SUITE_P(Cancel, RestoreCancel,
                         testing::Values(CancelCase{"BeforeAnyChunk", false, 1, "DoRestore", 1143, false},
                                         CancelCase{"BeforeReadingData", false, 2, "RestorePlainStream", 283, true},
                                         CancelCase{"BeforeWritingData", false, 3, "RestorePlainStream", 298, true},
                                         CancelCase{"BeforeEntryChunk", false, 5, "DoRestore", 1143, true},
                                         CancelCase{"DirectoryStays", true, 2, "DoRestore", 1143, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Query 2 comes while a stream of id 5 is skipped or before stream 1 is copied, and query 3 comes
// before its bytes are written; each case expects its own site in RestoreWindowsStream.
TEST(Restore, CancelWhileSkippingOrCopyingStreams) {
  struct Case {
    Bytes Streams;
    int CancelAt;
    uint32_t Line;
  } cases[] = {
      {Stream(5, 3, {}, Text("abc")), 2, 745},
      {Stream(1, 3, {}, Text("abc")), 2, 780},
      {Stream(1, 3, {}, Text("abc")), 3, 792},
  };
  for (const Case& c : cases) {
    Restore r;
    r.withCallback = true;
    r.callback.cancelAtQuery = c.CancelAt;
    r.source.Add(CHUNK_STREAMS, c.Streams);
    Common::Error error = r.Run();
    ASSERT_EQ(error.GetCode(), Common::FILE_CANCELED);
    EXPECT_THAT(error.GetHead(), HasSite("RestoreWindowsStream", c.Line));
  }
}

// ---- The security question ----

struct SecurityCase {
  const char* Name;
  bool WithCallback;
  // What the callback answers to the security question; FlagsApplied says whether SMUF(4) shows in
  // the log.
  uint32_t Answer;
  uint32_t ResultCode;
  bool FlagsApplied;
};

void PrintTo(const SecurityCase& c, std::ostream* out) { *out << c.Name; }

class SecurityAnswers : public testing::TestWithParam<SecurityCase> {};

// A refused owner on a setuid file (04755) raises the security question. Whatever the answer, the
// mode is not applied and the file is removed; the answer decides the result and whether the flags
// follow.
TEST_P(SecurityAnswers, DecideResultFlagsAndTheEntry) {
  const SecurityCase& c = GetParam();
  Restore r;
  r.withCallback = c.WithCallback;
  r.callback.answer = c.Answer;
  // Setting the owner fails with access denied, and that failure raises the question.
  r.dir.failures["SetUnixOwner"] = Injected(Common::FILE_ACCESS_DENIED);
  r.source.Add(CHUNK_ENTRY, Entry(20, 0, 0, 0, 04755));
  r.source.Add(CHUNK_FLAGS, U32(4));

  // Collects the assertion reports made during the run so they can be compared.
  Testing::AssertRecorder asserts;
  Common::Error error = r.Run();

  EXPECT_EQ(error.GetCode(), c.ResultCode);
  // The answer 1 is reported as an assertion of this file's own site, and the restore goes on.
  std::vector<std::string> expectedReports;
  if (c.WithCallback && c.Answer == 1) expectedReports.push_back(Testing::AssertText("false", "core/file/backup", 1184));
  EXPECT_EQ(asserts.Reports(), expectedReports);
  std::string calls = r.dir.Calls();
  EXPECT_EQ(calls.find("SetUnixPermissions"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("SMUF(4)") != std::string::npos, c.FlagsApplied) << calls;
  // The refusal stays in the target whatever the answer: the file goes.
  EXPECT_EQ(r.dir.log.back(), "Remove(x)");
  if (!c.WithCallback) return;
  ASSERT_EQ(r.callback.questions, 1);
  EXPECT_EQ(r.callback.question.GetCode(), Common::FILE_SECURITY_ERROR);
  EXPECT_THAT(r.callback.question.GetHead(), HasSite("Ask4SecurityWriting", 919u));
  ASSERT_NE(r.callback.question.GetHead()->Cause, nullptr);
  EXPECT_EQ(r.callback.question.GetHead()->Cause->Code, Common::FILE_ACCESS_DENIED);
  // The question names the entry's full path under the directory being restored into.
  EXPECT_EQ(r.callback.questionPath, u"/restore/x");
}

// No callback acts as the answer 2: success and no flags. Answer 0 fails without flags, answers 1
// and 3 fail but still apply flags, and 2 reports success without flags.
INSTANTIATE_TEST_SUITE_P(Answers, SecurityAnswers,
                         testing::Values(SecurityCase{"NoCallbackMeansTwo", false, 0, 0, false},
                                         SecurityCase{"Zero", true, 0, Common::FILE_ACCESS_DENIED, false},
                                         SecurityCase{"OneAssertsAndGoesOn", true, 1, Common::FILE_ACCESS_DENIED, true},
                                         SecurityCase{"TwoReportsSuccess", true, 2, 0, false},
                                         SecurityCase{"OtherGoesOn", true, 3, Common::FILE_ACCESS_DENIED, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// For a directory, a refused mode answered with 2 succeeds; the log ends at SetUnixPermissions
// with no Remove, so the directory stays.
TEST(Restore, RefusedModeOfADirectoryKeepsTheDirectory) {
  Restore r;
  r.withCallback = true;
  r.callback.answer = 2;
  r.dir.failures["SetUnixPermissions"] = Injected(Common::FILE_ACCESS_DENIED);
  r.source.Add(CHUNK_ENTRY, Entry(20, 128, 0, 0, 040755));
  EXPECT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.callback.questions, 1);
  EXPECT_EQ(r.dir.Calls(), "CreateDir(x,default) SetUnixOwner(x,0,0) SetUnixPermissions(x,040755)");
}

// Times set on the open file fail the restore even with a not-supported answer, and the file is
// removed, unlike the named form below.
TEST(Restore, FileTimesRefusalOfAnyCodeFailsTheRestore) {
  Restore r;
  r.dir.failures["SFTM"] = Injected(Common::FILE_NOT_SUPPORTED);
  r.source.Add(CHUNK_DATA, Text("a"));
  r.source.Add(CHUNK_TIMES, Times(10, 0));
  EXPECT_EQ(r.Run().GetCode(), Common::FILE_NOT_SUPPORTED);
  EXPECT_EQ(r.dir.log.back(), "Remove(x)");
}

// Named times that answer not supported count as success, so owner and mode still follow.
TEST(Restore, NamedTimesNotSupportedCountsAsSuccess) {
  Restore r;
  r.dir.failures["STME"] = Injected(Common::FILE_NOT_SUPPORTED);
  r.source.Add(CHUNK_ENTRY, LinkEntry(u"t"));
  r.source.Add(CHUNK_TIMES, Times(10, 0));
  EXPECT_TRUE(r.Run().IsEmpty());
  EXPECT_EQ(r.dir.Calls(), "CreateSymLink(x,t,5,0) STME(x,10,0,10) SetUnixOwner(x,1,2) SetUnixPermissions(x,0120777)");
}

}  // namespace
