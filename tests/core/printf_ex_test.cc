/*
 * Runs the logger under different environments and compares what it writes to stdout or to its log
 * files. Cases that depend on settings go through in_child, which hands back the captured text.
 * The four modules declared here feed emit_all, whose output shows which tags and severities pass.
 * The format checker and the plain time formatting need no environment and are tested directly.
 */
#include "core/printf_ex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/printf_ex_time.h"
#include "tests/support/temp_dir.h"

namespace {

// The logger reads its configuration once per process, so every case runs
// in a child with its own environment; the child's stdout is returned.
std::string in_child(const std::map<std::string, std::string> &env, const std::function<void()> &body) {
  // An assertion that fails inside body would be lost with the child, so bodies print their
  // results and the parent does the checking.
  test_support::temp_dir dir;
  const std::string out = dir.path() + "/stdout.txt";
  // Text still buffered at the fork would be copied into the child and end up in its captured
  // output.
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // Settings inherited from the shell running the tests would otherwise change the results.
    for (const char *name : {"printf_ex", "printf_ex_level", "printf_ex_level_1", "printf_ex_level_3",
                             "printf_ex_level_6", "printf_ex_switch_counts", "printf_ex_file_max_counts"}) {
      unsetenv(name);
    }
    for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    body();
    // _exit does not flush stdio, so this must come first. It also keeps the child from running
    // the test program's exit handlers.
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A body can report a failed setup step by calling _exit with a nonzero code, which shows up
  // here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PRINTF_EX_MODULE(mod_file, "lib.mlib.mcore.file");
PRINTF_EX_MODULE(mod_smss, "lib.mlib.msmss.smss_stor");
PRINTF_EX_MODULE(mod_engine, "unknown");
PRINTF_EX_MODULE(mod_mp4, "lib.mlib.mmp4.mp4_lib");

void emit_all() {
  // The output is grouped by module, with severities rising from 1 to 3 inside each group; the
  // expected lists below rely on that order.
  for (printf_ex_module *m : {&mod_file, &mod_smss, &mod_engine, &mod_mp4}) {
    for (int sev = PX_ERR; sev <= PX_TAG; ++sev) {
      if (PX_GUARD(*m, sev)) PX_PRINT("%s %d\n", m->tag, sev);
    }
  }
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Names are sorted because readdir promises no order. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(PrintfEx, LevelListsAndDefault) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  // With no settings, severities 1 and 2 pass. A listed module takes its list's level in place of
  // the default, so it can be raised or lowered: with "unknown" in list 1 it prints only severity
  // 1, while unlisted modules keep 2. The start of a tag is enough to match and case is ignored,
  // as "LIB.MLIB.MCORE" and "unk" show. List 6 still gives three lines, because emit_all stops at
  // PX_TAG.
  const std::vector<Case> cases = {
      {{},
       {"lib.mlib.mcore.file 1", "lib.mlib.mcore.file 2", "lib.mlib.msmss.smss_stor 1",
        "lib.mlib.msmss.smss_stor 2", "unknown 1", "unknown 2", "lib.mlib.mmp4.mp4_lib 1",
        "lib.mlib.mmp4.mp4_lib 2"}},
      {{{"printf_ex_level", "0"}, {"printf_ex_level_3", "unknown"}}, {"unknown 1", "unknown 2", "unknown 3"}},
      {{{"printf_ex_level", "0"}, {"printf_ex_level_6", "LIB.MLIB.MCORE"}},
       {"lib.mlib.mcore.file 1", "lib.mlib.mcore.file 2", "lib.mlib.mcore.file 3"}},
      {{{"printf_ex_level_1", "lib.mlib.msmss,unknown"}},
       {"lib.mlib.mcore.file 1", "lib.mlib.mcore.file 2", "lib.mlib.msmss.smss_stor 1", "unknown 1",
        "lib.mlib.mmp4.mp4_lib 1", "lib.mlib.mmp4.mp4_lib 2"}},
      // The highest listed level wins.
      {{{"printf_ex_level", "0"}, {"printf_ex_level_1", "unknown"}, {"printf_ex_level_3", "unk"}},
       {"unknown 1", "unknown 2", "unknown 3"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lines(in_child(c.env, emit_all)), c.expected);
  }
}

TEST(PrintfEx, GuardSkipsArgumentsOfDroppedMessages) {
  const std::string out = in_child({}, [] {
    int evaluated = 0;
    // This severity is dropped by default, so its ++evaluated must not run and the next call
    // prints 1. The macro itself supplies the values for the closing %s:%d.
    PX_CORE(mod_file, PX_TAG, "file", "tag %d %s:%d\r\n", ++evaluated);
    PX_CORE(mod_file, PX_ERR, "file", "err %d %s:%d\r\n", ++evaluated);
    printf("evaluated=%d\n", evaluated);
  });
  // The line number is counted back from here to the PX_ERR call, so the distance of three lines
  // must be kept when editing.
  EXPECT_EQ(out, "err 1 file:" + std::to_string(__LINE__ - 3) + "\nevaluated=1\n");
}

TEST(PrintfEx, SixtyFourBitConversion) {
  const std::string out = in_child({}, [] {
    // The value is above 4294967295, so a conversion cut to 32 bits would show. In the format,
    // %4.4s shortens "smssXX" to "smss", and %*.*s takes both 2s as width and precision, leaving
    // "ab".
    const uint64_t big = 5000000000ull;
    PX_PRINT("pos:%I64u size:%I64u %ld %lu %lld %4.4s %*.*s|%%\n", big, big + 1, -3L, 7UL, -9LL, "smssXX", 2, 2,
             "abcdef");
  });
  EXPECT_EQ(out, "pos:5000000000 size:5000000001 -3 7 -9 smss ab|%\n");
}

TEST(PrintfEx, FormatCheckerMatchesWidths) {
  using px_format::check;
  static_assert(check<uint64_t>("%I64u"));
  static_assert(check<unsigned long long>("%I64u"));
  static_assert(!check<uint32_t>("%I64u"));
  static_assert(check<long>("%ld"));
  static_assert(!check<int>("%ld"));
  // Each star uses up an int argument of its own ahead of the string.
  static_assert(check<int, int, const char *>("%*.*s"));
  static_assert(check<const char *, void *>("%10s %p"));
  static_assert(!check<int>("%s"));
  // The number of arguments must match too: one too many is refused here, one too few on the next
  // check.
  static_assert(!check<int, int>("%d"));
  static_assert(!check<>("%d"));
  // Types narrower than int are accepted because they are promoted to int when passed to a
  // variadic function.
  static_assert(check<unsigned char, short>("%c %d%%"));
  SUCCEED();
}

TEST(PrintfEx, NumberConversion) {
  struct Case {
    const char *text;
    int rc;
    int32_t value;
  };
  const Case cases[] = {{"-12", 0, -12}, {"0x1F", 0, 31}, {"12abc", -1, 0}, {"0x", -1, 0}, {"1.5", 0, 1},
                        {"0X1f", 0, 31}, {"0xG1", -1, 0}};
  for (const Case &c : cases) {
    const std::string out = in_child({}, [&] {
      // The starting value 77 shows that a failed conversion still writes 0 to the result.
      int32_t v = 77;
      const int rc = printf_ex_str_to_num(c.text, c.text + strlen(c.text), &v);
      printf("rc=%d v=%d\n", rc, v);
    });
    EXPECT_NE(out.find("rc=" + std::to_string(c.rc) + " v=" + std::to_string(c.value)), std::string::npos)
        << c.text << ": " << out;
    if (std::string(c.text) == "12abc") {
      // The message quotes the text from the first bad character on, here "abc" padded to ten
      // columns.
      EXPECT_EQ(out.rfind("err: convert dec string to number meet invalid number string[       abc]. printf_ex:", 0), 0u)
          << out;
    }
    if (std::string(c.text) == "0xG1") {
      EXPECT_NE(out.find("convert hex string"), std::string::npos);
    }
  }
}

TEST(PrintfEx, TimestampText) {
  char buf[32];
  const int64_t instant = 1709622489123;  // 2024-03-05 07:08:09.123 UTC
  // The bias is in minutes and counts west of UTC as positive, so -480 becomes +08:00 and 300
  // becomes -05:00. It affects only the suffix: the clock digits stay at 07:08:09 in all three
  // calls.
  printf_ex_time_format(buf, instant, printf_ex_bias_sign(-480), printf_ex_bias_magnitude(-480));
  EXPECT_STREQ(buf, "2024-03-05 07:08:09.123+08:00");
  printf_ex_time_format(buf, instant, printf_ex_bias_sign(300), printf_ex_bias_magnitude(300));
  EXPECT_STREQ(buf, "2024-03-05 07:08:09.123-05:00");
  printf_ex_time_format(buf, instant, printf_ex_bias_sign(0), printf_ex_bias_magnitude(0));
  EXPECT_STREQ(buf, "2024-03-05 07:08:09.123-00:00");
  // 23 characters of date and time plus 6 of zone make 29, which is why now + 23 below points at
  // the zone.
  EXPECT_EQ(strlen(buf), 29u);

  // POSIX zone strings have the opposite sign to the printed offset: "UTC-8" lies eight hours
  // ahead of UTC.
  const std::string out = in_child({{"TZ", "UTC-8"}}, [] {
    const char *given = printf_ex_time_text(1709622489);
    printf("%s|", given);  // before any clock reading: +00:00
    // An argument of 0 asks for the current time, and that reading also fixes the zone shown for
    // given times afterwards.
    const char *now = printf_ex_time_text(0);
    printf("%s|%s\n", now + 23, printf_ex_time_text(1709622489));
  });
  EXPECT_EQ(out, "2024-03-05 07:08:09.000+00:00|+08:00|2024-03-05 07:08:09.000+08:00\n");
}

TEST(PrintfEx, FileNamesFromPath) {
  test_support::temp_dir dir;
  const std::string base = dir.path() + "/logs/";
  // A path ending in a slash names a directory, and the files get the default prefix. Otherwise,
  // as with "/sub/app" below, the last part becomes the prefix. Neither directory exists
  // beforehand.
  in_child({{"printf_ex", base}}, [] { PX_PRINT("one\r\n"); });
  auto names = list_dir(base);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("printf_ex-", 0), 0u);
  EXPECT_EQ(names[0].substr(names[0].size() - 6), "-0.txt");
  EXPECT_EQ(names[0].size(), std::string("printf_ex-20240305070809-0.txt").size());

  in_child({{"printf_ex", dir.path() + "/sub/app"}}, [] { PX_PRINT("x\r\n"); });
  names = list_dir(dir.path() + "/sub");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("app-", 0), 0u);
  std::ifstream in(dir.path() + "/sub/" + names[0], std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The file is read in binary mode to show that "\r\n" is stored as a bare "\n".
  EXPECT_EQ(content, "x\n");

  // A link planted at the next file's name is not written through, and an
  // existing file is appended to, not emptied.
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  const std::string linked = dir.path() + "/linked/";
  mkdir(linked.c_str(), 0755);
  in_child({{"printf_ex", linked + "app"}}, [] {
    const char *at = getenv("printf_ex");
    // Removes the three letters of "app" and keeps the directory with its slash.
    const std::string dir_of = std::string(at, strlen(at) - 3);
    // The log file's name contains the second it is opened in, so links are planted for this
    // second and the next.
    for (time_t when = time(nullptr), last = when + 1; when <= last; ++when) {  // the second may turn
      tm t{};
      localtime_r(&when, &t);
      char name[64];
      snprintf(name, sizeof name, "app-%04d%02d%02d%02d%02d%02d-0.txt", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, t.tm_sec);
      if (symlink((dir_of + "../victim").c_str(), (dir_of + name).c_str()) != 0) _exit(1);
    }
    PX_PRINT("through the link?\n");
  });
  std::ifstream v(victim);
  std::string kept((std::istreambuf_iterator<char>(v)), {});
  EXPECT_EQ(kept, "keep");
}

// Pointer values say nothing to a reader and help an attacker: they are
// written only when the log is raised to level 3.
TEST(PrintfEx, PointersOnlyAtRaisedLevel) {
  // The widths matter in the expected text: %*d with 4 and 7 gives three spaces and a 7, and %5.2f
  // gives one space and 1.50.
  const auto body = [] {
    int x = 0;
    PX_PRINT("at %p of %s %*d %5.2f%% %llu %c\r\n", static_cast<void *>(&x), "card", 4, 7, 1.5, 9ULL, 'z');
  };
  EXPECT_EQ(in_child({}, body), "at - of card    7  1.50% 9 z\n");
  const std::string raised = in_child({{"printf_ex_level", "3"}}, body);
  // Only the start is compared, since the address differs between runs.
  EXPECT_EQ(raised.rfind("at 0x", 0), 0u) << raised;
}

TEST(PrintfEx, RotationByCountWithRing) {
  test_support::temp_dir dir;
  const std::string base = dir.path() + "/";
  // The switch count is given in hexadecimal: 0x10 is 16 messages a file.
  in_child({{"printf_ex", base}, {"printf_ex_switch_counts", "0x10"}, {"printf_ex_file_max_counts", "3"}}, [] {
    for (int i = 0; i < 64; ++i) PX_PRINT("message %d\n", i);
  });
  // 64 messages, 16 a file: files opened after 0, 16, 32 and 48 messages;
  // the fourth deleted the first.
  std::vector<std::string> suffixes;
  for (const auto &n : list_dir(base)) {
    if (n == "stdout.txt") continue;
    // The part after the last dash is the number of messages written before the file was opened;
    // the time stamp in front of it varies.
    suffixes.push_back(n.substr(n.rfind('-')));
  }
  std::sort(suffixes.begin(), suffixes.end());
  EXPECT_EQ(suffixes, (std::vector<std::string>{"-16.txt", "-32.txt", "-48.txt"}));
}

TEST(PrintfEx, UnopenableFileFallsBackToStdout) {
  // No directory can be created under /proc, even by root, so opening the log is sure to fail.
  const std::string out = in_child({{"printf_ex", "/proc/no/such/dir/"}}, [] { PX_PRINT("lost? %d\n", 1); });
  EXPECT_EQ(out, "lost? 1\n");
}
