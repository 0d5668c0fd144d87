/*
 * Checks the AAC AudioSpecificConfig encoder and decoder against byte strings worked out by hand,
 * then against each other. Tables of rows drive both directions, including the escape form for
 * rates outside the index table and the error results. A last loop encodes the twelve indexed
 * rates and decodes them again, and one test captures standard output to check the log text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/audio_aac.h"

namespace {

TEST(AacConfig, WritesTheAudioSpecificConfig) {
  struct row {
    int32_t buf_len;
    int32_t frequency;
    int32_t channels;
    int32_t result;
    std::vector<uint8_t> bytes;
  };
  // The fields are packed from the top bit: 5 bits of object type, 4 of rate index, 4 of channels.
  // 0x14 0x08 is 00010 1000 0001 000, so type 2, index 8 (16000 Hz), one channel and three zero
  // bits.
  const row rows[] = {
      {2, 16000, 1, 2, {0x14, 0x08}},
      {2, 44100, 2, 2, {0x12, 0x10}},
      {2, 48000, 2, 2, {0x11, 0x90}},
      {2, 8000, 1, 2, {0x15, 0x88}},
      {32, 96000, 2, 2, {0x10, 0x10}},
      // 7350 Hz is not among indexes 0 to 11: escape index 15, the 24-bit
      // frequency, then the channels and three zero bits.
      {5, 7350, 1, 5, {0x17, 0x80, 0x0E, 0x5B, 0x08}},
      {8, 50000, 2, 5, {0x17, 0x80, 0x61, 0xA8, 0x10}},
      {4, 7350, 1, -2, {}},
      {1, 16000, 1, -1, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.frequency << " Hz, buf_len " << r.buf_len);
    // The buffer has exactly buf_len bytes, so a memory checker can see a write past the stated
    // size. The escape form needs 5 bytes: 4 give -2, while 1 byte is too small for either form
    // and gives -1.
    std::vector<uint8_t> buf(static_cast<size_t>(r.buf_len), 0xAA);
    ASSERT_EQ(mfmt_audio_aac_config_encode(buf.data(), r.buf_len, 2, r.frequency, r.channels),
              r.result);
    if (r.result > 0) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.result), r.bytes);
    }
  }
  EXPECT_EQ(mfmt_audio_aac_config_encode(nullptr, 5, 2, 16000, 1), -1);
}

TEST(AacConfig, LogsTheShapedMessages) {
  uint8_t buf[5];
  testing::internal::CaptureStdout();
  // This call succeeds but warns, as 7350 Hz takes the escape form; the next one fails on its
  // one-byte size.
  mfmt_audio_aac_config_encode(buf, 5, 2, 7350, 1);
  mfmt_audio_aac_config_encode(buf, 1, 2, 16000, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" warn: mfmt_audio_aac_config_encode(buf["), std::string::npos) << out;
  EXPECT_NE(out.find("object_type_index[2], sample_frequency[7350], channels[1]) not stand "
                     "sample frequency. audio_aac:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("sample_frequency[16000], channels[1]) failed with invalid param. audio_aac:"),
            std::string::npos)
      << out;
}


TEST(AacConfig, ReadsTheFieldsItWrites) {
  struct row {
    std::vector<uint8_t> bytes;
    int32_t result;
    mfmt_aac_config want;
  };
  const row rows[] = {
      {{0x14, 0x08}, 0, {2, 8, 16000, 1}},
      {{0x12, 0x10}, 0, {2, 4, 44100, 2}},
      {{0x22, 0x08}, 0, {4, 4, 44100, 1}},  // AAC LTP
      {{0x17, 0x80, 0x0E, 0x5B, 0x08}, 0, {2, 15, 7350, 1}},
      {{0x16, 0x08}, 0, {2, 12, 7350, 1}},
      {{0xF8, 0x28, 0x20}, 0, {33, 4, 44100, 1}},  // escaped object type 32 + 1
      {{0x17, 0x80, 0x0E}, -1, {}},                 // explicit frequency cut short
      {{0x14}, -1, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.bytes[0]) << " " << r.bytes.size());
    mfmt_aac_config got{};
    ASSERT_EQ(mfmt_audio_aac_config_decode(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &got), r.result);
    // A refused config promises nothing about the output fields, so they are not compared.
    if (r.result != 0) continue;
    EXPECT_EQ(got.object_type, r.want.object_type);
    EXPECT_EQ(got.sr_idx, r.want.sr_idx);
    EXPECT_EQ(got.frequency, r.want.frequency);
    EXPECT_EQ(got.channels, r.want.channels);
  }
  // Round trip of every rate of the table, and the sampling-frequency table.
  for (uint32_t idx = 0; idx < 12; ++idx) {
    uint8_t buf[5];
    const int32_t rate = mfmt_aac_sample_frequency(idx);
    // The result 2 proves that the short index form was chosen, since the escape form takes 5
    // bytes.
    ASSERT_EQ(mfmt_audio_aac_config_encode(buf, 5, 2, rate, 2), 2);
    mfmt_aac_config got{};
    ASSERT_EQ(mfmt_audio_aac_config_decode(buf, 2, &got), 0);
    EXPECT_EQ(got.sr_idx, idx);
    EXPECT_EQ(got.frequency, static_cast<uint32_t>(rate));
  }
  // Index 12 can be read as 7350 Hz although the encoder writes that rate in escape form; 13 and
  // the escape value 15 have no rate.
  EXPECT_EQ(mfmt_aac_sample_frequency(12), 7350);
  EXPECT_EQ(mfmt_aac_sample_frequency(13), 0);
  EXPECT_EQ(mfmt_aac_sample_frequency(15), 0);
}

}  // namespace
