// Real media for tests: generating H.264 and AAC with the ffmpeg command-line
// tool, splitting them into the samples the MP4 writer takes, and checking
// written files with ffprobe and a full decode.
#ifndef TESTS_SUPPORT_FFMPEG_TOOLS_H
#define TESTS_SUPPORT_FFMPEG_TOOLS_H

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

inline void put_be32(std::vector<uint8_t> *out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// One picture as the MP4 writer takes it: 4-byte length-prefixed NAL units.
struct access_unit {
  std::vector<uint8_t> data;
  bool key = false;
};

struct h264_stream {
  std::vector<uint8_t> sps, pps;  // the first of each, without start code
  std::vector<access_unit> units;
};

// Splits an Annex B stream into access units. A picture starts at a slice
// whose first_mb_in_slice is 0, or at the non-slice units that precede it.
inline h264_stream split_annexb(const std::vector<uint8_t> &bytes) {
  std::vector<std::pair<size_t, size_t>> nals;  // start, end of each unit
  size_t start = SIZE_MAX;
  const uint8_t *base = bytes.data();
  size_t i = 2;
  while (i < bytes.size()) {
    // Start codes end in 1: look for the 1s, then check the two zeros.
    const void *one = memchr(base + i, 1, bytes.size() - i);
    if (one == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t *>(one) - base);
    if (base[i - 1] == 0 && base[i - 2] == 0) {
      if (start != SIZE_MAX) {
        size_t end = i - 2;
        while (end > start && base[end - 1] == 0) --end;
        nals.emplace_back(start, end);
      }
      start = i + 1;
    }
    ++i;
  }
  if (start != SIZE_MAX && start < bytes.size()) nals.emplace_back(start, bytes.size());

  h264_stream s;
  bool picture_open = false;
  for (const auto &n : nals) {
    if (n.second <= n.first) continue;
    const uint8_t type = bytes[n.first] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool first_slice = slice && n.second - n.first > 1 && (bytes[n.first + 1] & 0x80) != 0;
    if ((slice && first_slice && picture_open) || (!slice && picture_open) || s.units.empty()) {
      s.units.emplace_back();
      picture_open = false;
    }
    if (type == 7 && s.sps.empty()) s.sps.assign(bytes.begin() + n.first, bytes.begin() + n.second);
    if (type == 8 && s.pps.empty()) s.pps.assign(bytes.begin() + n.first, bytes.begin() + n.second);
    access_unit &au = s.units.back();
    put_be32(&au.data, static_cast<uint32_t>(n.second - n.first));
    au.data.insert(au.data.end(), bytes.begin() + n.first, bytes.begin() + n.second);
    if (type == 5) au.key = true;
    if (slice) picture_open = true;
  }
  return s;
}

struct adts_stream {
  std::vector<std::vector<uint8_t>> frames;  // raw AAC frames, headers stripped
  int object_type = 0;
  int sr_idx = 0;
  int channels = 0;
};

inline adts_stream split_adts(const std::vector<uint8_t> &bytes) {
  adts_stream s;
  size_t at = 0;
  while (at + 7 <= bytes.size() && bytes[at] == 0xFF && (bytes[at + 1] & 0xF0) == 0xF0) {
    const size_t header = (bytes[at + 1] & 1) ? 7 : 9;
    const size_t len = ((bytes[at + 3] & 3u) << 11) | (size_t{bytes[at + 4]} << 3) | (bytes[at + 5] >> 5);
    if (len < header || at + len > bytes.size()) break;
    s.object_type = ((bytes[at + 2] >> 6) & 3) + 1;
    s.sr_idx = (bytes[at + 2] >> 2) & 15;
    s.channels = ((bytes[at + 2] & 1) << 2) | (bytes[at + 3] >> 6);
    s.frames.emplace_back(bytes.begin() + static_cast<long>(at + header), bytes.begin() + static_cast<long>(at + len));
    at += len;
  }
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
