// Media for made-up cards: one x264 group of pictures and a run of AAC
// frames from the product's own encoder wrapper.
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "media/maace.h"
#include "tools/mkcard/testcard.h"

namespace testcard {

namespace {

// Writes the low n bytes of v, highest first, and drops the bits above them: 0x1234 with n = 4
// becomes 00 00 12 34.
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Annex B to 4-byte length prefixes; SEI and delimiters are dropped, as a
// camera's recorder does not store them.
bytes annexb_to_avcc(const uint8_t *data, size_t len) {
  std::vector<std::pair<size_t, size_t>> units;  // start, end of each NAL unit
  size_t i = 0;
  // SIZE_MAX means that no start code has been seen; bytes before the first one belong to no unit.
  size_t start = SIZE_MAX;
  while (i + 3 <= len) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // Zeros in front of a start code are not part of the unit, which also covers the extra
        // zero of a 4-byte start code. In 00 00 00 01 67 42 00 00 00 01 68 the second code is
        // found at offset 7, and end moves back to 6, leaving 67 42.
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(start, end);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  // The last unit has no start code after it and runs to the end of the data, untrimmed.
  if (start != SIZE_MAX) units.emplace_back(start, len);
  bytes out;
  for (const auto &u : units) {
    const size_t n = u.second - u.first;
    const int type = n > 0 ? data[u.first] & 0x1f : 0;
    if (n == 0 || type == 6 || type == 9) continue;
    uint8_t prefix[4];
    put_be(prefix, n, 4);
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), data + u.first, data + u.second);
  }
  return out;
}

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own copy.
struct codec_ctx_free {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_free {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_free {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// Encodes one group of pictures, o.gop frames long, and appends one length-prefixed unit per
// frame. Returns "" or what failed; frames may then hold part of the group.
std::string encode_video(const media_options &o, std::vector<bytes> *frames) {
  const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return "libavcodec has no libx264 encoder";
  std::unique_ptr<AVCodecContext, codec_ctx_free> ctx(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, frame_free> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, packet_free> pkt(av_packet_alloc());
  if (!ctx || !frame || !pkt) return "out of memory";
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, o.fps};
  ctx->framerate = AVRational{o.fps, 1};
  ctx->gop_size = o.gop;
  // Without B-frames the packets come out in display order, so entry n of frames is picture n.
  ctx->max_b_frames = 0;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // Equal key frame limits and no scene cuts leave the group with its one key frame at the start.
  // repeat-headers puts the parameter sets into the stream before that key frame, so they are kept
  // with the stored frame.
  const std::string params = "keyint=" + std::to_string(o.gop) + ":min-keyint=" + std::to_string(o.gop) +
                             ":scenecut=0:repeat-headers=1:qp=" + std::to_string(o.qp);
  av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return "libx264 refused the settings";
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = o.width;
  frame->height = o.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return "out of memory";

  // A fixed seed, so the same options draw the same pictures on each run.
  uint32_t noise = 12345;
  auto drain = [&]() -> bool {
    for (;;) {
      const int rc = avcodec_receive_packet(ctx.get(), pkt.get());
      // EAGAIN asks for another frame and EOF ends the flush; both mean that everything ready has
      // been taken.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return false;
      bytes unit = annexb_to_avcc(pkt->data, static_cast<size_t>(pkt->size));
      // Padding makes a key frame larger without changing its picture. It costs the pad plus its
      // length prefix: a pad of 1000 adds 1004 bytes.
      if ((pkt->flags & AV_PKT_FLAG_KEY) != 0 && o.key_frame_pad > 0) {
        bytes filler(static_cast<size_t>(o.key_frame_pad), 0xff);
        filler[0] = 12;  // filler data NAL unit
        filler.back() = 0x80;
        uint8_t prefix[4];
        put_be(prefix, filler.size(), 4);
        unit.insert(unit.end(), prefix, prefix + 4);
        unit.insert(unit.end(), filler.begin(), filler.end());
      }
      frames->push_back(std::move(unit));
      av_packet_unref(pkt.get());
    }
  };
  for (int n = 0; n < o.gop; ++n) {
    // The encoder may still hold a reference to the last picture's buffer; drawing into it without
    // this could change a frame already sent.
    if (av_frame_make_writable(frame.get()) < 0) return "out of memory";
    // A moving gradient with some grain, so that every frame codes to bytes.
    for (int y = 0; y < o.height; ++y) {
      uint8_t *row = frame->data[0] + y * frame->linesize[0];
      for (int x = 0; x < o.width; ++x) {
        noise = noise * 1103515245u + 12345u;
        // The sum wraps at 256: x = 100, y = 50, n = 2 and a grain of 3 give 265, stored as 9.
        row[x] = static_cast<uint8_t>(x * 2 + y + n * 6 + ((noise >> 16) & 15));
      }
    }
    // The chroma planes have half the width and height in 4:2:0. Each is flat and darkens by one
    // per frame: plane 1 starts at 148, plane 2 at 168.
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < o.height / 2; ++y) {
        memset(frame->data[plane] + y * frame->linesize[plane], 128 + plane * 20 - n, static_cast<size_t>(o.width / 2));
      }
    }
    // Counted in units of time_base, so one step is one frame period.
    frame->pts = n;
    frame->pict_type = n == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || !drain()) return "libx264 failed to encode";
  }
  // A null frame starts the flush, which hands out packets the encoder still holds.
  if (avcodec_send_frame(ctx.get(), nullptr) < 0 || !drain()) return "libx264 failed to flush";
  // The key frame flag in media::segment is worked out from the position modulo gop, so the group
  // must have exactly that many entries.
  if (frames->size() != static_cast<size_t>(o.gop)) return "libx264 gave a different number of frames";
  return std::string();
}

