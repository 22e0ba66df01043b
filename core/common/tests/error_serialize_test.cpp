// The serialized form of error chains: round trips that display as the original, the exact
// bytes of one record, and blobs that are cut or lie about their contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_display.h"
#include "core/common/error_serialize.h"
#include "tools/testing/error_chain.h"
#include "tools/testing/failing_new.h"

using Common::Error;
using Common::ErrorRecord;
using Testing::ChainLength;
using Common::WString;

namespace {

// A kind of the sort file errors use: a UTF-16 path, an 8-bit call name and a number,
// stored behind the text, every other name handed to the core defaults.
struct FileLikeData {
  // The value answered for the parameter "flags".
  uint64_t Flags;
  // The path with its terminating NUL, in at most 64 units.
  char16_t Path[64];
  // The call name with its NUL, in at most 32 bytes.
  char Call[32];
};

// Finds the kind data as the last sizeof(FileLikeData) bytes of the record, taking Size as the
// length of the whole block. This relies on AllocateTextRecord placing the data behind the text,
// at the block's end.
const FileLikeData* DataOf(const ErrorRecord* record) {
  const auto* base = reinterpret_cast<const uint8_t*>(record);
  return reinterpret_cast<const FileLikeData*>(base + record->Size - sizeof(FileLikeData));
}

// Only "flags" is answered here. Every other name goes to the core's NoNumberParam.
uint64_t FileLikeNumber(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "flags") == 0 ? DataOf(record)->Flags : Common::NoNumberParam(record, name);
}

// Names other than "libcCall" go to GetModuleParam, so "$module" is still answered for this kind.
const char* FileLikeAscii(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "libcCall") == 0 ? DataOf(record)->Call : Common::GetModuleParam(record, name);
}

const char16_t* FileLikeWide(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "path") == 0 ? DataOf(record)->Path : Common::NoWideParam(record, name);
}

// The names in the order the display and the serializer walk them. "$module" comes last and is
// supplied by the fallback.
const char* FileLikeNames(const ErrorRecord*) { return "path,libcCall,flags,$module"; }

// Free, clone and text come from the core. A clone copies the raw block byte-wise, so the data
// behind the text moves with it.
const Common::ErrorKind kFileLikeKind = {Common::FreeRecord, Common::CloneRecord, Common::GetRecordText,
                                         FileLikeNumber,     FileLikeAscii,       FileLikeWide,
                                         FileLikeNames};

constexpr Common::SourceFileId kTestFile{0x11223344, 0xA1B2C3D4};

Common::SourceLocation Site(const char* function, uint32_t line) {
  return Common::MakeLocation(kTestFile, "core/common/tests/error_serialize_test.cpp", function, line);
}

// Asks AllocateTextRecord for room for a FileLikeData and fills it in place at the offset it
// reports. When memory runs out, Adopt(nullptr) turns the null into the out-of-memory error.
Error FileLike(Common::SourceLocation location, uint32_t code, const char16_t* text, const char16_t* path,
               const char* call, uint64_t flags) {
  size_t offset = 0;
  ErrorRecord* record = Common::AllocateTextRecord(location, code, &kFileLikeKind, text, sizeof(FileLikeData), &offset);
  if (record == nullptr) return Error::Adopt(nullptr);
  auto* data = reinterpret_cast<FileLikeData*>(reinterpret_cast<uint8_t*>(record) + offset);
  data->Flags = flags;
  // Copies length + 1 units, so that the NUL comes along.
  std::char_traits<char16_t>::copy(data->Path, path, std::char_traits<char16_t>::length(path) + 1);
  std::strcpy(data->Call, call);
  // Adopt takes over the single reference the new record starts with.
  return Error::Adopt(record);
}

const char16_t* Catalog(uint32_t number) { return Common::GetMessageText(Common::Message(number)); }

// Serializes `error`, then rebuilds it from the blob into an empty Error. Its records are then of
// the blob kind, not the kind they were built with.
Error RoundTrip(const Error& error) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::SerializeError(error, size));
  Error rebuilt;
  Common::DeserializeError(rebuilt, blob.get(), static_cast<int32_t>(size));
  return rebuilt;
}

std::vector<uint8_t> Bytes(const Error& error) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::SerializeError(error, size));
  return std::vector<uint8_t>(blob.get(), blob.get() + size);
}

