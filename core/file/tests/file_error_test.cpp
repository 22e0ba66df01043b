// File-system errors: the errno table, the three record shapes, byte-wise copies of path
// records, running out of memory, and display and serialized round trips.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/common/error.h"
#include "core/common/error_display.h"
#include "core/common/error_serialize.h"
#include "core/file/file_error.h"
#include "tools/testing/error_matchers.h"
#include "tools/testing/failing_new.h"

using Common::Error;
using Common::ErrorRecord;
using Common::Message;

namespace {

using Testing::HasSite;

// Expected record ids are built from this source id: IdLow is Base plus the site line, and IdHigh
// is High.
constexpr Common::SourceFileId kPosix = Common::Locations::CoreFileUnixPosixsp;
constexpr uint32_t kOpenLine = 611;
// Every error here is raised from this one site, so each row checks the same id and site.
const Common::SourceLocation kOpenSite =
    Common::MakeLocation(kPosix, "core/file/tests/file_error_test.cpp", "Open", kOpenLine);
// The caller's text, which rows without a mapped message must keep.
const char16_t kCallerText[] = u"Caller's own text.";

// MakeFileError takes the cause from errno, so errno is set just before the call.
Error RaiseWithErrno(int errnum, uint32_t defaultCode, const char16_t* text, const char* path1 = nullptr,
                     const char* path2 = nullptr) {
  errno = errnum;
  return MakeFileError(kOpenSite, defaultCode, text, path1, path2);
}

// Asks the record's kind for its text and converts it to UTF-8 for plain string comparison.
std::string TextOf(const ErrorRecord* record) {
  Common::WString text;
  record->Kind->GetText(text, record);
  return Common::ToUtf8(text.c_str());
}

std::string MessageText(uint32_t number) { return Common::ToUtf8(Common::GetMessageText(Message(number))); }

// The head's ASCII parameter of that name, or null when the kind has none.
const char* Ascii(const Error& error, const char* name) {
  const ErrorRecord* r = error.GetHead();
  return r->Kind->GetAsciiParam(r, name);
}

struct ErrnoCase {
  int errnum;
  uint32_t defaultCode;
  uint32_t code;
  // message is the catalog number whose text must replace the caller's.
  uint32_t message;  // 0: the caller's text stays
};

// A mapped errno replaces the code and text. EINTR, EXDEV and EIO have no mapping, so the default
// code and the caller's text stay. EPERM, EACCES and ETXTBSY become ACCESS_DENIED unless the
// caller asked for a lock. Every record has exactly one cause: POSIX_ERROR with the errno as its
// code.
TEST(FileErrorTest, ErrnoTable) {
  const ErrnoCase cases[] = {
      {EPERM, Common::FILE_OPEN_ERROR, Common::FILE_ACCESS_DENIED, 341},
      {EACCES, Common::FILE_OPEN_ERROR, Common::FILE_ACCESS_DENIED, 341},
      {ETXTBSY, Common::FILE_WRITE_ERROR, Common::FILE_ACCESS_DENIED, 341},
      {EPERM, Common::FILE_LOCK_FAILED, Common::FILE_LOCK_FAILED, 0},
      {EACCES, Common::FILE_LOCK_FAILED, Common::FILE_LOCK_FAILED, 0},
      {ETXTBSY, Common::FILE_LOCK_FAILED, Common::FILE_LOCK_FAILED, 0},
      {ENOENT, Common::FILE_OPEN_ERROR, Common::FILE_NOT_FOUND, 367},
      // Only the access rows spare a lock request.
      {ENOENT, Common::FILE_LOCK_FAILED, Common::FILE_NOT_FOUND, 367},
      {ENOMEM, Common::FILE_READ_ERROR, Common::FILE_OUT_OF_MEMORY, 372},
      {EBUSY, Common::FILE_DELETE_ERROR, Common::FILE_NOT_READY, 369},
      {ENODEV, Common::FILE_OPEN_ERROR, Common::FILE_NOT_READY, 369},
      {ENOMEDIUM, Common::FILE_OPEN_ERROR, Common::FILE_NOT_READY, 369},
      {EEXIST, Common::FILE_CREATE_ERROR, Common::FILE_ALREADY_EXISTS, 342},
      {ENOSPC, Common::FILE_WRITE_ERROR, Common::FILE_DISK_FULL, 353},
      // A row replaces the text even when its code is the caller's.
      {ENOSPC, Common::FILE_DISK_FULL, Common::FILE_DISK_FULL, 353},
      {EROFS, Common::FILE_CREATE_ERROR, Common::FILE_READ_ONLY, 374},
      {EOPNOTSUPP, Common::FILE_OPEN_ERROR, Common::FILE_NOT_SUPPORTED, 383},
      {EINTR, Common::FILE_READ_ERROR, Common::FILE_READ_ERROR, 0},
      {EXDEV, Common::FILE_RENAME_ERROR, Common::FILE_RENAME_ERROR, 0},
      {EIO, Common::FILE_WRITE_ERROR, Common::FILE_WRITE_ERROR, 0},
  };
  for (const ErrnoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.errnum << " default 0x" << std::hex << c.defaultCode);
    Error e = RaiseWithErrno(c.errnum, c.defaultCode, kCallerText, "/tmp/p");
    const ErrorRecord* head = e.GetHead();
    EXPECT_EQ(head->Code, c.code);
    EXPECT_EQ(TextOf(head), c.message == 0 ? Common::ToUtf8(kCallerText) : MessageText(c.message));
    // The id comes from the site, not from the errno or the code.
    EXPECT_EQ(head->IdLow, kPosix.Base + kOpenLine);
    EXPECT_EQ(head->IdHigh, kPosix.High);
    EXPECT_THAT(head, HasSite("Open", kOpenLine));

    const ErrorRecord* cause = head->Cause;
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Code, Common::POSIX_ERROR);
    EXPECT_EQ(cause->Kind->GetNumberParam(cause, "code"), static_cast<uint64_t>(c.errnum));
    EXPECT_EQ(cause->Cause, nullptr);
  }
}

