/*
 * Checks path handling for the data directory: Path joins segments under the directory set by
 * SetDataDir and refuses non-local segments or forbidden characters, Clean normalises paths
 * lexically, and Absolute and Parent build on that. SetDataDir sets state that Path reads, so it
 * is called first.
 */
#include "core/datadir/datadir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ferncask::core::datadir {
namespace {

TEST(DataDir, PathSegments) {
  SetDataDir("/data/dir");
  const std::string notLocal = "path segment is not local";
  const std::string badChar = "path segment contains invalid character";
  struct Case {
    std::vector<std::string> segments;
    std::string want;  // a path, or the error text
  };
  // Each segment is checked for locality before its characters, so "a/../.." is non-local while
  // "a/.." fails on its slash; segments are checked in order and the first failure's error is
  // returned. "." resolves to the directory itself, while "..." is an ordinary name.
  const Case cases[] = {
      {{}, "/data/dir"},
      {{"database"}, "/data/dir/database"},
      {{"file name.txt"}, "/data/dir/file name.txt"},
      {{"downloads", "a_b-c.tmp"}, "/data/dir/downloads/a_b-c.tmp"},
      {{"."}, "/data/dir"},
      {{"..."}, "/data/dir/..."},
      {{""}, notLocal},
      {{"/abs"}, notLocal},
      {{".."}, notLocal},
      {{"../x"}, notLocal},
      {{"a/../.."}, notLocal},
      {{"downloads", ".."}, notLocal},  // every segment is checked
      {{"a/b"}, badChar},
      {{"a/.."}, badChar},  // local, but a slash is never allowed
      {{"?"}, badChar},
      {{"a\\b"}, badChar},
      {{"caf\xc3\xa9"}, badChar},
      {{"ok", "tab\there"}, badChar},
      {{"a?", ".."}, badChar},  // the first bad segment decides
  };
  for (const Case& c : cases) {
    Result<std::string> got = Path(c.segments);
    EXPECT_EQ(got ? *got : got.error().text(), c.want)
        << (c.segments.empty() ? "(none)" : c.segments.front());
  }
}

TEST(DataDir, Clean) {
  // ".." above the root is dropped, leading ".." in a relative path is kept, and an empty path
  // becomes ".".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},  {"/../a", "/a"},      {"a/../../b", "../b"},
      {"../..", "../.."},  {"./", "."},          {"/a/b/..", "/a"},
      {"a/..", "."},       {"../a/../..", "../.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(DataDir, AbsoluteAndParent) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Absolute("/a/./b/"), "/a/b");
  // Relative paths are joined to the working directory without requiring them to exist.
  EXPECT_EQ(*Absolute("no/such/dir"), std::string(cwd) + "/no/such/dir");
  EXPECT_EQ(*Absolute(""), Clean(cwd));

  EXPECT_EQ(Parent("/usr/bin/ferncask"), "/usr/bin");
  EXPECT_EQ(Parent("/ferncask"), "/");
  EXPECT_EQ(Parent("ferncask"), ".");
  EXPECT_EQ(Parent("bin//ferncask"), "bin");
}

}  // namespace
}  // namespace ferncask::core::datadir
