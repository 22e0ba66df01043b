// The display text of error chains, against the generated catalog.
#include <gtest/gtest.h>

#include <cstring>

#include "core/common/error_display.h"
#include "tools/testing/error_chain.h"

using Common::Error;
using Common::Message;
using Common::WString;
using Testing::DisplayText;

namespace {

// Converts the catalog text of a message number to UTF-8, so that the expected level words can be
// joined with std::string.
std::string Catalog(uint32_t number) { return Common::ToUtf8(Common::GetMessageText(Message(number))); }

// The display shows this location as "file: F:541" and "function: GetIterator", and its identifier
// as the "line:" value in the expectations below.
const Common::SourceLocation kGetIterator =
    Common::MakeLocation(Common::Locations::CoreFileZipfile, "F", "GetIterator", 541);

TEST(ErrorDisplayTest, EmptyErrorsShowSuccess) {
  EXPECT_EQ(DisplayText(Error()), "Success");
  EXPECT_EQ(DisplayText(Common::NoError), "Success");
  // A record whose code is 0 (as a rebuilt record may be) also shows success.
  Error zero = Error::Adopt(Common::AllocateTextRecord(kGetIterator, 0, &Common::TextErrorKind, u"t", 0, nullptr));
  EXPECT_EQ(DisplayText(zero), "Success");
}

// The value that means success has no record: the one-record formatters add nothing to it.
TEST(ErrorDisplayTest, RecordFormattersLeaveTheEmptyErrorAlone) {
  // Both empty values go through the two forms of the record formatter and through the
  // parameter-line formatter. `out` starts as "kept", so any text they appended would show in the
  // comparison.
  for (const Error& empty : {Error(), Common::NoError}) {
    WString out = u"kept";
    Common::FormatErrorRecord(out, empty, true, 1, "channel");
    Common::FormatErrorRecord(out, empty, false, 255, nullptr);
    Common::FormatParamLine(out, "$module", empty);
    EXPECT_EQ(Common::ToUtf8(out.c_str()), "kept");
  }
}

TEST(ErrorDisplayTest, ChainWithErrnoCause) {
  Error e(kGetIterator, Common::FILE_NOT_FOUND, Common::GetMessageText(Message(367)));
  e.AddPosixError(2);
  // The file name of the cause's record is the core's own source path, so the expectation reads it
  // back from the record instead of spelling it out.
  const char* E = e.GetHead()->Cause->File;
  std::string expected = std::string() +
                         "Error 0x40011: The specified file does not exist.\n"
                         "| line: 0x86137b9d60c18179\n"
                         "| file: F:541\n"
                         "| function: GetIterator\n"
                         "| $module: ormivane_packed_lx_31346\n"
                         "|\n"
                         "| error 0xfff1: " + std::strerror(2) + "\n"
                         "| line: 0xbd28fdbd64edb918\n"
                         "| file: " + E + ":346\n"
                         "| function: AddPosixError\n"
                         "| code: 0x2\n"
                         "| $module: ormivane_packed_lx_31346";
  EXPECT_EQ(DisplayText(e), expected);
}

// With no text, the first line ends after the code. Adopt(nullptr) gives the out-of-memory record,
// which has no file or function lines, only "line: 0x0" and the module.
TEST(ErrorDisplayTest, RecordWithoutTextAndOutOfMemory) {
  Error plain(kGetIterator, Common::CHILD_STD_HANDLE_ERROR);
  EXPECT_EQ(DisplayText(plain),
            "Error 0x25d0001\n| line: 0x86137b9d60c18179\n| file: F:541\n| function: GetIterator\n"
            "| $module: ormivane_packed_lx_31346");
  Error oom = Error::Adopt(nullptr);
  EXPECT_EQ(DisplayText(oom), "Error 0xfff2\n| line: 0x0\n| $module: ormivane_packed_lx_31346");
}

// The location has null file and function, so the display has only the "line:" and module lines
// beside the text.
TEST(ErrorDisplayTest, LineFeedsContinueInsideTheFrame) {
  Common::SourceLocation bare{1, 0, nullptr, nullptr, 0};
  // Every line feed in the text continues inside the frame with "| ", a trailing one too, which
  // leaves an empty "| " line.
  Error e(bare, Common::FILE_READ_ERROR, u"first\nsecond\n");
  EXPECT_EQ(DisplayText(e), "Error 0x40001: first\n| second\n| \n| line: 0x1\n| $module: ormivane_packed_lx_31346");
  EXPECT_EQ(Common::IndentContinuationLines(u"a\n\nb"), u"a\n| \n| b");
}

// All three records are linked, but the display stops at the cause whose code is 0. Neither that
// record nor "hidden" behind it is shown.
TEST(ErrorDisplayTest, CauseWithCodeZeroEndsTheWalk) {
  Common::SourceLocation bare{1, 0, nullptr, nullptr, 0};
  Error deepest(bare, Common::FILE_SEEK_ERROR, u"hidden");
  Error zero = Error::Adopt(Common::AllocateTextRecord(bare, 0, &Common::TextErrorKind, u"zero", 0, nullptr));
  zero.AddCause(deepest);
  Error head(bare, Common::FILE_READ_ERROR, u"shown");
  head.AddCause(zero);
  EXPECT_EQ(DisplayText(head), "Error 0x40001: shown\n| line: 0x1\n| $module: ormivane_packed_lx_31346");
}

// A kind with parameters of every sort, to show the order and the fallbacks.
const char* TestNames(const Common::ErrorRecord*) { return "wide,ascii,number,,$module"; }
// Only "wide" has a value here, and it is two lines long. Other names fall back to the core's
// default.
const char16_t* TestWide(const Common::ErrorRecord* r, const char* name) {
  return std::strcmp(name, "wide") == 0 ? u"w1\nw2" : Common::NoWideParam(r, name);
}
// The value is valid UTF-8 followed by one byte that is not. The expected display turns that byte
// into the replacement character (EF BF BD).
const char* TestAscii(const Common::ErrorRecord* r, const char* name) {
  return std::strcmp(name, "ascii") == 0 ? "caf\xC3\xA9 \xFF" : Common::GetModuleParam(r, name);
}
// The empty name between the two commas reaches this function too and gets 0, shown as ": 0x0".
uint64_t TestNumber(const Common::ErrorRecord*, const char* name) {
  return std::strcmp(name, "number") == 0 ? 0xABCDEF0123ull : 0;
}
const Common::ErrorKind kTestKind = {Common::FreeRecord, Common::CloneRecord, Common::GetRecordText, TestNumber,
                                     TestAscii,          TestWide,            TestNames};

// Parameter lines follow the order of the names list, the empty name included. "$module" gets its
// value through the GetModuleParam fallback.
TEST(ErrorDisplayTest, ParameterLinesInListOrderWithFallbacks) {
  Common::SourceLocation bare{1, 0, nullptr, nullptr, 0};
  Error e = Error::Adopt(Common::AllocateTextRecord(bare, Common::FILE_OPEN_ERROR, &kTestKind, nullptr, 0, nullptr));
  EXPECT_EQ(DisplayText(e),
            "Error 0x40007\n| line: 0x1\n| wide: w1\n| w2\n| ascii: caf\xC3\xA9 \xEF\xBF\xBD\n"
            "| number: 0xabcdef0123\n| : 0x0\n| $module: ormivane_packed_lx_31346");
}

TEST(ErrorDisplayTest, LevelAndChannelLines) {
  Common::SourceLocation bare{1, 0, nullptr, nullptr, 0};
  Error e(bare, Common::FILE_READ_ERROR, nullptr);
  struct Case {
    uint8_t level;
    std::string word;
  };
  // Levels 1 to 5 each show a catalog word. Level 9 has no word, so it is shown as its number.
  const Case cases[] = {{1, Catalog(41)}, {2, Catalog(43)}, {3, Catalog(44)}, {4, Catalog(42)}, {5, Catalog(40)},
                        {9, "9"}};
  for (const auto& c : cases) {
    WString out;
    Common::FormatErrorRecord(out, e, true, c.level, "net");
    EXPECT_EQ(Common::ToUtf8(out.c_str()), "Error 0x40001\n| trace level: " + c.word +
                                               "\n| channel: net\n| line: 0x1\n| $module: ormivane_packed_lx_31346");
  }
  WString out;
  // The false form starts with a line feed and a lowercase "| error". Level 255 and an empty
  // channel add no level or channel line.
  Common::FormatErrorRecord(out, e, false, 255, "");
  EXPECT_EQ(Common::ToUtf8(out.c_str()), "\n| error 0x40001\n| line: 0x1\n| $module: ormivane_packed_lx_31346");
}

// Hex output is lowercase, has no leading zeros and always starts with "0x". The decimal form
// covers the largest 64-bit value.
TEST(ErrorDisplayTest, NumbersFormat) {
  EXPECT_EQ(Common::FormatHex64(0), "0x0");
  EXPECT_EQ(Common::FormatHex64(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
  EXPECT_EQ(Common::FormatDecimal64(18446744073709551615ull), "18446744073709551615");
}

// Without a catalog (none loaded, or released at exit) the words are empty, never a crash.
TEST(ErrorDisplayTest, MissingCatalogWordsAreEmpty) {
  // A lookup before the swap, so that the catalog pointer taken out below is the one lookups use.
  Common::GetMessageText(Message(30));
  // Both texts are built while the catalog is out. They are compared only after it is stored back,
  // so later tests always find it in place.
  const uint8_t* catalog = Common::CurrentCatalog.exchange(nullptr);
  Common::SourceLocation bare{1, 0, nullptr, nullptr, 0};
  Error e(bare, Common::FILE_READ_ERROR, u"t");
  std::string shown = DisplayText(e);
  std::string empty = DisplayText(Error());
  Common::CurrentCatalog.store(catalog);
  // Without the catalog, the words "Error" and "line" become empty, leaving " 0x40001" and ":
  // 0x1". The empty error shows "" rather than "Success".
  EXPECT_EQ(shown, " 0x40001: t\n| : 0x1\n| $module: ormivane_packed_lx_31346");
  EXPECT_EQ(empty, "");
}

}  // namespace
