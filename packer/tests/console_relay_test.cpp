// Tests of the launcher's console side: which pieces of the tool's output count as
// prompts (split prompts included), and the byte-preserving command line.
#include "packer/console_relay.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/file/unix/name_codec.h"
#include "packer/command_line.h"
#include "tools/testing/failing_new.h"

namespace {

using Launcher::kCodePrompt;
using Launcher::kPasswordPrompt;

const std::string kPassword(kPasswordPrompt);
const std::string kCode(kCodePrompt);
// Relay-sized filler with colons, like a tool's ordinary output lines.
const std::string kFiller = [] {
  std::string text;
  while (text.size() < 4000) text += "Status: ok\n";
  return text;
}();

// Each piece's expectation: "" nothing, "P" password, "C" code, "PC" both.
struct ScanCase {
  const char* Name;
  std::vector<std::string> Pieces;
  std::vector<std::string> Expected;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.Name; }

std::string Flags(const Launcher::PromptsFound& found) {
  return std::string(found.Password ? "P" : "") + (found.Code ? "C" : "");
}

class ScanTable : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, PromptsCountForThePieceTheyEndIn) {
  Launcher::PromptScanner scanner;
  std::vector<std::string> seen;
  for (const std::string& piece : GetParam().Pieces) seen.push_back(Flags(scanner.Scan(piece)));
  EXPECT_EQ(seen, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    PromptScanner, ScanTable,
    testing::Values(
        ScanCase{"Nothing", {"hello\n", "world"}, {"", ""}},
        ScanCase{"Password", {"Login\n" + kPassword}, {"P"}},
        ScanCase{"BothInOnePiece", {kCode + "\n" + kPassword}, {"PC"}},
        ScanCase{"TwiceInOnePieceCountsOnce", {kCode + kCode}, {"C"}},
        ScanCase{"NotAnsweredAgainByTheNextPiece", {kPassword, "x", ""}, {"P", "", ""}},
        ScanCase{"SplitAcrossTwo", {"Enter pass", "word for user: "}, {"", "P"}},
        ScanCase{"SplitAcrossThree", {"Enter ", "password ", "for user: "}, {"", "", "P"}},
        ScanCase{"SplitOneWholeOther", {"Enter password f", "or user: " + kCode}, {"", "PC"}},
        ScanCase{"SplitThenRepeated", {"Enter password f", "or user: " + kPassword}, {"", "P"}},
        ScanCase{"AlmostAPrompt", {"Enter password for user:", "\n"}, {"", ""}},
        ScanCase{"InsideALongPiece", {kFiller + kPassword + kFiller + kCode + kFiller}, {"PC"}},
        ScanCase{"SplitAcrossLongPieces", {kFiller + "Enter password for us", "er: " + kFiller}, {"", "P"}},
        ScanCase{"SplitAtTheColon", {kFiller + kCode.substr(0, 16), kCode.substr(16) + kFiller}, {"", "C"}},
        ScanCase{"StartsInTheLastByteOfALongPiece", {kFiller + "2", kCode.substr(1) + kFiller}, {"", "C"}},
        ScanCase{"EndsOneByteIntoALongPiece", {kFiller + kCode.substr(0, kCode.size() - 1), "p" + kFiller}, {"", "C"}}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.Name); });

TEST(PromptScanner, EverySplitOfEitherPromptIsSeenOnce) {
  for (const std::string& prompt : {kPassword, kCode}) {
    for (size_t at = 1; at < prompt.size(); ++at) {
      Launcher::PromptScanner scanner;
      std::string first = "before " + prompt.substr(0, at);
      std::string second = prompt.substr(at) + " after";
      EXPECT_EQ(Flags(scanner.Scan(first)), "") << at;
      EXPECT_EQ(Flags(scanner.Scan(second)), prompt == kPassword ? "P" : "C") << at;
      EXPECT_EQ(Flags(scanner.Scan("more")), "") << at;
    }
  }
}

// ---- The answers ----

// Every read of a text, as the launcher takes its answers: words, then one read more at
// the end; "(too long)" and "(no memory)" mark the other outcomes.
std::vector<std::string> TakeEvery(const std::vector<std::string>& pieces) {
  Launcher::AnswerInput input;
  std::vector<std::string> reads;
  std::string word;
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(input.Add(piece));
    while (input.Ready()) {
      if (input.Take(word) != Launcher::AnswerStatus::Read) return reads;
      reads.push_back(word);
    }
  }
  input.End();
  while (input.Ready() && input.Pending() > 0) {
    input.Take(word);
    reads.push_back(word);
  }
  // Empty at the end, and ever after.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(input.Take(word), Launcher::AnswerStatus::Read);
    reads.push_back("<" + word + ">");
  }
  return reads;
}

std::vector<std::string> ExtractEvery(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> reads;
  std::string word;
  while (in >> word) reads.push_back(word);
  reads.insert(reads.end(), {"<>", "<>"});
  return reads;
}

const std::vector<std::string> kAnswerTexts = {"s3cret\n", "  two words \n", "\t\n123456", "", " \n ", "last",
                                               "a\x01\xff b\n\n", "\v\f\r x"};

// Within the bound the answers are the words that `>>` would extract, however the bytes
// came: a word split across reads (an interrupted read, a line typed in two goes) loses no
// byte and becomes no second word.
TEST(AnswerInput, TakesWordsAsExtractionDoesFromAnyPieces) {
  for (const std::string& text : kAnswerTexts) {
    SCOPED_TRACE(text);
    const std::vector<std::string> expected = ExtractEvery(text);
    EXPECT_EQ(TakeEvery({text}), expected);
    for (size_t at = 0; at <= text.size(); ++at)
      EXPECT_EQ(TakeEvery({text.substr(0, at), text.substr(at)}), expected) << at;
  }
}

