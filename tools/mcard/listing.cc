#include "tools/mcard/listing.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/text_printable.h"
#include "export/mcard.h"
#include "export/mcard_plan.h"
#include "export/mcard_internal.h"
#include "export/mcard_serial.h"
#include "platform/volume.h"

namespace {

// A time span's JSON members: ms since 1970, local time as the text shows
// it, and ISO 8601 with the offset.
std::string json_times(uint64_t start_ms, uint64_t end_ms) {
  char ms[64];
  snprintf(ms, sizeof ms, "\"start_ms\":%" PRIu64 ",\"end_ms\":%" PRIu64, start_ms, end_ms);
  return ms + (",\"start\":" + json_quote(mcard_local_time(start_ms))) + ",\"end\":" +
         json_quote(mcard_local_time(end_ms)) + ",\"start_iso\":" + json_quote(mcard_iso_time(start_ms)) +
         ",\"end_iso\":" + json_quote(mcard_iso_time(end_ms));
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
void list_camera(FILE *out, bool json, mcard_mnode *mnode, const mcard_sn_node *cam, const mcard_selection &sel) {
  mcard_camera_plan plan;
  mcard__plan_camera(mnode, cam, mcard__whole_camera(cam, ""), &sel, &plan);
  const std::vector<mcard_seg_ref> segs = mcard__plan_segments(plan);
  const std::vector<mcard_run> recordings = mcard_recordings(segs);
  const mcard_cls_list &list = cam->cls1;
  const bool filtered = !sel.cameras.empty() || sel.from_ms != 0 || sel.to_ms != UINT64_MAX;
  if (json) {
    bool first = true;
    for (uint32_t k = 0; k < list.count; ++k) {
      const smss_cluster_desc *desc = list.items[k];
      std::string items;
      bool lost = false;
      for (const mcard_plan_item &i : plan.items) {
        if (i.cid != static_cast<int32_t>(k)) continue;
        if (i.failed) {
          lost = true;
          continue;
        }
        const mcard_seg_ref &g = i.seg;
        char line[160];
        snprintf(line, sizeof line, "%s{\"sid\":%u,", items.empty() ? "" : ",", g.sid);
        items += line + json_times(g.start_ms, g.end_ms);
        snprintf(line, sizeof line, ",\"trigger\":%u,\"data_len\":%u}", g.trigger, g.data_len);
        items += line;
      }
      if (filtered && items.empty() && !lost) continue;
      fprintf(out, "%s{\"cid\":%u,\"key\":%u,\"seg_cnt\":%u,\"data_size\":%u,\"segments\":[%s]}", first ? "" : ",",
              desc->phy_id, mcard__cls_key(desc), desc->seg_cnt, desc->data_size, items.c_str());
      first = false;
    }
    fputs("],\"recordings\":[", out);
    for (size_t r = 0; r < recordings.size(); ++r) {
      const mcard_run &g = recordings[r];
      fprintf(out, "%s{%s,\"duration_ms\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"segments\":%zu}", r == 0 ? "" : ",",
              json_times(g.start_ms, g.end_ms).c_str(), g.duration_ms, g.bytes, g.count);
    }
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
void list_card_health(FILE *out, bool json, const smss_dev *stor) {
  const smss_pass_report &skip = stor->listing;
  const smss_pass_report &fix = stor->survey;
  if (json) {
    fprintf(out, "\"skipped_count\":%u,\"skipped_clusters\":[", skip.skipped);
    for (uint32_t i = 0; i < named(skip.skipped); ++i) {
      fprintf(out, "%s{\"cid\":%u,\"err\":%d,\"reason\":\"%s\"}", i == 0 ? "" : ",", skip.skipped_cid[i],
              static_cast<int>(skip.skipped_err[i]), smss_err_name(skip.skipped_err[i]));
    }
    fprintf(out, "],\"repaired_count\":%u,\"repaired_clusters\":[", fix.repaired);
    for (uint32_t i = 0; i < named(fix.repaired); ++i) fprintf(out, "%s%u", i == 0 ? "" : ",", fix.repaired_cid[i]);
    fputs("],", out);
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

int mcard_list(FILE *out, bool json, const mcard_selection &sel, std::string *notes) {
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
  if (json) fputs("{\"cards\":[", out);
  mcard_mnode *mnode = mod->mnodes;
  for (uint32_t i = 0; i < mod->mnode_cnt; ++i, mnode = mnode->next) {
    char path[256] = "";
    os_volume_drive_path(mnode->disk_sym, path, sizeof path);
    const smss_stor_info &info = mnode->stor_info;
    if (json) {
      fprintf(out,
              "%s{\"path\":%s,\"letter\":\"%c\",\"store\":{\"sector_size\":%u,\"cluster_size\":%u,"
              "\"total_clusters\":%u,\"free_clusters\":%u,\"exception_clusters\":%u,\"total_size\":%" PRIu64
              ",\"data_size\":%" PRIu64 ",\"last_update_ms\":%" PRIu64 ",\"last_update_iso\":%s},",
              i == 0 ? "" : ",", json_quote(path).c_str(), mnode->disk_sym, info.sector_size, info.cluster_size,
              info.total_cluster_num, info.free_cluster_num, info.exception_cluster_num, info.total_stor_size,
              info.total_data_size, info.last_update_time, json_quote(mcard_iso_time(info.last_update_time)).c_str());
    } else {
      fprintf(out, "card %s\n  store: %u clusters of %u bytes (%u free), %" PRIu64 " bytes of recordings, last %s\n",
              text_printable(path).c_str(), info.total_cluster_num, info.cluster_size, info.free_cluster_num,
              info.total_data_size, mcard_local_time(info.last_update_time).c_str());
    }
    list_card_health(out, json, mnode->stor);
    if (json) fputs("\"cameras\":[", out);
    // Mounting gathers and sorts the camera's clusters as the export does.
    const uint32_t cameras = mnode->sn_cnt;
    uint32_t listed = 0;
    for (uint32_t j = 0; j < cameras; ++j) {
      mcard_mount_param param{};
      memcpy(param.sn, mnode->sn_arr[j].sn, MCARD_SN_LEN);
      param.disk_sym = mnode->disk_sym;
      if (!mcard_select_camera(sel, std::string(param.sn, MCARD_SN_LEN))) continue;
      if (json) fprintf(out, "%s{\"serial\":\"%.13s\",\"clusters\":[", listed++ == 0 ? "" : ",", param.sn);
      mcard_mnode *mounted = mcard_mount(mod, &param);
      const mcard_sn_node *cam = mounted != nullptr ? mcard_sn_find(mounted, &mod->target_sn) : nullptr;
      if (cam != nullptr) {
        list_camera(out, json, mounted, cam, sel);
      } else if (json) {
        fputs("],\"recordings\":[", out);
      } else {
        fprintf(out, "  camera %.13s: cannot be mounted (--verbose says why)\n", param.sn);
      }
      if (mounted != nullptr) mcard_node(mounted);
      if (json) fputs("]}", out);
    }
    if (json) fputs("]}", out);
  }
  if (json) fputs("]}\n", out);
  const bool found = mod->mnode_cnt != 0;
  *notes = mcard_card_notes(mod, false);
  mcard_destroy(mod);
  return found ? 0 : 3;
}
