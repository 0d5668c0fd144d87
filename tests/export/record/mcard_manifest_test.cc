/*
 * Checks that a manifest survives encoding and decoding, and that unsuitable text is refused with
 * the output left empty. The tests build manifests in memory with mcard_manifest_add, encode them
 * to JSON text and decode that into a second manifest. Whole manifests are compared through their
 * encoded text, with a few decoded fields checked directly.
 */
#include "export/record/mcard_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Segment i gets sid first_sid + i and starts i minutes after the first; a count of 0 gives a file
// without segments.
mcard_manifest_file file(const std::string &name, uint32_t cluster, uint32_t first_sid, int segments) {
  mcard_manifest_file f;
  f.name = name;
  f.size = 5000000000ull;  // past 32 bits
  f.duration_ms = 1800000;
  f.sha256 = std::string(64, 'a');
  for (int i = 0; i < segments; ++i) {
    f.segments.push_back({cluster, first_sid + i, 1709651289000ull + i * 60000ull});
  }
  return f;
}

// A field the encoder left out would not show as a difference here, so the direct checks on name,
// size and start_ms are needed as well.
bool same(const mcard_manifest &a, const mcard_manifest &b) {
  return mcard_manifest_encode(a) == mcard_manifest_encode(b);
}

TEST(McardManifest, ReadsBackWhatItWrote) {
  mcard_manifest m;
  mcard_manifest_add(&m, "smss:512:16777216:25:419430400", "1jfiegerukz3a",
                     file("1jfiegerukz3a/video/2024-03-05/2024-03-05_150809_30min.mp4", 5, 0, 30));
  mcard_manifest_add(&m, "smss:512:16777216:25:419430400", "1jfieaaaaaaaa", file("x/\"odd\\ name\t.mp4", 9, 2, 1));
  // This serial was already added under another card, yet gets an entry of its own: cameras are
  // kept by card and serial together, hence the three expected below.
  mcard_manifest_add(&m, "smss:4096:33554432:12:402653184", "1jfiegerukz3a", file("y.mp4", 5, 0, 0));
  const std::string text = mcard_manifest_encode(m);
  mcard_manifest back;
  ASSERT_EQ(mcard_manifest_decode(text.data(), text.size(), &back), 0) << text;
  EXPECT_TRUE(same(m, back));
  ASSERT_EQ(back.cameras.size(), 3u);
  EXPECT_EQ(back.cameras[1].files[0].name, "x/\"odd\\ name\t.mp4");
  EXPECT_EQ(back.cameras[0].files[0].size, 5000000000ull);
  EXPECT_EQ(back.cameras[0].files[0].segments[29].start_ms, 1709651289000ull + 29 * 60000ull);
}

TEST(McardManifest, RefusesWhatIsNotAManifestOfThisVersion) {
  const std::string good = mcard_manifest_encode(mcard_manifest{});
  const std::string texts[] = {
      "",
      "{",
      "[]",
      "{\"manifest\":\"mcard\",\"version\":2,\"cards\":[]}",
      "{\"manifest\":\"other\",\"version\":1,\"cards\":[]}",
      "{\"manifest\":\"mcard\",\"version\":1}",
      "{\"manifest\":\"mcard\",\"version\":1,\"cards\":[{\"card\":\"c\",\"cameras\":[{\"serial\":\"s\",\"files\":"
      "[{\"name\":\"a\",\"size\":-1,\"duration_ms\":1,\"sha256\":\"\",\"segments\":[]}]}]}]}",
      "{\"manifest\":\"mcard\",\"version\":1,\"cards\":[{\"card\":\"c\",\"cameras\":[{\"serial\":\"s\",\"files\":"
      "[{\"name\":\"a\",\"size\":1,\"duration_ms\":1,\"sha256\":\"\",\"segments\":[[1,2]]}]}]}]}",
      // Names that leave the export folder.
      "{\"manifest\":\"mcard\",\"version\":1,\"cards\":[{\"card\":\"c\",\"cameras\":[{\"serial\":\"s\",\"files\":"
      "[{\"name\":\"a/../../b\",\"size\":1,\"duration_ms\":1,\"sha256\":\"\",\"segments\":[]}]}]}]}",
      "{\"manifest\":\"mcard\",\"version\":1,\"cards\":[{\"card\":\"c\",\"cameras\":[{\"serial\":\"s\",\"files\":"
      "[{\"name\":\"/etc/passwd\",\"size\":1,\"duration_ms\":1,\"sha256\":\"\",\"segments\":[]}]}]}]}",
  };
  for (const std::string &t : texts) {
    mcard_manifest m;
    // A leftover camera, so that the emptiness check below shows a refused decode clears its
    // output.
    m.cameras.resize(1);
    std::string fault;
    EXPECT_EQ(mcard_manifest_decode(t.data(), t.size(), &m, &fault), -1) << t;
    EXPECT_TRUE(m.cameras.empty());
    // An entry that leaves the folder is named.
    const bool leaves = t.find("../") != std::string::npos || t.find("/etc") != std::string::npos;
    EXPECT_EQ(fault.find("names a file outside the export folder") != std::string::npos, leaves) << fault;
    // For texts that stay inside the folder the pattern falls back to the /etc/passwd name, which
    // must then be absent.
    EXPECT_EQ(fault.find(t.find("../") != std::string::npos ? "\"a/../../b\"" : "\"/etc/passwd\"") != std::string::npos,
              leaves)
        << fault;
  }
  // Having no cameras is no reason to refuse, and the fault argument may be left out.
  mcard_manifest m;
  EXPECT_EQ(mcard_manifest_decode(good.data(), good.size(), &m), 0);
}

}  // namespace
