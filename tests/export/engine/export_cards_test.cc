// Which cards and cameras are exported: several cameras on a card, several
// cards, cards that need repair or cannot be written, the limits of the
// search.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "export/engine/mcard_serial.h"
#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

const uint8_t kCameraB[4] = {0x00, 0x00, 0x00, 0x01};
const uint8_t kCameraC[4] = {0xca, 0xfe, 0xba, 0xbe};

std::string video(const std::string &serial, const std::string &name) {
  return serial + "/video/2024-03-05/" + name;
}

std::string serial_of(const uint8_t id[4]) {
  smss_cluster_desc desc{};
  for (int i = 0; i < 4; ++i) desc.owner_info.id[3 + i] = id[i];
  char sn[MCARD_SN_LEN];
  len_str view{MCARD_SN_LEN, sn};
  EXPECT_EQ(mcard_cls_info_to_sn(&desc, &view), 0);
  return std::string(sn, MCARD_SN_LEN);
}

using CardExport = ExportTest;

// The card taken out during the export (its image cut short after the
// second segment): the job fails as removed, not as finished with damage,
// and says so in its progress too.
TEST_F(CardExport, ACardRemovedDuringTheExportFailsAsRemoved) {
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, lean_media(), kT0, 10000, 40);
  const std::string image = make_card("card.img", card_of({camera_cluster(kCameraA, 1, std::move(segments))}));
  use_cards({image});
  struct cut {
    std::string image;
    bool done = false;
  } state{image};
  mcard_job job;
  job.folder = out_;
  job.progress = progress_.get();
  job.observer = [](void *ctx, const mcard_result &r) {
    auto *c = static_cast<cut *>(ctx);
    if (c->done || r.segments_done < 2) return;
    c->done = true;
    ASSERT_EQ(truncate(c->image.c_str(), 4096), 0);
  };
  job.observer_ctx = &state;
  mcard_result r{};
  EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_CARD_REMOVED) << r.reason;
  EXPECT_EQ(r.reason, "The card was removed.");
  EXPECT_LT(r.segments_done, 40u);
  const mcard_progress p = progress();
  EXPECT_EQ(p.state, MCARD_STATE_FAILED);
  EXPECT_NE(p.card_removed, 0);
  EXPECT_STREQ(p.last_error, "The card was removed.");
  // What was exported before is kept and plays.
  expect_all_playable();
}

TEST_F(CardExport, CamerasOfTheFirstCardInSerialOrderClustersByKey) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> a_late, a_early, b, a_other;
  add_recording(&a_early, m, kT0, 20000, 1);
  add_recording(&a_late, m, kT0 + 20000, 20000, 1);  // continues a_early: one file once sorted
  add_recording(&b, m, kT0 + 3600000, 20000, 1);
  add_recording(&a_other, m, kT0 + 7200000, 20000, 1);
  const std::string first = make_card(
      "first.img", card_of({camera_cluster(kCameraA, 300, a_late), camera_cluster(kCameraB, 5, b),
                            camera_cluster(kCameraA, 100, a_early), camera_cluster(kCameraA, 50, a_other, 2)}));
  std::vector<testcard::segment_spec> c;
  add_recording(&c, m, kT0, 20000, 1);
  const std::string second = make_card("second.img", card_of({camera_cluster(kCameraC, 1, c)}));
  use_cards({first, second});

  mcard_mod *mod = mcard_create();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->mnode_cnt, 2u);
  EXPECT_EQ(std::string(mod->disk_syms, 2), "EF");
  ASSERT_EQ(mod->sn_cnts[0], 2u);
  EXPECT_EQ(std::string(mod->mnodes->sn_arr[0].sn, MCARD_SN_LEN), kSerialA);
  EXPECT_EQ(std::string(mod->mnodes->sn_arr[1].sn, MCARD_SN_LEN), serial_of(kCameraB));
  mcard_destroy(mod);

  run_export();
  // Type 2 clusters are not exported; the second card is not exported.
  EXPECT_EQ(tree(), (std::vector<std::string>{video(serial_of(kCameraB), "2024-03-05_080809_20sec.mp4"),
                                              video(kSerialA, "2024-03-05_070809_40sec.mp4")}));
  expect_all_playable();
}

// A card of small clusters holds more clusters than its size suggests at
// 128 MiB each; every one of them is exported.
TEST_F(CardExport, ClustersBeyondTheSizeGuessAreExported) {
  std::vector<testcard::cluster_spec> clusters;
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < 6; ++i) {
    std::vector<testcard::segment_spec> rec;
    add_recording(&rec, small_media(), kT0 + i * 3600000ull, 5000, 1);
    clusters.push_back(camera_cluster(kCameraA, i, rec));
    char name[64];
    snprintf(name, sizeof name, "2024-03-05_%02u0809_5sec.mp4", 7 + i);
    expected.push_back(video(kSerialA, name));
  }
  testcard::card_spec card = card_of(clusters);
  card.cluster_size = 8u << 20;
  use_cards({make_card("small_clusters.img", card)});
  run_export();
  EXPECT_EQ(tree(), expected);
}

