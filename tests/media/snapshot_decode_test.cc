/*
 * Tests a converter that takes a single H.264 key frame and gives back a JPEG, a scaled-down JPEG
 * or the raw planes. The suite setup encodes one frame for each source with the ffmpeg tool and
 * keeps its NAL units in static vectors, which the tests then join behind start codes, alter and
 * encode as text before calling the converter. Results are judged from outside: by the return
 * code, by the length left in out_len, by the text printed to stdout, and by what ffprobe and
 * ffmpeg make of the output. The tests share the frames and the temporary directory, so they copy
 * a frame before changing it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "media/mh264_jpg.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::command_result;
using test_support::ffmpeg_decode;
using test_support::ffprobe_streams;
using test_support::h264_stream;
using test_support::probe_result;
using test_support::read_file;
using test_support::run_command;
using test_support::shell_quote;
using test_support::split_annexb;

using bytes = std::vector<uint8_t>;

void write_file(const std::string &path, const uint8_t *data, size_t len) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(len));
}

// The NAL units of a picture in its card form (4-byte big-endian lengths).
std::vector<bytes> split_nals(const bytes &unit) {
  // Walks the length prefixes: 00 00 00 02 67 42 gives one unit {67 42} and moves at to 6, where
  // the loop ends. Fewer than four bytes left over are ignored.
  std::vector<bytes> nals;
  for (size_t at = 0; at + 4 <= unit.size();) {
    size_t len = (size_t{unit[at]} << 24) | (size_t{unit[at + 1]} << 16) |
                 (size_t{unit[at + 2]} << 8) | unit[at + 3];
    // A length that runs past the end stops the walk and keeps the units found so far. The
    // subtraction cannot wrap, because the loop condition guarantees at + 4 <= unit.size().
    if (len > unit.size() - at - 4) break;
    nals.emplace_back(unit.begin() + static_cast<long>(at + 4),
                      unit.begin() + static_cast<long>(at + 4 + len));
    at += 4 + len;
  }
  return nals;
}

// Joins NAL units behind start codes of the given length, as the export
// engine rebuilds a card frame.
bytes annexb(const std::vector<bytes> &nals, size_t code_len = 4) {
  bytes s;
  for (const bytes &n : nals) {
    // code_len counts the final 1, so 4 gives 00 00 00 01 and 3 gives 00 00 01. It must be at
    // least 1, or the unsigned subtraction wraps.
    s.insert(s.end(), code_len - 1, 0);
    s.push_back(1);
    s.insert(s.end(), n.begin(), n.end());
  }
  return s;
}

std::string as_text(const bytes &stream) {
  // Room for four characters per three bytes, plus 8 for the rounding: 4 bytes give 16 / 3 + 8 =
  // 13 characters of space. The string is cut to the length the encoder reports, and a negative
  // result becomes an empty string.
  std::string text(stream.size() * 4 / 3 + 8, '\0');
  long n = corvex64_encode(stream.data(), static_cast<long>(stream.size()), text.data(),
                           static_cast<long>(text.size()));
  if (n < 0) return {};
  text.resize(static_cast<size_t>(n));
  return text;
}

// out_len goes in as the capacity and comes back as the length written. It is passed on without a
// look at out.size(), so the caller must keep it no larger than the buffer; several tests set it
// smaller on purpose to provoke the capacity checks.
int32_t convert(int32_t type, const std::string &text, bytes &out, int32_t &out_len) {
  return mh264_jpg_decode(type, text.data(), static_cast<int32_t>(text.size()), out.data(),
                          &out_len);
}

// One key frame per picture size, made once by the ffmpeg tool with x264.
class Snapshot : public testing::Test {
 protected:
  // Runs once before the first test of the suite. Each source names its output file and points at
  // the static vector that receives its NAL units, so a new picture needs a row here, a member and
  // its definition below.
  static void SetUpTestSuite() {
    dir_ = new test_support::temp_dir();
    struct source {
      const char *name, *input, *pix_fmt, *x264;
      std::vector<bytes> *nals;
    };
    for (const source &src : {
             source{"320x240", "testsrc=size=320x240:rate=25", "yuv420p", "", &small_},
             source{"1280x720", "testsrc=size=1280x720:rate=25", "yuv420p", "", &large_},
             source{"yuv444", "testsrc=size=320x240:rate=25", "yuv444p", "", &yuv444_},
             // Limited-range video of known colours, nearly lossless.
             source{"bars", "color=c=0xFD0000:s=64x64,pad=192:64:0:0:0x10C020,pad=320:64:0:0:0x808080",
                    "yuv420p", "-qp 4", &bars_},
             // The same in BT.709, as HD cameras signal it.
             source{"bars709",
                    "color=c=0xFD0000:s=64x64,format=rgb24,pad=192:64:0:0:0x10C020,pad=320:64:0:0:0x808080,"
                    "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                    "yuv420p", "-qp 4 -colorspace bt709 -color_primaries bt709 -color_trc bt709", &bars709_},
             // Fine detail everywhere: about 300 KB of H.264, whose JPEG at
             // quantiser scale 3 exceeds 512 KiB.
             source{"detailed", "testsrc2=size=1920x1080,noise=alls=20:allf=t", "yuv420p", "-crf 27", &detailed_}}) {
      // The file stays in the directory under the source's name; the raw mode test reads
      // 1280x720.h264 again to make its reference.
      std::string path = dir_->path() + "/" + src.name + ".h264";
      ASSERT_EQ(run_command("ffmpeg -loglevel error -y -f lavfi -i " + shell_quote(src.input) +
                            " -frames:v 1 -c:v libx264 " + src.x264 + " -pix_fmt " + src.pix_fmt +
                            " -bsf:v h264_mp4toannexb -f h264 " + shell_quote(path))
                    .status,
                0);
      h264_stream stream = split_annexb(read_file(path));
      ASSERT_FALSE(stream.units.empty());
      ASSERT_TRUE(stream.units[0].key);
      *src.nals = split_nals(stream.units[0].data);
      // The low five bits of a NAL unit's first byte are its type: 7 is a sequence parameter set,
      // 8 a picture parameter set. The tests rely on this order when they take [0] and [1] as the
      // parameter sets, and on at least one more unit for the picture.
      ASSERT_GE(src.nals->size(), 3u);
      ASSERT_EQ((*src.nals)[0][0] & 0x1f, 7);
      ASSERT_EQ((*src.nals)[1][0] & 0x1f, 8);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static const std::string &dir() { return dir_->path(); }

  // Static because googletest builds a new Snapshot object for each test, while the encoded frames
  // have to last for the whole suite.
  static test_support::temp_dir *dir_;
  static std::vector<bytes> small_, large_, yuv444_, bars_, bars709_, detailed_;
};

test_support::temp_dir *Snapshot::dir_ = nullptr;
std::vector<bytes> Snapshot::small_, Snapshot::large_, Snapshot::yuv444_, Snapshot::bars_, Snapshot::bars709_,
    Snapshot::detailed_;

const int32_t k_engine_capacity = 524288;

TEST_F(Snapshot, KeyFrameBecomesAJpegOfThePictureSize) {
  bytes out(k_engine_capacity);
  int32_t out_len = k_engine_capacity;
  ASSERT_EQ(convert(MH264_JPG_TYPE_JPEG, as_text(annexb(small_)), out, out_len), 0);
  // Also keeps the out_len - 2 index below in range. Finding the end marker FF D9 in the last two
  // bytes shows that out_len is the exact length of the JPEG.
  ASSERT_GT(out_len, 100);
  ASSERT_LT(out_len, k_engine_capacity);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(out[static_cast<size_t>(out_len) - 2], 0xFF);
  EXPECT_EQ(out[static_cast<size_t>(out_len) - 1], 0xD9);
  // Quantiser scale 3 everywhere: past the fixed DC entry (8) the luma table
  // is the MPEG-1 intra matrix times 3 / 8 (16 -> 6, 19 -> 7 in zigzag).
  size_t dqt = 2;
  while (dqt + 8 < static_cast<size_t>(out_len) && !(out[dqt] == 0xFF && out[dqt + 1] == 0xDB)) ++dqt;
  // From dqt on come the marker FF DB, two length bytes, the precision and table number at +4,
  // then the entries from +5. So +6 is 16 * 3 / 8 = 6 and +8 is 19 * 3 / 8 = 7 in whole numbers.
  // The search stops while +8 is still inside the JPEG.
  ASSERT_LT(dqt + 8, static_cast<size_t>(out_len));
  EXPECT_EQ(out[dqt + 4], 0x00);  // 8-bit table 0
  EXPECT_EQ(out[dqt + 5], 8);
  EXPECT_EQ(out[dqt + 6], 6);
  EXPECT_EQ(out[dqt + 8], 7);

  std::string jpg = dir() + "/snap.jpg";
  write_file(jpg, out.data(), static_cast<size_t>(out_len));
  probe_result probe = ffprobe_streams(jpg);
  ASSERT_EQ(probe.streams.size(), 1u) << probe.output;
  EXPECT_EQ(probe.streams[0]["codec_name"], "mjpeg");
  EXPECT_EQ(probe.streams[0]["width"], "320");
  EXPECT_EQ(probe.streams[0]["height"], "240");
  command_result decode = ffmpeg_decode(jpg);
  EXPECT_EQ(decode.status, 0);
  // ffmpeg can report a damaged picture and still exit with 0, so the output has to be empty as
  // well.
  EXPECT_EQ(decode.output, "");
}

TEST_F(Snapshot, RawModeCopiesThePlanesAsTheDecoderGivesThem) {
  // A 4:2:0 picture has 921600 luma bytes and two chroma planes of 230400 each.
  const int32_t needed = 1280 * 720 * 3 / 2;  // 1382400
  bytes out(needed);
  // One byte short, to pin the exact limit. The buffer itself has the full size; only the stated
  // capacity is lower.
  int32_t out_len = needed - 1;
  // googletest allows one stdout capture at a time, so each CaptureStdout needs its
  // GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  EXPECT_EQ(convert(MH264_JPG_TYPE_YUV, as_text(annexb(large_)), out, out_len), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(" failed when buf to small mh264_jpg:"), std::string::npos) << log;
  EXPECT_EQ(out_len, needed - 1);

  out_len = needed;
  ASSERT_EQ(convert(MH264_JPG_TYPE_YUV, as_text(annexb(large_)), out, out_len), 0);
  EXPECT_EQ(out_len, needed);
  std::string h264 = dir() + "/1280x720.h264", yuv = dir() + "/ref.yuv";
  ASSERT_EQ(run_command("ffmpeg -loglevel error -y -i " + shell_quote(h264) +
                        " -f rawvideo -pix_fmt yuv420p " + shell_quote(yuv))
                .status,
            0);
  // out is exactly one frame long, so equality also shows that the reference holds one frame and
  // no more.
  EXPECT_TRUE(read_file(yuv) == out);
}

TEST_F(Snapshot, LargeFrameConvertsAndCapacityIsChecked) {
  // A 400000-byte frame: the picture padded with a filler NAL unit.
  std::vector<bytes> nals = small_;
  size_t frame = annexb(nals).size();
  // The 4 is the start code that annexb puts before the filler: a 10000-byte frame would get
  // 389996 bytes of filler, 390000 with its code.
  bytes filler(400000 - frame - 4, 0xFF);
  // 0x0C is NAL type 12, filler data, whose payload is FF bytes closed by the stop bit in 0x80. No
  // zero bytes occur, so the unit cannot contain a start code.
  filler[0] = 0x0C;
  filler.back() = 0x80;
  nals.push_back(filler);
  ASSERT_EQ(annexb(nals).size(), 400000u);
  bytes out(k_engine_capacity);
  int32_t out_len = k_engine_capacity;
  EXPECT_EQ(convert(MH264_JPG_TYPE_JPEG, as_text(annexb(nals)), out, out_len), 0);

  // A JPEG longer than the capacity is refused, out_len untouched.
  out_len = 100;
  testing::internal::CaptureStdout();
  EXPECT_EQ(convert(MH264_JPG_TYPE_JPEG, as_text(annexb(small_)), out, out_len), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(", 100 ) failed for dst_len "), std::string::npos) << log;
  EXPECT_EQ(out_len, 100);
}

TEST_F(Snapshot, StreamsWithoutAPictureFail) {
  bytes garbage(3000);
  // Gives 7, 138, 13 and so on. Neighbouring bytes differ by 131 modulo 256, so two zeros never
  // follow each other and no start code can appear inside the garbage.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<bytes> params = {small_[0], small_[1]};
  std::vector<bytes> garbage_picture = {small_[0], small_[1], garbage};
  std::vector<bytes> short_codes = small_;
  // message must appear in the log, and then must appear at or after it, which checks the order in
  // which the failures are reported.
  struct row {
    const char *name;
    std::string text;
    const char *message;
    const char *then;
  };
  const row rows[] = {
      {"SPS and PPS only", as_text(annexb(params)), "( ) failed when get ref len mh264_jpg:",
       "failed when get ext len mh264_jpg:"},
      {"three-byte start codes", as_text(annexb(short_codes, 3)), "failed when get ref len", "failed when get ext len"},
      {"no digit of the alphabet", std::string(400, '!'), "( ) failed with invalid param mh264_jpg:",
       "failed when get ext len"},
      {"4:4:4 picture", as_text(annexb(yuv444_)), "failed when check pix_fmt[", ""},
      {"garbage picture", as_text(annexb(garbage_picture)), "mh264_jpg_decode(", ""},
      {"garbage parameter sets", as_text(annexb({garbage, garbage, garbage})), "mh264_jpg_decode(", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes out(k_engine_capacity);
    int32_t out_len = k_engine_capacity;
    testing::internal::CaptureStdout();
    EXPECT_EQ(convert(MH264_JPG_TYPE_JPEG, r.text, out, out_len), -1);
    std::string log = testing::internal::GetCapturedStdout();
    size_t at = log.find(r.message);
    EXPECT_NE(at, std::string::npos) << log;
    // An empty then matches at once when message was found. If message is missing, at is npos and
    // this check fails too.
    EXPECT_NE(log.find(r.then, at), std::string::npos) << log;
    EXPECT_EQ(out_len, k_engine_capacity);
  }
}

// The picture's pixels as 8-bit RGB, as a JPEG reader shows them.
bytes jpeg_rgb(const std::string &dir, const bytes &jpeg, int32_t len) {
  const std::string jpg = dir + "/rgb.jpg", rgb = dir + "/rgb.raw";
  write_file(jpg, jpeg.data(), static_cast<size_t>(len));
  // Callers compare the size of the result with the expected picture, so the empty vector returned
  // on failure shows up there. Both files are overwritten on each call.
  if (run_command("ffmpeg -loglevel error -y -i " + shell_quote(jpg) + " -f rawvideo -pix_fmt rgb24 " +
                  shell_quote(rgb)).status != 0)
    return {};
  return read_file(rgb);
}

TEST_F(Snapshot, JpegShowsTheColoursOfTheVideo) {
  // Both videos must give the same RGB values. JPEG readers assume the BT.601 matrix, so BT.709
  // planes copied unchanged would show shifted colours.
  for (const std::vector<bytes> *video : {&bars_, &bars709_}) {
    SCOPED_TRACE(video == &bars_ ? "BT.601" : "BT.709");
    bytes out(k_engine_capacity);
    int32_t out_len = k_engine_capacity;
    ASSERT_EQ(convert(MH264_JPG_TYPE_JPEG, as_text(annexb(*video)), out, out_len), 0);
    const bytes rgb = jpeg_rgb(dir(), out, out_len);
    ASSERT_EQ(rgb.size(), 320u * 64u * 3u);
    struct bar {
      int x;
      int r, g, b;
    };
    // The bars cover columns 0-63, 64-191 and 192-319, and each x is the middle of one, away from
    // the edges where subsampled chroma mixes neighbours. The values are the source colours in
    // decimal: 0x10C020 is 16, 192, 32.
    for (const bar &want : {bar{32, 253, 0, 0}, bar{128, 16, 192, 32}, bar{256, 128, 128, 128}}) {
      // Row 32 of 64, three bytes per pixel: for x = 32 the offset is (32 * 320 + 32) * 3 = 30816.
      const uint8_t *px = rgb.data() + (32 * 320 + want.x) * 3;
      SCOPED_TRACE(want.x);
      EXPECT_NEAR(px[0], want.r, 4);
      EXPECT_NEAR(px[1], want.g, 4);
      EXPECT_NEAR(px[2], want.b, 4);
    }
  }
}

// The browser's thumbnails: scaled down in proportion (never up), in the
// video's colours, from the byte stream itself.
TEST_F(Snapshot, ThumbnailIsScaledDownInProportion) {
  struct want {
    const std::vector<bytes> *video;
    int32_t max_width;
    const char *width, *height;
  };
  // 1280x720 limited to 320 gives 720 * 320 / 1280 = 180 lines. The small picture keeps its size
  // at a limit equal to its width and at a larger one. The odd limit 161 gives an even 160, and 64
  // * 160 / 320 = 32 lines.
  for (const want &w : {want{&large_, 320, "320", "180"}, want{&small_, 320, "320", "240"},
                        want{&small_, 1000, "320", "240"}, want{&bars709_, 161, "160", "32"}}) {
    SCOPED_TRACE(w.max_width);
    const bytes stream = annexb(*w.video);
    bytes out(k_engine_capacity);
    int32_t out_len = k_engine_capacity;
    ASSERT_EQ(mh264_jpg_thumbnail(stream.data(), static_cast<int32_t>(stream.size()), w.max_width, out.data(), &out_len),
              0);
    const std::string jpg = dir() + "/thumb.jpg";
    write_file(jpg, out.data(), static_cast<size_t>(out_len));
    probe_result probe = ffprobe_streams(jpg);
    ASSERT_EQ(probe.streams.size(), 1u) << probe.output;
    EXPECT_EQ(probe.streams[0]["width"], w.width);
    EXPECT_EQ(probe.streams[0]["height"], w.height);
    // Only the bars have known colours to compare.
    if (w.video != &bars709_) continue;
    const bytes rgb = jpeg_rgb(dir(), out, out_len);
    ASSERT_EQ(rgb.size(), 160u * 32u * 3u);
    // At half size the red bar covers columns 0-31, so (16, 16) is its centre.
    const uint8_t *red = rgb.data() + (16 * 160 + 16) * 3;
    EXPECT_NEAR(red[0], 253, 6);
    EXPECT_NEAR(red[1], 0, 6);
  }
  const bytes params = annexb({small_[0], small_[1]});
  bytes out(k_engine_capacity);
  int32_t out_len = k_engine_capacity;
  // Three refusals share one out_len, which is checked once after the last: parameter sets without
  // a picture, a width limit of 1, and a stream length of 0.
  EXPECT_EQ(mh264_jpg_thumbnail(params.data(), static_cast<int32_t>(params.size()), 320, out.data(), &out_len), -1);
  const bytes stream = annexb(small_);
  EXPECT_EQ(mh264_jpg_thumbnail(stream.data(), static_cast<int32_t>(stream.size()), 1, out.data(), &out_len), -1);
  EXPECT_EQ(mh264_jpg_thumbnail(stream.data(), 0, 320, out.data(), &out_len), -1);
  EXPECT_EQ(out_len, k_engine_capacity);
}

TEST_F(Snapshot, DamagedKeyFramesFail) {
  // Type 5 is a slice of an IDR picture. It is searched for because other units, such as SEI, may
  // stand between the parameter sets and the slice.
  size_t idr = 0;
  while (idr < small_.size() && (small_[idr][0] & 0x1f) != 5) ++idr;
  ASSERT_LT(idr, small_.size());
  std::vector<bytes> truncated = small_;
  truncated[idr].resize(truncated[idr].size() / 2);
  std::vector<bytes> garbage = small_;
  // The first 8 bytes stay, so the unit keeps its type and the start of its slice header, and the
  // damage lies in what follows. As the step 167 is not a multiple of 256, no two zeros meet and
  // no false start code arises.
  for (size_t i = 8; i < garbage[idr].size(); ++i) garbage[idr][i] = static_cast<uint8_t>(i * 167 + 13);
  struct row {
    const char *name;
    // A reference, not a copy: the vectors must outlive the rows, as the locals above and the
    // static small_ do.
    const std::vector<bytes> &nals;
    int32_t result;
  };
  for (const row &r : {row{"intact", small_, 0}, row{"cut in half", truncated, -1},
                       row{"garbage slice data", garbage, -1}}) {
    SCOPED_TRACE(r.name);
    bytes out(k_engine_capacity);
    int32_t out_len = k_engine_capacity;
    testing::internal::CaptureStdout();
    EXPECT_EQ(convert(MH264_JPG_TYPE_JPEG, as_text(annexb(r.nals)), out, out_len), r.result);
    const std::string log = testing::internal::GetCapturedStdout();
    if (r.result != 0) {
      EXPECT_NE(log.find("failed when decode with errors[0x"), std::string::npos) << log;
      EXPECT_EQ(out_len, k_engine_capacity);
    }
  }
}

TEST_F(Snapshot, DetailedHdKeyFrameGivesAJpeg) {
  const std::string text = as_text(annexb(detailed_));
  // A buffer sized from the picture takes it at quantiser scale 3 ...
  const int32_t picture = 1920 * 1080 * 3 / 2;
  bytes out(static_cast<size_t>(picture));
  int32_t out_len = picture;
  ASSERT_EQ(convert(MH264_JPG_TYPE_JPEG, text, out, out_len), 0);
  // Shows that the JPEG at scale 3 really is too long for 512 KiB; without this the second half
  // would not reach the coarser scale.
  EXPECT_GT(out_len, k_engine_capacity);
  // ... a 512 KiB one at a coarser scale.
  out_len = k_engine_capacity;
  testing::internal::CaptureStdout();
  // out_len had to be set again, since the first call replaced it with the JPEG's length. The
  // buffer still has 3110400 bytes, so the stated capacity alone forces the coarser scale.
  ASSERT_EQ(convert(MH264_JPG_TYPE_JPEG, text, out, out_len), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("at qscale 3 does not fit, trying 6"), std::string::npos) << log;
  EXPECT_LE(out_len, k_engine_capacity);
  const std::string jpg = dir() + "/detailed.jpg";
  write_file(jpg, out.data(), static_cast<size_t>(out_len));
  probe_result probe = ffprobe_streams(jpg);
  ASSERT_EQ(probe.streams.size(), 1u) << probe.output;
  EXPECT_EQ(probe.streams[0]["width"], "1920");
  EXPECT_EQ(probe.streams[0]["height"], "1080");
  EXPECT_EQ(ffmpeg_decode(jpg).output, "");
}

TEST_F(Snapshot, MissingArgumentsAreRefused) {
  std::string text = as_text(annexb(small_));
  const auto len = static_cast<int32_t>(text.size());
  bytes out(16);
  // Each call below has one bad argument and is otherwise valid, so a refusal can be traced to
  // that argument. The 16 in the expected log text is cap, which must still be 16 after the failed
  // calls.
  int32_t cap = 16, zero = 0, negative = -5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(mh264_jpg_decode(1, nullptr, len, out.data(), &cap), -1);
  EXPECT_EQ(mh264_jpg_decode(1, text.data(), 0, out.data(), &cap), -1);
  EXPECT_EQ(mh264_jpg_decode(1, text.data(), -1, out.data(), &cap), -1);
  EXPECT_EQ(mh264_jpg_decode(1, text.data(), len, nullptr, &cap), -1);
  EXPECT_EQ(mh264_jpg_decode(1, text.data(), len, out.data(), nullptr), -1);
  EXPECT_EQ(mh264_jpg_decode(1, text.data(), len, out.data(), &zero), -1);
  EXPECT_EQ(mh264_jpg_decode(1, text.data(), len, out.data(), &negative), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(", 16 ) failed with invalid param mh264_jpg:"), std::string::npos) << log;
  EXPECT_EQ(cap, 16);
}

TEST_F(Snapshot, ConcurrentCallsAllSucceed) {
  const std::string text = as_text(annexb(small_));
  // -9 is neither of the results the tests expect, 0 and -1, so a slot that was never written
  // stands out.
  std::vector<int32_t> results(4, -9);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop goes on changing it. Each thread has its own buffer
    // and writes its own element of results, which is never resized, so no lock is needed; text is
    // only read.
    threads.emplace_back([&text, &results, t] {
      bytes out(k_engine_capacity);
      int32_t out_len = k_engine_capacity;
      results[t] = convert(MH264_JPG_TYPE_JPEG, text, out, out_len);
    });
  }
  // The results may be read only after the joins, which also make the threads' writes visible
  // here.
  for (std::thread &th : threads) th.join();
  for (int32_t r : results) EXPECT_EQ(r, 0);
}

}  // namespace
