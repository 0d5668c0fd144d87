/*
 * Decides which segments an export reads, and in what order, before any export starts. A camera is
 * mounted, its clusters are listed one by one, and each segment that passes the index range and
 * the selection becomes a plan item; segments that cannot be listed become failed items, so that
 * the loss is still counted. A sync then takes the already recorded segments out again, through
 * the same skip-list that it leaves in the selection. The segment and byte totals cover readable
 * items only and have to change together with the item list.
 */
#include "export/select/mcard_plan.h"

#include <cstdio>
#include <cstring>

#include "core/printf_ex.h"
#include "export/engine/mcard_engine.h"
#include "export/engine/mcard_feed.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Lists the cluster's segments; false when it cannot be opened or listed.
bool list_cluster(smss_dev *stor, const smss_cluster_desc *desc, std::vector<smss_seg_info> *segs) {
  smss_hdl *reader = smss_cluster_open(stor, desc->phy_id, 'r');
  if (reader == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__plan_camera(cluster:%u) failed when smss_cluster_open() %s:%d\n",
             desc->phy_id);
    return false;
  }
  // At least one element, since data() of an empty vector may be null. A cluster with seg_cnt 0
  // still passes a usable pointer, along with a limit of 0.
  segs->resize(desc->seg_cnt != 0 ? desc->seg_cnt : 1);
  int32_t count = 0;
  int32_t rc = smss_segment_list(stor, reader, 0, nullptr, static_cast<int32_t>(desc->seg_cnt), segs->data(), &count);
  // No readable segment at all: each is counted as lost by the caller.
  if (rc == smss_err_found_no_segment) rc = count = 0;
  if (rc != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard__plan_camera(cluster:%u) failed when smss_segment_list(), err[%d] %s:%d\n", desc->phy_id,
             static_cast<int>(rc));
  }
  // Cut to what was really listed: with seg_cnt 10 and 8 segments returned, the two unfilled
  // entries must not be taken for segments. After a listing error nothing is kept.
  segs->resize(rc == 0 && count > 0 ? static_cast<size_t>(count) : 0);
  // A failed close is only logged; the result depends on the listing alone.
  if (smss_cluster_close(stor, reader) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__plan_camera(cluster:%u) failed when smss_cluster_close() %s:%d\n",
             desc->phy_id);
  }
  return rc == 0;
}

}  // namespace

// Works through the clusters by index and compares what each listing returned with what the
// cluster's summary promised. The plan is reset first, so nothing of an earlier one survives. When
// the first cluster index is out of range, the plan still carries the serial and the clusters, but
// no items.
void mcard__plan_camera(mcard_mnode *mnode, const mcard_sn_node *cam, const mcard_job_args &args,
                        const mcard_selection *sel, mcard_camera_plan *plan) {
  *plan = mcard_camera_plan{};
  plan->serial.assign(cam->sn, MCARD_SN_LEN);
  // Every recording cluster is copied, including those outside the job's range, because an item's
  // cid is an index into this list.
  for (uint32_t k = 0; k < cam->cls1.count; ++k) plan->clusters.push_back(*cam->cls1.items[k]);
  const int32_t count = static_cast<int32_t>(cam->cls1.count);
  if (args.cid_s < 0 || args.cid_s >= count) return;
  // The last index is inclusive and is cut to the clusters there are: 9 with 4 clusters becomes 3.
  const int32_t last = args.cid_e < count - 1 ? args.cid_e : count - 1;
  std::vector<smss_seg_info> segs;
  for (int32_t cid = args.cid_s; cid <= last; ++cid) {
    const smss_cluster_desc *desc = cam->cls1.items[cid];
    mcard_plan_item item;
    item.cid = cid;
    item.seg.cluster = desc->phy_id;
    // A cluster that cannot be listed, and segments the listing skipped
    // as broken, are lost; they count where the cluster's own summary
    // says it recorded within the time range.
    const bool in_range = sel == nullptr || (desc->last_seg_time > sel->from_ms && desc->first_seg_time < sel->to_ms);
    const uint32_t first_sid = cid == args.cid_s && args.sid_s > 0 ? static_cast<uint32_t>(args.sid_s) : 0;
    // Turns the inclusive sid_e into an exclusive end. With 10 segments, sid_e 6 gives 7, while 12
    // or a negative value gives 10. Clusters other than the last one named by the job run to their
    // full count.
    const uint32_t end_sid = cid == args.cid_e && args.sid_e >= 0 && static_cast<uint32_t>(args.sid_e) < desc->seg_cnt
                                 ? static_cast<uint32_t>(args.sid_e) + 1
                                 : desc->seg_cnt;
    const uint32_t wanted = end_sid > first_sid ? end_sid - first_sid : 0;
    uint32_t listed = 0;
    const bool ok = list_cluster(mnode->stor, desc, &segs);
    for (const smss_seg_info &s : segs) {
      // Compares the segment's own sid, not its position in the list: the listing leaves broken
      // segments out, so the two can differ.
      if (s.sid < first_sid || s.sid >= end_sid) continue;
      // Counted before the selection is asked, so that a segment the user did not select is not
      // reported as lost.
      ++listed;
      item.seg = mcard_seg_ref{desc->phy_id, s.sid, s.start_time, s.end_time, s.data_len, s.trigger};
      if (sel != nullptr && !mcard_select_segment(*sel, plan->serial, item.seg)) continue;
      plan->items.push_back(item);
      ++plan->segments;
      plan->bytes += s.data_len;
    }
    // Catches a cluster that listed only in part as well as one that failed. With first_sid 3 and
    // end_sid 8, 5 segments are wanted; if 4 were listed, one failed item with lost 1 follows the
    // readable ones.
    if ((!ok || listed < wanted) && in_range) {
      mcard_plan_item lost;
      lost.cid = cid;
      lost.failed = true;
      lost.lost = wanted - listed;
      lost.seg.cluster = desc->phy_id;
      plan->items.push_back(lost);
    }
  }
}

