// The tests' one temporary directory: made fresh under /tmp, closed to other users, and
// removed whole by the process that made it, whatever its tree holds.
#include "tools/testing/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/testing/bounded_wait.h"

namespace Testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, IsFreshAndClosedToOtherUsers) {
  TempDir first;
  TempDir second;
  EXPECT_NE(first.Path(), second.Path());
  EXPECT_EQ(first.Path().rfind("/tmp/ormivane-test-", 0), 0u) << first.Path();
  struct stat st {};
  ASSERT_EQ(stat(first.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(first.File("a"), first.Path() + "/a");
  EXPECT_EQ(first.WideFile("a"), Common::ToUtf16((first.Path() + "/a").c_str()));
}

// A test whose child gives up root opens its directory to it: passing through, never
// listing, so that a test killed meanwhile leaves no listable tree behind.
TEST(TempDirTest, OthersPassThroughButNeverList) {
  TempDir dir;
  dir.LetOthersThrough();
  struct stat st {};
  ASSERT_EQ(stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST(TempDirTest, GoesWithATreeItsModesCloseWithoutFollowingLinks) {
  TempDir outside;
  outside.WriteFile("kept", "kept");
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    dir.MakeDir("closed");
    dir.MakeDir("closed/inner");
    dir.WriteFile("closed/inner/file", "data", 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), dir.File("closed/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.File("kept").c_str(), dir.File("file-link").c_str()), 0);
    ASSERT_EQ(chmod(dir.File("closed/inner").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.File("closed").c_str(), 0), 0);
  }
  EXPECT_FALSE(Exists(path)) << path << " was left behind";
  EXPECT_EQ(outside.ReadFile("kept"), "kept") << "a link was followed";
}

TEST(TempDirTest, WritesFilesInTheirModeWhateverTheUmask) {
  TempDir dir;
  const mode_t previous = umask(077);
  dir.WriteFile("f", "content", 0644);
  umask(previous);
  struct stat st {};
  ASSERT_EQ(stat(dir.File("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(dir.ReadFile("f"), "content");
  EXPECT_EQ(dir.ReadFile("missing"), "");
  EXPECT_THROW(dir.MakeDir("missing/below"), std::runtime_error);
  EXPECT_THROW(dir.WriteFile("missing/below", ""), std::runtime_error);
}

TEST(TempDirTest, AForkedChildThatEndsNormallyLeavesItsParentsDirectory) {
  TempDir dir;
  const pid_t child = fork();
  if (child == 0) {
    // The child's copy of the object goes with its exit, as a child that returns from
    // its body and exits normally would destroy it.
    dir.~TempDir();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ReapWithin(child, kPatience, "the child").ExitedWith(0));
  EXPECT_TRUE(Exists(dir.Path())) << "the child removed its parent's directory";
}

}  // namespace
}  // namespace Testing
