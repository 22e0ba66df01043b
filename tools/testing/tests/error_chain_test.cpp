// The one look into error chains and the printer of errors: a failing expectation on an
// error shows its display text, and the chain's records are read as a test compares them.
#include "tools/testing/error_chain.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include "tools/testing/error_matchers.h"

namespace Testing {
namespace {

Common::Error ReadFailure() {
  Common::Error error = Common::MakeError(
      Common::MakeLocation(Common::Locations::CoreFileDir, "tools/testing/tests/error_chain_test.cpp", "ReadFailure", 7),
      Common::FILE_READ_ERROR);
  error.AddPosixError(ENOENT);
  return error;
}

TEST(ErrorPrinterTest, ShowsTheDisplayText) {
  const Common::Error error = ReadFailure();
  const std::string shown = DisplayText(error);
  EXPECT_THAT(shown, ::testing::StartsWith("Error 0x40001: "));
  // Printing an error through gtest gives a newline and then the display text, so the text starts
  // on its own line; an empty error prints the same way.
  EXPECT_EQ(::testing::PrintToString(error), "\n" + shown);
  EXPECT_EQ(::testing::PrintToString(Common::Error{}), "\n" + DisplayText(Common::Error{}));
}

TEST(ErrorPrinterTest, AFailedExpectationOnAnErrorShowsItsDisplayText) {
  const Common::Error error = ReadFailure();
  // The expectation fails because the codes differ, and its failure message must contain the
  // error's display text.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(error, HasCode(Common::FILE_WRITE_ERROR)), DisplayText(error));
}

TEST(ErrorChainTest, ReadsEachRecordOfTheChain) {
  const Common::Error error = ReadFailure();
  EXPECT_EQ(ChainLength(error), 2);
  EXPECT_EQ(ChainLength(Common::Error{}), 0);
  const RecordView head = RecordAt(error, 0);
  EXPECT_EQ(head.Code, Common::FILE_READ_ERROR);
  EXPECT_EQ(head.Line, 7u);
  EXPECT_EQ(head.Function, "ReadFailure");
  EXPECT_EQ(head.File, "tools/testing/tests/error_chain_test.cpp");
  EXPECT_EQ(head.Record, error.GetHead());
  const RecordView cause = RecordAt(error, 1);
  EXPECT_EQ(cause.Code, Common::POSIX_ERROR);
  EXPECT_EQ(ErrnoOf(cause.Record), ENOENT);
  // Reading past the end gives an empty view with code zero and a null record, and ErrnoOf of null
  // answers -1.
  const RecordView beyond = RecordAt(error, 2);
  EXPECT_EQ(beyond.Code, 0u);
  EXPECT_EQ(beyond.Record, nullptr);
  EXPECT_EQ(ErrnoOf(beyond.Record), -1);
}

TEST(ErrorChainTest, TellsAnAbsentParameterFromAnEmptyOne) {
  const Common::Error error = ReadFailure();
  EXPECT_EQ(AsciiParam(error, Common::kModuleParamName), Common::kModuleName);
  // A name the record lacks reads as "<null>", while an error with no record reads as "<no
  // record>".
  EXPECT_EQ(AsciiParam(error, "nothing"), "<null>");
  EXPECT_EQ(WideParam(error, "nothing"), u"<null>");
  EXPECT_EQ(AsciiParam(Common::Error{}, "nothing"), "<no record>");
  // The read failure carries only the module parameter.
  EXPECT_EQ(ParamNames(error), "$module");
  EXPECT_EQ(RecordTextUtf8(nullptr), "");
}

}  // namespace
}  // namespace Testing
