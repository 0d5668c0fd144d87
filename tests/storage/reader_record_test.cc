// On-card record codecs: byte layout, checksums and validity rules; the
// names of the error codes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "storage/smss_internal.h"

namespace {

// Runs the record encoders and decoders on plain buffers, with no device involved. One test
// compares encoded bytes with literals, which catches an error that build and parse share and a
// round trip would miss. The rules common to the tagged records are checked by one loop over a
// table, where each row wraps a kind's build and parse functions and states which odd inputs it
// accepts. The remaining tests cover 48-bit times, round trips of field values, and the error
// codes with their names.
TEST(ReaderRecord, Crc32IsZlibs) {
  // The well-known CRC-32 check value for these nine digits.
  EXPECT_EQ(smss__crc32(0, "123456789", 9), 0xCBF43926u);
  // Two steps give the same as one.
  EXPECT_EQ(smss__crc32(smss__crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

TEST(ReaderRecord, SegIndexLayoutIsBigEndianWithCrcFirst) {
  smss__seg_index e{};
  e.pos = 0x01020304;
  e.data_len = 0x0A0B0C0D;
  e.flags = 0x11;
  e.data_type = 0x22;
  e.trigger = 0x08;
  e.segment_NO = 7;
  e.duration = 0x00010002;
  e.start_time = 0x123456789ABCull;
  for (int i = 0; i < 16; ++i) e.refer[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t b[smss__seg_index_len];
  smss__seg_index_build(&e, b);
  // Starts at byte 4, after the checksum. Each field has its own value so that swapped fields
  // show: pos at 4, data_len at 8, four single bytes from 12, duration at 16, a six-byte
  // start_time at 20, then two zero bytes up to refer at 28.
  const uint8_t want[] = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x08, 7, 0, 1, 0, 2,
                          0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0};
  EXPECT_EQ(memcmp(b + 4, want, sizeof(want)), 0);
  EXPECT_EQ(b[28], 0xA0);
  EXPECT_EQ(b[43], 0xAF);
  // The 4 checksum bytes and the 40 bytes they cover make up the 44-byte entry.
  EXPECT_EQ(smss__get32(b), smss__crc32(0, b + 4, 40));
  smss__seg_index back;
  ASSERT_TRUE(smss__seg_index_parse(b, &back));
  EXPECT_EQ(back.start_time, e.start_time);
  EXPECT_EQ(back.duration, e.duration);
  EXPECT_EQ(memcmp(back.refer, e.refer, 16), 0);

  e.data_len = 0;
  // Building again renews the checksum, so only the data_len rule can reject this entry.
  smss__seg_index_build(&e, b);
  EXPECT_FALSE(smss__seg_index_parse(b, &back)) << "data_len 0 is broken";
}

TEST(ReaderRecord, TimesKeepTheLow48Bits) {
  uint8_t b[6];
  // Bit 48 is dropped without an error, so 2^48 + 5 comes back as 5.
  smss__put48(b, (1ull << 48) + 5);
  EXPECT_EQ(smss__get48(b), 5u);
  smss__put48(b, 0xFFFFFFFFFFFFull);
  EXPECT_EQ(smss__get48(b), 0xFFFFFFFFFFFFull);
}

// One record kind: its size, a builder with a given tag and length, a
// parser, and whether a wrong tag is still accepted.
struct kind_case {
  const char *name;
  uint32_t size;
  std::function<void(const char *tag, uint32_t length, uint8_t *buf)> build;
  std::function<bool(const uint8_t *buf)> parse;
  // What parse must return for a foreign tag when the checksum is right.
  bool wrong_tag_ok;
  // The same for a header length of 0.
  bool zero_length_ok;
};

// Builders fill in only the tag and the length and leave the other fields zero, so a kind whose
// parser starts to reject a zero field would fail the first check of the loop. The two flags that
// close each row are wrong_tag_ok and zero_length_ok, in that order.
std::vector<kind_case> kinds() {
  return {
      {"cluster head", smss__head_len,
       [](const char *t, uint32_t l, uint8_t *b) {
         smss__rec_head h{};
         memcpy(h.tag, t, 4);
         h.length = l;
         smss__cluster_head_build(&h, b);
       },
       [](const uint8_t *b) {
         // The decoded record is dropped; these rows test only whether parse accepts the bytes.
         smss__rec_head h;
         return smss__cluster_head_parse(b, &h);
       },
       true, true},
      {"cluster meta", smss__cluster_meta_len,
       [](const char *t, uint32_t l, uint8_t *b) {
         smss__cluster_meta r{};
         memcpy(r.h.tag, t, 4);
         r.h.length = l;
         smss__cluster_meta_build(&r, b);
       },
       [](const uint8_t *b) {
         smss__cluster_meta r;
         return smss__cluster_meta_parse(b, &r);
       },
       true, false},
      {"store meta", smss__stor_meta_len,
       [](const char *t, uint32_t l, uint8_t *b) {
         smss__stor_meta r{};
         memcpy(r.h.tag, t, 4);
         r.h.length = l;
         smss__stor_meta_build(&r, b);
       },
       [](const uint8_t *b) {
         smss__stor_meta r;
         return smss__stor_meta_parse(b, &r);
       },
       false, true},
      {"cluster stat", smss__cluster_stat_len,
       [](const char *t, uint32_t l, uint8_t *b) {
         smss__cluster_stat r{};
         memcpy(r.h.tag, t, 4);
         r.h.length = l;
         smss__cluster_stat_build(&r, b);
       },
       [](const uint8_t *b) {
         smss__cluster_stat r;
         return smss__cluster_stat_parse(b, &r);
       },
       true, false},
      {"info entry", smss__cluster_info_len,
       [](const char *t, uint32_t l, uint8_t *b) {
         smss__cluster_info r{};
         memcpy(r.h.tag, t, 4);
         r.h.length = l;
         smss__cluster_info_build(&r, b);
       },
       [](const uint8_t *b) {
         smss__cluster_info r;
         return smss__cluster_info_parse(b, &r);
       },
       true, false},
      {"segment meta", smss__seg_meta_len,
       [](const char *t, uint32_t l, uint8_t *b) {
         smss__seg_meta r{};
         memcpy(r.h.tag, t, 4);
         r.h.length = l;
         smss__seg_meta_build(&r, b);
       },
       [](const uint8_t *b) {
         smss__seg_meta r;
         return smss__seg_meta_parse(b, &r);
       },
       false, false},
  };
}

const char *right_tag(const std::string &name) {
  if (name == "cluster head") return "toob";
  if (name == "cluster meta") return "emlc";
  if (name == "store meta") return "rots";
  if (name == "cluster stat") return "tats";
  if (name == "info entry") return "fnic";
  // Reached by "segment meta" and by any name not listed above, so a new kind in kinds() needs its
  // own line here. The strings must match those in the table exactly.
  return "mges";
}

TEST(ReaderRecord, ValidityRulesOfEachKind) {
  for (const kind_case &k : kinds()) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> b(k.size);
    // 500 is simply a nonzero length in the header; it need not match the buffer's size.
    k.build(right_tag(k.name), 500, b.data());
    EXPECT_TRUE(k.parse(b.data()));
    // The checksum covers bytes 0..7 and 12..end, not itself.
    EXPECT_EQ(smss__get32(b.data() + 8), smss__rec_crc(b.data(), k.size));
    // The first byte, the last one before the checksum field, and the last of the record. For the
    // 12-byte cluster head, that last byte belongs to the checksum itself.
    for (uint32_t off : {0u, 7u, k.size - 1}) {
      // Even kinds that accept any tag must fail when byte 0 changes, because the stored checksum
      // no longer fits.
      b[off] ^= 1;
      EXPECT_FALSE(k.parse(b.data())) << "byte " << off << " changed";
      // The second flip restores the byte, so each offset is tested alone.
      b[off] ^= 1;
    }
    // The builder computes a fresh checksum, so a refusal here comes from the tag and not from
    // damage.
    k.build("xxxx", 500, b.data());
    EXPECT_EQ(k.parse(b.data()), k.wrong_tag_ok) << "wrong tag";
    k.build(right_tag(k.name), 0, b.data());
    EXPECT_EQ(k.parse(b.data()), k.zero_length_ok) << "length 0";
  }
}

TEST(ReaderRecord, FieldsSurviveBuildAndParse) {
  smss__cluster_info in{};
  memcpy(in.h.tag, "fnic", 4);
  in.h.length = 512;
  memset(in.owner_info.id, 0x3C, 12);
  in.state = 'b';
  in.segment_NO = 9;
  in.flags = 0x81;
  in.write_permit = 0;
  in.free_sz = 123456;
  // Both times need more than 32 bits but fit in 48, so a field cut to 32 bits would fail the
  // comparison below.
  in.first_seg_time = 1700000000000ull;
  in.last_seg_time = 1700000999000ull;
  in.seg_cnt = 77;
  in.data_size = 999999;
  uint8_t b[smss__cluster_info_len];
  smss__cluster_info_build(&in, b);
  EXPECT_EQ(b[25], 1) << "constant byte";
  smss__cluster_info out;
  ASSERT_TRUE(smss__cluster_info_parse(b, &out));
  EXPECT_EQ(out.state, 'b');
  EXPECT_EQ(out.segment_NO, 9);
  EXPECT_EQ(out.flags, 0x81);
  EXPECT_EQ(out.free_sz, 123456u);
  EXPECT_EQ(out.first_seg_time, in.first_seg_time);
  EXPECT_EQ(out.last_seg_time, in.last_seg_time);
  EXPECT_EQ(out.seg_cnt, 77u);
  EXPECT_EQ(out.data_size, 999999u);
  EXPECT_EQ(memcmp(out.owner_info.id, in.owner_info.id, 12), 0);

  smss__seg_meta m{};
  memcpy(m.h.tag, "mges", 4);
  m.h.length = 1024;
  m.data_len = 1;
  m.segment_NO = 3;
  m.start_time = 42;
  m.duration = 1000;
  m.trigger = 8;
  memset(m.refer, 0xEE, 16);
  uint8_t mb[smss__seg_meta_len];
  smss__seg_meta_build(&m, mb);
  EXPECT_EQ(mb[12], 1);
  // The trigger, segment_NO and refer values differ from one another, so these raw offsets pin
  // where each field lies, which a round trip alone would not.
  EXPECT_EQ(mb[15], 8);
  EXPECT_EQ(mb[24], 3);
  EXPECT_EQ(mb[63], 0xEE);
}

TEST(ReaderRecord, ErrorNames) {
  const struct {
    int32_t code;
    const char *name;
  } cases[] = {
      {smss_err_ok, "smss_err_ok"},
      {smss_err_read_fail, "smss_err_read_fail"},
      {smss_err_invalid_obj, "smss_err_invalid_obj"},
      {smss_err_unknow_dev_state, "smss_err_unknow_dev_state"},
      {smss_err_try_format_busy_dev, "smss_err_try_format_busy_dev"},
      {-56, "smss_err_unknown"},
      {1, "smss_err_unknown"},
  };
  // The table includes the codes next to the valid range on both sides: -56, just below the lowest
  // named code, and 1, just above smss_err_ok. Both must get the fallback name.
  for (const auto &c : cases) EXPECT_STREQ(smss_err_name(c.code), c.name) << c.code;
  // Pins the numbers themselves, so adding or reordering codes cannot shift them unnoticed.
  EXPECT_EQ(smss_err_try_format_busy_dev, -55);
  EXPECT_EQ(smss_err_cluster_is_resved, -51);
  EXPECT_EQ(smss_err_invalid_cluster_id, -43);
  // Finds a gap in the name table, where an entry without an initializer would be null.
  for (int i = 0; i < smss_err_count; ++i) EXPECT_NE(smss_err_names[i], nullptr);
}

}  // namespace
