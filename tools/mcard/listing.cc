#include "tools/mcard/listing.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/text_printable.h"
#include "export/mcard.h"
#include "export/mcard_plan.h"
#include "export/mcard_internal.h"
#include "export/mcard_serial.h"
#include "platform/volume.h"

namespace {

// A time span's JSON members: ms since 1970, local time as the text shows
// it, and ISO 8601 with the offset.
void json_times(json_writer *w, uint64_t start_ms, uint64_t end_ms) {
  w->key("start_ms").value(start_ms).key("end_ms").value(end_ms);
  w->key("start").value(mcard_local_time(start_ms)).key("end").value(mcard_local_time(end_ms));
  w->key("start_iso").value(mcard_iso_time(start_ms)).key("end_iso").value(mcard_iso_time(end_ms));
}

std::string clock_of(uint64_t ms) {
  const uint64_t s = ms / 1000;
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600, static_cast<unsigned>(s / 60 % 60),
           static_cast<unsigned>(s % 60));
  return text;
}

// Writes one camera's selected segments: as text, the recordings (runs
// without a gap) they form; as JSON, each cluster's segments and the
// recordings.
void list_camera(FILE *out, json_writer *json, mcard_mnode *mnode, const mcard_sn_node *cam, const mcard_selection &sel) {
  mcard_camera_plan plan;
  mcard__plan_camera(mnode, cam, mcard__whole_camera(cam, ""), &sel, &plan);
  const std::vector<mcard_seg_ref> segs = mcard__plan_segments(plan);
  const std::vector<mcard_run> recordings = mcard_recordings(segs);
  const mcard_cls_list &list = cam->cls1;
  const bool filtered = !sel.cameras.empty() || sel.from_ms != 0 || sel.to_ms != UINT64_MAX;
  if (json != nullptr) {
    json->key("clusters").array();
    for (uint32_t k = 0; k < list.count; ++k) {
      const smss_cluster_desc *desc = list.items[k];
      json_writer items;
      items.array();
      bool lost = false, any = false;
      for (const mcard_plan_item &i : plan.items) {
        if (i.cid != static_cast<int32_t>(k)) continue;
        if (i.failed) {
          lost = true;
          continue;
        }
        const mcard_seg_ref &g = i.seg;
        items.object().key("sid").value(g.sid);
        json_times(&items, g.start_ms, g.end_ms);
        items.key("trigger").value(g.trigger).key("data_len").value(g.data_len).end();
        any = true;
      }
      if (filtered && !any && !lost) continue;
      items.end();
      json->object().key("cid").value(desc->phy_id).key("key").value(mcard__cls_key(desc));
      json->key("seg_cnt").value(desc->seg_cnt).key("data_size").value(desc->data_size);
      json->key("segments").bare(items.text()).end();
    }
    json->end().key("recordings").array();
    for (const mcard_run &g : recordings) {
      json->object();
      json_times(json, g.start_ms, g.end_ms);
      json->key("duration_ms").value(g.duration_ms).key("bytes").value(g.bytes).key("segments").value(g.count).end();
    }
    json->end();
    return;
  }
  uint64_t bytes = 0, length = 0;
  for (const mcard_run &g : recordings) {
    bytes += g.bytes;
    length += g.duration_ms;
  }
  fprintf(out, "  camera %.13s: %zu recording%s, %s, %.1f MB\n", cam->sn, recordings.size(),
          recordings.size() == 1 ? "" : "s", clock_of(length).c_str(), static_cast<double>(bytes) / 1e6);
  for (const mcard_run &g : recordings) {
    fprintf(out, "    %s .. %s  %s  %.1f MB  (%zu segment%s)\n", mcard_local_time(g.start_ms).c_str(),
            mcard_local_time(g.end_ms).c_str(), clock_of(g.duration_ms).c_str(), static_cast<double>(g.bytes) / 1e6, g.count,
            g.count == 1 ? "" : "s");
  }
  for (const mcard_plan_item &i : plan.items) {
    if (i.failed) fprintf(out, "    cluster %u: %u segments cannot be read\n", i.seg.cluster, i.lost);
  }
}

uint32_t named(uint32_t count) {
  const uint32_t kept = smss_report_kept;
  return count < kept ? count : kept;
}

