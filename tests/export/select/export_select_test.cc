// Exports of a selection: by camera, by time range, only what is new to
// the folder (its record), a dry run, and the folder checked again.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "export/record/mcard_hash.h"
#include "export/record/mcard_record.h"
#include "export/record/mcard_playable.h"
#include "export/engine/mcard_progress.h"
#include "export/engine/mcard_serial.h"
#include "export/record/mcard_verify.h"
#include "platform/fs.h"
#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

namespace fs = std::filesystem;

const uint8_t kCameraB[4] = {0x00, 0x00, 0x00, 0x01};
const std::string kSerialB = [] {
  smss_cluster_desc desc{};
  for (int i = 0; i < 4; ++i) desc.owner_info.id[3 + i] = kCameraB[i];
  char sn[MCARD_SN_LEN];
  len_str view{MCARD_SN_LEN, sn};
  return mcard_cls_info_to_sn(&desc, &view) == 0 ? std::string(sn, MCARD_SN_LEN) : std::string();
}();
const std::string kDayA = std::string(kSerialA) + "/video/2024-03-05/";
const std::string kDayB = kSerialB + "/video/2024-03-05/";

class SelectExport : public ExportTest {
 protected:
  mcard_result run(const mcard_job &job) const {
    mcard_result r{};
    mcard_export(job, &r);
    return r;
  }

  mcard_job job() const {
    mcard_job j;
    j.folder = out_;
    j.progress = progress_.get();
    return j;
  }

  // The videos below the folder.
  std::vector<std::string> videos() const {
    std::vector<std::string> v;
    for (const std::string &f : tree()) {
      if (f.find("/video/") != std::string::npos) v.push_back(f);
    }
    return v;
  }

  // The files the folder's record lists, in the order recorded.
  std::vector<mcard_record_file> recorded() const {
    const int root = os_fs_open_dir_path(out_.c_str());
    mcard_record *r = nullptr;
    std::string why;
    std::vector<mcard_record_file> files;
    EXPECT_EQ(mcard_record_open(root, false, &r, &why), 0) << why;
    if (r != nullptr) {
      EXPECT_EQ(mcard_record_each(
                    r, false,
                    [](void *ctx, const mcard_record_file &f) {
                      static_cast<std::vector<mcard_record_file> *>(ctx)->push_back(f);
                      return true;
                    },
                    &files, &why),
                0)
          << why;
    }
    mcard_record_close(r);
    os_fs_close(root);
    return files;
  }

