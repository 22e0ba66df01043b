// The console side of the tool's prompts: finding the password and two-factor prompts in
// the tool's output, and reading the user's answers with the terminal's echo off.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Launcher {

inline constexpr std::string_view kPasswordPrompt = "Enter password for user: ";
inline constexpr std::string_view kCodePrompt =
    "2FA verification: Enter the 6-digit code displayed on your authenticator app";

// Which prompts a piece of output asks for. When both, the password is answered first.
struct PromptsFound {
  bool Password = false;
  bool Code = false;
};

// Watches the tool's output piece by piece. A prompt counts for the piece in which it
// ends, so one that spans the end of a piece and the start of the next is seen too, and
// no occurrence is counted twice. Each prompt counts at most once per piece.
class PromptScanner {
 public:
  PromptsFound Scan(std::string_view piece);

 private:
  // The last bytes seen, too few to hold a whole prompt.
  std::string tail;
};

// The longest answer taken, in bytes. A terminal hands a reader at most 4095 bytes per
// line and no password or two-factor code comes near that; 64 KiB leaves room for any
// pasted secret while a word without end on standard input cannot exhaust the memory.
inline constexpr size_t kLongestAnswerBytes = 65536;

enum class AnswerStatus {
  Read,      // the word, empty at the end of the input
  TooLong,   // the word went on past kLongestAnswerBytes
  NoMemory,  // an allocation failed
};

struct Answer {
  AnswerStatus Status = AnswerStatus::Read;
  std::u16string Word;
};

// The bytes of standard input that were read but not yet taken by an answer, and the words
// they hold as `in >> word` would extract them from std::cin: white space skipped first, a
// word ends before the next white space, which stays in the input. Bytes may come in any
// pieces: a word is taken only once it is whole, so nothing read is ever lost.
class AnswerInput {
 public:
  // Adds bytes read. False, with nothing added, when memory runs out.
  bool Add(std::string_view bytes);
  // Standard input is at its end: the last word ends there, and so does every later one.
  void End() { ended = true; }
  // Whether the next word can be taken without reading more: it is whole, the input has
  // ended, or the word goes on past kLongestAnswerBytes.
  bool Ready();
  // The next word (empty at the end of the input); on TooLong its first
  // kLongestAnswerBytes bytes, the rest staying in the input. Never throws.
  AnswerStatus Take(std::string& word);
  // Bytes read and not taken.
  size_t Pending() const { return bytes.size(); }

 private:
  void SkipWhiteSpace();

  std::string bytes;
  bool ended = false;
};

// One word of standard input, read with the echo off when standard input is a terminal:
// in the background of a job-control shell the launcher stops for terminal input first,
// as any reader of its terminal does. Both behave alike; each serves one prompt.
Answer ReadPassword();
Answer Read2FACode();

}  // namespace Launcher
