// Test support: the temporary directory of tools/testing/temp_dir.h.
#include "tools/testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace Testing {

namespace {

// Declared ahead because it and EmptyDirectory call each other.
bool RemoveEntry(int parent, const char* name);

// Empties the directory `name` of `parent`, opening it for that even where its mode does
// not let its owner in.
bool EmptyDirectory(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory its mode closes to its owner gets owner rwx and is opened again.
  if (fd < 0 && errno == EACCES && fchmodat(parent, name, 0700, 0) == 0)
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Removing entries needs write and search on the directory itself.
  fchmod(fd, 0700);  // so that its entries can be removed
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool emptied = true;
  while (dirent* entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // The call comes first so that every entry is tried even after a failure.
    emptied = RemoveEntry(dirfd(dir), child.c_str()) && emptied;
  }
  closedir(dir);
  return emptied;
}

bool RemoveEntry(int parent, const char* name) {
  struct stat st {};
  // An entry already gone counts as removed.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  const bool emptied = EmptyDirectory(parent, name);
  // The directory is unlinked even when emptying failed; true only when both worked.
  return (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
}

}  // namespace

bool RemoveTree(const std::string& path) { return RemoveEntry(AT_FDCWD, path.c_str()); }

// The creating process, so that a forked child's destructor leaves the tree alone.
TempDir::TempDir() : owner(getpid()) {
  char pattern[] = "/tmp/ormivane-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    // No path to hand out: a test must never write to "/name".
    std::perror("mkdtemp /tmp/ormivane-test-XXXXXX");
    std::abort();
  }
  path = pattern;
}

TempDir::~TempDir() {
  if (getpid() != owner) return;
  if (!RemoveTree(path)) ADD_FAILURE() << "the temporary directory " << path << " could not be removed";
}

void TempDir::WriteFile(const std::string& name, const std::string& content, mode_t mode) const {
  const std::string file = File(name);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + file);
  // One write must take the whole content; a short write counts as a failure.
  const bool written =
      content.empty() || write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written) throw std::runtime_error("cannot write " + file);
  // Set after open because open's mode is cut by the umask.
  if (chmod(file.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + file);
}

void TempDir::MakeDir(const std::string& name, mode_t mode) const {
  const std::string dir = File(name);
  if (mkdir(dir.c_str(), mode) != 0) throw std::runtime_error("cannot make " + dir);
}

void TempDir::LetOthersThrough() const {
  if (chmod(path.c_str(), 0711) != 0) throw std::runtime_error("cannot open " + path + " to others");
}

std::string TempDir::ReadFile(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace Testing