// Deserializes from a block of exactly `bytes.size()` bytes, so that reading past it is
// visible to the address sanitizer.
Error FromBytes(const std::vector<uint8_t>& bytes) {
  // An empty input still gets a one-byte block, so that the parser receives a real pointer
  // together with a size of 0.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  Error rebuilt;
  Common::DeserializeError(rebuilt, exact.get(), static_cast<int32_t>(bytes.size()));
  return rebuilt;
}

// `Make` runs inside the test, so each error is built under that case's SCOPED_TRACE.
struct RoundTripCase {
  const char* Name;
  std::function<Error()> Make;
};

const RoundTripCase kRoundTrips[] = {
    {"file-like record with catalog text and an errno cause",
     [] {
       Error e = FileLike(Site("OpenFile", 541), Common::FILE_NOT_FOUND, Catalog(367), u"/tmp/d\u00e9j\u00e0/x",
                          "open64", 0x8000);
       // AddPosixError returns a reference to `e`, which is copied out as the case's error.
       return e.AddPosixError(ENOENT);
     }},
    {"three records, the middle one without text",
     [] {
       // The one argument fills the placeholder of the code's catalog message.
       Error e = Common::MakeError(Site("Launch", 274), Common::LAUNCHER_EXECUTE_FAILED, {u"tool --arg"});
       Error middle(Site("Split", 12), Common::CHILD_STD_HANDLE_ERROR);
       middle.AddPosixError(EBADF);
       return e.AddCause(middle);
     }},
    {"texts and values of several lines, outside the BMP",
     [] {
       // The emoji needs a surrogate pair in UTF-16, so the conversion to UTF-8 and back must
       // carry it whole.
       return FileLike(Site("Read", 7), Common::FILE_READ_ERROR, u"first\nsecond \U0001F600", u"a\nb \u20AC",
                       "read", 0);
     }},
    {"no file, function or line", [] { return Error({5, 6, nullptr, nullptr, 0}, Common::FILE_CORRUPTED, u"x"); }},
    {"empty copied text", [] { return Error(Site("Empty", 1), Common::FILE_CANCELED, u""); }},
    {"out of memory record", [] { return Error::Adopt(nullptr); }},
};

// For each case, the rebuilt chain displays as the original, has the same length, and every record
// in it is of the blob kind.
TEST(ErrorSerializeTest, RoundTripsDisplayAsTheOriginal) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.Name);
    Error original = c.Make();
    Error rebuilt = RoundTrip(original);
    EXPECT_EQ(Testing::DisplayText(rebuilt), Testing::DisplayText(original));
    EXPECT_EQ(ChainLength(rebuilt), ChainLength(original));
    for (const ErrorRecord* r = rebuilt.GetHead(); r != nullptr; r = r->Cause) EXPECT_EQ(r->Kind, &Common::BlobErrorKind);
    // A rebuilt chain serializes to the same bytes: nothing was lost or reordered.
    EXPECT_EQ(Bytes(rebuilt), Bytes(original));
  }
}

TEST(ErrorSerializeTest, EmptyErrorIsTheVersionByteAlone) {
  EXPECT_EQ(Bytes(Error()), std::vector<uint8_t>{0x01});
  // A code of 0 counts as empty, so the text is dropped and only the version byte is written.
  EXPECT_EQ(Bytes(Error(Site("F", 1), 0, u"ignored")), std::vector<uint8_t>{0x01});
  Error rebuilt = Common::MakeError(Site("F", 1), Common::FILE_CORRUPTED);
  // Deserializing replaces what `rebuilt` held: the record made just above is gone and the head is
  // null.
  Common::DeserializeError(rebuilt, "\x01", 1);
  EXPECT_TRUE(rebuilt.IsEmpty());
  EXPECT_EQ(rebuilt.GetHead(), nullptr);
}

