// The writer: file layout, sample rules (key frames, leading parameter sets,
// time stamps), open modes and refusals. Written files are read back with
// the reader to look at their tables.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mp4_lib.h"
#include "media/mp4_tree.h"
#include "tests/media/mp4_test_samples.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using mp4_test::be32;
using mp4_test::bytes;
using mp4_test::kIdr;
using mp4_test::kPps;
using mp4_test::kSlice;
using mp4_test::kSps;
using mp4_test::words;

struct reader_deleter {
  void operator()(mp4_file *f) const { mp4_file_destroy(f); }
};
using reader_ptr = std::unique_ptr<mp4_file, reader_deleter>;

reader_ptr open_reader(const std::string &path) { return reader_ptr(mp4_file_create(path.c_str(), "rb", 2)); }

uint64_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class Mp4Writer : public ::testing::Test {
 protected:
  std::string path(const char *name = "out.mp4") const { return dir_.path() + "/" + name; }
  test_support::temp_dir dir_;
  mp4_test::h264_record h264_;
  mp4_test::aac_record aac_;
};

TEST_F(Mp4Writer, TenSecondFileHasTheHeadInTheReserve) {
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  mp4_track *v = mp4_test::video_track(f, h264_);
  mp4_track *a = mp4_test::audio_track(f, aac_);
  ASSERT_NE(nullptr, v);
  ASSERT_NE(nullptr, a);
  uint64_t payload = 0;
  for (uint32_t ms = 0, vi = 0, ai = 0; ms < 10000; ms += 8) {
    if (ms == vi * 40) {
      const bytes au = vi % 25 == 0 ? mp4_test::avcc({kSps, kPps, kIdr}) : mp4_test::avcc({kSlice});
      ASSERT_EQ(0, mp4_test::write(v, au, ms, vi % 25 == 0));
      payload += vi % 25 == 0 ? 4 + kIdr.size() : au.size();
      ++vi;
    }
    if (ms == ai * 64) {
      ASSERT_EQ(0, mp4_test::write(a, bytes(20, static_cast<uint8_t>(ai)), ms));
      payload += 20;
      ++ai;
    }
  }
  ASSERT_EQ(0, mp4_file_destroy(f));

  const auto boxes = test_support::top_level_boxes(path());
  ASSERT_EQ(5u, boxes.size());
  const std::vector<std::pair<std::string, uint64_t>> fixed = {{"ftyp", 0}, {"moov", 32}};
  EXPECT_EQ(fixed[0], boxes[0]);
  EXPECT_EQ(fixed[1], boxes[1]);
  EXPECT_EQ("skip", boxes[2].first);
  EXPECT_EQ(std::make_pair(std::string("wide"), uint64_t{4194288}), boxes[3]);
  EXPECT_EQ(std::make_pair(std::string("mdat"), uint64_t{4194296}), boxes[4]);
  EXPECT_EQ(4194304 + payload, file_size(path()));

  reader_ptr r = open_reader(path());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, r->large_mode);
  const bytes stco = mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stco"});
  ASSERT_GE(stco.size(), 8u);
  EXPECT_EQ(250u, be32(stco.data()));
  EXPECT_EQ(4194304u, be32(stco.data() + 4));
  // One key frame a second, all stored; the leading SPS/PPS are not.
  EXPECT_EQ((std::vector<uint32_t>{1, 26, 51, 76, 101, 126, 151, 176, 201, 226}),
            words(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stss"}), 4));
  EXPECT_EQ(4 + kIdr.size(), words(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stsz"}), 8)[0]);
  // Every sample lasts until the next one; the last ones repeat the step
  // (video) or last one AAC frame of 1024 samples at 16 kHz (audio).
  EXPECT_EQ((std::vector<uint32_t>{250, 40}), words(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stts"}), 4));
  EXPECT_EQ((std::vector<uint32_t>{157, 64}), words(mp4_test::trak_box(r.get(), 1, {"mdia", "minf", "stbl", "stts"}), 4));
  EXPECT_EQ(10000u, be32(mp4_test::trak_box(r.get(), 0, {"mdia", "mdhd"}).data() + 12));
  EXPECT_EQ(10048u, be32(mp4_test::trak_box(r.get(), 1, {"mdia", "mdhd"}).data() + 12));
  // The movie lasts as long as its longest track.
  EXPECT_EQ(10048u, be32(mp4_test::moov_box(r.get(), "mvhd").data() + 12));
  const bytes tkhd_v = mp4_test::trak_box(r.get(), 0, {"tkhd"});
  const bytes tkhd_a = mp4_test::trak_box(r.get(), 1, {"tkhd"});
  ASSERT_EQ(80u, tkhd_v.size());
  ASSERT_EQ(80u, tkhd_a.size());
  EXPECT_EQ(320u << 16, be32(tkhd_v.data() + 72));
  EXPECT_EQ(240u << 16, be32(tkhd_v.data() + 76));
  EXPECT_EQ(0u, be32(tkhd_a.data() + 72));
  EXPECT_EQ(0u, be32(tkhd_a.data() + 76));
}

TEST_F(Mp4Writer, EachSampleLastsUntilTheNextOfItsTrack) {
  struct duration_case {
    bool audio;
    std::vector<uint32_t> stamps;
    std::vector<uint32_t> stts;
    uint32_t duration;
  };
  const std::vector<duration_case> cases = {
      {false, {1000}, {1, 40}, 40},                   // a lone picture: one frame at 25 fps
      {false, {0}, {1, 40}, 40},                      // time stamp 0 is a real one
      {false, {0, 40, 100}, {1, 40, 2, 60}, 160},     // the last repeats the step before it
      {false, {0, 40, 20040, 20080}, {1, 40, 1, 20000, 2, 40}, 20120},  // a gap stays where it is
      {true, {500}, {1, 64}, 64},                     // one AAC frame at 16 kHz
      {true, {0, 64, 200}, {1, 64, 1, 136, 1, 64}, 264},
  };
  for (const duration_case &c : cases) {
    std::filesystem::remove(path());
    mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
    mp4_track *t = c.audio ? mp4_test::audio_track(f, aac_) : mp4_test::video_track(f, h264_);
    for (uint32_t ts : c.stamps) ASSERT_EQ(0, mp4_test::write(t, mp4_test::avcc({kIdr}), ts, true));
    ASSERT_EQ(0, mp4_file_destroy(f));
    reader_ptr r = open_reader(path());
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.stts, words(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stts"}), 4)) << c.stamps.back();
    EXPECT_EQ(c.duration, be32(mp4_test::trak_box(r.get(), 0, {"mdia", "mdhd"}).data() + 12));
    EXPECT_EQ(c.duration, be32(mp4_test::trak_box(r.get(), 0, {"tkhd"}).data() + 16));
    // A single track starts the file: no edit list.
    EXPECT_TRUE(mp4_test::trak_box(r.get(), 0, {"edts"}).empty());
  }
}

TEST_F(Mp4Writer, LaterTrackStartsWithAnEmptyEditAndTimesAreTheRecordings) {
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  // 2024-03-05 14:08:09.250 UTC stands for time stamp 0.
  ASSERT_EQ(0, mp4_file_set_start_time(f, 1709647689250ULL));
  mp4_track *v = mp4_test::video_track(f, h264_);
  mp4_track *a = mp4_test::audio_track(f, aac_);
  // Audio from 1000 ms, video from 2500 ms: the file starts at 1000.
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(0, mp4_test::write(a, bytes(10, 1), 1000 + 64 * i));
  for (uint32_t i = 0; i < 25; ++i) ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kIdr}), 2500 + 40 * i, true));
  ASSERT_EQ(0, mp4_file_destroy(f));
  reader_ptr r = open_reader(path());
  ASSERT_NE(nullptr, r);
  // The reader keeps "edts" whole: its first word is the "elst" size.
  const bytes edts = mp4_test::trak_box(r.get(), 0, {"edts"});
  EXPECT_EQ((std::vector<uint32_t>{2, 1500, 0xFFFFFFFF, 0x10000, 1000, 0, 0x10000}), words(edts, 8));
  EXPECT_TRUE(mp4_test::trak_box(r.get(), 1, {"edts"}).empty());
  EXPECT_EQ(2500u, be32(mp4_test::trak_box(r.get(), 0, {"tkhd"}).data() + 16));
  EXPECT_EQ(1000u, be32(mp4_test::trak_box(r.get(), 0, {"mdia", "mdhd"}).data() + 12));
  EXPECT_EQ(3200u, be32(mp4_test::trak_box(r.get(), 1, {"tkhd"}).data() + 16));
  const bytes mvhd = mp4_test::moov_box(r.get(), "mvhd");
  EXPECT_EQ(3200u, be32(mvhd.data() + 12));
  // Recorded on: the first sample, 14:08:10.250, in seconds since 1904.
  const uint32_t recorded = static_cast<uint32_t>(1709647690ULL + 2082844800ULL);
  EXPECT_EQ(recorded, be32(mvhd.data()));
  EXPECT_EQ(recorded, be32(mvhd.data() + 4));
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(recorded, be32(mp4_test::trak_box(r.get(), t, {"tkhd"}).data()));
    EXPECT_EQ(recorded, be32(mp4_test::trak_box(r.get(), t, {"mdia", "mdhd"}).data() + 4));
  }
}

// A window starts inside both tracks and ends before their ends: each edit
// skips to the window's start (media_time) and shows up to its end; the
// header's times are the window's start.
TEST_F(Mp4Writer, WindowEditsSkipToItsStartAndEndAtItsEnd) {
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  ASSERT_EQ(0, mp4_file_set_start_time(f, 1709647689250ULL));
  EXPECT_EQ(-3, mp4_file_set_window(f, 500, 500));
  ASSERT_EQ(0, mp4_file_set_window(f, 1300, 2750));
  mp4_track *v = mp4_test::video_track(f, h264_);
  mp4_track *a = mp4_test::audio_track(f, aac_);
  // Video 0 to 4000 (key frame each second), audio from 100.
  const bytes key = mp4_test::avcc({kIdr});
  const bytes other = mp4_test::avcc({kSlice});
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(0, mp4_test::write(v, i % 25 == 0 ? key : other, 40 * i, i % 25 == 0));
  for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(0, mp4_test::write(a, bytes(10, 1), 100 + 64 * i));
  ASSERT_EQ(0, mp4_file_destroy(f));
  reader_ptr r = open_reader(path());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ((std::vector<uint32_t>{1, 1450, 1300, 0x10000}), words(mp4_test::trak_box(r.get(), 0, {"edts"}), 8));
  EXPECT_EQ((std::vector<uint32_t>{1, 1450, 1200, 0x10000}), words(mp4_test::trak_box(r.get(), 1, {"edts"}), 8));
  for (int t = 0; t < 2; ++t) EXPECT_EQ(1450u, be32(mp4_test::trak_box(r.get(), t, {"tkhd"}).data() + 16));
  const bytes mvhd = mp4_test::moov_box(r.get(), "mvhd");
  EXPECT_EQ(1450u, be32(mvhd.data() + 12));
  EXPECT_EQ(static_cast<uint32_t>(1709647690ULL + 2082844800ULL), be32(mvhd.data()));  // 14:08:10.550
}

TEST_F(Mp4Writer, TimeStampGoingBackIsRaisedToOneAfterTheLast) {
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  mp4_track *a = mp4_test::audio_track(f, aac_);
  bytes frame(10, 1);
  for (uint32_t ts : {100u, 200u}) ASSERT_EQ(0, mp4_test::write(a, frame, ts));
  mp4_sample back{static_cast<uint32_t>(frame.size()), frame.data(), 0, 150};
  ASSERT_EQ(0, mp4_file_write_sample(a, &back));
  EXPECT_EQ(201u, back.time_stamp);
  mp4_sample same{static_cast<uint32_t>(frame.size()), frame.data(), 0, 201};
  ASSERT_EQ(0, mp4_file_write_sample(a, &same));
  EXPECT_EQ(202u, same.time_stamp);
  ASSERT_EQ(0, mp4_test::write(a, frame, 260));
  ASSERT_EQ(0, mp4_file_destroy(f));
  reader_ptr r = open_reader(path());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ((std::vector<uint32_t>{1, 100, 2, 1, 1, 58, 1, 64}),
            words(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stts"}), 4));
  EXPECT_EQ(260u - 100u + 64u, be32(mp4_test::trak_box(r.get(), 0, {"mdia", "mdhd"}).data() + 12));
}

TEST_F(Mp4Writer, VideoSamplesAreCutAndDroppedUntilTheFirstKeyFrame) {
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  mp4_track *v = mp4_test::video_track(f, h264_);
  // Before the first key frame: dropped, nothing recorded.
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSlice}), 40));
  // Only parameter sets: nothing left to store.
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSps, kPps}), 80, true));
  // Key frame found in the data although the caller did not say so.
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSps, kPps, kIdr}), 120));
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSlice}), 160));
  // Parameter sets after a slice stay in the sample.
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSlice, kSps}), 200));
  ASSERT_EQ(0, mp4_file_destroy(f));

  reader_ptr r = open_reader(path());
  ASSERT_NE(nullptr, r);
  const bytes stsz = mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stsz"});
  EXPECT_EQ((std::vector<uint32_t>{3, uint32_t(4 + kIdr.size()), uint32_t(4 + kSlice.size()),
                                   uint32_t(8 + kSlice.size() + kSps.size())}),
            words(stsz, 4));
  EXPECT_EQ((std::vector<uint32_t>{1}), words(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stss"}), 4));
  const bytes media = test_support::read_file(path());
  ASSERT_GE(media.size(), 4194304 + 4 + kIdr.size());
  EXPECT_EQ(mp4_test::avcc({kIdr}), bytes(media.begin() + 4194304, media.begin() + 4194304 + 4 + kIdr.size()));
}

TEST_F(Mp4Writer, TracksWithoutDataAreLeftOut) {
  // The video never got a key frame: the file is finished with its audio.
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  mp4_track *v = mp4_test::video_track(f, h264_);
  mp4_track *a = mp4_test::audio_track(f, aac_);
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSlice}), 40));
  ASSERT_EQ(0, mp4_test::write(a, bytes(10, 7), 40));
  ASSERT_EQ(0, mp4_file_destroy(f));
  reader_ptr r = open_reader(path());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, mp4_box_find(r->root, "moov")->child_count - 1);
  EXPECT_EQ(0, memcmp(mp4_test::trak_box(r.get(), 0, {"mdia", "hdlr"}).data() + 4, "soun", 4));
  EXPECT_EQ(nullptr, r->h264.sps.list);

  // An audio configuration the sample entry cannot describe (AAC LTP):
  // the video is kept.
  mp4_test::aac_record ltp({0x22, 0x08});
  std::filesystem::remove(path());
  f = mp4_file_create(path().c_str(), "wb", 2);
  v = mp4_test::video_track(f, h264_);
  a = mp4_test::audio_track(f, ltp);
  ASSERT_EQ(0, mp4_test::write(a, bytes(10, 7), 0));
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kIdr}), 40, true));
  ASSERT_EQ(0, mp4_file_destroy(f));
  r = open_reader(path());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, mp4_box_find(r->root, "moov")->child_count - 1);
  EXPECT_EQ(0, memcmp(mp4_test::trak_box(r.get(), 0, {"mdia", "hdlr"}).data() + 4, "vide", 4));
  EXPECT_EQ(nullptr, r->aac.adts.list);

  // Nothing has data: the header is not written.
  std::filesystem::remove(path());
  f = mp4_file_create(path().c_str(), "wb", 2);
  v = mp4_test::video_track(f, h264_);
  ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({kSlice}), 40));
  EXPECT_EQ(-1, mp4_file_destroy(f));
  const bytes written = test_support::read_file(path());
  EXPECT_EQ(bytes(written.size(), 0), written);
}

