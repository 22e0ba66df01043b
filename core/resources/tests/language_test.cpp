// Language choice from the system setting, the listeners, and the localized lookup.
#include "core/resources/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file/zipfile.h"
#include "core/resources/tests/probe_support.h"
#include "tools/testing/error_matchers.h"
#include "tools/testing/memory_ri_file.h"

namespace {

using ProbeTesting::Line;

// This program's own language, set before its first lookup builds the language state.
const bool kGermanProcess = setenv("LANG", "de_DE.UTF-8", 1) == 0;

// The language list of a fresh process for a setting in /etc/i18n (null: no such file)
// and a LANG value (null: unset).
TEST(LanguageTest, CandidatesFromTheSystemSetting) {
  // As the rows show, zh_HK, zh_MO, Hant and zh_TW give "zh_TW,zh" while zh_CN gives "zh". A
  // setting no rule names, such as POSIX, gives its first two characters, like "PO" or "a-".
  struct Case {
    const char* i18n;
    const char* lang;
    const char* candidates;
  } cases[] = {
      {nullptr, nullptr, "en"},
      {nullptr, "", "en"},
      {nullptr, "C", "en"},
      {nullptr, "de_DE.UTF-8", "de"},
      {nullptr, "en_US", "en"},
      {nullptr, "zh_HK.UTF-8", "zh_TW,zh"},
      {nullptr, "zh_MO", "zh_TW,zh"},
      {nullptr, "zh_Hant_TW", "zh_TW,zh"},
      {nullptr, "zh_TW.Big5", "zh_TW,zh"},
      {nullptr, "zh_CN.UTF-8", "zh"},
      {nullptr, "pt_BR.UTF-8", "pt_BR,pt"},
      {nullptr, "pt_PT", "pt"},
      {nullptr, "es_ES.UTF-8", "es,es_ES"},
      {nullptr, "es_MX", "es_MX"},
      {nullptr, "en_GB.UTF-8", "en_GB"},
      {nullptr, "en_UK", "en_GB"},
      {nullptr, "POSIX", "PO"},
      {nullptr, "a-setting-that-is-far-longer-than-the-buffer", "a-"},
      // The file's first five bytes ("LANG=") are skipped and the rest taken as it is.
      {"LANG=de_DE.UTF-8\n", "fr_FR", "de"},
      {"LANG=\"de_DE.UTF-8\"\n", "fr_FR", "\"d"},
      {"LANG=zh_HK.UTF-8 and more text that runs past the buffer\n", nullptr, "zh_TW,zh"},
      // One byte after the skipped ones is not enough: LANG is used.
      {"LANG=d", "fr_FR", "fr"},
      {"LANG=", "it_IT", "it"},
      {"", "it_IT", "it"},
      {"LANG=x", nullptr, "en"},
  };
  Testing::TempDir dir;
  for (const Case& c : cases) {
    // A name that is never created inside the fresh directory stands for the missing file.
    std::string i18n = dir.File("absent");
    if (c.i18n != nullptr) {
      // Every case with a file writes the same path, so each case replaces the last one's text.
      i18n = dir.File("i18n");
      std::string text = c.i18n;
      ASSERT_TRUE(Testing::WriteFileBytes(i18n, std::vector<unsigned char>(text.begin(), text.end())));
    }
    // The bare name without "=" is how the unset LANG case is passed to the probe.
    std::string lang = c.lang == nullptr ? "LANG" : std::string("LANG=") + c.lang;
    // Each case runs a fresh probe, because a process builds its language state only once.
    Testing::ProcessResult result = Testing::RunCaptured({RESOURCE_PROBE, "--i18n", i18n, "candidates"}, {lang});
    EXPECT_EQ(result.Output, Line(c.candidates)) << (c.i18n ? c.i18n : "(no file)") << " / " << lang;
  }
}

// "zh_Hant" maps to zh_TW but "zh_Han" maps only to "zh". "en_GBx" drops what follows the region.
// One character, empty or null gives "".
TEST(LanguageTest, NormalizeLanguageName) {
  struct Case {
    const char* setting;
    const char* tag;
  } cases[] = {
      {nullptr, ""}, {"", ""}, {"d", ""}, {"de", "de"}, {"zh_Han", "zh"}, {"zh_Hant", "zh_TW"}, {"en_GBx", "en_GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resources::NormalizeLanguageName(c.setting), c.tag);
}

// ---- Listeners (this process's own language state) ----

std::vector<std::string> g_runs;

void ListenerB() { g_runs.push_back("B"); }
void ListenerA() {
  g_runs.push_back("A");
  // This adds B while A's own first run is still under way.
  Resources::AddLanguageListener(ListenerB);
}
void ListenerC() { g_runs.push_back("C"); }
void Thrower() {
  g_runs.push_back("throw");
  throw std::runtime_error("listener failed");
}

// Where each listener stands in the state's list (-1: not listed).
std::ptrdiff_t Position(Resources::LanguageListener listener) {
  // The list is read under the state's lock, the same one the tests take to inspect or change it.
  Resources::LanguageState& state = Resources::GetLanguageCandidates();
  Common::MutexGuard guard(state.Lock);
  auto it = std::find(state.Listeners.begin(), state.Listeners.end(), listener);
  return it == state.Listeners.end() ? -1 : it - state.Listeners.begin();
}

TEST(LanguageListenerTest, AListenerAddedDuringAFirstRunGoesBeforeIt) {
  g_runs.clear();
  Resources::AddLanguageListener(ListenerA);
  // Adding a listener runs it at once, so B also runs, during A's run.
  EXPECT_EQ(g_runs, (std::vector<std::string>{"A", "B"}));
  // B, added while A's first run was under way, sits directly before A.
  EXPECT_EQ(Position(ListenerB) + 1, Position(ListenerA));
  // Listed already: not run again.
  Resources::AddLanguageListener(ListenerA);
  Resources::AddLanguageListener(ListenerB);
  EXPECT_EQ(g_runs.size(), 2u);
  Resources::RemoveLanguageListener(ListenerA);
  Resources::RemoveLanguageListener(ListenerB);
  EXPECT_EQ(Position(ListenerA), -1);
  EXPECT_EQ(Position(ListenerB), -1);
}

TEST(LanguageListenerTest, AThrowingListenerStaysListedAndLeavesTheDepthRestored) {
  g_runs.clear();
  // The exception from the first run reaches the caller of AddLanguageListener.
  EXPECT_THROW(Resources::AddLanguageListener(Thrower), std::runtime_error);
  EXPECT_NE(Position(Thrower), -1);
  Resources::AddLanguageListener(ListenerC);
  Resources::LanguageState& state = Resources::GetLanguageCandidates();
  {
    Common::MutexGuard guard(state.Lock);
    // C lands at the back only if the depth left by the throwing run was restored.
    EXPECT_EQ(state.Listeners.back(), ListenerC) << "no first run is under way any more";
  }
  // Removal takes every occurrence.
  {
    Common::MutexGuard guard(state.Lock);
    state.Listeners.push_back(ListenerC);
  }
  Resources::RemoveLanguageListener(ListenerC);
  Resources::RemoveLanguageListener(Thrower);
  EXPECT_EQ(Position(ListenerC), -1);
  EXPECT_EQ(Position(Thrower), -1);
  // Thrower and C each ran once, at the moment they were added. Later adds and removals run
  // nothing.
  EXPECT_EQ(g_runs, (std::vector<std::string>{"throw", "C"}));
}

// ---- Localized lookup over an archive in memory ----

std::unique_ptr<si_dir> Archive(const std::string& spec) {
  Testing::TempDir dir;
  EXPECT_TRUE(Testing::MakeZip(dir.File("a.zip"), spec));
  // The zip bytes are read into memory before dir, and the file in it, is removed at return.
  return std::unique_ptr<si_dir>(OpenZipArchive(new Testing::MemoryRiFile(Testing::ReadFileBytes(dir.File("a.zip")))));
}

std::string ReadAll(si_file* opened) {
  // This takes ownership of the opened file so it is freed. A null open reads as "<null>" and a
  // failed read as "<error>".
  std::unique_ptr<si_file> file(opened);
  if (!file) return "<null>";
  std::string out(static_cast<size_t>(file->Size()), '\0');
  // The whole entry is read with one call of its own size.
  Read(*file, out.data(), static_cast<uint32_t>(out.size()));
  return file->last_error ? "<error>" : out;
}

TEST(LocalizedLookupTest, ACopyUnderTheLanguageWinsOverThePlainName) {
  ASSERT_TRUE(kGermanProcess);
  // This holds only if the LANG set by kGermanProcess took effect before any lookup built the
  // state.
  ASSERT_EQ(Resources::GetLanguageCandidates().Candidates, std::vector<std::string>{"de"});
  std::string first = "de";
  auto dir = Archive(R"({"entries": [{"name": ")" + first + R"(/x", "text": "localized"},
      {"name": "x", "text": "plain"}, {"name": "y", "text": "only plain"},
      {"name": "zz_QQ/y", "text": "another language"}]})");
  ASSERT_TRUE(dir);
  char tag[16] = "unchanged";
  EXPECT_EQ(ReadAll(Resources::OpenLocalizedFile(dir.get(), "x", tag, sizeof tag)), "localized");
  // The hit under "de/x" writes its language into tag.
  EXPECT_EQ(tag, first);
  EXPECT_EQ(ReadAll(Resources::OpenLocalizedFile(dir.get(), "y", tag, sizeof tag)), "only plain");
  // An entry found only under its plain name reports "en".
  EXPECT_STREQ(tag, "en");
  // A name found nowhere gives null, leaves FILE_END_OF_FILE on the archive and still writes "en"
  // into tag.
  EXPECT_EQ(Resources::OpenLocalizedFile(dir.get(), "z", tag, sizeof tag), nullptr);
  EXPECT_THAT(dir->last_error, Testing::HasCode(Common::FILE_END_OF_FILE));
  EXPECT_STREQ(tag, "en");

  // Buffers too small for the tag still end terminated.
  char small[2] = {'?', '?'};
  EXPECT_EQ(ReadAll(Resources::OpenLocalizedFile(dir.get(), "y", small, 2)), "only plain");
  // A 2-byte buffer gets the first character of "en" and a terminator.
  EXPECT_EQ(std::string(small, 2), std::string("e\0", 2));
  char one[1] = {'?'};
  EXPECT_EQ(ReadAll(Resources::OpenLocalizedFile(dir.get(), "x", one, 1)), "localized");
  // A 1-byte buffer holds only the terminator, whether the hit was localized or plain.
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(ReadAll(Resources::OpenLocalizedFile(dir.get(), "y", one, 1)), "only plain");
  EXPECT_EQ(one[0], 0);
  // A null tag buffer is accepted, and the lookup still succeeds.
  EXPECT_EQ(ReadAll(Resources::OpenLocalizedFile(dir.get(), "x", nullptr, 5)), "localized");

  // A given tag is tried alone.
  EXPECT_EQ(ReadAll(Resources::OpenLocalized(dir.get(), "y", "zz_QQ")), "another language");
  EXPECT_EQ(ReadAll(Resources::OpenLocalized(dir.get(), "x", "en")), "plain");
  // Here there is no fallback to the plain x.
  EXPECT_EQ(Resources::OpenLocalized(dir.get(), "x", "zz_QQ"), nullptr);
  EXPECT_EQ(Resources::OpenLocalized(dir.get(), "x", ""), nullptr);
  EXPECT_EQ(Resources::OpenLocalized(nullptr, "x", nullptr), nullptr);
  // A null tag falls back to the process's candidates, so "de/x" wins.
  EXPECT_EQ(ReadAll(Resources::OpenLocalized(dir.get(), "x", nullptr)), "localized");
}

TEST(LocalizedLookupTest, ReadLocalizedFileReturnsWholeEntriesOnly) {
  auto dir = Archive(R"({"entries": [{"name": "data", "repeat": ["0123456789", 1000], "method": 8},
      {"name": "empty", "text": ""}, {"name": "badcrc", "text": "crc unchecked", "crc": 1},
      {"name": "cut", "random": [4000, 2], "method": 8, "truncate": 50},
      {"name": "odd", "text": "x", "method": 12},
      {"name": "secret", "text": "a stored secret", "encrypt": "password"}]})");
  ASSERT_TRUE(dir);
  // The size is preset to a value no entry has, to show that a success overwrites it.
  uint32_t size = 12345;
  std::unique_ptr<uint8_t[]> data(Resources::ReadLocalizedFile(dir.get(), "data", "en", &size));
  ASSERT_TRUE(data);
  // "0123456789" repeated 1000 times is 10000 bytes after inflating the deflated entry (method 8).
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), 20), "01234567890123456789");
  // One read of the size asks no further, so the CRC is never compared.
  std::unique_ptr<uint8_t[]> badcrc(Resources::ReadLocalizedFile(dir.get(), "badcrc", "en", &size));
  ASSERT_TRUE(badcrc);
  // 13 is the length of "crc unchecked".
  EXPECT_EQ(size, 13u);
  // Entries that cannot be read whole give nothing; an encrypted one's ciphertext would
  // otherwise pass as its bytes.
  for (const char* name : {"empty", "cut", "odd", "secret", "missing"}) {
    // Resetting the size shows that each failure leaves it untouched.
    size = 777;
    EXPECT_EQ(Resources::ReadLocalizedFile(dir.get(), name, "en", &size), nullptr) << name;
    EXPECT_EQ(size, 777u) << name;
  }
  // A null archive gives null.
  EXPECT_EQ(Resources::ReadLocalizedFile(nullptr, "data", nullptr, &size), nullptr);
}

}  // namespace
