#include "media/mh264_jpg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/base64.h"
#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "lib.ipc.mh264_jpg.mh264_jpg");

namespace {

// Serialises every conversion in the process. A namespace-scope mutex is
// constructed before any call, so there is no first-call race.
std::mutex g_lock;

const int k_fixed_qscale = 3;
// Coarser scales tried in turn when the picture does not fit the buffer.
const int k_fallback_qscales[] = {6, 12, 24, 31};

struct codec_ctx_free {
  void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
struct frame_free {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct packet_free {
  void operator()(AVPacket *pkt) const { av_packet_free(&pkt); }
};

using codec_ctx_ptr = std::unique_ptr<AVCodecContext, codec_ctx_free>;
using frame_ptr = std::unique_ptr<AVFrame, frame_free>;
using packet_ptr = std::unique_ptr<AVPacket, packet_free>;

struct byte_free {
  void operator()(uint8_t *p) const { free(p); }
};
using bytes_ptr = std::unique_ptr<uint8_t, byte_free>;
struct av_bytes_free {
  void operator()(uint8_t *p) const { av_free(p); }
};
using av_bytes_ptr = std::unique_ptr<uint8_t, av_bytes_free>;

// Length of the parameter-set prefix: the offset of the third 4-byte start
// code. Three-byte start codes are not counted.
int32_t mh264_jpg__get_pps_sps_len(const uint8_t *data, int32_t len, int32_t *prefix_len) {
  if (data == nullptr || len <= 0 || prefix_len == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg__get_pps_sps_len( %s) failed with invalid param %s:%d\r\n", "");
    return -1;
  }
  int found = 0;
  for (int32_t i = 0; i + 4 <= len; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 &&
        ++found == 3) {
      *prefix_len = i;
      return 0;
    }
  }
  PX_STAMP(g_px, PX_ERR, "mh264_jpg",
           "[%s] err: mh264_jpg__get_pps_sps_len( %s) failed when get ref len %s:%d\r\n", "");
  return -1;
}

// Encodes a full-range picture as one JPEG at a fixed quantiser scale. The
// image is copied to out only when it fits; *produced is its length either
// way, so the caller can tell a too-small buffer from a failed encode.
int32_t mh264_jpg_encode_from_frame(const AVCodecContext *dec, const AVFrame *frame, uint8_t *out,
                                    int32_t out_cap, int qscale, int32_t *produced) {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_encode_from_frame( %s ) failed when avcodec_find_encoder "
             "AV_CODEC_ID_MJPEG %s:%d\r\n",
             "");
    return -1;
  }
  codec_ctx_ptr enc(avcodec_alloc_context3(codec));
  if (!enc) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_encode_from_frame( %s ) failed when avcodec_alloc_context3 "
             "%s:%d\r\n",
             "");
    return -1;
  }
  enc->bit_rate = dec->bit_rate;
  enc->width = frame->width;
  enc->height = frame->height;
  enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
  enc->codec_id = AV_CODEC_ID_MJPEG;
  enc->codec_type = AVMEDIA_TYPE_VIDEO;
  enc->time_base = AVRational{1, 25};
  // Today's encoder fixes the quantiser only when told so before opening.
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = qscale * FF_QP2LAMBDA;
  enc->qmin = enc->qmax = qscale;
  enc->mb_lmin = enc->mb_lmax = qscale * FF_QP2LAMBDA;
  frame_ptr picture(av_frame_alloc());
  packet_ptr pkt(av_packet_alloc());
  if (avcodec_open2(enc.get(), codec, nullptr) < 0 || !picture || !pkt ||
      av_frame_ref(picture.get(), frame) < 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_encode_from_frame( %s ) failed when avcodec_open2 %s:%d\r\n",
             "");
    return -1;
  }
  picture->format = AV_PIX_FMT_YUVJ420P;
  picture->quality = qscale * FF_QP2LAMBDA;
  picture->pts = 0;
  if (avcodec_send_frame(enc.get(), picture.get()) < 0 ||
      avcodec_receive_packet(enc.get(), pkt.get()) < 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_encode_from_frame( %s ) failed when avcodec_encode_video "
             "%s:%d\r\n",
             "");
    return -1;
  }
  *produced = pkt->size;
  if (pkt->size <= out_cap) memcpy(out, pkt->data, static_cast<size_t>(pkt->size));
  return 0;
}

// Luma weights of a Y'CbCr matrix: BT.601 is what JPEG readers assume,
// BT.709 what HD cameras often signal.
struct ycc_weights {
  double kr, kb;
};
const ycc_weights k_bt601 = {0.299, 0.114};
const ycc_weights k_bt709 = {0.2126, 0.0722};

