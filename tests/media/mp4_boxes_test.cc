// The box tree: exact bytes of the sample entries and header boxes, the
// sample tables, the duration merge and the switch to 64-bit offsets.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mp4_tree.h"
#include "tests/media/mp4_test_samples.h"

namespace {

using mp4_test::be32;
using mp4_test::be64;
using mp4_test::bytes;

// Frees through mp4_box_free, so a failed ASSERT, which returns early, still releases the box.
struct box_deleter {
  void operator()(mp4_box *b) const { mp4_box_free(b); }
};
using box_ptr = std::unique_ptr<mp4_box, box_deleter>;

// Uses EXPECT because ASSERT needs a function returning void. The box has no parent, so the
// returned pointer is its owner.
box_ptr make_box(const char *type, bool full) {
  mp4_box *b = nullptr;
  EXPECT_EQ(0, new_box(&b, nullptr, type, full ? 1 : 0));
  return box_ptr(b);
}

// For full boxes: size counts the 12 header bytes (size, type, version and flags), but data starts
// behind them. Sample entries differ, as their data includes the header, and the entry tests
// compare them whole.
bytes content(const mp4_box *b) { return b->size > 12 ? bytes(b->data, b->data + (b->size - 12)) : bytes(); }

void append(bytes *out, std::initializer_list<uint8_t> b) { out->insert(out->end(), b); }
void append(bytes *out, const std::string &s) { out->insert(out->end(), s.begin(), s.end()); }
void zeros(bytes *out, size_t n) { out->insert(out->end(), n, 0); }

TEST(Mp4Entries, AacEntryFor16kMonoIsByteExact) {
  box_ptr e = make_box("mp4a", false);
  ASSERT_EQ(0, set_aac_audio_sample_desc(e.get(), 1, 16000, 2, 8, 1));
  bytes want;
  // 78 is 36 bytes of audio entry plus the 42 of "esds", whose size closes the run before its
  // name.
  append(&want, {0, 0, 0, 78});
  append(&want, "mp4a");
  zeros(&want, 6);
  append(&want, {0, 1});
  zeros(&want, 8);
  append(&want, {0, 1, 0, 16, 0, 0, 0, 0, 0x3E, 0x80, 0, 0, 0, 0, 0, 42});
  append(&want, "esds");
  // Nested descriptor lengths: 28 covers 3 bytes of its own, the 0x04 descriptor (2 + 20) and the
  // 0x06 one (3). The 20 covers 13 bytes and the 0x05 descriptor (2 + 5).
  append(&want, {0, 0, 0, 0, 0x03, 28, 0, 0, 0, 0x04, 20, 0x40, 0x15});
  zeros(&want, 11);
  // 0x14 0x08 packs object type 2, rate index 8 (16000 Hz) and one channel into 5, 4 and 4 bits.
  append(&want, {0x05, 5, 0x14, 0x08, 0x56, 0xE5, 0x40, 0x06, 1, 2});
  ASSERT_EQ(78u, e->size);
  EXPECT_EQ(want, bytes(e->data, e->data + e->size));
}

TEST(Mp4Entries, AvcEntryWithOneSpsAndOnePpsIsByteExact) {
  mp4_test::h264_record h;
  // The entry's picture size is expected to come from the first SPS record: 320 is 0x0140 and 240
  // is 0x00F0.
  h.rec.sps.list->width = 320;
  h.rec.sps.list->height = 240;
  box_ptr e = make_box("avc1", false);
  ASSERT_EQ(0, set_h264_visual_sample_desc(e.get(), 1, "H.264 video", 11, &h.rec));
  const bytes &sps = mp4_test::kSps;
  const bytes &pps = mp4_test::kPps;
  bytes want;
  // 105 is 86 bytes of visual entry plus 19 of "avcC" around the parameter sets. The cast keeps
  // one byte, so the total must stay below 256.
  append(&want, {0, 0, 0, static_cast<uint8_t>(105 + sps.size() + pps.size())});
  append(&want, "avc1");
  zeros(&want, 6);
  append(&want, {0, 1});
  zeros(&want, 16);
  // 0x48 is 72 dpi in 16.16 fixed point, for each direction. The last two bytes are the frame
  // count's low byte and the name's length.
  append(&want, {0x01, 0x40, 0x00, 0xF0, 0, 0x48, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 1, 11});
  append(&want, "H.264 video");
  // The name field is 32 bytes whatever the name: 1 length byte, 11 characters and 20 of padding.
  zeros(&want, 20);
  append(&want, {0, 0x18, 0xFF, 0xFF, 0, 0, 0, static_cast<uint8_t>(19 + sps.size() + pps.size())});
  append(&want, "avcC");
  // Profile, compatibility and level repeat the SPS bytes behind its NAL header. 0xFF ends in 3,
  // meaning 4-byte NAL lengths, and 0xE1 ends in 1, the SPS count.
  append(&want, {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())});
  want.insert(want.end(), sps.begin(), sps.end());
  append(&want, {1, 0, static_cast<uint8_t>(pps.size())});
  want.insert(want.end(), pps.begin(), pps.end());
  EXPECT_EQ(want, bytes(e->data, e->data + e->size));
}