// Builds expected blobs by hand. Integers go low byte first, as the serializer writes them.
struct ByteWriter {
  std::vector<uint8_t> Out;
  ByteWriter& U8(uint8_t v) {
    Out.push_back(v);
    return *this;
  }
  ByteWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) Out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // The string with its NUL.
  ByteWriter& Str(const std::string& s) {
    Out.insert(Out.end(), s.begin(), s.end());
    Out.push_back(0);
    return *this;
  }
  ByteWriter& Raw(const std::string& s) {
    Out.insert(Out.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& Append(const std::vector<uint8_t>& bytes) {
    Out.insert(Out.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

// Traces one record byte by byte, against a fixed location identifier and the catalog text.
TEST(ErrorSerializeTest, RecordBytesAreExact) {
  const uint32_t low = 0x01020304, high = 0xF0E0D0C0;
  Error error({low, high, "src/f.cpp", "Fn", 28}, Common::FILE_NOT_SUPPORTED, Catalog(383));
  ByteWriter expected;
  // The version byte, then the four bytes of the code, low byte first.
  expected.U8(0x01).U8(0x0E).U8(0x00).U8(0x04).U8(0x00);
  // The low identifier half, then the high one, each low byte first.
  expected.U8(0x04).U8(0x03).U8(0x02).U8(0x01).U8(0xC0).U8(0xD0).U8(0xE0).U8(0xF0);
  // The record refers to a catalog text by pointer, yet the blob holds the text itself, as UTF-8
  // with its NUL.
  expected.Str("The operation is not supported.");
  // Each parameter is its name with NUL, a type byte ('A' for an 8-bit text, 'N' for a number),
  // then the value.
  expected.Str("$module").U8('A').Str("ormivane_packed_lx_31346");
  // The location's file, function and line travel as the parameters $file, $func and $line.
  expected.Str("$file").U8('A').Str("src/f.cpp");
  expected.Str("$func").U8('A').Str("Fn");
  expected.Str("$line").U8('N').U8(0x1C).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0);
  // An empty name, its single NUL, ends the record.
  expected.U8(0);
  EXPECT_EQ(Bytes(error), expected.Out);
}

// The errno value travels as the number parameter "code". After the round trip the cause still has
// the errno code, that parameter, and the function and line of AddPosixError.
TEST(ErrorSerializeTest, ErrnoRecordCarriesItsCodeAsNumber) {
  Error error = Common::MakeError(Site("Open", 3), Common::FILE_NOT_FOUND);
  error.AddPosixError(ENOENT);
  std::vector<uint8_t> blob = Bytes(error);
  std::vector<uint8_t> code = ByteWriter().Str("code").U8('N').U64(ENOENT).Out;
  EXPECT_NE(std::search(blob.begin(), blob.end(), code.begin(), code.end()), blob.end());
  Error rebuilt = RoundTrip(error);
  const ErrorRecord* cause = rebuilt.GetHead()->Cause;
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Code, Common::POSIX_ERROR);
  EXPECT_EQ(cause->Kind->GetNumberParam(cause, "code"), uint64_t{ENOENT});
  EXPECT_STREQ(cause->Function, "AddPosixError");
  EXPECT_EQ(cause->Line, 346u);
}

// A first record that is whole, so each malformed record can be checked both as the first
// (nothing is rebuilt) and behind it (the first is kept).
std::vector<uint8_t> GoodRecord() {
  // Code, the two identifier words, the text "good", then one parameter p = 'A' "v" and the empty
  // name that ends the record: 23 bytes in all.
  return ByteWriter().U32(0x40001).U32(1).U32(2).Str("good").Str("p").U8('A').Str("v").U8(0).Out;
}

// The 12 bytes of code and identifier that every malformed case starts with. The chained calls
// return a reference to the temporary, so std::move lets its vector be moved rather than copied.
ByteWriter RecordStart() { return std::move(ByteWriter().U32(0x4000D).U32(3).U32(4)); }

struct MalformedCase {
  const char* Name;
  std::vector<uint8_t> Record;
};

// Each record breaks exactly one rule of the reader, from a cut inside the 8 identifier bytes to a
// name containing the comma that separates the names list.
const MalformedCase kMalformedRecords[] = {
    {"text without NUL", RecordStart().Raw("abc").Out},
    {"text not UTF-8", RecordStart().Str("\xFF").U8(0).Out},
    {"location cut short", ByteWriter().U32(0x4000D).U32(3).Raw("\x01\x02\x03").Out},
    {"name without NUL", RecordStart().Str("t").Raw("name").Out},
    {"no type byte", RecordStart().Str("t").Str("name").Out},
    {"unknown type byte", RecordStart().Str("t").Str("n").U8('X').Str("v").U8(0).Out},
    {"number cut short", RecordStart().Str("t").Str("n").U8('N').Raw("\x01\x02\x03\x04\x05\x06\x07").Out},
    {"8-bit value without NUL", RecordStart().Str("t").Str("n").U8('A').Raw("value").Out},
    {"wide value without NUL", RecordStart().Str("t").Str("n").U8('W').Raw("value").Out},
    {"wide value not UTF-8", RecordStart().Str("t").Str("n").U8('W').Str("\xC3").U8(0).Out},
    {"no empty name at the end", RecordStart().Str("t").Str("n").U8('A').Str("v").Out},
    {"name holding the list separator", RecordStart().Str("t").Str("a,b").U8('A').Str("v").U8(0).Out},
};

// Alone, a broken record rebuilds nothing. Behind GoodRecord, the good record survives whole,
// parameter included, and the broken one is dropped.
TEST(ErrorSerializeTest, MalformedRecordEndsTheReading) {
  for (const MalformedCase& c : kMalformedRecords) {
    SCOPED_TRACE(c.Name);
    Error alone = FromBytes(ByteWriter().U8(0x01).Append(c.Record).Out);
    EXPECT_EQ(alone.GetHead(), nullptr);
    Error behind = FromBytes(ByteWriter().U8(0x01).Append(GoodRecord()).Append(c.Record).Out);
    ASSERT_EQ(ChainLength(behind), 1);
    EXPECT_EQ(behind.GetCode(), 0x40001u);
    EXPECT_STREQ(behind.GetHead()->Kind->GetAsciiParam(behind.GetHead(), "p"), "v");
  }
}

struct BlobCase {
  const char* Name;
  std::vector<uint8_t> Blob;
  int Records;
};

// Ends of reading: an empty blob and a version other than 0x01 give none. A cut inside the first
// identifier, or a first code of 0, give none. A second code of 0, or 11 trailing bytes (fewer
// than the 12 a record's code and identifier need), keep the first record.
const BlobCase kBlobs[] = {
    {"nothing", {}, 0},
    {"other version", ByteWriter().U8(0x02).Append(GoodRecord()).Out, 0},
    {"12 bytes", ByteWriter().U8(0x01).U32(0x40001).U32(1).Raw("\x01\x02\x03").Out, 0},
    {"first code 0", ByteWriter().U8(0x01).U32(0).U32(1).U32(2).Str("t").U8(0).Out, 0},
    {"second code 0", ByteWriter().U8(0x01).Append(GoodRecord()).U32(0).U32(1).U32(2).Str("t").U8(0).Out, 1},
    {"11 bytes behind a record", ByteWriter().U8(0x01).Append(GoodRecord()).Raw("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B").Out, 1},
    {"two records", ByteWriter().U8(0x01).Append(GoodRecord()).Append(GoodRecord()).Out, 2},
};

TEST(ErrorSerializeTest, BlobTable) {
  for (const BlobCase& c : kBlobs) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ChainLength(FromBytes(c.Blob)), c.Records);
  }
  Error rebuilt;
  std::vector<uint8_t> good = ByteWriter().U8(0x01).Append(GoodRecord()).Out;
  // A negative size rebuilds nothing. So does a null pointer with a positive size.
  Common::DeserializeError(rebuilt, good.data(), -1);
  EXPECT_EQ(rebuilt.GetHead(), nullptr);
  Common::DeserializeError(rebuilt, nullptr, 100);
  EXPECT_EQ(rebuilt.GetHead(), nullptr);
}

