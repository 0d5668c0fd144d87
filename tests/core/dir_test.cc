/*
 * Tests that dir_make creates each missing level of a path, accepts levels that exist, and returns
 * -2 with a message on standard output when a part is a plain file. Everything happens below a
 * fresh temporary directory.
 */
#include "core/dir.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

bool is_dir(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Dir, MakesEveryLevel) {
  test_support::temp_dir tmp;
  const std::string base = tmp.path();
  EXPECT_EQ(dir_make((base + "/a/b/c").c_str()), 0);
  EXPECT_TRUE(is_dir(base + "/a/b/c"));

  // A trailing separator: only the directories it ends.
  EXPECT_EQ(dir_make((base + "/d/e/").c_str()), 0);
  EXPECT_TRUE(is_dir(base + "/d/e"));

  // Existing levels, doubled separators and '\\' as an ordinary character.
  EXPECT_EQ(dir_make((base + "/a/b/c").c_str()), 0);
  EXPECT_EQ(dir_make((base + "//a//x\\y").c_str()), 0);
  EXPECT_TRUE(is_dir(base + "/a/x\\y"));

  // A path that leaves nothing to create counts as success.
  EXPECT_EQ(dir_make(nullptr), 0);
  EXPECT_EQ(dir_make(""), 0);
  EXPECT_EQ(dir_make("/"), 0);
}

TEST(Dir, FailsWhereAPartIsNoDirectory) {
  test_support::temp_dir tmp;
  const std::string file = tmp.path() + "/plain";
  std::ofstream(file) << "x";
  for (const std::string &path : {file, file + "/sub", file + "/"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(dir_make(path.c_str()), -2) << path;
    const std::string out = testing::internal::GetCapturedStdout();
    // The message gives the whole path that was asked for, but mkdir names the level that failed,
    // which is the plain file in all three cases.
    EXPECT_NE(out.find("err: dir_make(path[" + path + "]) failed when mkdir(" + file), std::string::npos) << out;
    EXPECT_NE(out.find("with syserr[Not a directory]. dir:"), std::string::npos) << out;
  }
}

}  // namespace