TEST_F(Mp4Writer, OpenModesAndTrackTypes) {
  struct mode_case {
    const char *mode;
    uint32_t len;
    bool opens;
  };
  for (const mode_case &c : {mode_case{"w", 1, true}, mode_case{"wb", 2, true}, mode_case{"wb+", 3, true},
                             mode_case{"ab", 2, false}, mode_case{"wbx", 3, false}, mode_case{"", 0, false}}) {
    const std::string name = path((std::string(c.mode) + ".mp4").c_str());
    mp4_file *f = mp4_file_create(name.c_str(), c.mode, c.len);
    EXPECT_EQ(c.opens, f != nullptr) << c.mode;
    if (f != nullptr) {
      EXPECT_EQ(nullptr, mp4_file_create_track(f, &h264_.rec, nullptr, "mp3", 3));
      EXPECT_EQ(nullptr, mp4_file_create_track(f, nullptr, nullptr, "aac", 3));
      mp4_test::h264_record not_sps(kPps, kPps);
      EXPECT_EQ(nullptr, mp4_file_create_track(f, &not_sps.rec, nullptr, "h264", 4));
      EXPECT_EQ(-1, mp4_file_destroy(f));  // no track with data
    }
  }
  EXPECT_EQ(nullptr, mp4_file_create(path("missing.mp4").c_str(), "rb", 2));
  EXPECT_EQ(nullptr, mp4_file_create((dir_.path() + "/no/such/dir.mp4").c_str(), "wb", 2));
  EXPECT_EQ(-3, mp4_test::write(nullptr, bytes(8, 0), 0));
}