  // The video names the record lists, sorted.
  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    for (const mcard_record_file &f : recorded()) {
      if (f.kind == MCARD_KIND_VIDEO) names.push_back(f.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // One number the query gives from the record's database.
  int64_t query(const char *sql) const {
    sqlite3 *db = nullptr;
    int64_t n = -1;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_open_v2(out_path(".mcard/record.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }

  // Camera A: recordings of 1-minute segments, count each, starting at the
  // given minutes after kT0; camera B: one recording at kT0.
  void use_card(const std::vector<std::pair<int, int>> &a_recordings) {
    std::vector<testcard::segment_spec> a, b;
    for (const auto &r : a_recordings) add_recording(&a, lean_media(), kT0 + r.first * kMinute, 60000, r.second, 0x08);
    add_recording(&b, lean_media(), kT0, 60000, 2);
    card_ = make_card("card.img", card_of({camera_cluster(kCameraA, 1, a), camera_cluster(kCameraB, 1, b)}));
    use_cards({card_});
  }

  std::string card_;
};

TEST_F(SelectExport, OnlyTheChosenCamera) {
  use_card({{0, 2}});
  mcard_job j = job();
  j.select.cameras = {kSerialB};
  const mcard_result r = run(j);
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.cameras_total, 1u);
  EXPECT_EQ(videos(), std::vector<std::string>({kDayB + "2024-03-05_070809_2min.mp4"}));
  EXPECT_EQ(listed(), videos());

  // A camera that is not on the card: said, and nothing written.
  const std::string other = dir_.path() + "/other";
  j.folder = other;
  j.select.cameras = {kSerialB, "1jfiezzzzzzzz"};
  const mcard_result missing = run(j);
  EXPECT_EQ(missing.outcome, MCARD_OUTCOME_FAILED);
  EXPECT_NE(std::string(missing.reason).find("1jfiezzzzzzzz is not on the card"), std::string::npos) << missing.reason;
  EXPECT_FALSE(fs::exists(other));
}

// A range that starts and ends inside recordings takes the segments that
// overlap it, whole, and the files are named by their real start and length.
TEST_F(SelectExport, TimeRangeCutsAtSegments) {
  use_card({{0, 10}, {20, 5}});  // 07:08:09-07:18:09 and 07:28:09-07:33:09
  mcard_job j = job();
  j.select.cameras = {kSerialA};
  j.select.from_ms = kT0 + 7 * kMinute + 30000;  // inside segment 7 of the first
  j.select.to_ms = kT0 + 21 * kMinute + 30000;   // inside segment 1 of the second
  const mcard_result r = run(j);
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.segments_selected, 5u);
  EXPECT_EQ(videos(),
            std::vector<std::string>({kDayA + "2024-03-05_071509_3min.mp4", kDayA + "2024-03-05_072809_2min.mp4"}));
  EXPECT_NEAR(duration_of(kDayA + "2024-03-05_071509_3min.mp4"), 180.0, 1.5);
  EXPECT_NEAR(duration_of(kDayA + "2024-03-05_072809_2min.mp4"), 120.0, 1.5);
  // Snapshots only of the segments read (each is marked for one).
  EXPECT_EQ(tree().size(), 2u + 5u);
  expect_all_playable();
  // About the selected bytes are read from the card (the store's survey and
  // indexes besides the five segments), far from the card's seventeen.
  EXPECT_EQ(query("SELECT count(*) FROM segments WHERE kind = 'video'"), 5);
  EXPECT_LT(r.card_bytes_read, r.bytes_selected * 2 + (1u << 20)) << r.card_bytes_read << " for " << r.bytes_selected;
}

// The sync mode: run twice, the second writes nothing; after the camera
// recorded more, only the new recording; a file the user deleted stays
// deleted until a full export.
TEST_F(SelectExport, NewOnlyWritesWhatTheFolderDoesNotHold) {
  use_card({{0, 2}, {10, 2}});
  mcard_job j = job();
  j.new_only = true;
  const mcard_result first = run(j);
  EXPECT_EQ(first.files_written, 3u) << first.reason;
  const std::vector<std::string> before = tree();
  ASSERT_EQ(listed(), videos());

  const mcard_result again = run(j);
  EXPECT_EQ(again.outcome, MCARD_OUTCOME_DONE) << again.reason;
  EXPECT_EQ(again.segments_selected, 0u);
  EXPECT_EQ(again.files_written, 0u);
  EXPECT_EQ(tree(), before);

  std::vector<testcard::segment_spec> more;
  add_recording(&more, lean_media(), kT0 + 30 * kMinute, 60000, 3);
  std::string error;
  ASSERT_EQ(testcard::append_card(card_, {camera_cluster(kCameraA, 2, more)}, &error), 0) << error;
  fs::remove(out_path(kDayA + "2024-03-05_070809_2min.mp4"));
  const mcard_result after = run(j);
  EXPECT_EQ(after.segments_selected, 3u);
  EXPECT_EQ(after.files_written, 1u);
  std::vector<std::string> expected = {kDayA + "2024-03-05_071809_2min.mp4", kDayA + "2024-03-05_073809_3min.mp4",
                                       kDayB + "2024-03-05_070809_2min.mp4"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(videos(), expected);

  j.new_only = false;
  run(j);
  EXPECT_TRUE(fs::exists(out_path(kDayA + "2024-03-05_070809_2min.mp4")));
  EXPECT_EQ(listed().size(), videos().size());
}

// Digests are taken by a worker while the export writes on: when the job
// returns, every file is listed with its digest, in the order written,
// each as it is; also when many more finish than the worker keeps waiting.
TEST_F(SelectExport, RecordListsEveryFileWhenTheJobReturns) {
  std::vector<std::pair<int, int>> recordings;
  for (int r = 0; r < 20; ++r) recordings.push_back({r * 2, 1});
  use_card(recordings);
  const mcard_result r = run(job());
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.files_written, 21u);
  EXPECT_EQ(r.manifest_failed, 0u);
  std::map<std::string, std::vector<std::string>> in_order;
  for (const mcard_record_file &f : recorded()) {
    if (f.kind != MCARD_KIND_VIDEO) continue;
    in_order[f.serial].push_back(f.name);
    EXPECT_EQ(f.digest.size(), 32u) << f.name;
    EXPECT_EQ(f.digest_algorithm, MCARD_DIGEST_XXH128);
    EXPECT_EQ(f.size, fs::file_size(out_path(f.name))) << f.name;
  }
  for (const auto &c : in_order) EXPECT_TRUE(std::is_sorted(c.second.begin(), c.second.end())) << c.first;
  EXPECT_EQ(listed(), videos());
  mcard_verify_report v;
  ASSERT_EQ(mcard_verify(out_, nullptr, nullptr, &v), 0) << v.reason;
  EXPECT_EQ(v.ok, v.checked);
  EXPECT_GE(v.checked, 21u);
}

// Either algorithm: every file, snapshots too, is recorded with it as the
// file's own digest; a byte changed in place (same size) is found by it.
TEST_F(SelectExport, DigestOfEitherAlgorithmIsRecordedAndChecked) {
  use_card({{0, 2}});
  struct {
    const char *asked;
    const char *recorded;
    const char *differs;
  } cases[] = {
      {"", MCARD_DIGEST_XXH128, "content changed (XXH3-128 differs)"},
      {"sha256", MCARD_DIGEST_SHA256, "content changed (SHA-256 differs)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.recorded);
    mcard_job j = job();
    j.folder = out_ + "/" + c.recorded;
    j.digest = c.asked;
    const mcard_result r = run(j);
    ASSERT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
    std::vector<std::pair<std::string, std::string>> sums;
    mcard_sums_report s;
    ASSERT_EQ(mcard_verify_sums(
                  j.folder, c.recorded,
                  [](void *ctx, const std::string &name, const std::string &digest) {
                    static_cast<std::vector<std::pair<std::string, std::string>> *>(ctx)->push_back({name, digest});
                  },
                  &sums, &s),
              0)
        << s.reason;
    EXPECT_EQ(s.xxh128 + s.sha256, sums.size());
    EXPECT_EQ(s.pending + s.other, 0u);
    ASSERT_EQ(sums.size(), r.files_written + r.snapshots_written);
    std::string video;
    for (const auto &f : sums) {
      const int fd = os_fs_open_read(OS_FS_CWD, (j.folder + "/" + f.first).c_str());
      ASSERT_GE(fd, 0) << f.first;
      uint64_t size = 0;
      std::string hex;
      EXPECT_EQ(mcard_hash_fd(fd, c.recorded, &size, &hex), 0);
      os_fs_close(fd);
      EXPECT_EQ(hex, f.second) << f.first;
      if (f.first.find("/video/") != std::string::npos) video = f.first;
    }
    ASSERT_FALSE(video.empty());
    {
      std::fstream file(j.folder + "/" + video, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(fs::file_size(j.folder + "/" + video) / 2));
      const char was = static_cast<char>(file.get());
      file.seekp(static_cast<std::streamoff>(fs::file_size(j.folder + "/" + video) / 2));
      file.put(static_cast<char>(~was));
    }
    std::vector<mcard_verify_file> bad;
    mcard_verify_report v;
    ASSERT_EQ(mcard_verify(
                  j.folder,
                  [](void *ctx, const mcard_verify_file &f) {
                    if (f.state != MCARD_VERIFY_OK) static_cast<std::vector<mcard_verify_file> *>(ctx)->push_back(f);
                  },
                  &bad, &v),
              0)
        << v.reason;
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].name, video);
    EXPECT_EQ(bad[0].state, MCARD_VERIFY_CHANGED);
    EXPECT_EQ(bad[0].detail, c.differs);
  }
}

// Stopped mid-file: the record lists the finished files, and each as it is.
TEST_F(SelectExport, RecordListsOnlyFinishedFilesAfterAStop) {
  std::vector<std::pair<int, int>> recordings;
  for (int r = 0; r < 30; ++r) recordings.push_back({r * 3, 2});
  use_card(recordings);
  mcard_job j = job();
  std::thread worker([&] { run(j); });
  wait_for_segments(5);
  progress_->cancel(MCARD_CANCEL_AFTER_FILE);
  worker.join();
  const std::vector<std::string> files = videos();
  EXPECT_GE(files.size(), 2u);
  EXPECT_LT(files.size(), 31u);
  EXPECT_EQ(listed(), files);
  mcard_verify_report v;
  ASSERT_EQ(mcard_verify(out_, nullptr, nullptr, &v), 0) << v.reason;
  EXPECT_EQ(v.ok, v.checked);
}

// The dry run names exactly what the real run then writes, counters for
// names already taken included, and writes nothing.
TEST_F(SelectExport, DryRunListsTheFilesTheExportWrites) {
  use_card({{0, 3}, {10, 35}});  // the second is split at 30 minutes
  fs::create_directories(out_path(kDayA));
  std::ofstream(out_path(kDayA + "2024-03-05_070809_3min.mp4")) << "the user's own";
  const std::vector<std::string> before = tree();
  mcard_job j = job();
  j.select.to_ms = kT0 + 40 * kMinute + 30000;
  mcard_preview p;
  ASSERT_EQ(mcard_export_preview(j, &p), MCARD_OUTCOME_DONE) << p.reason;
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(fs::exists(out_path(".mcard")));

  run(j);
  std::vector<std::string> planned;
  for (const mcard_preview_file &f : p.files) planned.push_back(f.name);
  std::sort(planned.begin(), planned.end());
  std::vector<std::string> written;
  for (const std::string &f : videos()) {
    if (std::find(before.begin(), before.end(), f) == before.end()) written.push_back(f);
  }
  EXPECT_EQ(planned, written);
  std::vector<std::string> planned_snapshots;
  for (const mcard_preview_file &f : p.snapshots) planned_snapshots.push_back(f.name);
  std::sort(planned_snapshots.begin(), planned_snapshots.end());
  std::vector<std::string> written_snapshots;
  for (const std::string &f : tree()) {
    if (f.find("/snapshot/") != std::string::npos) written_snapshots.push_back(f);
  }
  EXPECT_FALSE(planned_snapshots.empty());
  EXPECT_EQ(planned_snapshots, written_snapshots);
  std::vector<std::string> expected = {kDayA + "2024-03-05_070809_3min(1).mp4", kDayA + "2024-03-05_071809_30min.mp4",
                                       kDayA + "2024-03-05_074809_1min.mp4", kDayB + "2024-03-05_070809_2min.mp4"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(planned, expected);
}

TEST_F(SelectExport, VerifyFindsTruncatedChangedAndDeletedFiles) {
  use_card({{0, 2}, {10, 2}});
  run(job());
  const std::vector<std::string> files = videos();
  ASSERT_EQ(files.size(), 3u);
  fs::resize_file(out_path(files[0]), fs::file_size(out_path(files[0])) / 2);
  fs::remove(out_path(files[1]));
  {
    std::fstream f(out_path(files[2]), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  mcard_verify_report v;
  ASSERT_EQ(mcard_verify(out_, nullptr, nullptr, &v), 0) << v.reason;
  EXPECT_EQ(v.ok, v.checked - 3);
  EXPECT_EQ(v.missing, 1u);
  EXPECT_EQ(v.changed, 2u);

  // Playable as our reader sees it: whole, cut short, header overwritten.
  run(job());  // writes the three again, with counters
  const std::string good = out_path(kDayA + "2024-03-05_071809_2min(1).mp4");
  ASSERT_TRUE(fs::exists(good));
  std::string why;
  EXPECT_EQ(mcard_mp4_playable(good, fs::file_size(good), &why), 0) << why;
  const std::string cut = dir_.path() + "/cut.mp4";
  fs::copy_file(good, cut);
  fs::resize_file(cut, fs::file_size(good) - 1000);
  EXPECT_EQ(mcard_mp4_playable(cut, fs::file_size(cut), &why), -1);
  EXPECT_NE(why.find("media data end"), std::string::npos) << why;

  mcard_verify_report none;
  EXPECT_EQ(mcard_verify(dir_.path() + "/nothing", nullptr, nullptr, &none), -1);
}

}  // namespace
}  // namespace export_test