// Every prefix of a real two-record blob rebuilds exactly the records it holds whole.
TEST(ErrorSerializeTest, EveryCutKeepsTheWholeRecordsBeforeIt) {
  // The blob of `head` alone is the version byte and its one record, so its size marks where the
  // first record ends in the chain's blob.
  Error head = FileLike(Site("Write", 90), Common::FILE_WRITE_ERROR, u"w\u00fcrite", u"/p", "write", 5);
  size_t firstEnd = Bytes(head).size();
  Error chain = head;
  chain.AddPosixError(ENOSPC);
  std::vector<uint8_t> blob = Bytes(chain);
  for (size_t cut = 0; cut <= blob.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Error rebuilt = FromBytes(std::vector<uint8_t>(blob.begin(), blob.begin() + cut));
    // A cut at the full length keeps both records. A cut anywhere from firstEnd up to the end
    // keeps the first. A cut before firstEnd keeps none.
    int expected = cut == blob.size() ? 2 : cut >= firstEnd ? 1 : 0;
    ASSERT_EQ(ChainLength(rebuilt), expected);
    if (expected == 1) {
      // The single rebuilt record must format exactly as `head` did before the cause was added.
      EXPECT_EQ(Common::FormatError(rebuilt), Common::FormatError(head));
    }
  }
}