// The bytes of a file do not depend on how they reach the disk: samples
// below and above the size that is handed over without copying, gathered
// header pieces, and a relocated header give the bytes the writer has
// always written (hashes taken from the writer before it wrote samples
// straight from the caller's memory).
TEST_F(Mp4Writer, FileBytesStayTheSame) {
  const auto fnv1a = [](const bytes &b) {
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ULL;
    return h;
  };
  struct layout_case {
    uint32_t seconds;
    uint32_t tail_frames;  // small audio frames after the mix: enough push the header past the reserve
    uint32_t key_pad;      // key frames larger than the writer's buffer
    uint64_t hash;
  };
  for (const layout_case &c : {layout_case{12, 0, 0, 4171113077485409433ULL},
                               layout_case{3, 530000, 0, 7448282490642654526ULL}, layout_case{4, 0, 700001, 5175780853724857773ULL}}) {
    std::filesystem::remove(path());
    mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, mp4_file_set_start_time(f, 1700000000000ULL));
    mp4_track *v = mp4_test::video_track(f, h264_);
    mp4_track *a = mp4_test::audio_track(f, aac_);
    uint32_t ms = 0;
    for (uint32_t i = 0; i < c.seconds * 25; ++i, ms += 40) {
      bytes nal = i % 25 == 0 ? kIdr : kSlice;
      nal.resize(nal.size() + (i * 7919u) % (i % 25 == 0 ? 60000u : 9000u) + (i % 25 == 0 ? c.key_pad : 0),
                 static_cast<uint8_t>(i));
      ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({nal}), ms, i % 25 == 0));
      for (uint32_t k = 0; k < 2; ++k) {
        ASSERT_EQ(0, mp4_test::write(a, bytes(100 + (i * 31 + k) % 300, static_cast<uint8_t>(k + i)), ms + 20 * k));
      }
    }
    for (uint32_t i = 0; i < c.tail_frames; ++i) ASSERT_EQ(0, mp4_test::write(a, bytes(6, static_cast<uint8_t>(i)), ms + 64 * i));
    ASSERT_EQ(0, mp4_file_destroy(f));
    EXPECT_EQ(c.hash, fnv1a(test_support::read_file(path()))) << c.seconds;
  }
}

