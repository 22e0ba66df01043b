// The POSIX iterators and identifiers: walks, types from d_type and from lstat, the
// state after the end, self iterators, link targets, allocated sizes and shared names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_codes.h"
#include "core/file/unix/posixsp.h"
#include "core/file/unix/tests/posixsp_support.h"

namespace {

using namespace EntryTypes;

using Testing::ErrnoOf;
using Testing::AsciiParam;
using Testing::RecordAt;
using Testing::TempDir;

// Turns a UTF-16 name into UTF-8 for comparisons. A null pointer becomes "(null)", so expectations
// can tell a null result apart from an empty name.
std::string Utf8(const char16_t* text) { return text != nullptr ? Common::ToUtf8(text) : std::string("(null)"); }

// Downcasts to reach members that only stat_iterator has, such as GetNativeName. It gives null for
// any other iterator type, so callers that dereference the result assume the POSIX iterator.
posix_dir::stat_iterator* Stat(i_dir::iterator* entry) { return dynamic_cast<posix_dir::stat_iterator*>(entry); }

class PosixIteratorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so scratch exists before dir reads scratch.Path().
  PosixIteratorTest() : dir(scratch.Path()) {}

  // type comes from GetType, and statType is mapped from the mode bits of GetUnixMode. Comparing
  // the two checks that both sources agree for each entry.
  struct Seen {
    uint32_t type;
    uint32_t statType;
    bool hidden;
  };

  // name -> what the walk reported, each entry asked for its type before anything else.
  std::map<std::string, Seen> Walk() {
    std::map<std::string, Seen> seen;
    std::unique_ptr<i_dir::iterator> entries(dir.GetIterator());
    EXPECT_NE(entries, nullptr);
    EXPECT_FALSE(dir.last_error);
    // The loop stops at the first error. A normal walk stops only when the end of the directory is
    // recorded, which is checked after the loop.
    for (; !entries->last_error; entries->Next()) {
      uint32_t type = entries->GetType();
      uint32_t mode = static_cast<uint32_t>(entries->GetUnixMode());
      // Anything that is not a directory, link, fifo or socket maps to kTypeRegular. Device nodes
      // would therefore look regular here, but the scratch directory never holds any.
      uint32_t statType = S_ISDIR(mode)    ? kTypeDirectory
                          : S_ISLNK(mode)  ? kTypeSymLink
                          : S_ISFIFO(mode) ? kTypeFifo
                          : S_ISSOCK(mode) ? kTypeSocket
                                           : kTypeRegular;
      // The map is keyed by name, so a repeated name would overwrite its earlier entry. The
      // callers' size checks catch missing or extra entries.
      seen[Utf8(entries->GetName())] = {type, statType, entries->IsHidden()};
    }
    EXPECT_EQ(entries->last_error.GetCode(), Common::FILE_END_OF_FILE);
    EXPECT_EQ(RecordAt(entries->last_error, 0).Line, 1968u);
    return seen;
  }

  TempDir scratch;
  posix_dir dir;
};

// On an empty directory, GetIterator still returns an iterator, already at the end, and the
// directory's own error stays clear.
TEST_F(PosixIteratorTest, AnEmptyDirectoryEndsAtOnce) {
  std::unique_ptr<i_dir::iterator> entries(dir.GetIterator());
  ASSERT_NE(entries, nullptr);
  EXPECT_FALSE(dir.last_error);
  EXPECT_EQ(entries->last_error.GetCode(), Common::FILE_END_OF_FILE);
  // The recorded path has a trailing slash appended to the directory path.
  EXPECT_EQ(AsciiParam(entries->last_error.GetHead(), "path"), scratch.Path() + "/");
  // The second record carries errno 0, so the end came without any system error.
  EXPECT_EQ(ErrnoOf(RecordAt(entries->last_error, 1).Record), 0);

  // After the end every getter gives its fallback, and Next keeps the end.
  EXPECT_EQ(Utf8(entries->GetName()), "");
  // GetName gave an empty string above, whereas this native name is null. Utf8 would have printed
  // "(null)" for a null name.
  EXPECT_EQ(Stat(entries.get())->GetNativeName(), nullptr);
  EXPECT_TRUE(entries->IsHidden());
  EXPECT_EQ(entries->GetType(), 0u);
  // The fallbacks are -1 for mode and owner, 1 for link count, and 0 for sizes and times.
  EXPECT_EQ(entries->GetUnixMode(), -1);
  EXPECT_EQ(entries->GetUnixOwner(), -1);
  EXPECT_EQ(entries->GetLinkCount(), 1u);
  EXPECT_EQ(entries->GetSize(), 0u);
  EXPECT_EQ(entries->GetAllocatedSize(), 0u);
  EXPECT_EQ(entries->GetModificationTime(), 0u);
  EXPECT_EQ(entries->GetIdentifier(), nullptr);
  EXPECT_EQ(entries->GetLinkTarget(), nullptr);
  entries->Next();
  EXPECT_EQ(entries->last_error.GetCode(), Common::FILE_END_OF_FILE);

  // A caller that takes the end and asks again gets the "no entry" errors.
  TakeLastError(*entries).IgnoreError();
  EXPECT_EQ(entries->GetSize(), 0u);
  EXPECT_EQ(entries->last_error.GetCode(), Common::FILE_READ_ERROR);
  EXPECT_EQ(RecordAt(entries->last_error, 0).Line, 1906u);
  TakeLastError(*entries).IgnoreError();
  EXPECT_EQ(entries->GetAllocatedSize(), 0u);
  // Each getter records its own site, so the allocated-size call reports a different location from
  // GetSize.
  EXPECT_EQ(RecordAt(entries->last_error, 0).Line, 1918u);
}

