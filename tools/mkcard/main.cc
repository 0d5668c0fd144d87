// mkcard: writes a camera card image with real recordings, for trying the
// export without a camera.
//
//   mkcard OUT.img [options]
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/mkcard/testcard.h"

namespace {

// Defaults and limits are repeated here by hand; they have to be changed together with the initial
// values and ranges in main.
const char kUsage[] =
    "usage: mkcard OUT.img [options]\n"
    "  --camera HEX8        owner id of a camera (8 hex digits), repeatable;\n"
    "                       default two cameras, 12345678 and 9abcdef0\n"
    "  --recordings N       recordings per camera (default 2)\n"
    "  --length SECONDS     length of each recording (default 150)\n"
    "  --segment SECONDS    segment length (default 60)\n"
    "  --gap SECONDS        pause between recordings (default 600)\n"
    "  --start EPOCH        start of the first recording, seconds since 1970 UTC\n"
    "                       (default 1709622489, 2024-03-05 07:08:09 UTC)\n"
    "  --no-snapshots       no snapshot mark on the first segment of a recording\n"
    "  --picture WxH        picture size (default 160x120)\n"
    "  --fps N              frames per second (default 10)\n"
    "  --qp N               x264 quantiser, lower is larger (default 30)\n"
    "  --raw-audio          AAC frames without ADTS headers\n"
    "  --late-audio MS      each recording's sound starts MS after its picture\n"
    "  --late-video MS      each recording's picture starts MS after its sound\n"
    "  --card-size MIB      image size (default 400; at least 384)\n"
    "  --cluster-size MIB   cluster size (default 16)\n"
    "The store's log is silent unless printf_ex_level is set.\n";

// Eight hex digits fill exactly 32 bits, so the value cannot overflow. id is written only on
// success.
bool parse_hex_id(const char *text, uint8_t id[4]) {
  if (strlen(text) != 8) return false;
  char *end = nullptr;
  const unsigned long v = strtoul(text, &end, 16);
  if (*end != '\0') return false;
  // Highest byte first: "12345678" gives 0x12 with a shift of 24, then 0x34, 0x56 and 0x78 with a
  // shift of 0.
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return true;
}

// Accepts min and max themselves. Text without digits leaves end at text, and trailing characters
// as in "12x" leave end short of the terminator; both fail, and *out keeps its old value.
bool parse_number(const char *text, unsigned long long min, unsigned long long max, unsigned long long *out) {
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for one of its own.
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // The store writer logs each cluster it fills as a failure; that is how
  // mkcard moves on to the next one. Its own failures are said on stderr.
  setenv("printf_ex_level", "0", 0);
  std::string out;
  std::vector<std::array<uint8_t, 4>> cameras;
  // All are unsigned long long because the number helper stores through that type; the narrowing
  // casts further down rely on the ranges checked there.
  unsigned long long recordings = 2, length = 150, segment = 60, gap = 600, start = 1709622489;
  unsigned long long fps = 10, qp = 30, card_mib = 400, cluster_mib = 16, late_audio = 0, late_video = 0;
  int width = 160, height = 120;
  bool snapshots = true;
  testcard::media_options mo;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only a look ahead, null at the last argument. An option that uses it must also advance i, or
    // the value would be parsed as an argument of its own.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Checks and stores the current option's value, then steps over it. A missing or bad value
    // ends the program with 2 from inside the helper, so the branches that call it need no error
    // handling.
    auto number = [&](unsigned long long min, unsigned long long max, unsigned long long *dst) {
      if (value == nullptr || !parse_number(value, min, max, dst)) {
        fprintf(stderr, "mkcard: %s needs a number from %llu to %llu\n", arg.c_str(), min, max);
        exit(2);
      }
      ++i;
    };
    if (arg == "--camera") {
      std::array<uint8_t, 4> id{};
      if (value == nullptr || !parse_hex_id(value, id.data())) {
        fprintf(stderr, "mkcard: --camera needs 8 hex digits\n");
        return 2;
      }
      cameras.push_back(id);
      ++i;
    } else if (arg == "--recordings") {
      number(1, 1000, &recordings);
    } else if (arg == "--length") {
      number(1, 48 * 3600, &length);
    } else if (arg == "--segment") {
      number(1, 3600, &segment);
    } else if (arg == "--gap") {
      number(0, 365ull * 86400, &gap);
    } else if (arg == "--start") {
      number(0, 253402300799ull, &start);
    } else if (arg == "--no-snapshots") {
      snapshots = false;
    } else if (arg == "--picture") {
      if (value == nullptr || sscanf(value, "%dx%d", &width, &height) != 2 || width < 16 || height < 16 ||
          width > 4096 || height > 4096 || width % 2 != 0 || height % 2 != 0) {
        fprintf(stderr, "mkcard: --picture needs WxH, even, 16 to 4096\n");
        return 2;
      }
      ++i;
    } else if (arg == "--fps") {
      number(1, 60, &fps);
    } else if (arg == "--qp") {
      number(0, 51, &qp);
    } else if (arg == "--raw-audio") {
      mo.adts = false;
    } else if (arg == "--late-audio") {
      number(0, 60000, &late_audio);
    } else if (arg == "--late-video") {
      number(0, 60000, &late_video);
    } else if (arg == "--card-size") {
      number(384, 1ull << 24, &card_mib);
    } else if (arg == "--cluster-size") {
      // The upper limit of 1024 MiB is 2^30 bytes, which still fits the 32-bit cluster size.
      number(1, 1024, &cluster_mib);
    } else if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg[0] != '-' && out.empty()) {
      // Only the first bare argument names the image; a second one finds out already set and is
      // rejected below as unknown.
      out = arg;
    } else {
      fprintf(stderr, "mkcard: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (out.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Filled in after parsing, so a single --camera replaces both defaults instead of adding to
  // them.
  if (cameras.empty()) cameras = {{0x12, 0x34, 0x56, 0x78}, {0x9a, 0xbc, 0xde, 0xf0}};

  mo.width = width;
  mo.height = height;
  mo.fps = static_cast<int>(fps);
  // A group as long as the frame rate puts a key frame at each full second: at 10 fps, frames 0,
  // 10 and 20.
  mo.gop = static_cast<int>(fps);
  mo.qp = static_cast<int>(qp);
  // Encoded once and shared: every segment holds a pointer to it, so it has to live until
  // write_card returns.
  const testcard::media media(mo);
  if (!media.ok()) {
    fprintf(stderr, "mkcard: cannot make the media: %s\n", media.error().c_str());
    return 1;
  }

  testcard::card_spec card;
  card.size = card_mib << 20;
  card.cluster_size = static_cast<uint32_t>(cluster_mib << 20);
  uint32_t key = 1;
  for (const auto &id : cameras) {
    testcard::cluster_spec cluster;
    memcpy(cluster.owner_id, id.data(), 4);
    cluster.sort_key = key;
    // Set afresh for each camera, so all cameras record over the same times.
    uint64_t at = start * 1000;
    for (unsigned long long r = 0; r < recordings; ++r) {
      // Cuts a recording into segments, the last one taking what remains: 150 s in steps of 60
      // gives 60, 60 and 30.
      for (unsigned long long done = 0; done < length; done += segment) {
        const unsigned long long seconds = length - done < segment ? length - done : segment;
        testcard::segment_spec s;
        s.start_ms = at + done * 1000;
        s.duration_ms = static_cast<uint32_t>(seconds * 1000);
        s.trigger = snapshots && done == 0 ? 0x08 : 0;
        // data stays empty, which has the records made from the media during writing instead of
        // being held in memory.
        s.source = &media;
        // The delay belongs to the start of a recording; later segments begin with both tracks.
        if (done == 0) {
          s.late_audio_ms = static_cast<uint32_t>(late_audio);
          s.late_video_ms = static_cast<uint32_t>(late_video);
        }
        cluster.segments.push_back(std::move(s));
      }
      // The gap counts from the recording's end: with 150 s and 600 s the next one starts 750000
      // ms after this one.
      at += (length + gap) * 1000;
    }
    // Segments that overflow a cluster go into further ones with the following sort keys. The step
    // leaves room for them: the first camera starts at 1, the second at 1001.
    key += 1000;
    card.clusters.push_back(std::move(cluster));
  }
  std::string error;
  if (testcard::write_card(out, card, &error) != 0) {
    fprintf(stderr, "mkcard: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