// Samples handed over by reference lie in a buffer that the caller reuses
// once the file is flushed (as the export does with the buffers it reads
// into): scribbled over, then freed, so that a piece written later shows in
// the file or, under the sanitizer, as a use after free. The file must be
// byte for byte the one that copying writes make.
TEST_F(Mp4Writer, SamplesByReferenceAreWrittenBeforeTheirMemoryIsReused) {
  struct ref_case {
    const char *name;
    uint32_t frames;      // video frames, 25 a second, each with two audio frames
    uint32_t size_mod;    // video frames vary in size up to this
    uint32_t key_pad;     // added to key frames: larger than the writer's own buffer
    uint32_t per_flush;   // frames between flushes; the last ones go out at the close
    uint64_t head_room;   // 0: the default; small: the header outgrows it and the media move
  };
  for (const ref_case &c : {ref_case{"more pieces than one call takes", 500, 300, 0, 500, 0},
                            ref_case{"more than a MiB between flushes", 150, 60000, 0, 60, 0},
                            ref_case{"large frames between small ones", 100, 9000, 300000, 7, 0},
                            ref_case{"relocated media", 100, 9000, 0, 30, 64}}) {
    struct one {
      bool video;
      bytes data;
      uint32_t ms;
      bool key;
    };
    std::vector<one> samples;
    for (uint32_t i = 0; i < c.frames; ++i) {
      const bytes &nal = i % 25 == 0 ? kIdr : kSlice;
      const uint32_t len = static_cast<uint32_t>(nal.size()) + (i * 7919u) % c.size_mod + (i % 25 == 0 ? c.key_pad : 0);
      bytes au(4 + len, static_cast<uint8_t>(i));
      for (int b = 0; b < 4; ++b) au[b] = static_cast<uint8_t>(len >> (24 - 8 * b));
      std::copy(nal.begin(), nal.end(), au.begin() + 4);
      samples.push_back({true, au, 40 * i, i % 25 == 0});
      for (uint32_t k = 0; k < 2; ++k) samples.push_back({false, bytes(5 + (i * 31 + k) % 300, static_cast<uint8_t>(k + i)), 40 * i + 20 * k, false});
    }
    const auto write_all = [&](const std::string &name, bool by_ref) {
      mp4_file *f = mp4_file_create(name.c_str(), "wb", 2);
      ASSERT_NE(nullptr, f);
      // A fixed "recorded on": without it the header takes the clock, and
      // the two files may be written in different seconds.
      ASSERT_EQ(0, mp4_file_set_start_time(f, 1700000000000ULL));
      if (c.head_room != 0) {
        ASSERT_EQ(0, mp4_file_reserve_head(f, c.head_room));
      }
      mp4_track *tracks[2] = {mp4_test::video_track(f, h264_), mp4_test::audio_track(f, aac_)};
      std::unique_ptr<uint8_t[]> lent;
      size_t n = 0;
      for (size_t from = 0; from < samples.size(); from = n) {
        // The next frames' samples, in one buffer of their own.
        size_t total = 0;
        for (n = from; n < samples.size() && (n == from || !samples[n].video || samples[n].ms / 40 % c.per_flush != 0); ++n) {
          total += samples[n].data.size() + 1;  // apart: pieces that cannot be joined
        }
        lent.reset(new uint8_t[total]);
        uint8_t *at = lent.get();
        for (size_t i = from; i < n; ++i) {
          const one &o = samples[i];
          memcpy(at, o.data.data(), o.data.size());
          mp4_sample m{static_cast<uint32_t>(o.data.size()), at, o.key ? 1 : 0, o.ms};
          // Every third sample is copied: copies and references interleave.
          ASSERT_EQ(0, by_ref && i % 3 != 0 ? mp4_file_write_sample_ref(tracks[o.video ? 0 : 1], &m)
                                            : mp4_file_write_sample(tracks[o.video ? 0 : 1], &m))
              << c.name << " " << i;
          at += o.data.size() + 1;
        }
        if (n == samples.size()) break;
        ASSERT_EQ(0, mp4_file_flush(f)) << c.name;
        memset(lent.get(), 0xEE, total);
        lent.reset();
      }
      ASSERT_EQ(0, mp4_file_destroy(f)) << c.name;
      memset(lent.get(), 0xEE, 1);
    };
    std::filesystem::remove(path("copied.mp4"));
    std::filesystem::remove(path("lent.mp4"));
    write_all(path("copied.mp4"), false);
    write_all(path("lent.mp4"), true);
    const bytes copied = test_support::read_file(path("copied.mp4"));
    EXPECT_GT(copied.size(), 1000u) << c.name;
    EXPECT_TRUE(copied == test_support::read_file(path("lent.mp4"))) << c.name;
    if (c.head_room != 0) {
      // The media were moved behind a header larger than their room.
      EXPECT_GT(test_support::top_level_boxes(path("lent.mp4")).back().second, c.head_room) << c.name;
    }
  }
}

