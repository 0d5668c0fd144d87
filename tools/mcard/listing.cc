#include "tools/mcard/listing.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "export/mcard.h"
#include "export/mcard_internal.h"
#include "export/mcard_serial.h"
#include "platform/volume.h"

namespace {

std::string json_text(const std::string &s) {
  std::string q = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      q += esc;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

std::string local_time(uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Writes one camera's clusters and segments.
void list_camera(FILE *out, bool json, mcard_mnode *mnode, const mcard_sn_node *cam) {
  const mcard_cls_list &list = cam->cls1;
  if (!json) fprintf(out, "  camera %.13s: %u recording clusters\n", cam->sn, list.count);
  for (uint32_t k = 0; k < list.count; ++k) {
    const smss_cluster_desc *desc = list.items[k];
    std::vector<smss_seg_info> segs(desc->seg_cnt != 0 ? desc->seg_cnt : 1);
    int32_t count = 0;
    smss_hdl *reader = smss_cluster_open(mnode->stor, desc->phy_id, 'r');
    if (reader != nullptr) {
      if (smss_segment_list(mnode->stor, reader, 0, nullptr, static_cast<int32_t>(desc->seg_cnt), segs.data(),
                            &count) != 0) {
        count = 0;
      }
      smss_cluster_close(mnode->stor, reader);
    }
    if (json) {
      fprintf(out, "%s{\"cid\":%u,\"key\":%u,\"seg_cnt\":%u,\"data_size\":%u,\"segments\":[", k == 0 ? "" : ",",
              desc->phy_id, mcard__cls_key(desc), desc->seg_cnt, desc->data_size);
    } else {
      fprintf(out, "    cluster %u (key %u): %u segments, %u bytes%s\n", desc->phy_id, mcard__cls_key(desc), desc->seg_cnt,
              desc->data_size, reader == nullptr ? " (cannot be opened)" : "");
    }
    for (int32_t s = 0; s < count; ++s) {
      const smss_seg_info &g = segs[static_cast<size_t>(s)];
      if (json) {
        fprintf(out,
                "%s{\"sid\":%u,\"start_ms\":%" PRIu64 ",\"end_ms\":%" PRIu64
                ",\"start\":%s,\"end\":%s,\"trigger\":%u,\"data_len\":%u}",
                s == 0 ? "" : ",", g.sid, g.start_time, g.end_time, json_text(local_time(g.start_time)).c_str(),
                json_text(local_time(g.end_time)).c_str(), g.trigger, g.data_len);
      } else {
        fprintf(out, "      sid %-5u %s .. %s  %" PRIu64 " .. %" PRIu64 " ms  trigger 0x%02x  %u bytes\n", g.sid,
                local_time(g.start_time).c_str(), local_time(g.end_time).c_str(), g.start_time, g.end_time,
                g.trigger, g.data_len);
      }
    }
    if (json) fputs("]}", out);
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

int mcard_list(FILE *out, bool json, std::string *notes) {
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    fputs("mcard: The card search failed (more than 8 cards, or out of memory); see the log.\n", stderr);
    return 1;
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
              ",\"data_size\":%" PRIu64 ",\"last_update_ms\":%" PRIu64 "},",
              i == 0 ? "" : ",", json_text(path).c_str(), mnode->disk_sym, info.sector_size, info.cluster_size,
              info.total_cluster_num, info.free_cluster_num, info.exception_cluster_num, info.total_stor_size,
              info.total_data_size, info.last_update_time);
    } else {
      fprintf(out, "card %c: %s\n  store: %u clusters of %u bytes (%u free), %" PRIu64 " bytes of recordings, last %s\n",
              mnode->disk_sym, path, info.total_cluster_num, info.cluster_size, info.free_cluster_num,
              info.total_data_size, local_time(info.last_update_time).c_str());
    }
    list_card_health(out, json, mnode->stor);
    if (json) fputs("\"cameras\":[", out);
    // Mounting gathers and sorts the camera's clusters as the export does.
    const uint32_t cameras = mnode->sn_cnt;
    for (uint32_t j = 0; j < cameras; ++j) {
      mcard_mount_param param{};
      memcpy(param.sn, mnode->sn_arr[j].sn, MCARD_SN_LEN);
      param.disk_sym = mnode->disk_sym;
      if (json) fprintf(out, "%s{\"serial\":\"%.13s\",\"clusters\":[", j == 0 ? "" : ",", param.sn);
      mcard_mnode *mounted = mcard_mount(mod, &param);
      const mcard_sn_node *cam = mounted != nullptr ? mcard_sn_find(mounted, &mod->target_sn) : nullptr;
      if (cam != nullptr) {
        list_camera(out, json, mounted, cam);
      } else if (!json) {
        fprintf(out, "  camera %.13s: cannot be mounted; see the log\n", param.sn);
      }
      if (mounted != nullptr) mcard_node(mounted);
      if (json) fputs("]}", out);
    }
    if (json) fputs("]}", out);
  }
  if (json) fputs("]}\n", out);
  const bool found = mod->mnode_cnt != 0;
  *notes = mcard_card_notes(mod);
  mcard_destroy(mod);
  return found ? 0 : 3;
}
