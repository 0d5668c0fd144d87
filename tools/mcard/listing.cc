/*
 * Prints the cards' contents, as text while the cards are walked or as one JSON document at the
 * end. mcard_list starts the search, turns down a selection that names a missing camera, then
 * mounts each selected camera and plans it with the engine's own planner. Each result joins a
 * vector of cards; the text printers read the entry just added, so a card's heading precedes its
 * cameras. Whatever is needed from the search is taken before mcard_destroy.
 */
#include "tools/mcard/listing.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/text_printable.h"
#include "export/mcard.h"
#include "export/select/mcard_listing.h"
#include "export/select/mcard_plan.h"
#include "export/engine/mcard_engine.h"
#include "export/engine/mcard_time.h"

namespace {

// Hours run on past a day and the milliseconds are cut off, not rounded: 93784999 ms becomes 93784
// s and prints as 26:03:04.
std::string clock_of(uint64_t ms) {
  const uint64_t s = ms / 1000;
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600, static_cast<unsigned>(s / 60 % 60),
           static_cast<unsigned>(s % 60));
  return text;
}

// One camera's selected segments as the recordings (runs without a gap)
// they form, and the clusters that could not be read.
void print_camera(FILE *out, const mcard_listing_camera &cam, bool mounted) {
  // Without a mount the plan is empty, and going on would print the camera as having 0 recordings.
  if (!mounted) {
    fprintf(out, "  camera %s: cannot be mounted (--verbose says why)\n", text_printable(cam.serial).c_str());
    return;
  }
  const std::vector<mcard_run> recordings = mcard_recordings(mcard_listing_segments(cam));
  uint64_t bytes = 0, length = 0;
  // The heading shows the totals ahead of the runs, so the runs are walked twice: once to add up,
  // once to print.
  for (const mcard_run &g : recordings) {
    bytes += g.bytes;
    length += g.duration_ms;
  }
  fprintf(out, "  camera %s: %zu recording%s, %s, %.1f MB\n", text_printable(cam.serial).c_str(), recordings.size(),
          recordings.size() == 1 ? "" : "s", clock_of(length).c_str(), static_cast<double>(bytes) / 1e6);
  for (const mcard_run &g : recordings) {
    fprintf(out, "    %s .. %s  %s  %.1f MB  (%zu segment%s)\n", mcard_local_time(g.start_ms).c_str(),
            mcard_local_time(g.end_ms).c_str(), clock_of(g.duration_ms).c_str(), static_cast<double>(g.bytes) / 1e6, g.count,
            g.count == 1 ? "" : "s");
  }
  for (const mcard_listing_cluster &cl : cam.clusters) {
    if (!cl.listed) fprintf(out, "    cluster %u: %u segments cannot be read\n", cl.cid, cl.lost);
  }
}

// A report counts every cluster but keeps the numbers of only the first smss_report_kept. This
// bounds the loops over those arrays; the callers print the rest as "and N more".
uint32_t named(uint32_t count) {
  const uint32_t kept = smss_report_kept;
  return count < kept ? count : kept;
}

// The clusters the card's listing could not load (their recordings are not
// exported) and those whose loading repaired the card's summaries (an
// export writes these repairs; list keeps them in memory).
void print_card(FILE *out, const mcard_listing_card &card) {
  const smss_stor_info &info = card.store;
  fprintf(out, "card %s\n  store: %u clusters of %u bytes (%u free), %" PRIu64 " bytes of recordings, last %s\n",
          text_printable(card.path).c_str(), info.total_cluster_num, info.cluster_size, info.free_cluster_num,
          info.total_data_size, mcard_local_time(info.last_update_time).c_str());
  const smss_pass_report &skip = card.skipped;
  const smss_pass_report &fix = card.repaired;
  if (skip.skipped != 0) {
    fputs("  could not be read, not exported: cluster", out);
    for (uint32_t i = 0; i < named(skip.skipped); ++i) {
      fprintf(out, "%s %u (%s)", i == 0 ? "" : ",", skip.skipped_cid[i], smss_err_name(skip.skipped_err[i]));
    }
    if (skip.skipped > named(skip.skipped)) fprintf(out, " and %u more", skip.skipped - named(skip.skipped));
    fputc('\n', out);
  }
  if (fix.repaired != 0) {
    fputs("  an export repairs the summaries of cluster", out);
    for (uint32_t i = 0; i < named(fix.repaired); ++i) fprintf(out, "%s %u", i == 0 ? "" : ",", fix.repaired_cid[i]);
    if (fix.repaired > named(fix.repaired)) fprintf(out, " and %u more", fix.repaired - named(fix.repaired));
    fputc('\n', out);
  }
}

}  // namespace

int mcard_list(FILE *out, bool json, const mcard_selection &sel, std::string *notes) {
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    fputs("mcard: The card search failed (more than 8 cards, or out of memory).\n", stderr);
    return 1;
  }
  const std::string missing = mcard_cameras_missing(mod, sel, mod->mnode_cnt);
  // With no card at all the missing cameras are ignored, so the result is 3 (no card) and not 2
  // (wrong camera).
  if (mod->mnode_cnt != 0 && !missing.empty()) {
    *notes = mcard_card_notes(mod, false);
    mcard_destroy(mod);
    fprintf(stderr, "mcard: %s\n", missing.c_str());
    return 2;
  }
  // 0 and UINT64_MAX are the bounds of an open range, so either one changed, or a camera named,
  // counts as a selection.
  const bool filtered = !sel.cameras.empty() || sel.from_ms != 0 || sel.to_ms != UINT64_MAX;
  std::vector<mcard_listing_card> cards;
  mcard_mnode *mnode = mod->mnodes;
  for (uint32_t i = 0; i < mod->mnode_cnt; ++i, mnode = mnode->next) {
    // Nothing else is added to cards until the next round, so cards.back() stays this card
    // throughout the camera loop.
    cards.push_back(mcard_listing_card_of(mnode));
    if (!json) print_card(out, cards.back());
    // Mounting gathers and sorts the camera's clusters as the export does.
    for (uint32_t j = 0; j < mnode->sn_cnt; ++j) {
      mcard_mount_param param{};
      memcpy(param.sn, mnode->sn_arr[j].sn, MCARD_SN_LEN);
      param.disk_sym = mnode->disk_sym;
      // The serial is copied by length with no terminator, so the string needs the length too.
      const std::string serial(param.sn, MCARD_SN_LEN);
      if (!mcard_select_camera(sel, serial)) continue;
      mcard_mnode *mounted = mcard_mount(mod, &param);
      const mcard_sn_node *cam = mounted != nullptr ? mcard_sn_find(mounted, &mod->target_sn) : nullptr;
      mcard_camera_plan plan;
      plan.serial = serial;
      // When the mount or the lookup fails, the plan carries the serial alone. It is still added,
      // so the JSON keeps an entry for that camera.
      if (cam != nullptr) mcard__plan_camera(mounted, cam, mcard__whole_camera(cam, ""), &sel, &plan);
      cards.back().cameras.push_back(mcard_listing_camera_of(plan, filtered));
      if (!json) print_camera(out, cards.back().cameras.back(), cam != nullptr);
      if (mounted != nullptr) mcard_node(mounted);
    }
  }
  if (json) {
    json_writer w;
    w.object();
    mcard_listing_json(&w, cards);
    w.end().flush(out);
    fputc('\n', out);
  }
  // Read now because mod is gone after mcard_destroy.
  const bool found = mod->mnode_cnt != 0;
  *notes = mcard_card_notes(mod, false);
  mcard_destroy(mod);
  return found ? 0 : 3;
}
