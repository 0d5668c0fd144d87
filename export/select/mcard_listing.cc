/*
 * Turns planned cameras into the card listing model and writes that model as JSON. The card's head
 * comes from its mounted node, each camera's clusters from its plan, and the caller joins the two
 * before the serializer runs. The model stores clusters and segments only; recordings are worked
 * out from the segments during writing, so they cannot disagree with them. The helpers share one
 * writer and rely on nesting: each has to close what it opened, or the members that follow land in
 * the wrong object.
 */
#include "export/select/mcard_listing.h"

#include "export/mcard.h"
#include "export/select/mcard_plan.h"
#include "export/engine/mcard_serial.h"
#include "export/engine/mcard_time.h"
#include "platform/volume.h"

namespace {

// A time span's members: ms since 1970, local time as the text shows it,
// and ISO 8601 with the offset.
void times(json_writer *w, uint64_t start_ms, uint64_t end_ms) {
  // Opens and closes nothing, so the members join the object the caller has open, and the caller
  // can add its own after them.
  w->key("start_ms").value(start_ms).key("end_ms").value(end_ms);
  w->key("start").value(mcard_local_time(start_ms)).key("end").value(mcard_local_time(end_ms));
  w->key("start_iso").value(mcard_iso_time(start_ms)).key("end_iso").value(mcard_iso_time(end_ms));
}

// How many entries of a report's arrays may be read. The arrays hold at most smss_report_kept
// entries while the count may be higher, so a loop up to the bare count could run past their end.
uint32_t named(uint32_t count) {
  const uint32_t kept = smss_report_kept;
  return count < kept ? count : kept;
}

// Uses two reports of the same type: only the skipped half of one and only the repaired half of
// the other. The counts are written in full even when the arrays beside them are cut short by
// named().
void health(json_writer *w, const mcard_listing_card &card) {
  const smss_pass_report &skip = card.skipped;
  w->key("skipped_count").value(skip.skipped).key("skipped_clusters").array();
  for (uint32_t i = 0; i < named(skip.skipped); ++i) {
    w->object().key("cid").value(skip.skipped_cid[i]).key("err").value(skip.skipped_err[i]);
    w->key("reason").value(smss_err_name(skip.skipped_err[i])).end();
  }
  const smss_pass_report &fix = card.repaired;
  w->end().key("repaired_count").value(fix.repaired).key("repaired_clusters").array();
  for (uint32_t i = 0; i < named(fix.repaired); ++i) w->value(fix.repaired_cid[i]);
  w->end();
}

// Writes one camera as an element of the open array. A cluster's lost count is not written; a
// reader of the JSON sees only that listed is false.
void camera(json_writer *w, const mcard_listing_camera &cam) {
  w->object().key("serial").value(cam.serial).key("clusters").array();
  for (const mcard_listing_cluster &cl : cam.clusters) {
    w->object().key("cid").value(cl.cid).key("key").value(cl.key).key("seg_cnt").value(cl.seg_cnt);
    w->key("data_size").value(cl.data_size).key("listed").value(cl.listed).key("segments").array();
    for (const mcard_seg_ref &s : cl.segments) {
      w->object().key("sid").value(s.sid);
      times(w, s.start_ms, s.end_ms);
      w->key("trigger").value(s.trigger).key("data_len").value(s.data_len).end();
    }
    w->end().end();
  }
  w->end().key("recordings").array();
  // Segments are joined over all clusters first, because a recording may begin in one cluster and
  // end in another. The runs index into this joined list: first 3 with count 4 covers entries 3 to
  // 6.
  const std::vector<mcard_seg_ref> segs = mcard_listing_segments(cam);
  for (const mcard_run &g : mcard_recordings(segs)) {
    const mcard_seg_ref &first = segs[g.first];
    const mcard_seg_ref &last = segs[g.first + g.count - 1];
    w->object();
    times(w, g.start_ms, g.end_ms);
    w->key("duration_ms").value(g.duration_ms).key("bytes").value(g.bytes).key("segments").value(g.count);
    w->key("cid").value(first.cluster).key("sid").value(first.sid);
    w->key("cid_to").value(last.cluster).key("sid_to").value(last.sid).end();
  }
  w->end().end();
}

}  // namespace

// The path buffer starts as an empty string, so it can be copied whatever the path look-up does.
// Without a store the two health reports keep their zeroed defaults and the card lists no skipped
// or repaired clusters.
mcard_listing_card mcard_listing_card_of(const mcard_mnode *card) {
  mcard_listing_card c;
  char path[4096] = "";
  os_volume_drive_path(card->disk_sym, path, sizeof path);
  c.path = path;
  c.letter = card->disk_sym;
  c.store = card->stor_info;
  if (card->stor != nullptr) {
    c.skipped = card->stor->listing;
    c.repaired = card->stor->survey;
  }
  return c;
}

mcard_listing_camera mcard_listing_camera_of(const mcard_camera_plan &plan, bool filtered) {
  mcard_listing_camera c;
  c.serial = plan.serial;
  for (size_t k = 0; k < plan.clusters.size(); ++k) {
    const smss_cluster_desc &desc = plan.clusters[k];
    mcard_listing_cluster cl;
    cl.cid = desc.phy_id;
    cl.key = mcard__cls_key(&desc);
    cl.seg_cnt = desc.seg_cnt;
    cl.data_size = desc.data_size;
    for (const mcard_plan_item &i : plan.items) {
      // A plan item names its cluster by index in plan.clusters, not by the number on the card,
      // hence the comparison with k and not with desc.phy_id.
      if (i.cid != static_cast<int32_t>(k)) continue;
      if (i.failed) {
        cl.listed = false;
        cl.lost += i.lost;
      } else {
        cl.segments.push_back(i.seg);
      }
    }
    // A cluster with lost segments stays even in a filtered listing, so that the loss remains
    // visible.
    if (filtered && cl.segments.empty() && cl.listed) continue;
    c.clusters.push_back(std::move(cl));
  }
  return c;
}

std::vector<mcard_seg_ref> mcard_listing_segments(const mcard_listing_camera &cam) {
  std::vector<mcard_seg_ref> segs;
  for (const mcard_listing_cluster &cl : cam.clusters) segs.insert(segs.end(), cl.segments.begin(), cl.segments.end());
  return segs;
}

void mcard_listing_json(json_writer *w, const std::vector<mcard_listing_card> &cards) {
  w->key("cards").array();
  for (const mcard_listing_card &card : cards) {
    const smss_stor_info &info = card.store;
    w->object().key("path").value(card.path).key("letter").value(std::string(1, card.letter));
    w->key("store").object().key("sector_size").value(info.sector_size).key("cluster_size").value(info.cluster_size);
    w->key("total_clusters").value(info.total_cluster_num).key("free_clusters").value(info.free_cluster_num);
    w->key("exception_clusters").value(info.exception_cluster_num).key("total_size").value(info.total_stor_size);
    w->key("data_size").value(info.total_data_size).key("last_update_ms").value(info.last_update_time);
    w->key("last_update_iso").value(mcard_iso_time(info.last_update_time)).end();
    // The store object is closed by now, so the health members become its siblings in the card's
    // object.
    health(w, card);
    w->key("cameras").array();
    for (const mcard_listing_camera &cam : card.cameras) camera(w, cam);
    w->end().end();
  }
  w->end();
}