TEST_F(PosixIteratorTest, WalkReportsEveryEntryWithItsType) {
  scratch.WriteFile("file", "x");
  scratch.WriteFile(".hidden", "x");
  scratch.WriteFile("..x", "x");
  scratch.MakeDir("sub");
  ASSERT_EQ(symlink("file", scratch.File("link").c_str()), 0);
  ASSERT_EQ(mkfifo(scratch.File("fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sockPath = scratch.File("sock");
  // Strictly less than, because strcpy also needs room for the terminating NUL. If the path is too
  // long, or bind fails, the socket is simply not expected.
  bool haveSocket = sockPath.size() < sizeof address.sun_path;
  if (haveSocket) {
    std::strcpy(address.sun_path, sockPath.c_str());
    haveSocket = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing the descriptor leaves the bound socket file in the directory for the walk to find.
  close(sock);

  struct Expected {
    const char* name;
    uint32_t type;
    bool hidden;
  };
  // Any name starting with a dot counts as hidden, including "..x".
  std::vector<Expected> expected = {{"file", kTypeRegular, false}, {".hidden", kTypeRegular, true},
                                    {"..x", kTypeRegular, true},    {"sub", kTypeDirectory, false},
                                    {"link", kTypeSymLink, false},  {"fifo", kTypeFifo, false}};
  if (haveSocket) expected.push_back({"sock", kTypeSocket, false});

  std::map<std::string, Seen> seen = Walk();
  // Equal sizes show that "." and ".." are never reported as entries.
  ASSERT_EQ(seen.size(), expected.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(seen.count(e.name), 1u);
    EXPECT_EQ(seen[e.name].type, e.type);
    // "link" must report kTypeSymLink from both sources, so the entry itself is described rather
    // than the file it points to.
    EXPECT_EQ(seen[e.name].statType, e.type);
    EXPECT_EQ(seen[e.name].hidden, e.hidden);
  }
}

TEST_F(PosixIteratorTest, AttributesComeFromLstat) {
  scratch.WriteFile("f", std::string(1234, 'a'), 0640);
  // Worked numbers: access is 100 s + 250 ms = 100250 ms. Modification is -5 s + 600 ms = -5000 +
  // 600 = -4400 ms.
  struct timespec times[2] = {{100, 250000000}, {-5, 600000000}};  // access, modification
  ASSERT_EQ(utimensat(AT_FDCWD, scratch.File("f").c_str(), times, 0), 0);
  // The hard link raises the link count of "f" to 2.
  ASSERT_EQ(link(scratch.File("f").c_str(), scratch.File("g").c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(scratch.File("f").c_str(), &st), 0);

  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(u"f"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetSize(), 1234u);
  EXPECT_EQ(entry->GetUnixMode(), static_cast<int32_t>(S_IFREG | 0640));
  EXPECT_EQ(entry->GetUnixOwner(), static_cast<int32_t>(st.st_uid));
  EXPECT_EQ(entry->GetUnixGroup(), static_cast<int32_t>(st.st_gid));
  EXPECT_EQ(entry->GetLinkCount(), 2u);
  EXPECT_EQ(entry->GetInode(), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(entry->GetAccessTime(), 100250u);
  EXPECT_EQ(static_cast<int64_t>(entry->GetModificationTime()), -4400);  // truncating toward zero
  // Change time in milliseconds is seconds × 1000 plus nanoseconds / 1000000, with integer
  // division.
  EXPECT_EQ(entry->GetChangeTime(),
            static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_ctim.tv_nsec) / 1000000);
  // On POSIX there is no creation time (0) and no DOS attributes (-1).
  EXPECT_EQ(entry->GetCreationTime(), 0u);
  EXPECT_EQ(entry->GetDOSAttributes(), -1);
  EXPECT_FALSE(entry->last_error);

  // An absolute name reaches outside dir. /dev/null is a character device whose major and minor
  // numbers come from st_rdev.
  std::unique_ptr<i_dir::iterator> null(dir.GetIterator(u"/dev/null"));
  ASSERT_NE(null, nullptr);
  ASSERT_EQ(lstat("/dev/null", &st), 0);
  EXPECT_EQ(null->GetType(), kTypeCharDevice);
  EXPECT_EQ(null->GetDeviceMajor(), major(st.st_rdev));
  EXPECT_EQ(null->GetDeviceMinor(), minor(st.st_rdev));
}

TEST_F(PosixIteratorTest, WalkingIteratorRefreshesTheRecord) {
  scratch.WriteFile("f", "12");
  std::unique_ptr<i_dir::iterator> entries(dir.GetIterator());
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->GetSize(), 2u);
  scratch.WriteFile("f", "12345");
  // The walking iterator stats the entry again on every getter, so it sees the rewrite from two to
  // five bytes.
  EXPECT_EQ(entries->GetSize(), 5u);  // one lstat per call
  std::unique_ptr<i_dir::iterator> self(dir.GetIterator(u"f"));
  EXPECT_EQ(self->GetSize(), 5u);
  scratch.WriteFile("f", "1");
  // A named iterator keeps the record it took at creation, so it still reports 5 after the file
  // shrinks to 1 byte.
  EXPECT_EQ(self->GetSize(), 5u);  // the creation's record serves
}

TEST_F(PosixIteratorTest, SelfIterators) {
  // For the root directory, the self iterator's name is "/".
  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Utf8(self->GetName()), "/");
  EXPECT_FALSE(self->IsHidden());
  EXPECT_EQ(self->GetType(), kTypeDirectory);
  self->Next();
  // A self iterator has nothing to advance to, so Next records FILE_NOT_SUPPORTED.
  EXPECT_EQ(self->last_error.GetCode(), Common::FILE_NOT_SUPPORTED);
  EXPECT_EQ(RecordAt(self->last_error, 0).Line, 1989u);
  // Once the error is taken, the record of the creation still serves.
  TakeLastError(*self).IgnoreError();
  EXPECT_EQ(self->GetType(), kTypeDirectory);

  scratch.MakeDir("sub");
  // A path ending in a slash also yields "/" as the self iterator's name.
  posix_dir trailing(scratch.File("sub") + "/");
  std::unique_ptr<i_dir::iterator> slash(trailing.GetSelfIterator());
  ASSERT_NE(slash, nullptr);
  EXPECT_EQ(Utf8(slash->GetName()), "/");

  std::unique_ptr<i_dir::iterator> named(dir.GetIterator(u"sub"));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(Utf8(named->GetName()), "sub");
}

TEST_F(PosixIteratorTest, AMissingEntryFailsFromTheStart) {
  // The error is cleared first, so the checks below see only what GetIterator records.
  ReplaceLastError(dir, Common::NoError);
  EXPECT_EQ(dir.GetIterator(u"none"), nullptr);
  EXPECT_EQ(dir.last_error.GetCode(), Common::FILE_NOT_FOUND);
  EXPECT_EQ(RecordAt(dir.last_error, 0).Function, "DoStat");
  EXPECT_EQ(RecordAt(dir.last_error, 0).Line, 1664u);
  // The recorded path is the full joined path, not just the entry name.
  EXPECT_EQ(AsciiParam(dir.last_error.GetHead(), "path"), scratch.File("none"));

  posix_dir missing(scratch.File("gone"));
  EXPECT_EQ(missing.GetSelfIterator(), nullptr);
  EXPECT_EQ(missing.last_error.GetCode(), Common::FILE_NOT_FOUND);

  // Made directly, the iterator holds the error; once taken, StatFile says it cannot.
  std::unique_ptr<posix_dir::stat_iterator> direct(dir.CreateSelfIterator(scratch.File("none").c_str()));
  EXPECT_EQ(direct->last_error.GetCode(), Common::FILE_NOT_FOUND);
  TakeLastError(*direct).IgnoreError();
  EXPECT_EQ(direct->GetSize(), 0u);
  EXPECT_EQ(direct->last_error.GetCode(), Common::FILE_NOT_SUPPORTED);
  EXPECT_EQ(RecordAt(direct->last_error, 0).Line, 2000u);
}

TEST_F(PosixIteratorTest, LinkTargets) {
  scratch.WriteFile("file", "x");
  ASSERT_EQ(symlink("../x", scratch.File("up").c_str()), 0);
  std::unique_ptr<i_dir::iterator> link(dir.GetIterator(u"up"));
  ASSERT_NE(link, nullptr);
  // The link text is returned exactly as stored and is not resolved; "../x" need not exist. A
  // second call gives the same text.
  EXPECT_EQ(Utf8(link->GetLinkTarget()), "../x");
  EXPECT_EQ(Utf8(link->GetLinkTarget()), "../x");
  std::unique_ptr<i_dir::iterator> file(dir.GetIterator(u"file"));
  // An entry that is not a link has no target and returns null.
  EXPECT_EQ(file->GetLinkTarget(), nullptr);

  // The walking iterator reads the text anew on each call.
  std::unique_ptr<i_dir::iterator> entries(dir.GetIterator());
  while (!entries->last_error && Utf8(entries->GetName()) != "up") entries->Next();
  ASSERT_FALSE(entries->last_error);
  EXPECT_EQ(Utf8(entries->GetLinkTarget()), "../x");
  ASSERT_EQ(unlink(scratch.File("up").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", scratch.File("up").c_str()), 0);
  // After the link is replaced, the walking iterator returns the new text, because it reads the
  // link again on each call.
  EXPECT_EQ(Utf8(entries->GetLinkTarget()), "elsewhere");
}

TEST_F(PosixIteratorTest, AllocatedSize) {
  {
    int fd = open(scratch.File("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 1 << 22 = 4194304 bytes of length with a single byte written. This leaves a hole, so the
    // allocated size falls below the length, on filesystems that support holes.
    ASSERT_EQ(ftruncate(fd, 1 << 22), 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
    close(fd);
  }
  scratch.WriteFile("empty", "");
  std::unique_ptr<i_dir::iterator> sparse(dir.GetIterator(u"sparse"));
  EXPECT_EQ(sparse->GetSize(), 1u << 22);
  EXPECT_LT(sparse->GetAllocatedSize(), sparse->GetSize());
  EXPECT_GT(sparse->GetAllocatedSize(), 0u);
  std::unique_ptr<i_dir::iterator> empty(dir.GetIterator(u"empty"));
  EXPECT_EQ(empty->GetAllocatedSize(), 0u);
}

TEST_F(PosixIteratorTest, IdentifiersNameEntriesAcrossObjects) {
  scratch.WriteFile("f", "content");
  std::unique_ptr<i_dir::iterator> first(dir.GetIterator(u"f"));
  // The walking iterator sits on "f", the only entry. Its identifier must therefore equal the one
  // from the named iterator.
  std::unique_ptr<i_dir::iterator> second(dir.GetIterator());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::unique_ptr<file_identifier> a(first->GetIdentifier());
  std::unique_ptr<file_identifier> b(second->GetIdentifier());
  ReplaceLastError(dir, Common::Error(Common::SourceLocation{}, Common::FILE_CANCELED));
  EXPECT_EQ(dir.CompareIdentifiers(a.get(), b.get()), 0);
  // CompareIdentifiers does not touch last_error: the FILE_CANCELED set beforehand survives.
  EXPECT_EQ(dir.last_error.GetCode(), Common::FILE_CANCELED);

  // A clone outlives the identifier it was made from.
  std::unique_ptr<file_identifier> clone(a->Clone());
  a.reset();
  first.reset();
  auto* own = dynamic_cast<the_identifier*>(clone.get());
  ASSERT_NE(own, nullptr);
  // The clone keeps the native name "f" after both its source identifier and the iterator are
  // destroyed.
  EXPECT_STREQ(own->GetNativeName(), "f");
  EXPECT_EQ(Utf8(own->GetName()), "f");

  std::unique_ptr<ri_file> file(dir.OpenI(clone.get(), true));
  ASSERT_NE(file, nullptr);
  char buffer[7];
  Read(*file, buffer, 7);
  EXPECT_EQ(std::string(buffer, 7), "content");
  std::unique_ptr<i_dir::iterator> byId(dir.GetIterator(clone.get()));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->GetSize(), 7u);
  // OpenDir accepts an identifier of a regular file and yields a posix_dir whose native path is
  // the joined path.
  std::unique_ptr<rio_dir> asDir(dir.OpenDir(clone.get()));
  ASSERT_NE(asDir, nullptr);
  EXPECT_EQ(dynamic_cast<posix_dir*>(asDir.get())->GetNativePath(), scratch.File("f"));

  // Opening through the walking iterator itself.
  std::unique_ptr<ri_file> viaEntry(dir.OpenI(second.get(), true));
  EXPECT_NE(viaEntry, nullptr);
}

TEST_F(PosixIteratorTest, IdentifiersWithoutNativeNames) {
  the_identifier empty(nullptr, nullptr, 0);
  the_identifier named(u"x", nullptr, 0);
  the_identifier native(u"x", "x", 2);
  EXPECT_EQ(empty.GetNativeName(), nullptr);
  EXPECT_EQ(Utf8(empty.GetName()), "");
  EXPECT_EQ(named.GetNativeName(), nullptr);
  // An identifier without a native name, a null identifier, or one of a foreign type compares
  // unequal. Only the same identifier compares equal here.
  EXPECT_NE(dir.CompareIdentifiers(&empty, &native), 0);
  EXPECT_NE(dir.CompareIdentifiers(&native, nullptr), 0);
  EXPECT_EQ(dir.CompareIdentifiers(&native, &native), 0);

  // Other has a different dynamic type from the_identifier, so it can never match.
  struct Other : file_identifier {
    file_identifier* Clone() const override { return nullptr; }
  } other;
  EXPECT_NE(dir.CompareIdentifiers(&native, &other), 0);

  // An identifier without a native name gives no path to open. OpenI and OpenDir fail at the same
  // site, while GetIterator with a null identifier records a different one.
  EXPECT_EQ(dir.OpenI(&named, true), nullptr);
  EXPECT_EQ(dir.last_error.GetCode(), Common::FILE_OPEN_ERROR);
  EXPECT_EQ(RecordAt(dir.last_error, 0).Line, 1098u);
  EXPECT_EQ(dir.OpenDir(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(RecordAt(dir.last_error, 0).Line, 1098u);
  EXPECT_EQ(dir.GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(RecordAt(dir.last_error, 0).Line, 1033u);

  // Even an identifier with no names can be cloned.
  std::unique_ptr<file_identifier> emptyClone(empty.Clone());
  EXPECT_NE(emptyClone, nullptr);
}

TEST_F(PosixIteratorTest, PathsFromIteratorsNeedACurrentEntry) {
  std::unique_ptr<i_dir::iterator> ended(dir.GetIterator());
  ASSERT_TRUE(ended->last_error);
  // An iterator already at the end has no current entry, so no path can be built from it.
  EXPECT_EQ(dir.OpenI(ended.get(), true), nullptr);
  EXPECT_EQ(dir.last_error.GetCode(), Common::FILE_OPEN_ERROR);
  EXPECT_EQ(RecordAt(dir.last_error, 0).Line, 1084u);
  EXPECT_EQ(dir.OpenDir(static_cast<const i_dir::iterator*>(nullptr)), nullptr);
  EXPECT_EQ(RecordAt(dir.last_error, 0).Line, 1084u);
}

TEST_F(PosixIteratorTest, ClonesMayBeReleasedFromOtherThreads) {
  the_identifier original(u"shared", "shared", 7);
  constexpr int kThreads = 4;
  constexpr int kClones = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads each make and delete 200 clones, 800 in all. Afterwards the original's native
    // name must still read "shared".
    threads.emplace_back([&original] {
      for (int i = 0; i < kClones; ++i) delete original.Clone();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_STREQ(original.GetNativeName(), "shared");
}

TEST_F(PosixIteratorTest, IteratorsCloseTheirHandles) {
  scratch.WriteFile("f", "x");
  // The descriptor count is taken before and after five iterators are created and deleted. Any
  // directory handle left open would raise it.
  int before = PosixTest::OpenDescriptorCount();
  for (int i = 0; i < 5; ++i) delete dir.GetIterator();
  EXPECT_EQ(PosixTest::OpenDescriptorCount(), before);
}

}  // namespace