// The luma offset and the BT.601 chroma of one chroma sample of the source
// matrix (values centred on 0, luma 0..1): since both matrices weigh R', G'
// and B' to sum 1, the luma carries over and only gains the offset.
void chroma_to_bt601(const ycc_weights &in, double cb, double cr, double *luma_offset, double *cb_out,
                     double *cr_out) {
  const double r = 2 * (1 - in.kr) * cr;
  const double b = 2 * (1 - in.kb) * cb;
  const double g = (-in.kr * r - in.kb * b) / (1 - in.kr - in.kb);
  const double y = k_bt601.kr * r + (1 - k_bt601.kr - k_bt601.kb) * g + k_bt601.kb * b;
  *luma_offset = y;
  *cb_out = (b - y) / (2 * (1 - k_bt601.kb));
  *cr_out = (r - y) / (2 * (1 - k_bt601.kr));
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(av_clip_uint8(static_cast<int>(lround(v)))); }

// A JPEG holds full-range (0..255) BT.601 samples; video usually keeps to
// 16..235 (luma) and 16..240 (chroma), and HD video may use BT.709. Returns
// the picture to encode: the frame itself when it is in the JPEG's terms
// already, else a converted copy in *converted.
const AVFrame *jpeg_samples(const AVFrame *frame, frame_ptr *converted) {
  const bool full = frame->format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
  const bool bt709 = frame->colorspace == AVCOL_SPC_BT709;
  if (full && !bt709) return frame;
  converted->reset(av_frame_alloc());
  AVFrame *out = converted->get();
  if (out == nullptr) return nullptr;
  out->format = AV_PIX_FMT_YUV420P;
  out->width = frame->width;
  out->height = frame->height;
  if (av_frame_get_buffer(out, 0) < 0) return nullptr;
  const double luma_low = full ? 0 : 16;
  const double luma_span = full ? 255 : 219;
  const double chroma_span = full ? 255 : 224;
  const ycc_weights &in = bt709 ? k_bt709 : k_bt601;
  const int chroma_width = (frame->width + 1) / 2;
  const int chroma_rows = (frame->height + 1) / 2;
  for (int cy = 0; cy < chroma_rows; ++cy) {
    for (int cx = 0; cx < chroma_width; ++cx) {
      const ptrdiff_t at_in[2] = {cy * static_cast<ptrdiff_t>(frame->linesize[1]) + cx,
                                  cy * static_cast<ptrdiff_t>(frame->linesize[2]) + cx};
      double offset = 0;
      double cb = 0;
      double cr = 0;
      chroma_to_bt601(in, (frame->data[1][at_in[0]] - 128) / chroma_span,
                      (frame->data[2][at_in[1]] - 128) / chroma_span, &offset, &cb, &cr);
      out->data[1][cy * static_cast<ptrdiff_t>(out->linesize[1]) + cx] = to_byte(128 + 255 * cb);
      out->data[2][cy * static_cast<ptrdiff_t>(out->linesize[2]) + cx] = to_byte(128 + 255 * cr);
      for (int y = 2 * cy; y < 2 * cy + 2 && y < frame->height; ++y) {
        for (int x = 2 * cx; x < 2 * cx + 2 && x < frame->width; ++x) {
          const uint8_t v = frame->data[0][y * static_cast<ptrdiff_t>(frame->linesize[0]) + x];
          out->data[0][y * static_cast<ptrdiff_t>(out->linesize[0]) + x] =
              to_byte(255 * ((v - luma_low) / luma_span + offset));
        }
      }
    }
  }
  out->color_range = AVCOL_RANGE_JPEG;
  out->colorspace = AVCOL_SPC_BT470BG;
  return out;
}

bool is_planar_420(const AVFrame *frame) {
  return frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
}

void copy_plane(uint8_t *dst, const AVFrame *frame, int plane, int width, int rows) {
  for (int y = 0; y < rows; ++y) {
    memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(width),
           frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane],
           static_cast<size_t>(width));
  }
}

}  // namespace

#define MH264_ARGS (const void *)in, (long)in_len, (void *)out, (long)cap

