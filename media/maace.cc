/*
 * Wraps the vo-aacenc library as three functions that callers reach only through the table
 * maace_init fills. Create builds one record per encoder, sets up the library through it and puts
 * its address in a process-wide set. Encode passes PCM through the library if the address is still
 * in that set, and destroy takes the address out before it releases the record. The mutex guards
 * the set alone, not the codec call, so a caller must not destroy an encoder while another thread
 * is encoding with it.
 */
#include "media/maace.h"

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/printf_ex.h"
#include "media/audio_aac.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.maace.maace");

// Allocated with calloc and released with free, so members must not need a constructor or
// destructor. It must not be moved either: user_data points at mem_op, and the caller's maace_info
// points at config.
struct maace_encoder {
  char magic[4];  // "aace"; "AACE" once destroyed
  VO_AUDIO_CODECAPI api;
  // Null until Init succeeds in creating it; release relies on this to know whether there is a
  // codec to shut down.
  VO_HANDLE handle;
  VO_MEM_OPERATOR mem_op;
  VO_CODEC_INIT_USERDATA user_data;
  AACENC_PARAM param;
  maace_desc desc;
  uint32_t config_len;
  uint8_t config[32];
};

namespace {

const int32_t k_object_type_aac_lc = 2;
// Largest AAC frame: 6144 bits per channel (ISO/IEC 14496-3), plus ADTS.
const uint32_t k_max_frame_bytes_per_channel = 768;
const uint32_t k_adts_header_bytes = 7;

// Encoders alive in the process. A handle is checked against this set
// before its record is read, so a destroyed encoder is refused without
// touching released memory.
std::mutex g_live_mutex;
std::unordered_set<const maace_encoder *> g_live;

// The set lookup must stay in front of the magic test, since only a registered address may be
// dereferenced.
bool is_live(const maace_encoder *encoder) {
  if (encoder == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_live_mutex);
  return g_live.count(encoder) != 0 && memcmp(encoder->magic, "aace", 4) == 0;
}

// A non-zero return tells the library that the allocation failed.
VO_U32 VO_API mem_alloc(VO_S32, VO_MEM_INFO *info) {
  info->VBuffer = malloc(static_cast<size_t>(info->Size));
  return info->VBuffer != nullptr ? 0 : 1;
}

VO_U32 VO_API mem_free(VO_S32, VO_PTR buf) {
  free(buf);
  return 0;
}

VO_U32 VO_API mem_set(VO_S32, VO_PTR buf, VO_U8 value, VO_U32 size) {
  memset(buf, value, size);
  return 0;
}

VO_U32 VO_API mem_copy(VO_S32, VO_PTR dst, VO_PTR src, VO_U32 size) {
  memcpy(dst, src, size);
  return 0;
}

VO_U32 VO_API mem_check(VO_S32, VO_PTR, VO_U32) { return 0; }

// Also takes a half-built record from a failed create. Uninit goes first because the library frees
// its memory through mem_op, which is part of the record.
void release(maace_encoder *encoder) {
  if (encoder->handle != nullptr) {
    encoder->api.Uninit(encoder->handle);
    encoder->handle = nullptr;
  }
  free(encoder);
}

maace_encoder *maace_create(const maace_desc *desc, maace_info *info) {
  if (desc == nullptr || info == nullptr || desc->bit_rate == 0 || desc->channels == 0 ||
      desc->sample_rate == 0 || desc->frame_samples == 0) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_create(desc[%p], info[%p]) failed with invalid param. %s:%d\r\n",
             (const void *)desc, (void *)info);
    return nullptr;
  }
  // Zeroed memory leaves handle null, so the failure paths below can call release at any stage.
  auto *encoder = static_cast<maace_encoder *>(calloc(1, sizeof(maace_encoder)));
  if (encoder == nullptr) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_create(desc[%p], info[%p]) failed when encoder alloc. %s:%d\r\n",
             (const void *)desc, (void *)info);
    return nullptr;
  }
  int32_t config_len = mfmt_audio_aac_config_encode(
      encoder->config, static_cast<int32_t>(sizeof(encoder->config)), k_object_type_aac_lc,
      static_cast<int32_t>(desc->sample_rate), static_cast<int32_t>(desc->channels));
  if (config_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_create(desc[%p], info[%p]) failed when "
             "mfmt_audio_aac_config_encode(). %s:%d\r\n",
             (const void *)desc, (void *)info);
    release(encoder);
    return nullptr;
  }
  memcpy(encoder->magic, "aace", 4);
  encoder->config_len = static_cast<uint32_t>(config_len);
  encoder->mem_op.Alloc = mem_alloc;
  encoder->mem_op.Free = mem_free;
  encoder->mem_op.Set = mem_set;
  encoder->mem_op.Copy = mem_copy;
  encoder->mem_op.Check = mem_check;
  encoder->user_data.memflag = VO_IMF_USERMEMOPERATOR;
  encoder->user_data.memData = &encoder->mem_op;
  encoder->param.sampleRate = static_cast<int>(desc->sample_rate);
  // The library wants bit/s: 64 becomes 64000.
  encoder->param.bitRate = static_cast<int>(desc->bit_rate * 1000);
  encoder->param.nChannels = static_cast<short>(desc->channels);
  // Reduced to 0 or 1 before narrowing; a plain cast to short would turn 65536 into 0.
  encoder->param.adtsUsed = static_cast<short>(desc->adts != 0 ? 1 : 0);
  encoder->desc = *desc;
  // The order matters: the first call fills the function table that the other two go through. If
  // SetParam fails, handle is already set and release shuts the codec down.
  if (voGetAACEncAPI(&encoder->api) != 0 ||
      encoder->api.Init(&encoder->handle, VO_AUDIO_CodingAAC, &encoder->user_data) != 0 ||
      encoder->api.SetParam(encoder->handle, VO_PID_AAC_ENCPARAM, &encoder->param) != 0) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_create(desc[%p], info[%p]) failed when init codec. %s:%d\r\n",
             (const void *)desc, (void *)info);
    release(encoder);
    return nullptr;
  }
  {
    // Registered only once fully set up, so no failure path has to take the address out again.
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.insert(encoder);
  }
  info->config_len = encoder->config_len;
  info->config = encoder->config;
  return encoder;
}

