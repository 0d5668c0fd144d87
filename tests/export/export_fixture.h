// End-to-end export tests: cards made with the sample-card code, named as
// the only cards of the machine, exported with mcard_tool, and the output
// tree and its media checked with ffprobe and ffmpeg.
#ifndef TESTS_EXPORT_EXPORT_FIXTURE_H
#define TESTS_EXPORT_EXPORT_FIXTURE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "export/mcard.h"
#include "export/engine/mcard_progress.h"
#include "platform/volume.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"
#include "tools/mkcard/testcard.h"

namespace export_test {

// 2024-03-05 07:08:09 UTC.
constexpr uint64_t kT0 = 1709622489000ull;
constexpr uint64_t kMinute = 60000;
// Owner id 12 34 56 78 is camera 1jfiegerukz3a.
constexpr uint8_t kCameraA[4] = {0x12, 0x34, 0x56, 0x78};
constexpr char kSerialA[] = "1jfiegerukz3a";

inline testcard::media_options frames(int fps, int gop, int key_frame_pad = 0) {
  testcard::media_options o;
  o.fps = fps;
  o.gop = gop;
  o.key_frame_pad = key_frame_pad;
  return o;
}

// Media shared by all tests: a small picture, and few frames per second for
// the long recordings.
inline const testcard::media &small_media() {
  static const testcard::media m(frames(5, 5));
  return m;
}

inline const testcard::media &lean_media() {
  static const testcard::media m(frames(1, 2));
  return m;
}

inline testcard::cluster_spec camera_cluster(const uint8_t id[4], uint32_t key,
                                             std::vector<testcard::segment_spec> segments, uint8_t type = 1) {
  testcard::cluster_spec c;
  for (int i = 0; i < 4; ++i) c.owner_id[i] = id[i];
  c.sort_key = key;
  c.type = type;
  c.segments = std::move(segments);
  return c;
}

// Appends one recording's segments to a list.
inline void add_recording(std::vector<testcard::segment_spec> *to, const testcard::media &m, uint64_t start_ms,
                          uint32_t segment_ms, int count, uint8_t trigger = 0) {
  for (auto &s : testcard::recording(m, start_ms, segment_ms, count, trigger)) to->push_back(std::move(s));
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(small_media().ok()) << small_media().error();
    ASSERT_TRUE(test_support::ffmpeg_tools_available());
    out_ = dir_.path() + "/out";
  }
  void TearDown() override {
    os_volume_name_cards(nullptr, 0);
    os_volume_set_read_only(0);
  }

  // Writes a card image and returns its path.
  std::string make_card(const std::string &name, const testcard::card_spec &card) {
    const std::string path = dir_.path() + "/" + name;
    std::string error;
    EXPECT_EQ(testcard::write_card(path, card, &error), 0) << error;
    return path;
  }

  static testcard::card_spec card_of(std::vector<testcard::cluster_spec> clusters) {
    testcard::card_spec card;
    card.clusters = std::move(clusters);
    return card;
  }

  // The only card: camera A's recording cluster with these segments.
  void use_camera_a(std::vector<testcard::segment_spec> segments) {
    use_cards({make_card("card.img", card_of({camera_cluster(kCameraA, 1, std::move(segments))}))});
  }

  static void use_cards(const std::vector<std::string> &paths) {
    std::vector<const char *> list;
    for (const std::string &p : paths) list.push_back(p.c_str());
    ASSERT_EQ(os_volume_name_cards(list.data(), static_cast<int>(list.size())), 0);
  }

  // The job as the desktop client starts it.
  void run_export() {
    std::vector<std::string> args = mcard_tool_args(out_);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    ASSERT_EQ(mcard_tool(static_cast<int>(argv.size()), argv.data(), progress_.get()), 0);
  }

  // The job through the typed entry; its result.
  mcard_result run_job() const {
    mcard_job job;
    job.folder = out_;
    job.progress = progress_.get();
    mcard_result result{};
    mcard_export(job, &result);
    return result;
  }

  // The record of the jobs the fixture runs; a test running several jobs
  // that it cancels gives each a fresh one.
  std::unique_ptr<mcard_job_progress> progress_ = std::make_unique<mcard_job_progress>();
  mcard_progress progress() const { return progress_->get(); }

  // Waits until a running job has exported segments segments.
  void wait_for_segments(uint32_t segments) const {
    for (;;) {
      const mcard_progress p = progress();
      if (p.state == MCARD_STATE_EXPORTING && p.segments_done >= segments) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Files below the export folder, relative, sorted; the manifest
  // (.mcard/) is left out.
  std::vector<std::string> tree() const {
    std::vector<std::string> files;
    std::error_code ec;
    if (!std::filesystem::exists(out_, ec)) return files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(out_)) {
      const std::string rel = std::filesystem::relative(e.path(), out_).string();
      if (e.is_regular_file() && rel.rfind(".mcard/", 0) != 0) files.push_back(rel);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // names, each prefixed with dir.
  static std::vector<std::string> in_dir(const std::string &dir, const std::vector<std::string> &names) {
    std::vector<std::string> paths;
    for (const std::string &n : names) paths.push_back(dir + n);
    return paths;
  }

  std::string out_path(const std::string &rel) const { return out_ + "/" + rel; }

  // A file's modification time, ms since 1970 UTC; -1 when it has none.
  static int64_t mtime_ms(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }

  // Every MP4 below the folder opens and decodes cleanly, with a video and
  // an audio stream and, after them, the clock's subtitle stream.
  void expect_all_playable() const {
    for (const std::string &f : tree()) {
      if (f.size() < 4 || f.compare(f.size() - 4, 4, ".mp4") != 0) continue;
      const test_support::probe_result p = test_support::ffprobe_streams(out_path(f));
      EXPECT_EQ(p.status, 0) << f << "\n" << p.output;
      EXPECT_EQ(p.streams.size(), 3u) << f << "\n" << p.output;
      if (p.streams.size() == 3u) {
        EXPECT_EQ(p.streams[2].at("codec_type"), "subtitle") << f;
      }
      const test_support::command_result d = test_support::ffmpeg_decode(out_path(f));
      EXPECT_EQ(d.status, 0) << f << "\n" << d.output;
      EXPECT_EQ(d.output, "") << f;
    }
  }

  // ffprobe's fields of the file's stream of that codec_type (empty when
  // there is none).
  std::map<std::string, std::string> stream_of(const std::string &rel, const std::string &type) const {
    for (const auto &s : test_support::ffprobe_streams(out_path(rel)).streams) {
      const auto it = s.find("codec_type");
      if (it != s.end() && it->second == type) return s;
    }
    return {};
  }

  // A digest of a whole file, read in large blocks (card images are big).
  static uint64_t digest(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::vector<unsigned char> block(1 << 20);
    uint64_t h = 1469598103934665603ull;
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), f)) != 0) {
      for (size_t i = 0; i < n; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, block.data() + i, n - i < 8 ? n - i : 8);
        h = (h ^ w) * 1099511628211ull;
      }
    }
    std::fclose(f);
    return h;
  }

  // The container's duration in seconds, as ffprobe reads it.
  double duration_of(const std::string &rel) const {
    const test_support::command_result r = test_support::run_command(
        "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " +
        test_support::shell_quote(out_path(rel)));
    return r.status == 0 ? std::atof(r.output.c_str()) : -1.0;
  }

  test_support::temp_dir dir_;
  std::string out_;
};

}  // namespace export_test

#endif  // TESTS_EXPORT_EXPORT_FIXTURE_H