namespace {

// Decodes the key frame in stream (Annex B, with zeroed padding behind it)
// into *frame with its decoder in *dec. Messages name the public call by
// its arguments (in, in_len, out, cap).
int32_t decode_picture(uint8_t *stream, int32_t stream_len, codec_ctx_ptr *dec_out, frame_ptr *frame_out,
                       const void *in, long in_len, const void *out, long cap) {
  int32_t prefix_len = 0;
  if (mh264_jpg__get_pps_sps_len(stream, stream_len, &prefix_len) != 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when get ext len %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  av_bytes_ptr extradata(static_cast<uint8_t *>(
      av_mallocz(static_cast<size_t>(prefix_len) + AV_INPUT_BUFFER_PADDING_SIZE)));
  if (!extradata) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when malloc %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  memcpy(extradata.get(), stream, static_cast<size_t>(prefix_len));

  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when avcodec_find_decoder "
             "%s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  codec_ctx_ptr dec(avcodec_alloc_context3(codec));
  if (!dec) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when avcodec_alloc_context3 "
             "%s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  frame_ptr frame(av_frame_alloc());
  packet_ptr pkt(av_packet_alloc());
  if (!frame || !pkt) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when avcodec_alloc_frame "
             "%s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  dec->pix_fmt = AV_PIX_FMT_YUV420P;
  // The context releases extradata with av_free when it is freed.
  dec->extradata = extradata.release();
  dec->extradata_size = prefix_len;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when avcodec_open2 %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }

  // The same key frame goes in twice: the first submission primes the
  // decoder, then draining yields the picture.
  pkt->data = stream + prefix_len;
  pkt->size = stream_len - prefix_len;
  pkt->flags = AV_PKT_FLAG_KEY;
  avcodec_send_packet(dec.get(), pkt.get());
  int ret = avcodec_send_packet(dec.get(), pkt.get());
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) avcodec_decode_video ret wrong "
             "%s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  ret = avcodec_receive_frame(dec.get(), frame.get());
  if (ret == AVERROR(EAGAIN)) {
    avcodec_send_packet(dec.get(), nullptr);
    ret = avcodec_receive_frame(dec.get(), frame.get());
  }
  if (ret < 0 || frame->width <= 0 || frame->height <= 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) did not got frame %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  // A damaged frame still decodes, with the missing parts concealed: what
  // it shows is not what the camera saw.
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when decode with errors[0x%x] %s:%d\r\n",
             MH264_ARGS, static_cast<unsigned>(frame->decode_error_flags));
    return -1;
  }
  // Both outputs read the planes as 8-bit 4:2:0; other layouts (4:2:2,
  // 4:4:4, monochrome, high bit depth) would be misread or overrun.
  if (!is_planar_420(frame.get())) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when check pix_fmt[%d] "
             "%s:%d\r\n",
             MH264_ARGS, frame->format);
    return -1;
  }
  *dec_out = std::move(dec);
  *frame_out = std::move(frame);
  return 0;
}

// The picture as a JPEG into out (capacity *out_len; on success the bytes
// produced), at the fixed quantiser scale or a coarser one that fits.
int32_t encode_jpeg(const AVCodecContext *dec, const AVFrame *frame, uint8_t *out, int32_t *out_len,
                    const void *in, long in_len, long cap) {
  frame_ptr converted;
  const AVFrame *picture = jpeg_samples(frame, &converted);
  if (picture == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when convert to jpeg samples "
             "%s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  int32_t produced = 0;
  int qscale = k_fixed_qscale;
  for (size_t next = 0;; ++next) {
    if (mh264_jpg_encode_from_frame(dec, picture, out, *out_len, qscale, &produced) != 0) {
      PX_STAMP(g_px, PX_ERR, "mh264_jpg",
               "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when encode to jpg "
               "%s:%d\r\n",
               MH264_ARGS);
      return -1;
    }
    if (produced <= *out_len || next == sizeof k_fallback_qscales / sizeof k_fallback_qscales[0]) break;
    PX_STAMP(g_px, PX_WARN, "mh264_jpg",
             "[%s] warn: mh264_jpg_decode( %p, %ld, %p, %ld ) jpg of %d bytes at qscale %d does not fit, "
             "trying %d %s:%d\r\n",
             MH264_ARGS, static_cast<int>(produced), qscale, k_fallback_qscales[next]);
    qscale = k_fallback_qscales[next];
  }
  if (produced > *out_len) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed for dst_len %d %s:%d\r\n",
             MH264_ARGS, (int)produced);
    return -1;
  }
  *out_len = produced;
  return 0;
}

}  // namespace

