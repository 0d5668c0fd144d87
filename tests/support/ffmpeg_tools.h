// Real media for tests: generating H.264 and AAC with the ffmpeg command-line
// tool, splitting them into the samples the MP4 writer takes, and checking
// written files with ffprobe and a full decode.
#ifndef TESTS_SUPPORT_FFMPEG_TOOLS_H
#define TESTS_SUPPORT_FFMPEG_TOOLS_H

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

struct command_result {
  int status = -1;  // exit status, -1 when the command could not run
  std::string output;  // standard output and standard error together
};

inline command_result run_command(const std::string &command) {
  command_result r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) != 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

inline bool ffmpeg_tools_available() {
  return run_command("ffmpeg -version").status == 0 && run_command("ffprobe -version").status == 0;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// H.264 (High profile, 4:2:0) as an Annex B byte stream; a key frame every
// gop frames.
inline bool make_h264(const std::string &path, int seconds, int width, int height, int rate, int gop = 50) {
  std::ostringstream cmd;
  cmd << "ffmpeg -v error -y -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=" << rate << " -t "
      << seconds << " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g " << gop
      << " -bsf:v h264_mp4toannexb -f h264 " << shell_quote(path);
  return run_command(cmd.str()).status == 0;
}

// AAC LC with ADTS headers.
inline bool make_adts(const std::string &path, int seconds, int sample_rate, int channels) {
  std::ostringstream cmd;
  cmd << "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" << sample_rate << " -t " << seconds
      << " -ac " << channels << " -c:a aac -b:a 32k -f adts " << shell_quote(path);
  return run_command(cmd.str()).status == 0;
}

// One picture as the MP4 writer takes it: 4-byte length-prefixed NAL units.
struct access_unit {
  std::vector<uint8_t> data;
  bool key = false;
};

// Where bytes come from: fills up to cap bytes, returns how many (0 at end).
using byte_source = std::function<size_t(uint8_t *buf, size_t cap)>;

inline byte_source file_source(const std::string &path) {
  std::shared_ptr<FILE> fp(fopen(path.c_str(), "rb"), [](FILE *f) {
    if (f != nullptr) fclose(f);
  });
  return [fp](uint8_t *buf, size_t cap) { return fp ? fread(buf, 1, cap, fp.get()) : 0; };
}

inline byte_source memory_source(const std::vector<uint8_t> &bytes) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at](uint8_t *buf, size_t cap) {
    const size_t n = std::min(cap, bytes.size() - *at);
    if (n != 0) memcpy(buf, bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// A window over a source, refilled in blocks: what a streaming parser
// looks at without holding the whole input.
class byte_window {
 public:
  explicit byte_window(byte_source src) : src_(std::move(src)), buf_(1 << 20) {}

  // Makes at least n bytes available from the current position unless the
  // source ends first; returns whether they are.
  bool ensure(size_t n) {
    while (end_ - pos_ < n && !eof_) {
      if (pos_ != 0) {
        memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (buf_.size() < n) buf_.resize(std::max(n, buf_.size() * 2));
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      const size_t got = src_(buf_.data() + end_, buf_.size() - end_);
      if (got == 0) eof_ = true;
      end_ += got;
    }
    return end_ - pos_ >= n;
  }
  const uint8_t *data() const { return buf_.data() + pos_; }
  size_t available() const { return end_ - pos_; }
  void skip(size_t n) { pos_ += n; }

 private:
  byte_source src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

inline void put_be32(std::vector<uint8_t> *out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// Reads an Annex B stream picture by picture. A picture starts at a slice
// whose first_mb_in_slice is 0, or at the non-slice units before it.
class annexb_reader {
 public:
  explicit annexb_reader(byte_source src) : in_(std::move(src)) {}

  // The next picture; false at the end of the stream.
  bool next(access_unit *au) {
    au->data.clear();
    au->key = false;
    bool picture_open = false;
    std::vector<uint8_t> nal;
    while (take_pending_or_next(&nal)) {
      const uint8_t type = nal[0] & 0x1F;
      const bool slice = type == 1 || type == 5;
      const bool first_slice = slice && nal.size() > 1 && (nal[1] & 0x80) != 0;
      if (picture_open && (!slice || first_slice)) {
        pending_.swap(nal);
        has_pending_ = true;
        return true;
      }
      if (type == 7 && sps.empty()) sps = nal;
      if (type == 8 && pps.empty()) pps = nal;
      put_be32(&au->data, static_cast<uint32_t>(nal.size()));
      au->data.insert(au->data.end(), nal.begin(), nal.end());
      if (type == 5) au->key = true;
      if (slice) picture_open = true;
    }
    return !au->data.empty();
  }

  std::vector<uint8_t> sps, pps;  // the first of each, without start code

 private:
  bool take_pending_or_next(std::vector<uint8_t> *nal) {
    if (has_pending_) {
      nal->swap(pending_);
      has_pending_ = false;
      return true;
    }
    for (;;) {
      if (!started_) {
        // Skip to just after the first start code.
        if (!in_.ensure(3)) return false;
        const size_t at = find_start(0);
        if (at == SIZE_MAX) return false;
        in_.skip(at + 3);
        started_ = true;
      }
      const size_t next = find_start(0);
      size_t end = next == SIZE_MAX ? in_.available() : next;
      const size_t after = next == SIZE_MAX ? end : next + 3;
      while (end > 0 && in_.data()[end - 1] == 0) --end;
      nal->assign(in_.data(), in_.data() + end);
      in_.skip(after);
      if (!nal->empty()) return true;
      if (next == SIZE_MAX) return false;
    }
  }

  // Offset of the next 00 00 01 at or after from, reading ahead as needed;
  // SIZE_MAX when the stream ends first.
  size_t find_start(size_t from) {
    for (;;) {
      const uint8_t *base = in_.data();
      const size_t len = in_.available();
      size_t i = from + 2;
      while (i < len) {
        const void *one = memchr(base + i, 1, len - i);
        if (one == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(one) - base);
        if (base[i - 1] == 0 && base[i - 2] == 0) return i - 2;
        ++i;
      }
      from = len >= 2 ? len - 2 : 0;
      if (!in_.ensure(len + 1)) return SIZE_MAX;
    }
  }

  byte_window in_;
  std::vector<uint8_t> pending_;
  bool has_pending_ = false;
  bool started_ = false;
};

struct h264_stream {
  std::vector<uint8_t> sps, pps;
  std::vector<access_unit> units;
};

inline h264_stream split_annexb(const std::vector<uint8_t> &bytes) {
  h264_stream s;
  annexb_reader reader(memory_source(bytes));
  access_unit au;
  while (reader.next(&au)) s.units.push_back(au);
  s.sps = reader.sps;
  s.pps = reader.pps;
  return s;
}

// Reads ADTS frame by frame, headers stripped.
class adts_reader {
 public:
  explicit adts_reader(byte_source src) : in_(std::move(src)) {}

  // The next raw AAC frame; false at the end or on a broken header.
  bool next(std::vector<uint8_t> *frame) {
    if (!in_.ensure(7)) return false;
    const uint8_t *h = in_.data();
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
    const size_t header = (h[1] & 1) ? 7 : 9;
    const size_t len = ((h[3] & 3u) << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    object_type = ((h[2] >> 6) & 3) + 1;
    sr_idx = (h[2] >> 2) & 15;
    channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    if (len < header || !in_.ensure(len)) return false;
    frame->assign(in_.data() + header, in_.data() + len);
    in_.skip(len);
    return true;
  }

  int object_type = 0;
  int sr_idx = 0;
  int channels = 0;

 private:
  byte_window in_;
};

struct adts_stream {
  std::vector<std::vector<uint8_t>> frames;  // raw AAC frames, headers stripped
  int object_type = 0;
  int sr_idx = 0;
  int channels = 0;
};

inline adts_stream split_adts(const std::vector<uint8_t> &bytes) {
  adts_stream s;
  adts_reader reader(memory_source(bytes));
  std::vector<uint8_t> frame;
  while (reader.next(&frame)) s.frames.push_back(frame);
  s.object_type = reader.object_type;
  s.sr_idx = reader.sr_idx;
  s.channels = reader.channels;
  return s;
}

// ffprobe's view of each stream: key=value of codec_type, codec_name,
// nb_frames, duration, width, height, sample_rate, channels.
struct probe_result {
  int status = -1;
  std::string output;
  std::vector<std::map<std::string, std::string>> streams;
};

inline probe_result ffprobe_streams(const std::string &path) {
  probe_result p;
  const command_result r = run_command(
      "ffprobe -v error -show_entries "
      "stream=codec_type,codec_name,nb_frames,duration,width,height,sample_rate,channels "
      "-of default=noprint_wrappers=0 " + shell_quote(path));
  p.status = r.status;
  p.output = r.output;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      p.streams.emplace_back();
    } else if (!p.streams.empty() && line.find('=') != std::string::npos && line[0] != '[') {
      const size_t eq = line.find('=');
      p.streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return p;
}

// One packet as ffprobe lists it, times in milliseconds.
struct packet {
  int stream = -1;
  long pts_ms = 0;
  long dts_ms = 0;
  long duration_ms = 0;
};

// Every packet of the file, in file order.
inline std::vector<packet> probe_packets(const std::string &path) {
  const command_result r = run_command(
      "ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time,duration_time -of compact=p=0 " +
      shell_quote(path));
  auto to_ms = [](const std::string &seconds) { return std::lround(std::stod(seconds) * 1000.0); };
  std::vector<packet> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> f;
    std::istringstream fields(line);
    std::string kv;
    while (std::getline(fields, kv, '|')) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (f.count("stream_index") == 0 || f.count("pts_time") == 0) continue;
    packet p;
    p.stream = std::atoi(f["stream_index"].c_str());
    p.pts_ms = to_ms(f["pts_time"]);
    p.dts_ms = to_ms(f["dts_time"]);
    p.duration_ms = to_ms(f["duration_time"]);
    out.push_back(p);
  }
  return out;
}

// Decodes every stream; status 0 and empty output mean a clean decode.
inline command_result ffmpeg_decode(const std::string &path) {
  return run_command("ffmpeg -v error -i " + shell_quote(path) + " -f null -");
}

// The top-level boxes of a file: type and offset, in file order.
inline std::vector<std::pair<std::string, uint64_t>> top_level_boxes(const std::string &path) {
  std::vector<std::pair<std::string, uint64_t>> boxes;
  std::ifstream in(path, std::ios::binary);
  uint64_t at = 0;
  for (;;) {
    uint8_t h[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char *>(h), 8)) break;
    uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
    if (size == 1) {
      if (!in.read(reinterpret_cast<char *>(h + 8), 8)) break;
      size = 0;
      for (int k = 8; k < 16; ++k) size = (size << 8) | h[k];
    }
    boxes.emplace_back(std::string(reinterpret_cast<char *>(h + 4), 4), at);
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_FFMPEG_TOOLS_H
