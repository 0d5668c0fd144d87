/*
 * Runs the card inspection program as a separate process on image files and checks its exit
 * status, its text and JSON output, and whether it changed the image. Each test builds a card in
 * memory, writes it into a temporary folder with spill, starts the program through run and, where
 * the file itself matters, reads it back with slurp. Runs on the same image build on each other:
 * what one run wrote is what the next one finds.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/storage/support/card_scenarios.h"
#include "tests/support/temp_dir.h"

namespace {

// The status stays -1 when the program could not be started or was ended by a signal, so it never
// equals an exit code the tests expect.
struct run_result {
  int status = -1;
  std::string out;
};

// The shell splits args at spaces, so one string can carry the image path and options. Error
// output is dropped; only standard output is collected. The pipe is read to its end before pclose,
// otherwise a program with much to print could not finish.
run_result run(const std::string &args) {
  run_result r;
  const std::string cmd = std::string(SMSS_INSPECT_BIN) + " " + args + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces what the file held before. The stream is closed on return, so a program started
// afterwards sees all the bytes.
void spill(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stale-stat card: cluster 2 open, its stat 3 segments behind the index.
TEST(CardInspect, ShowsTheRepairedCardAndWritesOnlyWhenAsked) {
  test_support::temp_dir dir;
  const std::string image = dir.path() + "/card.img";
  const std::vector<uint8_t> damaged = test_support::stale_stat_card();
  spill(image, damaged);

  run_result r = run(image + " --json");
  EXPECT_EQ(r.status, 0);
  // rfind with start 0 can match only at the beginning, so this tests a prefix.
  EXPECT_EQ(r.out.rfind("{\"create_err\":0,\"store\":{\"state\":0,\"sector_size\":512,\"cluster_size\":65536,", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("{\"cid\":2,\"state\":\"b\",\"owner_id\":\"02030405060708090a0b0c0d\",\"write_permit\":1,"),
            std::string::npos)
      << r.out;
  // The stale stat counts 3 segments; 5, with sid 4 as the last, shows that the count was rebuilt
  // from the index.
  EXPECT_NE(r.out.find("\"seg_cnt\":5,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"sid\":4,\"pos\":"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"writes_kept\":false}"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"device_writes\":0,"), std::string::npos) << "the repair was made, in memory";
  EXPECT_EQ(slurp(image), damaged) << "read-only";

  r = run(image + " --repair");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("cluster 2: state b, owner 02030405060708090a0b0c0d, write_permit 1"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("written to the image"), std::string::npos) << r.out;
  EXPECT_NE(slurp(image), damaged);
  r = run(image + " --json");
  EXPECT_NE(r.out.find("\"device_writes\":0,"), std::string::npos) << "nothing left to repair: " << r.out;
}

// A card cut short in cluster 3: the clusters that cannot be read (3 and
// 4; free cluster 5 is known from its info entry) are named with the
// reason, the others shown; the repairs loading makes are named too.
TEST(CardInspect, NamesClustersThatCannotBeLoadedAndThoseRepaired) {
  test_support::temp_dir dir;
  const std::string image = dir.path() + "/card.img";
  std::vector<uint8_t> card = test_support::cameras_card();
  // Cluster 3 starts at byte 196608 and keeps only its first sector; cluster 4 is gone altogether,
  // while cluster 2 ends just before the cut and stays whole.
  card.resize(3 * 65536 + 512);
  spill(image, card);
  run_result r = run(image);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("clusters in use: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("could not be loaded, left out: cluster 3 (smss_err_read_fail), 4 (smss_err_read_fail)\n"),
            std::string::npos)
      << r.out;
  r = run(image + " --json");
  EXPECT_NE(r.out.find("\"skipped\":{\"count\":2,\"stopped\":false,\"clusters\":[{\"cid\":3,\"err\":-5,"
                       "\"reason\":\"smss_err_read_fail\"},"),
            std::string::npos)
      << r.out;

  spill(image, test_support::stale_stat_card());
  r = run(image);
  EXPECT_NE(r.out.find("repaired by loading: cluster 2\n"), std::string::npos) << r.out;
  // The run before kept its repair in memory, so the same repair is made and reported again.
  r = run(image + " --json");
  EXPECT_NE(r.out.find("\"repaired\":{\"count\":1,\"clusters\":[2]}"), std::string::npos) << r.out;
}

// A sealed info entry claiming 0x7fffffff segments is shown with the count
// the cluster can hold.
TEST(CardInspect, HugeSegmentCount) {
  test_support::temp_dir dir;
  const std::string image = dir.path() + "/card.img";
  spill(image, test_support::huge_count_card());
  run_result r = run(image);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("cluster 3: state b"), std::string::npos) << r.out;
  // Each segment needs at least a meta sector, a data sector and a 44-byte index entry: (65536 - 2
  // * 512) / (512 + 512 + 44) = 60, rounded down.
  EXPECT_NE(r.out.find("seg_cnt 60,"), std::string::npos) << r.out;
}

// Status 1 means the image could not be used, status 2 that the command line was wrong. The blank
// image alone gives 1, so the 2 in the last check comes from the unknown option.
TEST(CardInspect, ExitStatus) {
  test_support::temp_dir dir;
  const std::string blank = dir.path() + "/blank.img";
  spill(blank, std::vector<uint8_t>(65536, 0));
  run_result r = run(blank);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no valid store"), std::string::npos) << r.out;
  EXPECT_EQ(run(dir.path() + "/missing.img").status, 1);
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run(blank + " --bogus").status, 2);
}

}  // namespace
