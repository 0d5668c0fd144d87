#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

std::string read_back(int dir, const char *name) {
  const int fd = os_fs_open_read(dir, name);
  uint64_t size = 0;
  EXPECT_EQ(0, os_fs_size(fd, &size));
  std::string text(size, '\0');
  EXPECT_EQ(0, os_fs_read_all(fd, text.data(), text.size()));
  os_fs_close(fd);
  return text;
}

// Pieces go out in order and whole: empty ones, and more of them than one
// system call takes.
TEST(Fs, PiecesAreWrittenInOrder) {
  test_support::temp_dir tmp;
  const int dir = os_fs_open_dir_path(tmp.path().c_str());
  ASSERT_GE(dir, 0);
  std::vector<std::string> parts;
  for (int i = 0; i < 3000; ++i) {
    parts.push_back(i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 13), static_cast<char>('a' + i % 26)));
  }
  std::vector<os_fs_piece> pieces;
  std::string want;
  for (const std::string &p : parts) {
    pieces.push_back(os_fs_piece{p.data(), p.size()});
    want += p;
  }
  const int fd = os_fs_create(dir, "out", 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, os_fs_write_pieces(fd, pieces.data(), pieces.size()));
  // A seek puts the next write where it says.
  ASSERT_EQ(0, os_fs_seek(fd, 2));
  ASSERT_EQ(0, os_fs_write_all(fd, "XY", 2));
  ASSERT_EQ(0, os_fs_close(fd));
  want.replace(2, 2, "XY");
  EXPECT_EQ(want, read_back(dir, "out"));
  os_fs_close(dir);
}

// Dropping a file from the cache keeps its data (read again from the disk);
// what cannot be synced (a pipe) is an error, not a silent success.
TEST(Fs, DroppedFromTheCacheTheDataStays) {
  test_support::temp_dir tmp;
  const int dir = os_fs_open_dir_path(tmp.path().c_str());
  ASSERT_GE(dir, 0);
  const std::string want(300000, 'q');
  const int fd = os_fs_create(dir, "out", 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, os_fs_write_all(fd, want.data(), want.size()));
  EXPECT_EQ(0, os_fs_drop_cache(fd));
  ASSERT_EQ(0, os_fs_close(fd));
  EXPECT_EQ(want, read_back(dir, "out"));
  os_fs_close(dir);
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  EXPECT_EQ(-1, os_fs_drop_cache(pipe_fds[0]));
  EXPECT_EQ(EINVAL, errno);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A file takes the time given to the millisecond; a link is dated itself
// and its target left as it was.
TEST(Fs, ModificationTimeIsSetWithoutFollowingLinks) {
  test_support::temp_dir tmp;
  const int dir = os_fs_open_dir_path(tmp.path().c_str());
  ASSERT_GE(dir, 0);
  const int fd = os_fs_create(dir, "file", 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, os_fs_close(fd));
  ASSERT_EQ(0, symlink("file", (tmp.path() + "/link").c_str()));
  auto mtime_ms = [&](const char *name) {
    struct stat st {};
    EXPECT_EQ(0, lstat((tmp.path() + "/" + name).c_str(), &st));
    return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  };
  ASSERT_EQ(0, os_fs_set_mtime(dir, "file", 1709622489250ull));
  EXPECT_EQ(mtime_ms("file"), 1709622489250);
  ASSERT_EQ(0, os_fs_set_mtime(dir, "link", 1000));
  EXPECT_EQ(mtime_ms("link"), 1000);
  EXPECT_EQ(mtime_ms("file"), 1709622489250);
  EXPECT_NE(0, os_fs_set_mtime(dir, "missing", 1000));
  os_fs_close(dir);
}

}  // namespace