// The clusters the card's listing could not load (their recordings are not
// exported) and those whose loading repaired the card's summaries (an
// export writes these repairs; list keeps them in memory).
void list_card_health(FILE *out, json_writer *json, const smss_dev *stor) {
  const smss_pass_report &skip = stor->listing;
  const smss_pass_report &fix = stor->survey;
  if (json != nullptr) {
    json->key("skipped_count").value(skip.skipped).key("skipped_clusters").array();
    for (uint32_t i = 0; i < named(skip.skipped); ++i) {
      json->object().key("cid").value(skip.skipped_cid[i]).key("err").value(static_cast<int>(skip.skipped_err[i]));
      json->key("reason").value(smss_err_name(skip.skipped_err[i])).end();
    }
    json->end().key("repaired_count").value(fix.repaired).key("repaired_clusters").array();
    for (uint32_t i = 0; i < named(fix.repaired); ++i) json->value(fix.repaired_cid[i]);
    json->end();
    return;
  }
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

int mcard_list(FILE *out, bool as_json, const mcard_selection &sel, std::string *notes) {
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    fputs("mcard: The card search failed (more than 8 cards, or out of memory).\n", stderr);
    return 1;
  }
  const std::string missing = mcard_cameras_missing(mod, sel, mod->mnode_cnt);
  if (mod->mnode_cnt != 0 && !missing.empty()) {
    *notes = mcard_card_notes(mod, false);
    mcard_destroy(mod);
    fprintf(stderr, "mcard: %s\n", missing.c_str());
    return 2;
  }
  json_writer writer;
  json_writer *json = as_json ? &writer : nullptr;
  if (json) json->object().key("cards").array();
  mcard_mnode *mnode = mod->mnodes;
  for (uint32_t i = 0; i < mod->mnode_cnt; ++i, mnode = mnode->next) {
    char path[256] = "";
    os_volume_drive_path(mnode->disk_sym, path, sizeof path);
    const smss_stor_info &info = mnode->stor_info;
    if (json) {
      json->object().key("path").value(path).key("letter").value(std::string(1, mnode->disk_sym));
      json->key("store").object().key("sector_size").value(info.sector_size).key("cluster_size").value(info.cluster_size);
      json->key("total_clusters").value(info.total_cluster_num).key("free_clusters").value(info.free_cluster_num);
      json->key("exception_clusters").value(info.exception_cluster_num).key("total_size").value(info.total_stor_size);
      json->key("data_size").value(info.total_data_size).key("last_update_ms").value(info.last_update_time);
      json->key("last_update_iso").value(mcard_iso_time(info.last_update_time)).end();
    } else {
      fprintf(out, "card %s\n  store: %u clusters of %u bytes (%u free), %" PRIu64 " bytes of recordings, last %s\n",
              text_printable(path).c_str(), info.total_cluster_num, info.cluster_size, info.free_cluster_num,
              info.total_data_size, mcard_local_time(info.last_update_time).c_str());
    }
    list_card_health(out, json, mnode->stor);
    if (json) json->key("cameras").array();
    // Mounting gathers and sorts the camera's clusters as the export does.
    const uint32_t cameras = mnode->sn_cnt;
    for (uint32_t j = 0; j < cameras; ++j) {
      mcard_mount_param param{};
      memcpy(param.sn, mnode->sn_arr[j].sn, MCARD_SN_LEN);
      param.disk_sym = mnode->disk_sym;
      if (!mcard_select_camera(sel, std::string(param.sn, MCARD_SN_LEN))) continue;
      if (json) json->object().key("serial").value(std::string(param.sn, strnlen(param.sn, 13)));
      mcard_mnode *mounted = mcard_mount(mod, &param);
      const mcard_sn_node *cam = mounted != nullptr ? mcard_sn_find(mounted, &mod->target_sn) : nullptr;
      if (cam != nullptr) {
        list_camera(out, json, mounted, cam, sel);
      } else if (json) {
        json->key("clusters").array().end().key("recordings").array().end();
      } else {
        fprintf(out, "  camera %.13s: cannot be mounted (--verbose says why)\n", param.sn);
      }
      if (mounted != nullptr) mcard_node(mounted);
      if (json) {
        json->end();
        json->flush(out);
      }
    }
    if (json) json->end().end();
  }
  if (json) {
    json->end().end().flush(out);
    fputc('\n', out);
  }
  const bool found = mod->mnode_cnt != 0;
  *notes = mcard_card_notes(mod, false);
  mcard_destroy(mod);
  return found ? 0 : 3;
}