// Encodes a 440 Hz tone, 1024 samples of 16 bits at a time, into at most 32 AAC frames.
std::string encode_audio(const media_options &o, std::vector<bytes> *frames) {
  maace_codec codec{};
  if (maace_init(&codec) != 0) return "maace_init failed";
  maace_desc desc{16, 1, 16000, 1024, 1};
  maace_info info{};
  maace_encoder *enc = codec.create(&desc, &info);
  if (enc == nullptr) return "maace create failed";
  std::vector<uint8_t> pcm(2048);
  uint8_t out[1024];
  double phase = 0;
  // Up to 64 inputs are offered for 32 frames, leaving room for those that yield nothing; the
  // bound also ends the loop if the encoder keeps failing.
  for (int n = 0; n < 64 && frames->size() < 32; ++n) {
    for (int i = 0; i < 1024; ++i) {
      const int16_t v = static_cast<int16_t>(6000 * std::sin(phase));
      // The phase runs on across frames, so the tone has no jump at frame borders.
      phase += 2 * M_PI * 440.0 / 16000.0;
      // Samples go in low byte first: -2 becomes FE FF.
      pcm[2 * static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xff);
      pcm[2 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
    }
    maace_buf in{2048, pcm.data()};
    maace_buf res{sizeof out, out};
    if (codec.encode(enc, &in, &res) != 0 || res.len <= 7) continue;  // the encoder's start-up delay
    // An ADTS header is 7 bytes, 9 with a CRC.
    const uint32_t header = (out[1] & 1) != 0 ? 7 : 9;
    // With adts set the frame keeps its header; otherwise the raw AAC payload is stored, 193 bytes
    // of a 200-byte frame with a 7-byte header.
    if (o.adts) {
      frames->emplace_back(out, out + res.len);
    } else {
      frames->emplace_back(out + header, out + res.len);
    }
  }
  codec.destroy(enc);
  // Fewer than 32 frames are accepted; having none is the error.
  return frames->empty() ? "the AAC encoder gave no frame" : std::string();
}

}  // namespace

// Appends a header and the payload. The header holds a 4-byte tag, the length at 4, the time in
// six bytes at 8, the key flag at 15 and its own size in 4-byte words at 16. A nonzero
// declared_len replaces the length in the header alone; the payload is still written whole.
void append_record(bytes &out, bool video, uint64_t time_ms, bool key, const bytes &payload, uint32_t declared_len) {
  uint8_t head[kRecordHeader] = {};
  if (video) {
    memcpy(head, "462h", 4);
  } else {
    memcpy(head, "caa ", 4);
  }
  put_be(head + 4, declared_len != 0 ? declared_len : payload.size(), 4);
  put_be(head + 8, time_ms, 6);
  head[15] = key ? 1 : 0;
  head[16] = kRecordHeader / 4;
  out.insert(out.end(), head, head + kRecordHeader);
  out.insert(out.end(), payload.begin(), payload.end());
}

media::media(const media_options &options) : options_(options) {
  // segment divides by fps and takes a remainder by gop, so neither may be zero.
  if (options_.gop <= 0 || options_.fps <= 0) {
    error_ = "fps and gop must be positive";
    return;
  }
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are noise here
  std::vector<bytes> video;
  error_ = encode_video(options_, &video);
  if (error_.empty() && options_.audio) error_ = encode_audio(options_, &audio_);
  // Video is kept only when audio succeeded as well; after an error video_ stays empty.
  if (error_.empty()) video_ = std::move(video);
}

// Merges the two tracks by time into one run of records. Both start from their first frame in each
// segment, so video opens with a key frame unless skip_video leaves it out.
bytes media::segment(uint64_t start_ms, uint32_t duration_ms, int skip_video, uint32_t late_audio_ms,
                     uint32_t late_video_ms) const {
  bytes out;
  // Working in microseconds keeps rounding from adding up: at 15 fps a frame lasts 66666, so frame
  // 3 falls at 199 ms, where whole milliseconds would give 198.
  const uint64_t frame_ms_x1000 = 1000000 / static_cast<uint64_t>(options_.fps);  // microseconds per frame
  int v = 0;
  int a = 0;
  for (;;) {
    const uint64_t vt = late_video_ms + static_cast<uint64_t>(v) * frame_ms_x1000 / 1000;
    const uint64_t at = late_audio_ms + static_cast<uint64_t>(a) * kAudioFrameMs;
    // Times count from the segment's start, and a frame due exactly at duration_ms is left out.
    const bool more_video = vt < duration_ms;
    const bool more_audio = options_.audio && at < duration_ms;
    if (!more_video && !more_audio) break;
    // On equal times video goes first.
    if (more_video && (!more_audio || vt <= at)) {
      // A skipped picture still advances v, so those after it keep their times and leave a gap.
      if (v >= skip_video) append_record(out, true, start_ms + vt, v % options_.gop == 0, video_frame(v));
      ++v;
    } else {
      append_record(out, false, start_ms + at, false, audio_frame(a));
      ++a;
    }
  }
  return out;
}

// Lays count segments end to end: a start of 1000 with 500 ms segments gives 1000, 1500, 2000.
// Their data stays empty and is generated from m when written, so m must outlive the list.
std::vector<segment_spec> recording(const media &m, uint64_t start_ms, uint32_t segment_ms, int count,
                                    uint8_t trigger) {
  std::vector<segment_spec> segments;
  for (int i = 0; i < count; ++i) {
    segment_spec s;
    s.start_ms = start_ms + static_cast<uint64_t>(i) * segment_ms;
    s.duration_ms = segment_ms;
    s.trigger = trigger;
    s.source = &m;
    segments.push_back(std::move(s));
  }
  return segments;
}

}  // namespace testcard