// A word waits for the white space after it or for the end of the input: taken early it
// would be cut; what follows a whole word (typed ahead) is there for the next answer.
TEST(AnswerInput, AWordIsReadyOnceWhole) {
  Launcher::AnswerInput input;
  EXPECT_FALSE(input.Ready());
  ASSERT_TRUE(input.Add("  s3c"));
  EXPECT_FALSE(input.Ready());
  ASSERT_TRUE(input.Add("ret 1234"));
  ASSERT_TRUE(input.Ready());
  std::string word;
  EXPECT_EQ(input.Take(word), Launcher::AnswerStatus::Read);
  EXPECT_EQ(word, "s3cret");
  EXPECT_FALSE(input.Ready());
  ASSERT_TRUE(input.Add("56\n"));
  ASSERT_TRUE(input.Ready());
  EXPECT_EQ(input.Take(word), Launcher::AnswerStatus::Read);
  EXPECT_EQ(word, "123456");
  EXPECT_EQ(input.Pending(), 1u);  // the newline stays, as after `>>`
}

TEST(AnswerInput, StopsPastTheBound) {
  Launcher::AnswerInput input;
  ASSERT_TRUE(input.Add(std::string(Launcher::kLongestAnswerBytes + 1, 'w')));
  EXPECT_TRUE(input.Ready());  // no need to wait for the rest of a word that is too long
  ASSERT_TRUE(input.Add(" next"));
  std::string word;
  EXPECT_EQ(input.Take(word), Launcher::AnswerStatus::TooLong);
  EXPECT_EQ(word.size(), Launcher::kLongestAnswerBytes);
  // Nothing more than the bound was taken out of the input.
  EXPECT_EQ(input.Pending(), 1u + 5u);
  // A word at the bound is whole.
  Launcher::AnswerInput atBound;
  ASSERT_TRUE(atBound.Add(std::string(Launcher::kLongestAnswerBytes, 'w') + "\n"));
  EXPECT_EQ(atBound.Take(word), Launcher::AnswerStatus::Read);
  EXPECT_EQ(word.size(), Launcher::kLongestAnswerBytes);
}

// Memory that runs out while a word is taken or bytes are kept is an answer status, and
// loses nothing of the input.
TEST(AnswerInput, OutOfMemoryIsAnAnswerStatus) {
  Launcher::AnswerInput input;
  ASSERT_TRUE(input.Add(std::string(100, 'w') + "\n"));
  std::string word;
  const std::string more(1 << 16, 'x');
  {
    Testing::NewFailure failure(Testing::kEveryNew, 1);
    EXPECT_EQ(input.Take(word), Launcher::AnswerStatus::NoMemory);
  }
  {
    Testing::NewFailure failure(Testing::kEveryNew, 1);
    EXPECT_FALSE(input.Add(more));
  }
  EXPECT_EQ(input.Pending(), 101u);
  EXPECT_EQ(input.Take(word), Launcher::AnswerStatus::Read);
  EXPECT_EQ(word, std::string(100, 'w'));
}

// ---- The command line ----

struct EscapeCase {
  const char* Name;
  std::string Bytes;
  std::u16string Units;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.Name; }

class EscapeTable : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, BytesReachTheToolUnchanged) {
  const EscapeCase& c = GetParam();
  std::u16string units = Launcher::ToCommandLineUtf16(c.Bytes);
  EXPECT_EQ(units, c.Units);
  // The name codec turns the command line's units back into the very same bytes.
  EXPECT_EQ(ToNativeName(units.c_str()), c.Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    ToCommandLineUtf16, EscapeTable,
    testing::Values(EscapeCase{"Ascii", "tool --x 'a b'", u"tool --x 'a b'"},
                    EscapeCase{"TwoBytes", "\xc3\xa9", u"\u00e9"},
                    EscapeCase{"FourBytes", "\xf0\x9f\x98\x80", u"\U0001F600"},
                    EscapeCase{"LoneByte", "a\x80z", u"a\uf880z"},
                    EscapeCase{"ByteFF", "\xff", u"\uf8ff"},
                    EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", u"\uf8ed\uf8a0\uf880"},
                    EscapeCase{"CharacterInEscapeRange", "\xef\xa2\x80", u"\uf8ef\uf8a2\uf880"},
                    EscapeCase{"LastOfEscapeRange", "\xef\xa3\xbf", u"\uf8ef\uf8a3\uf8bf"},
                    EscapeCase{"JustBelowEscapeRange", "\xef\xa1\xbf", u"\uf87f"},
                    EscapeCase{"Overlong", "\xc0\x80", u"\uf8c0\uf880"},
                    EscapeCase{"OverlongThreeBytes", "\xe0\x80\xaf", u"\uf8e0\uf880\uf8af"},
                    EscapeCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf", u"\uf8f0\uf88f\uf8bf\uf8bf"},
                    EscapeCase{"LeadAboveLastCodePoint", "\xf5\x80\x80\x80", u"\uf8f5\uf880\uf880\uf880"},
                    EscapeCase{"BrokenThenCharacter", "\xe2\xc3\xa9", u"\uf8e2\u00e9"},
                    EscapeCase{"CutShort", "\xe2\x82", u"\uf8e2\uf882"},
                    EscapeCase{"AboveLastCodePoint", "\xf4\x90\x80\x80", u"\uf8f4\uf890\uf880\uf880"},
                    EscapeCase{"BadContinuation", "\xe2\x28\xa1", u"\uf8e2(\uf8a1"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.Name); });

}  // namespace
