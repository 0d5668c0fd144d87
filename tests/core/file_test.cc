/*
 * Tests loading a whole file into memory and locking a file between processes. Loads that should
 * succeed mostly go through a helper that checks the terminator, copies the bytes and releases the
 * buffer with file_unload. The lock test forks a child and waits on a pipe until the child holds
 * the lock, and the later checks rely on that order.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

void write_file(const std::string &path, const std::string &data) {
  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // the caller loads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string load(const std::string &path, uint32_t flags, uint32_t *len_out = nullptr) {
  uint32_t len = 0xFFFFFFFF;
  char *data = file_load(path.c_str(), &len, flags);
  if (data == nullptr) return "<none>";
  // The terminator lies just past the counted bytes and is not included in len.
  EXPECT_EQ(data[len], '\0');
  std::string out(data, len);
  if (len_out != nullptr) *len_out = len;
  EXPECT_EQ(file_unload(data), 0);
  return out;
}

TEST(File, LoadContentsAndFailures) {
  test_support::temp_dir dir;
  const std::string small = dir.path() + "/small.bin";
  write_file(small, std::string("a\0c", 3));
  uint32_t len = 0;
  EXPECT_EQ(load(small, 0, &len), std::string("a\0c", 3));
  EXPECT_EQ(len, 3u);
  char *no_len = file_load(small.c_str(), nullptr, FILE_LOAD_LOCK);
  ASSERT_NE(no_len, nullptr);
  EXPECT_EQ(file_unload(no_len), 0);

  const std::string empty = dir.path() + "/empty.bin";
  write_file(empty, "");
  testing::internal::CaptureStdout();
  // An empty file gives null without any message, so a null result alone does not prove an error.
  EXPECT_EQ(file_load(empty.c_str(), &len, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  struct {
    const char *name;
    const char *message;
  } const failures[] = {
      {nullptr, "err: file_load(name[], len["},
      {"", "failed with invalid param. file:"},
      {"/nonexistent/x", "failed when fopen() with syserr[No such file or directory]. file:"},
      {"/tmp", "failed when fopen() with syserr[Is a directory]. file:"},
  };
  for (const auto &f : failures) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(file_load(f.name, &len, 1), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(f.message), std::string::npos) << out;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(file_unload(nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("err: file_unload(data[-]) failed with invalid param."),
            std::string::npos);
}

// A child process holds the write lock, rewrites the file and only then
// releases it: a locked load must wait and see the new contents.
TEST(File, LockedLoadWaitsForAnotherProcess) {
  test_support::temp_dir dir;
  const std::string path = dir.path() + "/shared.txt";
  write_file(path, "old");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  // The child leaves through _exit, so it neither runs the rest of the tests nor flushes output
  // buffers copied from the parent. Its exit codes 1 to 3 name the step that failed.
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || file_flock(fd, FILE_LOCK_EX) != 0) _exit(1);
    // Sent only after the lock is taken; earlier, the parent could find the file still unlocked.
    if (write(ready[1], "x", 1) != 1) _exit(2);
    // Keeps the lock long enough for the parent to try it without waiting and then to start the
    // locked load.
    usleep(300 * 1000);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, "newer", 5, 0) != 5) _exit(3);
    file_flock(fd, FILE_LOCK_UN);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  // While the child holds it, the lock cannot be taken without waiting.
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(file_flock(fd, FILE_LOCK_SH | FILE_LOCK_NB), -1);
  // A busy lock gives EINVAL, the same as an invalid operation below, so errno does not tell these
  // two apart.
  EXPECT_EQ(errno, EINVAL);

  // Blocks until the child unlocks. Without the wait, the load could return "old" or an empty file
  // caught between truncating and writing.
  EXPECT_EQ(load(path, FILE_LOAD_LOCK), "newer");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(file_flock(fd, FILE_LOCK_EX | FILE_LOCK_NB), 0);
  EXPECT_EQ(file_flock(fd, FILE_LOCK_UN), 0);
  EXPECT_EQ(file_flock(fd, FILE_LOCK_UN | FILE_LOCK_NB), 0);
  for (int op : {0, 3, 7, 16, -1}) {
    errno = 0;
    EXPECT_EQ(file_flock(fd, op), -1) << op;
    EXPECT_EQ(errno, EINVAL);
  }
  close(fd);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
