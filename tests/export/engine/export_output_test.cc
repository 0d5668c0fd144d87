// What the export does with files and folders that are not its own: links
// planted in the export folder, leftovers of a killed export, a full disk.
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "export/record/mcard_verify.h"
#include "platform/fs.h"
#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

class OutputSafety : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    std::vector<testcard::segment_spec> segments;
    add_recording(&segments, small_media(), kT0, 10000, 2, 0x08);
    use_camera_a(std::move(segments));
    victim_ = dir_.path() + "/victim.txt";
    write_text(victim_, "precious");
    victim_dir_ = dir_.path() + "/elsewhere";
    fs::create_directories(victim_dir_);
    fs::create_directories(out_);
  }

  // The link plant, as another local user who can write into the folder.
  void plant(const std::string &rel, const std::string &target) {
    fs::create_directories(fs::path(out_path(rel)).parent_path());
    fs::create_symlink(target, out_path(rel));
  }

  std::string victim_;
  std::string victim_dir_;
};

const std::string kSnapDay = std::string(kSerialA) + "/snapshot/2024-03-05";
const std::string kVideoDay = std::string(kSerialA) + "/video/2024-03-05";

// Something at a snapshot's name (a link, the user's own file, an earlier
// snapshot of the same local time) is neither replaced nor followed: the
// snapshot gets the next "(N)" name, as a video does, and is recorded
// under it.
TEST_F(OutputSafety, TakenSnapshotNameGetsACounter) {
  plant(kSnapDay + "/07_08_09.jpg", victim_);
  write_text(out_path(kSnapDay + "/07_08_19.jpg"), "the user's own");
  write_text(out_path(kSnapDay + "/07_08_19(1).jpg"), "the user's own too");
  const mcard_result r = run_job();
  EXPECT_EQ(read_text(victim_), "precious");
  EXPECT_TRUE(fs::is_symlink(out_path(kSnapDay + "/07_08_09.jpg")));
  EXPECT_EQ(read_text(out_path(kSnapDay + "/07_08_19.jpg")), "the user's own");
  for (const char *name : {"/07_08_09(1).jpg", "/07_08_19(2).jpg"}) {
    EXPECT_EQ(test_support::ffprobe_streams(out_path(kSnapDay + name)).streams.size(), 1u) << name;
  }
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.snapshots_written, 2u);
  EXPECT_EQ(r.files_written, 1u);
  mcard_verify_report v;
  std::vector<std::string> checked;
  ASSERT_EQ(mcard_verify(
                out_,
                [](void *ctx, const mcard_verify_file &f) {
                  static_cast<std::vector<std::string> *>(ctx)->push_back(f.name + (f.state == 0 ? "" : " bad"));
                },
                &checked, &v),
            0)
      << v.reason;
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(checked, (std::vector<std::string>{kSnapDay + "/07_08_09(1).jpg", kSnapDay + "/07_08_19(2).jpg",
                                               kVideoDay + "/2024-03-05_070809_20sec.mp4"}));
}

// Links at the names of temporaries (this process's folder of temporaries,
// and the names earlier versions wrote beside the final files) are never
// written through.
TEST_F(OutputSafety, LinksAtTemporaryNamesAreNotFollowed) {
  struct link_case {
    const char *name;
    std::string rel;
    std::string target;
    int32_t outcome;
  } const cases[] = {
      {"the folder of temporaries", ".mcard-" + std::to_string(os_process_id()) + ".tmp", victim_dir_,
       MCARD_OUTCOME_FAILED},
      {"an old temporary name", kVideoDay + "/cid1_sid0_1", victim_, MCARD_OUTCOME_DONE},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    plant(c.rel, c.target);
    const mcard_result r = run_job();
    EXPECT_EQ(read_text(victim_), "precious");
    EXPECT_TRUE(fs::is_empty(victim_dir_));
    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    if (c.outcome == MCARD_OUTCOME_FAILED) {
      EXPECT_EQ(r.files_failed, 1u);
      EXPECT_NE(std::string(r.reason).find("temporary folder"), std::string::npos) << r.reason;
    }
  }
}

// A day folder that is a link is refused and reported; nothing lands where
// it points.
TEST_F(OutputSafety, LinkAsDayFolderIsRefused) {
  plant(kVideoDay, victim_dir_);
  plant(kSnapDay, victim_dir_);
  const mcard_result r = run_job();
  EXPECT_TRUE(fs::is_empty(victim_dir_));
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_FAILED);
  EXPECT_EQ(r.files_written, 0u);
  EXPECT_GE(r.folders_failed, 2u);
}

// Temporaries of an export that was killed are removed by the next one,
// and only those: a live export's stay.
TEST_F(OutputSafety, DeadExportsTemporariesAreRemoved) {
  const int live = getppid();
  int dead = 0;
  for (int pid = 4194000; pid > 1000 && dead == 0; --pid) {
    if (!os_process_alive(pid)) dead = pid;
  }
  ASSERT_NE(dead, 0);
  for (const int pid : {dead, live}) {
    const std::string d = out_path(".mcard-" + std::to_string(pid) + ".tmp");
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
    write_text(d + "/cid1_sid0_1.mp4", "half a file");
  }
  const mcard_result r = run_job();
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.temps_removed, 1u);
  EXPECT_FALSE(fs::exists(out_path(".mcard-" + std::to_string(dead) + ".tmp")));
  EXPECT_TRUE(fs::exists(out_path(".mcard-" + std::to_string(live) + ".tmp/cid1_sid0_1.mp4")));
  EXPECT_FALSE(fs::exists(out_path(".mcard-" + std::to_string(os_process_id()) + ".tmp")));
}