TEST(Mp4Entries, CompressorNameIsASettingOfAtMost31Bytes) {
  char name[32];
  ASSERT_EQ(11u, mp4_compressor_name(name));
  EXPECT_STREQ("H.264 video", name);
  EXPECT_EQ(-2, mp4_set_compressor_name(std::string(32, 'x').c_str(), 32));
  ASSERT_EQ(0, mp4_set_compressor_name(std::string(31, 'y').c_str(), 31));
  EXPECT_EQ(31u, mp4_compressor_name(name));
  EXPECT_EQ(std::string(31, 'y'), std::string(name, 31));
  // The name is shared state that outlives the test, so the default goes back for whatever runs
  // next, including a repeat of this test.
  ASSERT_EQ(0, mp4_set_compressor_name("H.264 video", 11));
}

TEST(Mp4Boxes, HeaderBoxesHaveTheirSizesAndFields) {
  box_ptr ftyp = make_box("ftyp", false);
  ASSERT_EQ(0, set_ftyp_box(ftyp.get(), "isom", 4, 512, "isomiso2avc1mp41", 16));
  EXPECT_EQ(32u, ftyp->size);
  // memcmp, as the version's zero bytes would end a string comparison. 512 is 0x0200.
  EXPECT_EQ(0, memcmp(ftyp->data, "isom\0\0\x02\0isomiso2avc1mp41", 24));

  box_ptr hdlr = make_box("hdlr", true);
  ASSERT_EQ(0, set_hdlr_box(hdlr.get(), 0, "vide", MP4_HANDLER_NAME, 21));
  ASSERT_EQ(54u, hdlr->size);
  EXPECT_EQ(0, memcmp(hdlr->data + 4, "vide", 4));
  // Comparing 22 bytes includes the terminator behind the 21 characters: 12 + 20 + 22 = 54.
  EXPECT_EQ(0, memcmp(hdlr->data + 20, "author:corvexlabworks", 22));

  box_ptr tkhd = make_box("tkhd", true);
  // The time has its top bit set, so it must pass through as unsigned.
  ASSERT_EQ(0, set_tkhd_box(tkhd.get(), 0, 2, 1000, 1, 320, 240, 0xE1234567));
  ASSERT_EQ(92u, tkhd->size);
  EXPECT_EQ(3u, tkhd->version_flags);
  EXPECT_EQ(0xE1234567u, be32(tkhd->data));
  EXPECT_EQ(0xE1234567u, be32(tkhd->data + 4));
  EXPECT_EQ(2u, be32(tkhd->data + 8));
  // Volume 1.0 in 8.8 fixed point. Width and height below are 16.16.
  EXPECT_EQ(0x0100u, mp4_test::be16(tkhd->data + 32));
  EXPECT_EQ(320u << 16, be32(tkhd->data + 72));
  EXPECT_EQ(240u << 16, be32(tkhd->data + 76));

  box_ptr mvhd = make_box("mvhd", true);
  ASSERT_EQ(0, set_mvhd_box(mvhd.get(), 0, 1000, 5000, 3, 7));
  ASSERT_EQ(108u, mvhd->size);
  // The last matrix element is 1.0 in 2.30 fixed point, unlike the 16.16 ones.
  EXPECT_EQ(0x40000000u, be32(mvhd->data + 64));
  EXPECT_EQ(3u, be32(mvhd->data + 92));
  EXPECT_EQ(7u, be32(mvhd->data + 4));
  // A second call replaces the content.
  ASSERT_EQ(0, set_mvhd_box(mvhd.get(), 0, 1000, 6000, 3, 7));
  // Appending instead would have given 108 + 96 = 204.
  EXPECT_EQ(108u, mvhd->size);

  box_ptr mdhd = make_box("mdhd", true);
  ASSERT_EQ(0, set_mdhd_box(mdhd.get(), 0, 1000, 62, MP4_LANGUAGE, 9));
  ASSERT_EQ(32u, mdhd->size);
  EXPECT_EQ(62u, be32(mdhd->data + 12));
  // "eng" as three 5-bit letters counted from 'a' = 1: 5, 14, 7, so 5 * 1024 + 14 * 32 + 7 =
  // 0x15C7.
  EXPECT_EQ(0x15C7u, mp4_test::be16(mdhd->data + 16));
  EXPECT_EQ(9u, be32(mdhd->data));

  // An empty edit of 1500 ms, then the media from their start.
  box_ptr elst = make_box("elst", true);
  ASSERT_EQ(0, set_elst_box(elst.get(), 1500, 9000, 0));
  // The entry count, then duration, media time and rate for each edit. Media time 0xFFFFFFFF (-1)
  // marks the empty one, and 0x10000 is rate 1.0.
  EXPECT_EQ((std::vector<uint32_t>{2, 1500, 0xFFFFFFFF, 0x10000, 9000, 0, 0x10000}),
            mp4_test::words(bytes(elst->data, elst->data + (elst->size - 12)), 0));
  // The media from 700 ms on, from the movie's start.
  ASSERT_EQ(0, set_elst_box(elst.get(), 0, 9000, 700));
  EXPECT_EQ((std::vector<uint32_t>{1, 9000, 700, 0x10000}),
            mp4_test::words(bytes(elst->data, elst->data + (elst->size - 12)), 0));
}