int32_t mh264_jpg_decode(int32_t type, const char *in, int32_t in_len, uint8_t *out,
                         int32_t *out_len) {
  std::lock_guard<std::mutex> lock(g_lock);
  long cap = out_len != nullptr ? static_cast<long>(*out_len) : 0L;
  if (in == nullptr || in_len <= 0 || out == nullptr || out_len == nullptr || *out_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed with invalid param %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  // The decoder reads past the end of its input, so the stream gets
  // zeroed padding behind it.
  bytes_ptr stream(static_cast<uint8_t *>(
      calloc(static_cast<size_t>(in_len) + AV_INPUT_BUFFER_PADDING_SIZE, 1)));
  if (!stream) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when calloc %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  long decoded = corvex64_decode(in, in_len, stream.get(), in_len);
  if (decoded < 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when corvex64_decode(). "
             "%s:%d\r\n",
             MH264_ARGS);
  }
  int32_t stream_len = static_cast<int32_t>(decoded);
  codec_ctx_ptr dec;
  frame_ptr frame;
  if (decode_picture(stream.get(), stream_len, &dec, &frame, MH264_ARGS) != 0) return -1;
  if (type != MH264_JPG_TYPE_YUV) return encode_jpeg(dec.get(), frame.get(), out, out_len, in, in_len, cap);

  int64_t w = frame->width;
  int64_t h = frame->height;
  int64_t needed = w * h + (w * h) / 2;
  if (needed > *out_len) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_decode( %p, %ld, %p, %ld ) failed when buf to small %s:%d\r\n",
             MH264_ARGS);
    return -1;
  }
  int width = frame->width;
  int height = frame->height;
  copy_plane(out, frame.get(), 0, width, height);
  copy_plane(out + w * h, frame.get(), 1, width / 2, height / 2);
  copy_plane(out + w * h + (w * h) / 4, frame.get(), 2, width / 2, height / 2);
  *out_len = static_cast<int32_t>(needed);
  return 0;
}

namespace {

struct sws_free {
  void operator()(SwsContext *ctx) const { sws_freeContext(ctx); }
};

// The picture scaled down to width (height kept in proportion, both even),
// in the same layout and sample range, or null.
frame_ptr scaled_picture(const AVFrame *frame, int width) {
  int height = static_cast<int>(static_cast<int64_t>(frame->height) * width / frame->width) & ~1;
  if (height < 2) height = 2;
  frame_ptr small(av_frame_alloc());
  if (!small) return nullptr;
  small->format = frame->format;
  small->width = width;
  small->height = height;
  if (av_frame_get_buffer(small.get(), 0) < 0) return nullptr;
  std::unique_ptr<SwsContext, sws_free> sws(sws_getContext(frame->width, frame->height,
                                                           static_cast<AVPixelFormat>(frame->format), width, height,
                                                           static_cast<AVPixelFormat>(frame->format), SWS_AREA,
                                                           nullptr, nullptr, nullptr));
  if (!sws ||
      sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, small->data, small->linesize) != height)
    return nullptr;
  small->color_range = frame->color_range;
  small->colorspace = frame->colorspace;
  return small;
}

}  // namespace

#define MH264_THUMB_ARGS (const void *)stream, (long)len, (void *)out, (long)cap

int32_t mh264_jpg_thumbnail(const uint8_t *stream, int32_t len, int32_t max_width, uint8_t *out, int32_t *out_len) {
  std::lock_guard<std::mutex> lock(g_lock);
  const long cap = out_len != nullptr ? static_cast<long>(*out_len) : 0L;
  if (stream == nullptr || len <= 0 || max_width < 2 || out == nullptr || out_len == nullptr || *out_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_thumbnail( %p, %ld, %p, %ld ) failed with invalid param %s:%d\n",
             MH264_THUMB_ARGS);
    return -1;
  }
  bytes_ptr padded(static_cast<uint8_t *>(calloc(static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE, 1)));
  if (!padded) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg", "[%s] err: mh264_jpg_thumbnail( %p, %ld, %p, %ld ) failed when calloc %s:%d\n",
             MH264_THUMB_ARGS);
    return -1;
  }
  memcpy(padded.get(), stream, static_cast<size_t>(len));
  codec_ctx_ptr dec;
  frame_ptr frame;
  if (decode_picture(padded.get(), len, &dec, &frame, MH264_THUMB_ARGS) != 0) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg", "[%s] err: mh264_jpg_thumbnail( %p, %ld, %p, %ld ) failed when decode %s:%d\n",
             MH264_THUMB_ARGS);
    return -1;
  }
  const int width = (frame->width < max_width ? frame->width : max_width) & ~1;
  frame_ptr small = scaled_picture(frame.get(), width);
  if (!small) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg",
             "[%s] err: mh264_jpg_thumbnail( %p, %ld, %p, %ld ) failed when sws_scale %s:%d\n",
             MH264_THUMB_ARGS);
    return -1;
  }
  return encode_jpeg(dec.get(), small.get(), out, out_len, stream, len, cap);
}