std::vector<mcard_seg_ref> mcard__plan_segments(const mcard_camera_plan &plan) {
  std::vector<mcard_seg_ref> segs;
  for (const mcard_plan_item &i : plan.items) {
    if (!i.failed) segs.push_back(i.seg);
  }
  return segs;
}

// Looks at the first cards cards only, and returns an empty string when each wanted camera is
// found. Otherwise the result is a full sentence for the user that also names the cameras each of
// those cards does hold.
std::string mcard_cameras_missing(const mcard_mod *mod, const mcard_selection &sel, uint32_t cards) {
  std::string missing;
  for (const std::string &want : sel.cameras) {
    bool found = false;
    const mcard_mnode *card = mod->mnodes;
    for (uint32_t c = 0; c < cards && c < mod->mnode_cnt && !found; ++c, card = card->next) {
      for (uint32_t i = 0; i < card->sn_cnt && !found; ++i) {
        found = mcard_same_serial(want, std::string(card->sn_arr[i].sn, MCARD_SN_LEN));
      }
    }
    if (!found) missing += (missing.empty() ? "" : ", ") + want;
  }
  if (missing.empty()) return missing;
  std::string held;
  const mcard_mnode *card = mod->mnodes;
  for (uint32_t c = 0; c < cards && c < mod->mnode_cnt; ++c, card = card->next) {
    std::string serials;
    for (uint32_t i = 0; i < card->sn_cnt; ++i) {
      serials += (i == 0 ? "" : ", ") + std::string(card->sn_arr[i].sn, MCARD_SN_LEN);
    }
    held += (c == 0 ? "" : "; ") + mcard_card_path(card->disk_sym) + " holds " +
            (serials.empty() ? "no camera" : "camera" + std::string(card->sn_cnt == 1 ? " " : "s ") + serials);
  }
  const bool one = missing.find(',') == std::string::npos;
  return std::string(one ? "Camera " : "Cameras ") + missing + (one ? " is" : " are") + " not on the card: " + held + ".";
}

// Rebuilds the list in its old order and lowers the totals with each segment removed: of 100, 200
// and 300 bytes, dropping the second leaves 2 segments and 400 bytes. Failed items stay, as they
// stand for no single segment. The cluster list is left alone, so the items' indexes still fit.
void mcard__plan_drop(mcard_camera_plan *plan, const std::set<mcard_seg_key> &skip) {
  if (skip.empty()) return;
  std::vector<mcard_plan_item> kept;
  for (const mcard_plan_item &item : plan->items) {
    if (!item.failed && skip.count(mcard_seg_key_of(item.seg)) != 0) {
      --plan->segments;
      plan->bytes -= item.seg.data_len;
      continue;
    }
    kept.push_back(item);
  }
  plan->items.swap(kept);
}