// With the listing file set, each mount lists its camera's segments, with
// times shown 8 hours ahead of UTC. The file holds the last export's
// listing only, and a link planted at its name is replaced, not followed.
TEST_F(CardExport, ListingFileNamesEverySegment) {
  std::vector<testcard::segment_spec> rec;
  add_recording(&rec, small_media(), kT0, 5000, 2);
  use_cards({make_card("card.img", card_of({camera_cluster(kCameraA, 1, rec)}))});
  const std::string listing = dir_.path() + "/log.txt";
  const std::string victim = dir_.path() + "/victim.txt";
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, listing);
  setenv("MCARD_LISTING_FILE", listing.c_str(), 1);
  run_export();
  run_export();
  unsetenv("MCARD_LISTING_FILE");
  EXPECT_FALSE(std::filesystem::is_symlink(listing));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".mcard-listing"), std::string::npos) << e.path();
  }
  std::ifstream in(listing);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  for (int i = 0; i < 2; ++i) {
    const uint64_t start = kT0 + 5000u * i;
    const uint64_t end = start + 5000;
    // Shown 8 hours ahead: 15:08:09 and 15:08:14, with the log's zone text.
    char want[256];
    snprintf(want, sizeof want,
             "sn[1jfiegerukz3a] cls_type[1] cid[2] sid[%d] start[%llu 2024-03-05 15:08:%02d.000?00:00] "
             "end[%llu 2024-03-05 15:08:%02d.000?00:00] seg_cnt[2]",
             i, static_cast<unsigned long long>(start), 9 + 5 * i, static_cast<unsigned long long>(end), 14 + 5 * i);
    std::string got = lines[1 + i];
    for (size_t at = 0; (at = got.find("00:00]", at)) != std::string::npos; at += 6) {
      if (at > 0 && (got[at - 1] == '+' || got[at - 1] == '-')) got[at - 1] = '?';
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(CardExport, SerialOfOwnerId) { EXPECT_EQ(serial_of(kCameraA), kSerialA); }

// A recorder that lost power left index entries, statistics and the info
// entry unwritten. Exported from a writable card, a read-only card or one
// opened read-only on request, every recording comes out; only the
// writable card is changed.
TEST_F(CardExport, CardNeedingRepairExportsFullyAlsoReadOnly) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> done, cut;
  add_recording(&done, m, kT0, 20000, 2);
  add_recording(&cut, m, kT0 + 3600000, 20000, 3);
  testcard::cluster_spec last = camera_cluster(kCameraA, 2, cut);
  last.power_cut = true;
  const testcard::card_spec card = card_of({camera_cluster(kCameraA, 1, done), last});
  const std::vector<std::string> expected = {video(kSerialA, "2024-03-05_070809_40sec.mp4"),
                                             video(kSerialA, "2024-03-05_080809_1min.mp4")};

  struct mode {
    const char *name;
    bool request_read_only;
    bool write_protect;
  } const modes[] = {{"read-only on request", true, false}, {"write-protected", false, true}, {"writable", false, false}};
  for (const mode &md : modes) {
    SCOPED_TRACE(md.name);
    const std::string image = make_card("cut.img", card);
    const uint64_t before = digest(image);
    os_volume_set_read_only(md.request_read_only ? 1 : 0);
    if (md.write_protect) {
      if (geteuid() == 0) continue;  // root writes through permissions; the request covers the overlay
      chmod(image.c_str(), 0444);
    }
    use_cards({image});
    std::filesystem::remove_all(out_);
    run_export();
    EXPECT_EQ(tree(), expected);
    expect_all_playable();
    const bool unchanged = digest(image) == before;
    EXPECT_EQ(unchanged, md.request_read_only || md.write_protect);
    chmod(image.c_str(), 0644);
  }
}

TEST_F(CardExport, SearchLimits) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> rec;
  add_recording(&rec, m, kT0, 5000, 1);

  // Cards below 384 MiB are no camera cards; 384 MiB is enough.
  for (const uint64_t mib : {256ull, 384ull}) {
    testcard::card_spec small = card_of({camera_cluster(kCameraA, 1, rec)});
    small.size = mib << 20;
    use_cards({make_card("size.img", small)});
    mcard_mod *mod = mcard_create();
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->mnode_cnt, mib == 384 ? 1u : 0u) << mib;
    mcard_destroy(mod);
  }

  // Nine cameras: the first eight are taken, and the card says so.
  std::vector<testcard::cluster_spec> nine;
  for (uint8_t i = 0; i < 9; ++i) {
    const uint8_t id[4] = {0x10, 0x20, 0x30, i};
    nine.push_back(camera_cluster(id, i, rec));
  }
  const std::string crowded = make_card("crowded.img", card_of(nine));
  use_cards({crowded});
  mcard_mod *mod = mcard_create();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->mnode_cnt, 1u);
  EXPECT_EQ(mod->sn_cnts[0], 8u);
  EXPECT_EQ(mod->mnodes->sn_total, 9u);
  EXPECT_EQ(mcard_card_notes(mod, true), crowded + ": holds 9 cameras, at most 8 are exported.\n");
  mcard_destroy(mod);
  nine.pop_back();
  use_cards({make_card("eight.img", card_of(nine))});
  mod = mcard_create();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->mnode_cnt, 1u);
  EXPECT_EQ(mod->sn_cnts[0], 8u);
  mcard_destroy(mod);

  // Nine cards fail the search; eight are fine.
  std::vector<std::string> cards;
  for (int i = 0; i < 9; ++i) {
    cards.push_back(make_card("card" + std::to_string(i) + ".img", card_of({camera_cluster(kCameraA, 1, rec)})));
  }
  use_cards(cards);
  EXPECT_EQ(mcard_create(), nullptr);
  cards.pop_back();
  use_cards(cards);
  mod = mcard_create();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->mnode_cnt, 8u);
  mcard_destroy(mod);

  // No card: nothing is written.
  testcard::card_spec small = card_of({camera_cluster(kCameraA, 1, rec)});
  small.size = 256ull << 20;
  use_cards({make_card("size.img", small)});
  run_export();
  EXPECT_FALSE(std::filesystem::exists(out_));
}

}  // namespace
}  // namespace export_test
