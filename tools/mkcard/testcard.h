// Camera cards made to order: real H.264 and AAC media packed into the
// camera's on-card sample records, written into a card image with the store
// writer. Used by mkcard, the export tests and the export benchmark.
//
// Sample record (what a camera writes into a segment, one after another):
//   0  4  media tag: '4' '6' '2' 'h' for video, anything else audio
//   4  4  payload size, big-endian
//   8  6  time stamp, big-endian 48-bit, ms since 1970 UTC
//   14 1  unused
//   15 1  bit 0: key frame
//   16 1  header length in 4-byte words (5 here)
//   17 3  unused
//   then the payload: video as 4-byte length-prefixed NAL units (a key
//   frame carries SPS and PPS in front of its slices), audio one AAC frame.
//
// Not thread-safe: one thread builds a card at a time.
#ifndef TOOLS_MKCARD_TESTCARD_H
#define TOOLS_MKCARD_TESTCARD_H

#include <cstdint>
#include <string>
#include <vector>

namespace testcard {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kRecordHeader = 20;
constexpr uint32_t kAudioFrameMs = 64;  // 1024 samples at 16000 Hz

// Appends one sample record. declared_len, when not 0, is written as the
// payload size instead of the real one (to make broken records).
void append_record(bytes &out, bool video, uint64_t time_ms, bool key, const bytes &payload,
                   uint32_t declared_len = 0);

struct media_options {
  int width = 160;
  int height = 120;
  int fps = 10;
  int gop = 10;          // frames from one key frame to the next
  int qp = 30;           // x264 quantiser: lower makes larger frames
  bool audio = true;
  bool adts = true;      // audio frames keep their ADTS header
  int key_frame_pad = 0; // bytes of filler NAL units added to each key frame
};

// One group of pictures and a run of AAC frames, encoded once and repeated
// to fill segments of any length.
class media {
 public:
  explicit media(const media_options &options);
  // Empty when the encoders could not be set up (see error()).
  bool ok() const { return !video_.empty(); }
  const std::string &error() const { return error_; }
  const media_options &options() const { return options_; }

  // Video frame i of a segment (key frame when i % gop == 0).
  const bytes &video_frame(int i) const { return video_[static_cast<size_t>(i % options_.gop)]; }
  const bytes &audio_frame(int i) const { return audio_[static_cast<size_t>(i) % audio_.size()]; }

  // The records of a segment of duration_ms from start_ms: video at fps,
  // audio every 64 ms, in time order (video first at equal times). The
  // first skip_video video frames are left out (a segment that begins
  // mid-group). late_audio_ms and late_video_ms start that track so much
  // after the segment's start (a camera whose microphone or picture comes
  // up late).
  bytes segment(uint64_t start_ms, uint32_t duration_ms, int skip_video = 0, uint32_t late_audio_ms = 0,
                uint32_t late_video_ms = 0) const;

 private:
  media_options options_;
  std::vector<bytes> video_;
  std::vector<bytes> audio_;
  std::string error_;
};

struct segment_spec {
  uint64_t start_ms = 0;
  uint32_t duration_ms = 0;
  uint8_t trigger = 0;
  bytes data;
  // When data is empty: the records are made from this media while the card
  // is written, so that long recordings need no memory of their own.
  const media *source = nullptr;
  uint32_t late_audio_ms = 0;  // as media::segment takes them
  uint32_t late_video_ms = 0;
};

// One cluster of one camera; when its segments do not fit, the rest go to
// further clusters of the same camera with the following sort keys.
struct cluster_spec {
  uint8_t owner_id[4] = {0x12, 0x34, 0x56, 0x78};
  uint8_t type = 1;       // 1 recordings, 2 the other kind
  uint32_t sort_key = 0;
  std::vector<segment_spec> segments;
  // The recorder loses power after the last segment: its index entries,
  // statistics and info entry never reach the card.
  bool power_cut = false;
};

struct card_spec {
  uint64_t size = 400ull << 20;  // the export refuses cards below 384 MiB
  uint32_t sector_size = 512;
  uint32_t cluster_size = 16u << 20;
  std::vector<cluster_spec> clusters;  // laid down in this order
};

// Writes the card image at path (sparse). Returns 0, or -1 with a one-line
// reason in *error.
int write_card(const std::string &path, const card_spec &card, std::string *error);

// Appends clusters to the card image at path through the store writer, as
// a camera that goes on recording (each into the next free cluster).
// Returns 0, or -1 with a one-line reason in *error.
int append_card(const std::string &path, const std::vector<cluster_spec> &clusters, std::string *error);

// Segments of one continuous recording: count segments of segment_ms each,
// starting at start_ms.
std::vector<segment_spec> recording(const media &m, uint64_t start_ms, uint32_t segment_ms, int count,
                                    uint8_t trigger = 0);

}  // namespace testcard

#endif  // TOOLS_MKCARD_TESTCARD_H