// An export folder that cannot be used is refused before the card is read.
TEST_F(OutputSafety, UnusableFolderIsRefusedFirst) {
  write_text(dir_.path() + "/a-file", "");
  struct folder_case {
    std::string folder;
    const char *says;
  } const cases[] = {
      {dir_.path() + "/a-file", "not a folder"},
      {dir_.path() + "/a-file/below", "not a folder"},
      {dir_.path() + "/" + std::string(5000, 'x'), "too long"},
  };
  for (const folder_case &c : cases) {
    SCOPED_TRACE(c.folder.substr(0, 80));
    mcard_job job;
    job.folder = c.folder;
    mcard_result r{};
    EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_FAILED);
    EXPECT_EQ(r.cards_found, 0u);  // the card was not read
    EXPECT_NE(std::string(r.reason).find(c.says), std::string::npos) << r.reason;
  }
}

// Folder names below the export folder may be as long as the system takes.
TEST_F(OutputSafety, LongExportFolder) {
  std::string folder = dir_.path();
  while (folder.size() < 600) folder += "/" + std::string(100, 'd');
  out_ = folder;
  const mcard_result r = run_job();
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.files_written, 1u);
  EXPECT_EQ(tree(), (std::vector<std::string>{kSnapDay + "/07_08_09.jpg", kSnapDay + "/07_08_19.jpg",
                                              kVideoDay + "/2024-03-05_070809_20sec.mp4"}));
}

// The job's own cancel flag stops it as a cancel request does, and says so.
TEST_F(OutputSafety, JobCancelFlagStops) {
  std::atomic<int> cancel{1};
  mcard_job job;
  job.folder = out_;
  job.cancel = &cancel;
  mcard_result r{};
  EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_CANCELLED);
  EXPECT_EQ(r.cameras_done, 0u);
  EXPECT_TRUE(tree().empty());
  cancel = 0;
  EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.files_written, 1u);
}

// The job's observer sees the result grow segment by segment. Snapshots
// are made beside the copy and counted once saved, which may be a segment
// later: never more than were taken, all of them by the end.
TEST_F(OutputSafety, ObserverSeesEachSegment) {
  std::vector<mcard_result> seen;
  mcard_job job;
  job.folder = out_;
  job.observer = [](void *ctx, const mcard_result &r) { static_cast<std::vector<mcard_result> *>(ctx)->push_back(r); };
  job.observer_ctx = &seen;
  mcard_result r{};
  ASSERT_EQ(mcard_export(job, &r), MCARD_OUTCOME_DONE) << r.reason;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].segments_done, 1u);
  EXPECT_LE(seen[0].snapshots_written, 1u);
  EXPECT_EQ(seen[1].segments_done, 2u);
  EXPECT_LE(seen[1].snapshots_written, 2u);
  EXPECT_EQ(r.snapshots_written, 2u);
  EXPECT_EQ(seen[1].bytes_done, r.bytes_done);
  EXPECT_GT(r.bytes_done, seen[0].bytes_done);
  EXPECT_EQ(r.files_written, 1u);
}

// A full disk: the export stops at once, says so, and leaves no empty or
// partial file; the disk fills up inside a sample's write (600k) or where
// the file's samples go out before a buffer read from the card is reused
// (1000k). Needs a small file system of its own (root).
TEST_F(OutputSafety, DiskFullStopsWithoutPartialFiles) {
  const std::string mnt = dir_.path() + "/small";
  fs::create_directories(mnt);
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, lean_media(), kT0, 5 * kMinute, 4, 0x08);
  add_recording(&segments, small_media(), kT0 + 3600000, 60000, 4, 0x08);
  use_camera_a(std::move(segments));
  for (const char *size : {"size=600k", "size=1000k"}) {
    SCOPED_TRACE(size);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, size) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    out_ = mnt + "/out";
    const mcard_result r = run_job();
    std::vector<std::string> left;
    for (const auto &e : fs::recursive_directory_iterator(mnt)) {
      if (e.is_regular_file()) left.push_back(e.path().string() + " " + std::to_string(e.file_size()));
    }
    const std::vector<std::string> files = tree();
    umount(mnt.c_str());
    EXPECT_EQ(r.outcome, MCARD_OUTCOME_FAILED);
    EXPECT_NE(r.disk_full, 0);
    EXPECT_EQ(std::string(r.reason), "The disk is full.");
    EXPECT_EQ(r.write_errno, ENOSPC);
    // One failure, counted once: the file it left unfinished is not another.
    EXPECT_EQ(r.writes_failed, 1u);
    // Everything left is a finished file that was counted.
    EXPECT_EQ(files.size(), r.files_written + r.snapshots_written) << ::testing::PrintToString(left);
    for (const std::string &f : left) EXPECT_EQ(f.find(".mcard-"), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace export_test