TEST(FileErrorTest, MappedTextsAreTheCatalogsOwn) {
  Error e = RaiseWithErrno(ENOENT, Common::FILE_OPEN_ERROR, kCallerText, "/tmp/p");
  EXPECT_EQ(TextOf(e.GetHead()), "The specified file does not exist.");
  // Referred to, not copied: the record holds no text bytes.
  const auto* record = reinterpret_cast<const Common::TextErrorRecord*>(e.GetHead());
  // The stored value must equal the catalog's own pointer, not just point to equal text.
  EXPECT_EQ(record->Text, reinterpret_cast<uintptr_t>(Common::GetMessageText(Message(367))));
}

struct ShapeCase {
  const char* name;
  const char* path1;
  const char* path2;
  const Common::ErrorKind* kind;
  const char* names;
};

// Two paths give a pair record, one gives a path record, and none gives a text record. A second
// path without a first is dropped, not moved up. EXDEV has no mapping, so the code and text stay
// in every shape.
TEST(FileErrorTest, RecordShapesFollowThePaths) {
  const ShapeCase cases[] = {
      {"two paths", "/a/from", "/b/to", &FilePathPairErrorKind, "path1,path2,$module"},
      {"one path", "/a/from", nullptr, &FilePathErrorKind, "path,$module"},
      {"no path", nullptr, nullptr, &Common::TextErrorKind, "$module"},
      {"second path alone is dropped", nullptr, "/b/to", &Common::TextErrorKind, "$module"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = RaiseWithErrno(EXDEV, Common::FILE_RENAME_ERROR, kCallerText, c.path1, c.path2);
    const ErrorRecord* head = e.GetHead();
    EXPECT_EQ(head->Kind, c.kind);
    EXPECT_STREQ(head->Kind->GetParamNames(head), c.names);
    EXPECT_EQ(head->Code, Common::FILE_RENAME_ERROR);
    EXPECT_EQ(TextOf(head), Common::ToUtf8(kCallerText));
    ASSERT_NE(head->Cause, nullptr);
    EXPECT_EQ(head->Cause->Code, Common::POSIX_ERROR);
    // Every shape answers $module with the same module name.
    EXPECT_STREQ(Ascii(e, "$module"), "ormivane_packed_lx_31346");
  }
}

// A caller's text may lie at an odd address, as a catalog text does once another catalog
// is in use: it is copied whole into records of every shape.
TEST(FileErrorTest, TextAtAnOddAddressIsCopiedWhole) {
  // One spare byte lets the copy start at an odd address while the array itself stays aligned.
  alignas(char16_t) uint8_t bytes[sizeof kCallerText + 1];
  std::memcpy(bytes + 1, kCallerText, sizeof kCallerText);
  const auto* odd = reinterpret_cast<const char16_t*>(bytes + 1);
  for (const char* path : {"/a/from", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path ? "one path" : "no path");
    Error e = RaiseWithErrno(EXDEV, Common::FILE_RENAME_ERROR, odd, path);
    EXPECT_EQ(TextOf(e.GetHead()), Common::ToUtf8(kCallerText));
  }
}

// Lookups answer only the exact name; other cases and similar names give null.
TEST(FileErrorTest, PathParametersAnswerOnlyTheirExactNames) {
  Error pair = RaiseWithErrno(EXDEV, Common::FILE_RENAME_ERROR, kCallerText, "/a/from", "/b/to");
  EXPECT_STREQ(Ascii(pair, "path1"), "/a/from");
  EXPECT_STREQ(Ascii(pair, "path2"), "/b/to");
  EXPECT_EQ(Ascii(pair, "path"), nullptr);
  EXPECT_EQ(Ascii(pair, "Path1"), nullptr);

  Error single = RaiseWithErrno(ENOENT, Common::FILE_OPEN_ERROR, kCallerText, "/a/from");
  EXPECT_STREQ(Ascii(single, "path"), "/a/from");
  EXPECT_EQ(Ascii(single, "Path"), nullptr);
  EXPECT_EQ(Ascii(single, "path1"), nullptr);
  EXPECT_EQ(Ascii(single, "paths"), nullptr);
  const ErrorRecord* head = single.GetHead();
  EXPECT_EQ(head->Kind->GetWideParam(head, "path"), nullptr);
  // A path is ASCII only, so its wide and number lookups give null and 0.
  EXPECT_EQ(head->Kind->GetNumberParam(head, "path"), 0u);
}

TEST(FileErrorTest, PathRecordsAreSelfContainedBlocks) {
  std::string from = "/a/from";
  // The second path is not valid UTF-8; it must be kept byte for byte.
  std::string to = "/b/\xff\xfe-not-utf8";
  Error e = RaiseWithErrno(EXDEV, Common::FILE_RENAME_ERROR, kCallerText, from.c_str(), to.c_str());
  const ErrorRecord* head = e.GetHead();
  // The caller's strings may go away at once: the record keeps its own copies.
  from.assign(from.size(), 'x');
  to.assign(to.size(), 'x');
  const char* path1 = Ascii(e, "path1");
  const char* path2 = Ascii(e, "path2");
  const auto* base = reinterpret_cast<const char*>(head);
  EXPECT_GE(path1, base);
  // Both paths and their terminators must lie within the record's own Size bytes.
  EXPECT_LE(path2 + std::strlen(path2) + 1, base + head->Size);
  EXPECT_STREQ(path1, "/a/from");
  EXPECT_STREQ(path2, "/b/\xff\xfe-not-utf8");

  // A byte-wise clone answers the same from its own block, after the original is gone.
  ErrorRecord* clone = head->Kind->Clone(head);
  ASSERT_NE(clone, nullptr);
  // Dropping the original first shows the clone does not read from it.
  e = Error();
  Error cloned = Error::Adopt(clone);
  EXPECT_STREQ(Ascii(cloned, "path1"), "/a/from");
  EXPECT_STREQ(Ascii(cloned, "path2"), "/b/\xff\xfe-not-utf8");
  EXPECT_EQ(TextOf(clone), Common::ToUtf8(kCallerText));
  // The clone's cause link is empty, unlike the original's errno cause.
  EXPECT_EQ(clone->Cause, nullptr);
}

// Two Errors share one head. Adding a cause through one clones the head, so the other keeps its
// ENOENT cause and the clone keeps the path.
TEST(FileErrorTest, SharedHeadIsClonedWhenACauseIsAdded) {
  Error e = RaiseWithErrno(ENOENT, Common::FILE_OPEN_ERROR, kCallerText, "/x");
  Error other = e;
  other.AddPosixError(EIO);
  EXPECT_NE(other.GetHead(), e.GetHead());
  EXPECT_STREQ(Ascii(other, "path"), "/x");
  EXPECT_EQ(e.GetHead()->Cause->Kind->GetNumberParam(e.GetHead()->Cause, "code"), static_cast<uint64_t>(ENOENT));
  EXPECT_EQ(other.GetHead()->Cause->Kind->GetNumberParam(other.GetHead()->Cause, "code"),
            static_cast<uint64_t>(EIO));
}

// The first message lookup loads the catalog, which needs memory: done before the
// allocations are made to fail.
void LoadCatalogFirst() { ASSERT_NE(Common::GetMessageText(Message(367)), nullptr); }

TEST(FileErrorTest, RunningOutOfMemoryStillGivesAnError) {
  LoadCatalogFirst();
  for (const char* path : {"/x", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path ? "one path" : "no path");
    errno = ENOENT;
    // Array new is how records are allocated.
    Testing::FailArrayNew = true;
    Error e = MakeFileError(kOpenSite, Common::FILE_OPEN_ERROR, kCallerText, path);
    Testing::FailArrayNew = false;
    EXPECT_EQ(e.GetHead(), Common::GetOutOfMemoryRecord());
    EXPECT_EQ(e.GetCode(), Common::OUT_OF_MEMORY);
  }
}

TEST(FileErrorTest, OneFailedAllocationKeepsTheRestOfTheChain) {
  LoadCatalogFirst();
  // The path record fails: the out-of-memory record stands in and, being shared, is
  // copied to take the errno cause.
  errno = ENOENT;
  Error noRecord;
  {
    // Fails only the first array allocation.
    Testing::NewFailure first(Testing::kArrayNew, 1);
    noRecord = MakeFileError(kOpenSite, Common::FILE_OPEN_ERROR, kCallerText, "/x");
  }
  ASSERT_NE(noRecord.GetHead(), nullptr);
  EXPECT_EQ(noRecord.GetCode(), Common::OUT_OF_MEMORY);
  // A copy of the out-of-memory record, not the shared one, since it had to take a cause.
  EXPECT_NE(noRecord.GetHead(), Common::GetOutOfMemoryRecord());
  ASSERT_NE(noRecord.GetHead()->Cause, nullptr);
  EXPECT_EQ(noRecord.GetHead()->Cause->Code, Common::POSIX_ERROR);

  // The errno record fails: the file record keeps its paths, the cause is out of memory.
  errno = ENOENT;
  Error noErrno;
  {
    // Fails only the second array allocation, so the path record is already made.
    Testing::NewFailure second(Testing::kArrayNew, 2);
    noErrno = MakeFileError(kOpenSite, Common::FILE_OPEN_ERROR, kCallerText, "/x");
  }
  EXPECT_EQ(noErrno.GetCode(), Common::FILE_NOT_FOUND);
  EXPECT_STREQ(Ascii(noErrno, "path"), "/x");
  ASSERT_NE(noErrno.GetHead()->Cause, nullptr);
  EXPECT_EQ(noErrno.GetHead()->Cause->Code, Common::OUT_OF_MEMORY);
}

// The prefix runs through the code, text, id, site, paths and module, then a bare bar line, up to
// the cause's header. The cause's code line is then searched for on its own.
TEST(FileErrorTest, DisplayShowsPathsAndTheErrnoCause) {
  errno = EXDEV;
  Error e = MakeFileError(kOpenSite, Common::FILE_RENAME_ERROR, Common::GetMessageText(Message(377)), "/a/from",
                          "/b/to");
  std::string shown = Testing::DisplayText(e);
  std::string expected = "Error 0x40009: Error occurred while renaming the file.\n"
                         "| line: 0x3d9ea26f1bfdf0e1\n"
                         "| file: core/file/tests/file_error_test.cpp:611\n"
                         "| function: Open\n"
                         "| path1: /a/from\n"
                         "| path2: /b/to\n"
                         "| $module: ormivane_packed_lx_31346\n"
                         "|\n"
                         "| error 0xfff1: ";
  EXPECT_EQ(shown.substr(0, expected.size()), expected);
  EXPECT_NE(shown.find("\n| code: 0x12\n"), std::string::npos) << shown;
}

// Each shape must rebuild to the same formatted text, the same parameter names, its paths (one
// with a raw 0xFF byte) and the errno cause.
TEST(FileErrorTest, SerializedRoundTripKeepsPathsAndDisplay) {
  const char* const shapes[][2] = {{"/a/from", "/b/\xff-raw"}, {"/only/one", nullptr}, {nullptr, nullptr}};
  for (const auto& paths : shapes) {
    SCOPED_TRACE(paths[0] ? paths[0] : "no path");
    errno = ENOENT;
    Error original = MakeFileError(kOpenSite, Common::FILE_OPEN_ERROR, kCallerText, paths[0], paths[1]);
    uint32_t size = 0;
    uint8_t* blob = Common::SerializeError(original, size);
    ASSERT_NE(blob, nullptr);
    Error rebuilt;
    // The serialized size is passed back as a signed 32-bit length.
    Common::DeserializeError(rebuilt, blob, static_cast<int32_t>(size));
    delete[] blob;

    EXPECT_EQ(Common::FormatError(rebuilt), Common::FormatError(original));
    const ErrorRecord* head = rebuilt.GetHead();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->Kind->GetParamNames(head), original.GetHead()->Kind->GetParamNames(original.GetHead()));
    if (paths[1] != nullptr) {
      EXPECT_STREQ(Ascii(rebuilt, "path1"), paths[0]);
      EXPECT_STREQ(Ascii(rebuilt, "path2"), paths[1]);
    } else if (paths[0] != nullptr) {
      EXPECT_STREQ(Ascii(rebuilt, "path"), paths[0]);
    }
    ASSERT_NE(head->Cause, nullptr);
    EXPECT_EQ(head->Cause->Kind->GetNumberParam(head->Cause, "code"), static_cast<uint64_t>(ENOENT));
  }
}

TEST(FileErrorTest, SerializedPathIsAnAsciiParameter) {
  errno = ENOENT;
  Error e = MakeFileError(kOpenSite, Common::FILE_OPEN_ERROR, kCallerText, "/p");
  uint32_t size = 0;
  uint8_t* blob = Common::SerializeError(e, size);
  std::string bytes(reinterpret_cast<const char*>(blob), size);
  delete[] blob;
  // A parameter is stored as its name, a NUL, the letter A, the value and a NUL. The length of 18
  // keeps the embedded NULs in the searched string.
  EXPECT_NE(bytes.find(std::string("path\0A/p\0$module\0A", 18)), std::string::npos);
}

}  // namespace
