// The reader: what the writer wrote comes back; unknown or damaged boxes
// are refused; the AAC descriptor is found with or without its ES tag.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "media/mp4_lib.h"
#include "media/mp4_read.h"
#include "tests/media/mp4_test_samples.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using mp4_test::bytes;

// The size counts the 8 header bytes and is stored big-endian, so 4 content bytes give 0, 0, 0,
// 12. Empty content skips the copy, since data() of an empty vector may be null.
bytes box(const char *type, const bytes &content) {
  const uint32_t size = static_cast<uint32_t>(content.size() + 8);
  bytes b(size);
  b[0] = uint8_t(size >> 24);
  b[1] = uint8_t(size >> 16);
  b[2] = uint8_t(size >> 8);
  b[3] = uint8_t(size);
  memcpy(b.data() + 4, type, 4);
  if (!content.empty()) memcpy(b.data() + 8, content.data(), content.size());
  return b;
}

// Four zero bytes for version and flags come before the content, so 96 bytes of content make a box
// of 108.
bytes full(const char *type, const bytes &content) {
  bytes c = {0, 0, 0, 0};
  c.insert(c.end(), content.begin(), content.end());
  return box(type, c);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The stream is closed on return, so the bytes are on file before a caller opens the path. An
// existing file is overwritten, which the writer's own "wb" mode refuses to do.
void save(const std::string &path, const bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// unique_ptr does not call this for null, so a refused open needs no special handling.
struct reader_deleter {
  void operator()(mp4_file *f) const { mp4_file_destroy(f); }
};
using reader_ptr = std::unique_ptr<mp4_file, reader_deleter>;

class Mp4Reader : public ::testing::Test {
 protected:
  std::string path(const char *name = "in.mp4") const { return dir_.path() + "/" + name; }

  // Writes a short file with the chosen tracks.
  void write_file(const std::string &p, bool video, bool audio) {
    // The path must be unused, as "wb" refuses an existing name.
    mp4_file *f = mp4_file_create(p.c_str(), "wb", 2);
    ASSERT_NE(nullptr, f);
    mp4_test::h264_record h;
    mp4_test::aac_record a;
    mp4_track *v = video ? mp4_test::video_track(f, h) : nullptr;
    mp4_track *s = audio ? mp4_test::audio_track(f, a) : nullptr;
    for (uint32_t i = 0; i < 10; ++i) {
      if (v != nullptr) {
        // Each picture is a key frame, because the writer drops video until the first one.
        ASSERT_EQ(0, mp4_test::write(v, mp4_test::avcc({mp4_test::kIdr}), 40 * i, true));
      }
      if (s != nullptr) {
        ASSERT_EQ(0, mp4_test::write(s, bytes(12, 3), 64 * i));
      }
    }
    ASSERT_EQ(0, mp4_file_destroy(f));
  }

  // Runs the file-level parser alone.
  int32_t parse(const bytes &data) {
    // Only the stream and the root box are set up, so the result is that of the box parser,
    // without the search for tracks that mp4_file_create adds. Both are released by hand because
    // the mp4_file lives on the stack.
    save(path("parse.mp4"), data);
    mp4_file f{};
    EXPECT_EQ(0, mp4_stream_open_read(&f.stream, path("parse.mp4").c_str()));
    EXPECT_EQ(0, new_box(&f.root, nullptr, "mp4 ", 0));
    const int32_t ret = mp4_parse_file(&f);
    mp4_stream_close(&f.stream);
    mp4_box_free(f.root);
    return ret;
  }

  test_support::temp_dir dir_;
};

TEST_F(Mp4Reader, ReadsBackWhatTheWriterWrote) {
  write_file(path(), true, true);
  reader_ptr r(mp4_file_create(path().c_str(), "rb", 2));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, r->write_mode);
  EXPECT_EQ(0, r->large_mode);
  ASSERT_EQ(1u, r->h264.sps_count);
  ASSERT_EQ(1u, r->h264.pps_count);
  const mp4_h264_data *sps = r->h264.sps.list;
  EXPECT_EQ(mp4_test::kSps, bytes(sps->data, sps->data + sps->len));
  EXPECT_EQ(320u, sps->width);
  EXPECT_EQ(240u, sps->height);
  const mp4_h264_data *pps = r->h264.pps.list;
  EXPECT_EQ(mp4_test::kPps, bytes(pps->data, pps->data + pps->len));
  ASSERT_EQ(1u, r->aac.count);
  const mp4_aac_data *aac = r->aac.adts.list;
  // The configuration 0x14 0x08 splits into 00010, 1000 and 0001: object type 2, rate index 8
  // (16000 Hz) and one channel.
  EXPECT_EQ(2u, aac->object_type);
  EXPECT_EQ(8u, aac->sr_idx);
  EXPECT_EQ(1u, aac->channels);
  EXPECT_EQ(mp4_test::kAacConfig, bytes(aac->data, aac->data + aac->len));
}

TEST_F(Mp4Reader, TrackKindsDecideWhetherTheFileOpens) {
  write_file(path("audio.mp4"), false, true);
  reader_ptr audio(mp4_file_create(path("audio.mp4").c_str(), "r", 1));
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(0u, audio->h264.sps_count);
  EXPECT_EQ(1u, audio->aac.count);

  write_file(path("video.mp4"), true, false);
  reader_ptr video(mp4_file_create(path("video.mp4").c_str(), "rb", 2));
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(0u, video->aac.count);

  // A well-formed "moov" without a "trak": the parser accepts such a header in the next test, but
  // opening needs at least one usable track.
  const bytes mvhd = full("mvhd", bytes(96, 0));
  save(path("empty.mp4"), cat({box("ftyp", bytes(24, 0)), box("moov", mvhd), box("mdat", bytes(4, 0))}));
  EXPECT_EQ(nullptr, mp4_file_create(path("empty.mp4").c_str(), "rb", 2));
}

TEST_F(Mp4Reader, UnknownOrDamagedBoxesAreRefused) {
  const bytes mvhd = full("mvhd", bytes(96, 0));
  const bytes ftyp = box("ftyp", bytes(24, 0));
  EXPECT_EQ(0, parse(cat({ftyp, box("moov", mvhd)})));
  // A trailing partial header ends the parse without failing it.
  EXPECT_EQ(0, parse(cat({ftyp, box("moov", mvhd), bytes{0, 0, 1}})));
  EXPECT_EQ(-10, parse(cat({ftyp, box("moov", cat({mvhd, box("uuid", bytes(16, 0))}))})));
  EXPECT_EQ(-10, parse(cat({ftyp, box("junk", bytes(4, 0))})));
  // The unknown box sits at the bottom of four nested containers, so the refusal has to travel up
  // through each level.
  EXPECT_EQ(-10, parse(cat({ftyp, box("moov", cat({mvhd, box("trak", box("mdia", box("minf", box("xxxx", {}))))}))})));
  // Sizes that do not fit their container.
  bytes too_big = cat({ftyp, box("moov", mvhd)});
  // "ftyp" fills bytes 0 to 31, so byte 35 is the low byte of the "moov" size: 116 becomes 117,
  // one past the end of the file.
  too_big[35] += 1;
  EXPECT_EQ(-10, parse(too_big));
  bytes child_too_big = cat({ftyp, box("moov", mvhd)});
  // Byte 43 is the low byte of the "mvhd" size: 108 becomes 112, while "moov" has only 108 bytes
  // for its children.
  child_too_big[43] += 4;
  EXPECT_EQ(-10, parse(child_too_big));
  // A size of 4 is less than the box's own 8-byte header.
  EXPECT_EQ(-10, parse(cat({ftyp, box("moov", bytes{0, 0, 0, 4, 'm', 'v', 'h', 'd'})})));

  // The written file refused once "moov" carries an unknown box.
  write_file(path(), true, true);
  bytes written = test_support::read_file(path());
  // Shows that the file opens before it is changed. The temporary reader is closed at the end of
  // this statement, ahead of the rewrite below.
  EXPECT_NE(nullptr, reader_ptr(mp4_file_create(path().c_str(), "rb", 2)));
  // "ftyp" takes 32 bytes and the "moov" header 8. The check below confirms the offset before the
  // type is overwritten; the size stays, so only the name is wrong.
  const uint32_t mvhd_at = 32 + 8;
  ASSERT_EQ(0, memcmp(written.data() + mvhd_at + 4, "mvhd", 4));
  memcpy(written.data() + mvhd_at + 4, "uuid", 4);
  save(path(), written);
  EXPECT_EQ(nullptr, mp4_file_create(path().c_str(), "rb", 2));
}

TEST_F(Mp4Reader, AacConfigIsFoundWithOrWithoutTheEsTag) {
  // A sound track whose "stsd" holds one "mp4a" entry built from parts.
  auto tree_with_entry = [](const bytes &descriptors) {
    // 36 bytes are the 8-byte box header and the 28 bytes of fixed sound entry fields; "esds"
    // follows them as a child. The size is filled in afterwards, when the full length is known.
    bytes entry(36, 0);
    bytes esds = full("esds", descriptors);
    entry.insert(entry.end(), esds.begin(), esds.end());
    const uint32_t size = static_cast<uint32_t>(entry.size());
    entry[0] = uint8_t(size >> 24);
    entry[1] = uint8_t(size >> 16);
    entry[2] = uint8_t(size >> 8);
    entry[3] = uint8_t(size);
    memcpy(entry.data() + 4, "mp4a", 4);
    bytes hdlr(20, 0);
    // The handler type follows a 4-byte field, and "soun" marks the track as sound.
    memcpy(hdlr.data() + 4, "soun", 4);
    const bytes stsd = full("stsd", cat({bytes{0, 0, 0, 1}, entry}));
    return box("trak", box("mdia", cat({full("hdlr", hdlr), box("minf", box("stbl", stsd))})));
  };
  // Tag 0x04 declares 20 bytes: 13 of its own fields and the 7 of the nested tag 0x05. The final
  // 0x12 0x10 splits into 00010, 0100 and 0010: object type 2, rate index 4, two channels.
  const bytes dec = {0x04, 0x80, 0x80, 0x80, 20, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0x05, 0x80, 0x80, 0x80, 2, 0x12, 0x10};
  struct esds_case {
    bytes descriptors;
    int32_t ret;
  };
  // Lengths occur in the 4-byte form (0x80 0x80 0x80 34) and as a single byte (34). The last case
  // keeps 20 of the 25 decoder bytes and so ends inside the length of tag 0x05.
  const std::vector<esds_case> cases = {
      {cat({bytes{0x03, 0x80, 0x80, 0x80, 34, 0, 1, 0}, dec, bytes{0x06, 1, 2}}), 0},  // 4-byte lengths
      {cat({bytes{0, 0, 0}, dec}), 0},                                                   // no ES tag
      {cat({bytes{0x03, 10, 0, 1, 0}, dec}), -11},                                       // ES length too short
      {cat({bytes{0x03, 34, 0, 1, 0, 0x07}, bytes(dec.begin() + 1, dec.end())}), -11},   // wrong tag
      {cat({bytes{0x03, 34, 0, 1, 0}, bytes(dec.begin(), dec.begin() + 20)}), -11},      // cut short
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const bytes moov = box("moov", tree_with_entry(cases[i].descriptors));
    mp4_box *root = nullptr;
    ASSERT_EQ(0, new_box(&root, nullptr, "mp4 ", 0));
    mp4_box *node = nullptr;
    ASSERT_EQ(0, mp4_fill_box(root, "moov", moov.data(), moov.size(), 0, &node));
    // The parser gets the children only, hence the 8 bytes skipped. It must succeed for the
    // damaged descriptors too: they are refused later, by mp4_get_aac_configure with -11.
    ASSERT_EQ(0, mp4_moov_parse(node, moov.data() + 8, moov.size() - 8)) << i;
    mp4_aac aac{};
    EXPECT_EQ(cases[i].ret, mp4_get_aac_configure(root, &aac)) << i;
    if (cases[i].ret == 0) {
      // Stops the test before the list is dereferenced if no configuration was stored.
      ASSERT_EQ(1u, aac.count) << i;
      EXPECT_EQ(2u, aac.adts.list->object_type);
      EXPECT_EQ(4u, aac.adts.list->sr_idx);
      EXPECT_EQ(2u, aac.adts.list->channels);
    }
    // Runs for the refused cases as well, so each pass starts with a new record and a new tree.
    mp4_aac_clear(&aac);
    mp4_box_free(root);
  }
}

}  // namespace