TEST(Mp4Boxes, SettersRefuseBadArguments) {
  box_ptr full = make_box("xxxx", true);
  box_ptr plain = make_box("xxxx", false);
  // Has no parameter sets, so it is refused even with a name of valid length.
  mp4_h264 empty{};
  const std::vector<std::pair<int32_t, std::function<int32_t()>>> cases = {
      {-3, [&] { return set_ftyp_box(plain.get(), "iso", 3, 0, "isom", 4); }},
      {-3, [&] { return set_ftyp_box(plain.get(), "isom", 4, 0, "iso", 3); }},
      {-3, [&] { return set_mvhd_box(full.get(), 0, 1000, 0, 1, 0); }},
      {-3, [&] { return set_tkhd_box(full.get(), 0, 0, 10, 0, 0, 0, 0); }},
      {-3, [&] { return set_mdhd_box(full.get(), 0, 0, 10, 0, 0); }},
      {-2, [&] { return set_hdlr_box(full.get(), 0, "vide", "x", 0); }},
      {-2, [&] { return set_elst_box(full.get(), 10, 0, 0); }},
      {-2, [&] { return set_aac_audio_sample_desc(plain.get(), 1, 16000, 3, 8, 1); }},
      {-2, [&] { return set_aac_audio_sample_desc(plain.get(), 1, 16000, 2, 16, 1); }},
      {-2, [&] { return set_aac_audio_sample_desc(plain.get(), 0, 16000, 2, 8, 1); }},
      {-2, [&] { return set_h264_visual_sample_desc(plain.get(), 1, "x", 32, &empty); }},
      {-2, [&] { return set_h264_visual_sample_desc(plain.get(), 1, "x", 1, &empty); }},
      {-2, [&] { return set_stts_box(full.get(), 0, 40); }},
      {-2, [&] { return set_stsz_box(full.get(), 0); }},
      {-2, [&] { return set_stss_box(nullptr, 1); }},
      {-3, [&] { return set_trak_box(plain.get(), 0); }},
      {-2, [&] { return set_stbl_box(plain.get(), 0); }},
      {-2, [&] { return set_mdat_box(nullptr, 1); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second()) << "case " << i;
  // Still the bare header: none of the refused calls left content behind.
  EXPECT_EQ(12u, full->size);
}

TEST(Mp4Tables, AppendsKeepSizeAndEntriesForAMillionSamples) {
  box_ptr stsz = make_box("stsz", true);
  box_ptr stco = make_box("stco", true);
  const uint32_t n = 1000000;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(0, set_stsz_box(stsz.get(), i + 5));
    ASSERT_EQ(0, set_stco_box(stco.get(), 4194304 + i));
  }
  // Before the entries, "stsz" has 12 header bytes, a common size and a count. "stco" has no
  // common size, hence 16.
  ASSERT_EQ(20u + 4u * n, stsz->size);
  ASSERT_EQ(16u + 4u * n, stco->size);
  EXPECT_EQ(n, be32(stsz->data + 4));
  // A common size of 0 says that each sample has its own entry.
  EXPECT_EQ(0u, be32(stsz->data));
  for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 1023u, 65535u, n - 1}) {
    EXPECT_EQ(i + 5, be32(stsz->data + 8 + 4 * i));
    EXPECT_EQ(4194304 + i, be32(stco->data + 4 + 4 * i));
  }
}