// A $-named parameter of the type the location needs becomes the location and leaves the list.
// Here that is the later $file, 'A' "f.cpp". The number $file and the text $line stay ordinary
// parameters; no $func gives a null Function, and Line stays 0.
TEST(ErrorSerializeTest, ParameterLookupInRebuiltRecords) {
  std::vector<uint8_t> blob = ByteWriter()
                                  .U8(0x01)
                                  .U32(0x40001).U32(1).U32(2).Str("t")
                                  .Str("x").U8('N').U64(7)
                                  .Str("x").U8('A').Str("second")
                                  .Str("$file").U8('N').U64(9)
                                  .Str("$line").U8('A').Str("L")
                                  .Str("$file").U8('A').Str("f.cpp")
                                  .U8(0)
                                  .Out;
  Error rebuilt = FromBytes(blob);
  const ErrorRecord* r = rebuilt.GetHead();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(Common::GetBlobParamNames(r), "x,x,$file,$line");
  EXPECT_EQ(Common::GetBlobNumberParam(r, "x"), 7u);
  // Lookup by name stops at the first "x", a number. The 8-bit and wide lookups therefore give
  // null rather than reading on to the second "x".
  EXPECT_EQ(Common::GetBlobAsciiParam(r, "x"), nullptr);
  EXPECT_EQ(Common::GetBlobWideParam(r, "x"), nullptr);
  EXPECT_EQ(Common::GetBlobNumberParam(r, "$file"), 9u);
  EXPECT_STREQ(Common::GetBlobAsciiParam(r, "$line"), "L");
  EXPECT_EQ(Common::FindBlobParam(r, "absent"), nullptr);
  EXPECT_EQ(Common::FindBlobParam(r, ""), nullptr);
  // "$module" is not stored in a rebuilt record, so no parameter of that name is found.
  EXPECT_EQ(Common::FindBlobParam(r, "$module"), nullptr);
  EXPECT_STREQ(r->File, "f.cpp");
  EXPECT_EQ(r->Function, nullptr);
  EXPECT_EQ(r->Line, 0u);
}

// UTF-16 values are handed out in place: whatever the length of the names before them,
// they must be readable as char16_t.
TEST(ErrorSerializeTest, WideValuesAreAligned) {
  // Names of one to four bytes move the value's offset through both parities.
  for (std::string name : {"a", "ab", "abc", "abcd"}) {
    SCOPED_TRACE(name);
    // The wide value is stored as UTF-8 in the blob and handed out as UTF-16.
    Error rebuilt = FromBytes(ByteWriter().U8(0x01).U32(0x40001).U32(1).U32(2).Str("").Str(name).U8('W')
                                  .Str("\xE2\x82\xAC/x").U8(0).Out);
    const char16_t* value = Common::GetBlobWideParam(rebuilt.GetHead(), name.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(value) % alignof(char16_t), 0u);
    EXPECT_EQ(WString(value), u"\u20AC/x");
  }
}

// Two Errors share one rebuilt record. AddCause on one of them gives it a new head record; the
// other still displays as the original.
TEST(ErrorSerializeTest, SharedRebuiltRecordClonesOnAddCause) {
  Error original = FileLike(Site("Seek", 4), Common::FILE_SEEK_ERROR, Catalog(380), u"/q", "lseek64", 1);
  Error rebuilt = RoundTrip(original);
  Error shared = rebuilt;
  Error cause = Common::MakeError(Site("Inner", 5), Common::FILE_CORRUPTED);
  shared.AddCause(cause);
  EXPECT_NE(shared.GetHead(), rebuilt.GetHead());
  Error expected = original;
  expected.AddCause(cause);
  EXPECT_EQ(Common::FormatError(shared), Common::FormatError(expected));
  EXPECT_EQ(Common::FormatError(rebuilt), Common::FormatError(original));
}

// The File and Function of rebuilt records point into an intern set, so two round trips give the
// same pointers. InternName keeps its own copy, returns one pointer for equal strings, and passes
// null through.
TEST(ErrorSerializeTest, FileNamesAreInterned) {
  Error original = FileLike(Site("Stat", 8), Common::FILE_OPEN_ERROR, nullptr, u"/s", "stat64", 0);
  Error first = RoundTrip(original), second = RoundTrip(original);
  EXPECT_EQ(first.GetHead()->File, second.GetHead()->File);
  EXPECT_EQ(first.GetHead()->Function, second.GetHead()->Function);
  std::string a = "interned-name", b = "interned-name";
  EXPECT_EQ(Common::InternName(a.c_str()), Common::InternName(b.c_str()));
  EXPECT_NE(Common::InternName(a.c_str()), a.c_str());
  EXPECT_NE(Common::InternName("interned-other"), Common::InternName(a.c_str()));
  EXPECT_EQ(Common::InternName(nullptr), nullptr);
}