// On -1 the cameras before the failing one have already been reduced and the rest have not, so the
// caller should not go on with these plans.
int mcard__plan_new_only(mcard_record *record, const std::string &card, mcard_selection *sel,
                         std::vector<mcard_camera_plan> *plans, std::string *why) {
  for (mcard_camera_plan &plan : *plans) {
    std::set<mcard_seg_key> &skip = sel->skip[plan.serial];
    for (const mcard_plan_item &item : plan.items) {
      if (item.failed) continue;
      const mcard_seg_key key = mcard_seg_key_of(item.seg);
      const int found = mcard_record_has_segment(record, card, plan.serial, MCARD_KIND_VIDEO, key, why);
      if (found < 0) return -1;
      if (found == 1) skip.insert(key);
    }
    mcard__plan_drop(&plan, skip);
  }
  return 0;
}

// Index ranges are inclusive: 3 clusters whose last holds 40 segments give clusters 0 to 2 and
// sid_e 39. A camera without clusters gets -1 for both ends.
mcard_job_args mcard__whole_camera(const mcard_sn_node *cam, const std::string &folder) {
  mcard_job_args args{};
  snprintf(args.path, sizeof args.path, "%s", folder.c_str());
  snprintf(args.fmt, sizeof args.fmt, "%s", "mp4");
  args.cid_s = 0;
  args.cid_e = static_cast<int32_t>(cam->cls1.count) - 1;
  args.sid_s = 0;
  args.sid_e = cam->cls1.count != 0 ? static_cast<int32_t>(cam->cls1.items[cam->cls1.count - 1]->seg_cnt) - 1 : -1;
  return args;
}

namespace {
// Reads the start of the plan's first segment into its rates.
void learn_rates(mcard_mnode *mnode, const mcard_sn_node *cam, mcard_camera_plan *plan) {
  mcard_camera_plan first;
  for (const mcard_plan_item &item : plan->items) {
    if (item.failed) continue;
    first.items.push_back(item);
    first.segments = 1;
    break;
  }
  if (first.items.empty()) return;
  mcard_feed *feed = mcard_feed_start(mnode, cam, &first);
  if (feed == nullptr) return;
  bool learnt = false;
  // The first data block is enough to learn from, so the feed is stopped there instead of reading
  // the whole segment. The loop still runs until the feed reports its end, releasing blocks that
  // arrive after the stop.
  for (mcard_feed_item item = mcard_feed_next(feed); item.kind != MCARD_FEED_FINISHED; item = mcard_feed_next(feed)) {
    if (item.kind != MCARD_FEED_DATA) continue;
    if (!learnt) mcard_rates_learn(&plan->rates, item.data, item.len);
    learnt = true;
    mcard_feed_release(feed, item.data);
    mcard_feed_stop(feed);
  }
  mcard_feed_destroy(feed);
  mcard_rates_silence(&plan->rates);
}
}  // namespace

int mcard__plan_card(mcard_mod *mod, const mcard_selection &sel, std::vector<mcard_camera_plan> *plans,
                     bool learn) {
  plans->clear();
  const mcard_mnode *first = mod->mnodes;
  if (first == nullptr) return 0;
  for (uint32_t i = 0; i < mod->sn_cnts[0]; ++i) {
    mcard_mount_param param{};
    memcpy(param.sn, first->sn_arr[i].sn, MCARD_SN_LEN);
    param.disk_sym = mod->disk_syms[0];
    if (!mcard_select_camera(sel, std::string(param.sn, MCARD_SN_LEN))) continue;
    // The flag is up for the mount only and is lowered before the result is checked, so a failed
    // mount does not leave it set.
    mod->planning = true;
    mcard_mnode *mnode = mcard_mount(mod, &param);
    mod->planning = false;
    if (mnode == nullptr) return -1;
    mcard_camera_plan plan;
    plan.serial.assign(param.sn, MCARD_SN_LEN);
    const mcard_sn_node *cam = mcard_sn_find(mnode, &mod->target_sn);
    // A camera without recording clusters is still added below, with its serial and no items, so
    // that a listing can show it.
    if (cam != nullptr && cam->cls1.count != 0)
      mcard__plan_camera(mnode, cam, mcard__whole_camera(cam, ""), &sel, &plan);
    if (learn && cam != nullptr) learn_rates(mnode, cam, &plan);
    plans->push_back(plan);
    if (mcard_node(mnode) < 0) return -1;
  }
  return 0;
}