TEST(Mp4Tables, SttsRunsMerge) {
  struct merge_case {
    std::vector<uint32_t> deltas;
    std::vector<uint32_t> runs;  // count, delta, ...
  };
  const std::vector<merge_case> cases = {
      {{62, 40, 40, 41}, {1, 62, 2, 40, 1, 41}},
      {{40, 40, 40}, {3, 40}},
      {{62}, {1, 62}},  // a lone sample keeps its duration
      {{62, 40, 62, 40}, {1, 62, 1, 40, 1, 62, 1, 40}},
      {{62, 64, 64, 64, 64, 1, 64}, {1, 62, 4, 64, 1, 1, 1, 64}},
  };
  // Only neighbours with equal deltas may merge, since the order carries the timing: 62, 40, 62,
  // 40 stays four runs.
  for (const merge_case &c : cases) {
    box_ptr stts = make_box("stts", true);
    for (uint32_t d : c.deltas) ASSERT_EQ(0, set_stts_box(stts.get(), 1, d));
    ASSERT_EQ(0, mp4_adjust_stts(stts.get()));
    const bytes got = content(stts.get());
    // Two words make one run, so {1, 62, 2, 40, 1, 41} is 3 entries and 16 + 24 = 40 bytes.
    EXPECT_EQ(c.runs.size() / 2, be32(got.data()));
    EXPECT_EQ(c.runs, mp4_test::words(got, 4));
    EXPECT_EQ(16u + 4u * c.runs.size(), stts->size);
  }
}

TEST(Mp4Tree, FixedHeadAndLargeSwitchKeepOffsets) {
  mp4_file file{};
  ASSERT_EQ(0, mp4_file_create_fixed_head(&file));
  // Takes over the tree, so a failed ASSERT below frees it with its children.
  box_ptr root(file.root);
  std::vector<std::string> order;
  mp4_box *c = root->child;
  // type has no terminator, so the length of 4 is needed.
  for (int i = 0; i < root->child_count; ++i, c = c->next) order.emplace_back(reinterpret_cast<char *>(c->type), 4);
  EXPECT_EQ((std::vector<std::string>{"ftyp", "moov", "skip", "wide", "mdat"}), order);
  mp4_box *moov = mp4_box_find(root.get(), "moov");
  ASSERT_EQ(1, moov->child_count);
  EXPECT_TRUE(mp4_box_is(moov->child, "mvhd"));

  // moov / trak / mdia / minf / stbl / stco
  mp4_box *parent = moov;
  for (const char *type : {"trak", "mdia", "minf", "stbl"}) {
    mp4_box *b = nullptr;
    ASSERT_EQ(0, new_box(&b, parent, type, 0));
    mp4_box_append(parent, b);
    parent = b;
  }
  mp4_box *stco = nullptr;
  ASSERT_EQ(0, new_box(&stco, parent, "stco", 1));
  mp4_box_append(parent, stco);
  // The last value is the largest a 32-bit entry holds. It must widen with zeros, not as -1.
  for (uint32_t off : {4194304u, 4200000u, 4294967295u}) ASSERT_EQ(0, set_stco_box(stco, off));

  ASSERT_EQ(0, switch_to_large_file(root.get()));
  EXPECT_EQ(nullptr, mp4_box_find(parent, "stco"));
  mp4_box *co64 = mp4_box_find(parent, "co64");
  // The box is converted in place, so pointers to it stay valid while its type, size and entries
  // change.
  ASSERT_EQ(stco, co64);
  ASSERT_EQ(0, set_co64_box(co64, 0x100000010ULL));
  // 12 header bytes, the count and four 8-byte entries: the three widened ones and the one added
  // after the switch, which no 32-bit entry could hold.
  ASSERT_EQ(16u + 8u * 4, co64->size);
  const bytes got = content(co64);
  EXPECT_EQ(4u, be32(got.data()));
  EXPECT_EQ(4194304u, be64(got.data() + 4));
  EXPECT_EQ(4200000u, be64(got.data() + 12));
  EXPECT_EQ(4294967295u, be64(got.data() + 20));
  EXPECT_EQ(0x100000010ULL, be64(got.data() + 28));
}

}  // namespace