// The set cannot take the name (its node is made with scalar new): the copy made for it
// goes too, and the name is interned once memory is back.
TEST(ErrorSerializeTest, NameThatCannotBeInternedLeavesNothing) {
  // The set already holds a name before the live count is taken, so the allocations of the first
  // insertion are outside the count.
  Common::InternName("interned-first");
  const long live = Testing::LiveAllocations();
  {
    // Fails the first scalar new inside this scope, which this test's comment says is the set's
    // node.
    Testing::NewFailure node(Testing::kScalarNew, 1);
    EXPECT_THROW(Common::InternName("interned-later"), std::bad_alloc);
    EXPECT_TRUE(node.Failed());
  }
  // The live count is back to its earlier value: the copy made for the name was released as well.
  EXPECT_EQ(Testing::LiveAllocations(), live);
  EXPECT_STREQ(Common::InternName("interned-later"), "interned-later");
}

// Write(nullptr, 3) appends three zero bytes. WriteAt overwrites only what was written: 5 + 2 = 7
// fits, 6 + 2 = 8 is refused, and so is position 8 even with length 0.
TEST(DynamicBufferTest, WriteAtStaysInsideWhatWasWritten) {
  Common::DynamicBuffer buffer;
  EXPECT_TRUE(buffer.Write("abcd", 4));
  EXPECT_TRUE(buffer.Write(nullptr, 3));
  ASSERT_EQ(buffer.Size(), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 7), std::string("abcd\0\0\0", 7));
  EXPECT_TRUE(buffer.WriteAt(5, "XY", 2));
  EXPECT_FALSE(buffer.WriteAt(6, "XY", 2));
  EXPECT_FALSE(buffer.WriteAt(8, "", 0));
  // A position and a length whose sum wraps past 32 bits are refused, not taken as a small offset.
  EXPECT_FALSE(buffer.WriteAt(0xFFFFFFFF, "XY", 2));
  EXPECT_FALSE(buffer.WriteAt(1, "XY", 0xFFFFFFFF));
  // Position 7 with length 0 ends exactly at the size, so it is accepted.
  EXPECT_TRUE(buffer.WriteAt(7, "", 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 7), std::string("abcd\0XY", 7));
  // Growing keeps what was written.
  std::string big(1000, 'z');
  EXPECT_TRUE(buffer.Write(big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 7), std::string("abcd\0XY", 7));
  EXPECT_EQ(buffer.Size(), 1007u);
  // Release hands over the block and leaves the buffer empty.
  std::unique_ptr<uint8_t[]> block(buffer.Release());
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(block[1006], 'z');
}

// A sink that refuses after a budget: the writer stops at the first refusal.
class LimitedBuffer final : public Common::Buffer {
 public:
  // `left` limits only calls to Write. WriteAt always passes through to `inner`.
  explicit LimitedBuffer(uint32_t writes) : left(writes) {}
  bool Write(const void* bytes, uint32_t length) override {
    if (left == 0) return false;
    --left;
    return inner.Write(bytes, length);
  }
  bool WriteAt(uint32_t position, const void* bytes, uint32_t length) override {
    return inner.WriteAt(position, bytes, length);
  }
  uint32_t Size() const override { return inner.Size(); }
  uint32_t left;
  Common::DynamicBuffer inner;
};

TEST(ErrorSerializeTest, WriterStopsAtTheFirstRefusedWrite) {
  Error error = FileLike(Site("Lock", 2), Common::FILE_LOCK_FAILED, u"t", u"/l", "fcntl", 3);
  std::vector<uint8_t> whole = Bytes(error);
  // For each budget, what was written must be a prefix of the whole blob. When the writer reports
  // success it is the whole blob; otherwise every allowed write was used.
  for (uint32_t writes = 0; writes < 64; ++writes) {
    LimitedBuffer sink(writes);
    bool done = Common::WriteErrorChain(sink, error.GetHead());
    std::vector<uint8_t> written(sink.inner.Data(), sink.inner.Data() + sink.Size());
    ASSERT_TRUE(std::equal(written.begin(), written.end(), whole.begin())) << writes;
    if (done) {
      EXPECT_EQ(written, whole);
      return;
    }
    EXPECT_EQ(sink.left, 0u);
  }
  // Reached only if 64 writes never suffice for the whole chain.
  ADD_FAILURE() << "the writer never finished";
}

}  // namespace
