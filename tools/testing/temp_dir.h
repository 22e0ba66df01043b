// Test support: the one temporary directory of the tests, a fresh folder under /tmp that
// its test removes with everything in it.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/common/text.h"

namespace Testing {

// A fresh directory /tmp/ormivane-test-XXXXXX (mkdtemp: mode 0700, so that no other user
// reads what a test killed midway leaves in it), removed with its whole tree when the
// object goes, by the process that made it only (a forked child that ends normally
// leaves its parent's directory alone). A tree that cannot be removed fails the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }
  Common::WString WidePath() const { return Common::ToUtf16(path.c_str()); }
  Common::WString WideFile(const std::string& name) const { return Common::ToUtf16(File(name).c_str()); }

  // A file of the directory with `content` and `mode` (whatever the umask), a directory
  // (its mode subject to the umask), a file's content ("" when it cannot be read). Making
  // one that fails throws std::runtime_error, which fails the test.
  void WriteFile(const std::string& name, const std::string& content, mode_t mode = 0644) const;
  void MakeDir(const std::string& name, mode_t mode = 0755) const;
  std::string ReadFile(const std::string& name) const;

  // Lets other users (a child that gave up root) pass through the directory to names
  // they know, never list it (mode 0711), so that a test killed meanwhile leaves nothing
  // others can find in it. Failing throws std::runtime_error.
  void LetOthersThrough() const;

 private:
  std::string path;
  pid_t owner;
};

// Removes `path` and everything below it without following links, making a directory
// that its mode closes searchable and writable first. True when nothing is left.
bool RemoveTree(const std::string& path);

}  // namespace Testing