// Writing never goes through what is already at the name: an existing file
// is kept as it is, a link's target is not touched.
TEST_F(Mp4Writer, CreateRefusesWhatExists) {
  const std::string target = path("target.txt");
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, path("link.mp4"));
  for (const std::string &name : {target, path("link.mp4")}) {
    errno = 0;
    EXPECT_EQ(nullptr, mp4_file_create(name.c_str(), "wb", 2)) << name;
    EXPECT_EQ(EEXIST, errno) << name;
  }
  EXPECT_EQ(4u, file_size(target));
}

TEST_F(Mp4Writer, AacConfigFieldsAreReadFromTheCallersRecord) {
  mp4_file *f = mp4_file_create(path().c_str(), "wb", 2);
  mp4_test::aac_record stereo44({0x12, 0x10});
  ASSERT_NE(nullptr, mp4_test::audio_track(f, stereo44));
  EXPECT_EQ(2u, stereo44.rec.adts.list->object_type);
  EXPECT_EQ(4u, stereo44.rec.adts.list->sr_idx);
  EXPECT_EQ(2u, stereo44.rec.adts.list->channels);
  EXPECT_EQ(-1, mp4_file_destroy(f));
}

// Writes one key frame (with a PPS padded by pps_pad bytes) and n audio
// frames; returns the top-level boxes of the finished file.
std::vector<std::pair<std::string, uint64_t>> write_head_of(const std::string &target, size_t pps_pad, uint32_t n) {
  bytes pps = kPps;
  pps.insert(pps.end(), pps_pad, 0x55);
  mp4_test::h264_record h(kSps, pps);
  mp4_test::aac_record a;
  mp4_file *f = mp4_file_create(target.c_str(), "wb", 2);
  mp4_track *v = mp4_test::video_track(f, h);
  mp4_track *s = mp4_test::audio_track(f, a);
  EXPECT_EQ(0, mp4_test::write(v, mp4_test::avcc({kIdr}), 100, true));
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(0, mp4_test::write(s, bytes(6, 2), 64 * i));
  EXPECT_EQ(0, mp4_file_destroy(f));
  return test_support::top_level_boxes(target);
}