int32_t maace_encode(maace_encoder *encoder, maace_buf *in, maace_buf *out) {
  if (!is_live(encoder) || in == nullptr || in->len == 0 || in->data == nullptr ||
      out == nullptr || out->len == 0 || out->data == nullptr) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_encode(encoder[%p], in[%p{%ld}], out[%p{%ld}]) failed with "
             "invalid param. %s:%d\r\n",
             (void *)encoder, (void *)in, (long)(in != nullptr ? in->len : 0), (void *)out,
             (long)(out != nullptr ? out->len : 0));
    return -1;
  }
  // The library checks the output capacity against a quarter of a frame
  // only; a full-size frame must fit before it may write.
  uint32_t frame_max = k_max_frame_bytes_per_channel * encoder->desc.channels +
                       (encoder->desc.adts != 0 ? k_adts_header_bytes : 0);
  VO_CODECBUFFER input{};
  input.Buffer = in->data;
  input.Length = in->len;
  VO_CODECBUFFER output{};
  output.Buffer = out->data;
  output.Length = out->len;
  VO_AUDIO_OUTPUTINFO output_info{};
  // Capacity is tested before the library sees the input, so after a refusal for size the same PCM
  // can be sent again with a larger buffer.
  if (out->len < frame_max || encoder->api.SetInputData(encoder->handle, &input) != 0 ||
      encoder->api.GetOutputData(encoder->handle, &output, &output_info) != 0) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_encode(encoder[%p], in[%p{%ld}], out[%p{%ld}]) encode failed. "
             "%s:%d\r\n",
             (void *)encoder, (void *)in, (long)in->len, (void *)out, (long)out->len);
    return -2;
  }
  // This overwrites the capacity, so the caller must set len again before reusing the buffer: a
  // 300-byte result left in place would be refused as too small next time. On failure len keeps
  // its value.
  out->len = output.Length;
  return 0;
}

int32_t maace_destroy(maace_encoder *encoder) {
  bool live = false;
  if (encoder != nullptr) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    // Erase succeeds for one caller only, so when two threads destroy the same encoder one
    // releases it and the other gets -1.
    live = g_live.erase(encoder) != 0 && memcmp(encoder->magic, "aace", 4) == 0;
  }
  if (!live) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_destroy(encoder[%p]) failed with invalid param. %s:%d\r\n",
             (void *)encoder);
    return -1;
  }
  memcpy(encoder->magic, "AACE", 4);
  // Runs outside the lock, so shutting down one codec does not hold up calls on other encoders.
  release(encoder);
  return 0;
}

}  // namespace

int32_t maace_init(maace_codec *codec) {
  if (codec == nullptr) {
    PX_STAMP(g_px, PX_ERR, "maace",
             "[%s] err: maace_init(codec[%p]) failed with invalid param. %s:%d\r\n",
             (void *)codec);
    return -1;
  }
  // Exactly four letters with no terminating zero, so magic must be compared by length and not as
  // a string.
  memcpy(codec->magic, "maec", 4);
  codec->name_len = 5;
  codec->name = "maace";
  codec->create = maace_create;
  codec->destroy = maace_destroy;
  codec->encode = maace_encode;
  return 0;
}