TEST_F(Mp4Writer, HeadFillingTheReserveExactlyIsNotRelocated) {
  // Each audio frame adds 8 header bytes, each PPS byte one: first measure,
  // then aim "ftyp" + "moov" + 24 at exactly 4194304.
  const auto probe = write_head_of(path("probe.mp4"), 0, 1000);
  ASSERT_EQ(5u, probe.size());
  const uint64_t moov = probe[2].second - 32;
  const uint64_t want = 4194304 - 24 - 32;
  const size_t pad = static_cast<size_t>((want - moov) % 8);
  const uint32_t n = 1000 + static_cast<uint32_t>((want - moov - pad) / 8);

  const auto exact = write_head_of(path("exact.mp4"), pad, n);
  ASSERT_EQ(5u, exact.size());
  EXPECT_EQ(32 + want, exact[2].second);  // "skip" right after "moov", 8 bytes
  EXPECT_EQ(std::make_pair(std::string("wide"), uint64_t{4194288}), exact[3]);
  EXPECT_EQ(std::make_pair(std::string("mdat"), uint64_t{4194296}), exact[4]);

  const auto over = write_head_of(path("over.mp4"), pad + 1, n);
  ASSERT_EQ(5u, over.size());
  EXPECT_EQ(33 + want, over[2].second);
  EXPECT_EQ(std::make_pair(std::string("wide"), uint64_t{4194289}), over[3]);
  EXPECT_EQ(std::make_pair(std::string("mdat"), uint64_t{4194297}), over[4]);
  reader_ptr r = open_reader(path("over.mp4"));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(4194305u, be32(mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stco"}).data() + 4));
}

TEST_F(Mp4Writer, HeaderLargerThanTheReserveRelocatesTheMedia) {
  const std::string target = path("long.mp4");
  mp4_file *f = mp4_file_create(target.c_str(), "wb", 2);
  mp4_track *v = mp4_test::video_track(f, h264_);
  // 360000 key frames cost 12 header bytes each: more than the 4 MiB reserve.
  const bytes au = mp4_test::avcc({kIdr});
  const uint32_t n = 360000;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(0, mp4_test::write(v, au, 40 * i + 1, true));
  ASSERT_EQ(0, mp4_file_destroy(f));

  const auto boxes = test_support::top_level_boxes(target);
  ASSERT_EQ(5u, boxes.size());
  EXPECT_EQ("moov", boxes[1].first);
  EXPECT_EQ(std::make_pair(std::string("skip"), boxes[2].second), boxes[2]);
  const uint64_t data_start = boxes[4].second + 8;
  EXPECT_GT(data_start, 4194304u);
  EXPECT_EQ(boxes[2].second + 8, boxes[3].second);  // "skip" stays 8 bytes
  EXPECT_EQ(data_start + uint64_t{n} * au.size(), file_size(target));

  reader_ptr r = open_reader(target);
  ASSERT_NE(nullptr, r);
  const bytes stco = mp4_test::trak_box(r.get(), 0, {"mdia", "minf", "stbl", "stco"});
  ASSERT_EQ(4u + 4u * n, stco.size());
  EXPECT_EQ(data_start, be32(stco.data() + 4));
  EXPECT_EQ(data_start + uint64_t{n - 1} * au.size(), be32(stco.data() + 4 + 4 * (n - 1)));
  const bytes media = test_support::read_file(target);
  EXPECT_EQ(au, bytes(media.begin() + static_cast<long>(data_start), media.begin() + static_cast<long>(data_start + au.size())));
  // Nothing but the target is left in the directory.
  EXPECT_EQ(std::string("long.mp4\n"), test_support::run_command("ls " + test_support::shell_quote(dir_.path())).output);
}

}  // namespace
