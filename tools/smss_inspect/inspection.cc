/*
 * Takes a snapshot of a card's store and prints it as text or JSON. inspect opens the store,
 * copies its state, pass reports, clusters and segments into an inspection and closes it again;
 * the printers work from that copy without touching the device. Errors of single clusters are
 * stored beside them, so one bad cluster does not hide the others. The text and JSON forms share
 * the helpers for owner ids, states and capped report lists.
 */
#include "tools/smss_inspect/inspection.h"

#include <cinttypes>
#include <ctime>
#include <string>

#include "core/json_writer.h"

// Returns -1 only when smss_create gives no device; other failures are recorded in out and the
// result is 0. device_writes and writes_kept are not set here, so the caller has to fill them in
// before printing.
int inspect(smss_ctrl *ctrl, inspection *out) {
  smss_dev *dev = smss_create(ctrl);
  if (dev == nullptr) return -1;
  out->create_err = dev->err_code;
  // The reports live in dev, so they are copied before smss_destroy.
  out->survey = dev->survey;
  smss_info_get(dev, &out->info);
  // State 0 is a valid store. With another state the cluster list stays empty.
  if (out->info.state == 0) {
    // One slot for each cluster of the store, so the listing has room even when all are in use.
    std::vector<smss_cluster_desc> descs(out->info.total_cluster_num);
    int32_t num = 0;
    out->list_ret = smss_cluster_list(dev, 0, static_cast<int32_t>(descs.size()), descs.data(), &num);
    out->listing = dev->listing;
    for (int32_t i = 0; i < num; ++i) {
      inspected_cluster c;
      c.desc = descs[i];
      // A cluster that does not open is still added below, with its description and open_err but
      // no segments.
      smss_hdl *r = smss_cluster_open(dev, c.desc.phy_id, 'r');
      if (r == nullptr) {
        c.open_err = dev->err_code;
      } else {
        c.segments.resize(c.desc.seg_cnt);
        int32_t n = 0;
        // An empty cluster skips the call and keeps list_ret at its default.
        if (!c.segments.empty()) {
          c.list_ret = smss_segment_list(dev, r, 0, nullptr, static_cast<int32_t>(c.segments.size()),
                                         c.segments.data(), &n);
        }
        // Cuts the list to the entries the call reported, so a listing that stopped early leaves
        // no blank segments at the end.
        c.segments.resize(static_cast<size_t>(n));
        smss_cluster_close(dev, r);
      }
      out->clusters.push_back(std::move(c));
    }
  }
  smss_destroy(dev);
  return 0;
}

namespace {

// Two digits per byte, high half first: 0xa5 becomes "a5".
std::string owner_hex(const smss_owner_info &o) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : o.id) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Milliseconds since 1970 as UTC text: 1500 gives 1970-01-01T00:00:01.500Z. A time whose year does
// not fit struct tm gives "?".
std::string utc_text(uint64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ms % 1000));
  return buf;
}

// A printable state is shown as its character, 0x41 as A. Quote, backslash and unprintable values
// turn into hex, so 0x22 becomes 0x22 in text and 0 becomes 0x00.
std::string state_text(uint8_t state) {
  if (state >= 0x20 && state < 0x7F && state != '"' && state != '\\') return std::string(1, static_cast<char>(state));
  char buf[8];
  snprintf(buf, sizeof buf, "0x%02x", state);
  return buf;
}

// How many of n clusters a pass report names.
uint32_t kept(uint32_t n) {
  // A report's count may exceed the entries it names, so loops over its arrays must stop here.
  // Were the limit 8, a count of 10 would give 8, and the text would end in "and 2 more".
  const uint32_t most = smss_report_kept;
  return n < most ? n : most;
}

// "3 (smss_err_read_fail), 7 (...)" and "and N more" past the named ones.
std::string skipped_text(const smss_pass_report &r) {
  std::string s;
  const uint32_t named = kept(r.skipped);
  for (uint32_t i = 0; i < named; ++i) {
    s += (i == 0 ? "" : ", ") + std::to_string(r.skipped_cid[i]) + " (" + smss_err_name(r.skipped_err[i]) + ")";
  }
  if (r.skipped > named) s += " and " + std::to_string(r.skipped - named) + " more";
  // stopped marks a pass that gave up after a run of failures, so clusters beyond that point may
  // be missing from the count.
  if (r.stopped != 0) s += "; stopped after " + std::to_string(static_cast<int>(smss_skip_run)) + " in a row";
  return s;
}

std::string repaired_text(const smss_pass_report &r) {
  std::string s;
  const uint32_t named = kept(r.repaired);
  for (uint32_t i = 0; i < named; ++i) s += (i == 0 ? "" : ", ") + std::to_string(r.repaired_cid[i]);
  if (r.repaired > named) s += " and " + std::to_string(r.repaired - named) + " more";
  return s;
}

void skipped_json(json_writer *w, const smss_pass_report &r) {
  // count is the full number skipped; the clusters array may be shorter, as it holds the named
  // ones alone.
  w->object().key("count").value(r.skipped).key("stopped").value(r.stopped != 0).key("clusters").array();
  const uint32_t named = kept(r.skipped);
  for (uint32_t i = 0; i < named; ++i) {
    w->object().key("cid").value(r.skipped_cid[i]).key("err").value(r.skipped_err[i]);
    w->key("reason").value(smss_err_name(r.skipped_err[i])).end();
  }
  // Closes the clusters array, then the object, leaving the writer where the caller had it.
  w->end().end();
}

}  // namespace

// Prints the store first, then the pass reports, then each cluster with its segments, and last the
// repair count.
void print_text(FILE *out, const inspection &in) {
  const smss_stor_info &s = in.info;
  // The temporary string behind c_str() lives until the whole fprintf statement ends, so the
  // pointer is good for the call.
  fprintf(out, "store: state %d (%s)%s\n", static_cast<int>(s.state), s.state == 0 ? "valid" : "no valid store",
          in.create_err != 0 ? (std::string(", ") + smss_err_name(in.create_err)).c_str() : "");
  fprintf(out, "  sector_size %" PRIu32 ", cluster_size %" PRIu32 ", total_cluster_num %" PRIu32 "\n", s.sector_size,
          s.cluster_size, s.total_cluster_num);
  fprintf(out, "  free_cluster_num %" PRIu32 ", exception_cluster_num %" PRIu32 "\n", s.free_cluster_num,
          s.exception_cluster_num);
  fprintf(out, "  total_stor_size %" PRIu64 ", total_data_size %" PRIu64 "\n", s.total_stor_size, s.total_data_size);
  fprintf(out, "  last_update_time %" PRIu64 " (%s)\n", s.last_update_time, utc_text(s.last_update_time).c_str());
  // Without a valid store there are no clusters to show, and the output ends here, before the
  // repairs line as well.
  if (s.state != 0) return;
  if (in.survey.repaired != 0) {
    fprintf(out, "repaired by loading: cluster %s\n", repaired_text(in.survey).c_str());
  }
  if (in.survey.skipped != 0) fprintf(out, "could not be loaded by the survey: cluster %s\n", skipped_text(in.survey).c_str());
  // Counts the clusters that were listed. When the listing failed this may be fewer than are in
  // use, so the error is put on the same line.
  fprintf(out, "clusters in use: %zu%s\n", in.clusters.size(),
          in.list_ret != 0 ? (std::string(", listing failed: ") + smss_err_name(in.list_ret)).c_str() : "");
  if (in.listing.skipped != 0) {
    fprintf(out, "could not be loaded, left out: cluster %s\n", skipped_text(in.listing).c_str());
  }
  for (const inspected_cluster &c : in.clusters) {
    const smss_cluster_desc &d = c.desc;
    fprintf(out, "cluster %" PRIu32 ": state %s, owner %s, write_permit %u, flags 0x%02x\n", d.phy_id,
            state_text(d.state).c_str(), owner_hex(d.owner_info).c_str(), d.write_permit, d.flags);
    fprintf(out, "  seg_cnt %" PRIu32 ", data_size %" PRIu32 ", free_sz %" PRIu32 "\n", d.seg_cnt, d.data_size,
            d.free_sz);
    fprintf(out, "  first_seg_time %" PRIu64 " (%s), last_seg_time %" PRIu64 " (%s)\n", d.first_seg_time,
            utc_text(d.first_seg_time).c_str(), d.last_seg_time, utc_text(d.last_seg_time).c_str());
    // Both errors are printed under their cluster, and segments listed before a failure still
    // follow.
    if (c.open_err != 0) fprintf(out, "  open failed: %s\n", smss_err_name(c.open_err));
    if (c.list_ret != 0) fprintf(out, "  segment listing: %s\n", smss_err_name(c.list_ret));
    for (const smss_seg_info &g : c.segments) {
      fprintf(out,
              "  segment %" PRIu32 ": pos %" PRIu32 ", data_len %" PRIu32 ", flags 0x%02x, data_type 0x%02x, "
              "trigger 0x%02x, %s to %s\n",
              g.sid, g.pos, g.data_len, g.flags, g.data_type, g.trigger, utc_text(g.start_time).c_str(),
              utc_text(g.end_time).c_str());
    }
  }
  // With no writes nothing is added; otherwise writes_kept decides whether the repairs are said to
  // be in the image or in memory.
  fprintf(out, "repairs: %" PRIu64 " device writes%s\n", in.device_writes,
          in.device_writes == 0 ? "" : in.writes_kept ? ", written to the image" : ", kept in memory only");
}

// Unlike print_text this does not stop at an invalid store: every top-level key is written, with
// an empty clusters array, so a reader finds the same shape each time.
void print_json(FILE *out, const inspection &in) {
  const smss_stor_info &s = in.info;
  json_writer w;
  w.object().key("create_err").value(static_cast<int>(in.create_err));
  w.key("store").object().key("state").value(static_cast<int>(s.state)).key("sector_size").value(s.sector_size);
  w.key("cluster_size").value(s.cluster_size).key("total_cluster_num").value(s.total_cluster_num);
  w.key("free_cluster_num").value(s.free_cluster_num).key("exception_cluster_num").value(s.exception_cluster_num);
  w.key("total_stor_size").value(s.total_stor_size).key("total_data_size").value(s.total_data_size);
  w.key("last_update_time").value(s.last_update_time).end();
  w.key("repaired").object().key("count").value(in.survey.repaired).key("clusters").array();
  const uint32_t named = kept(in.survey.repaired);
  for (uint32_t i = 0; i < named; ++i) w.value(in.survey.repaired_cid[i]);
  // The two ends close the clusters array and the repaired object; survey_skipped is then a key of
  // the outer object.
  w.end().end().key("survey_skipped");
  skipped_json(&w, in.survey);
  w.key("skipped");
  skipped_json(&w, in.listing);
  w.key("cluster_list_ret").value(static_cast<int>(in.list_ret)).key("clusters").array();
  for (const inspected_cluster &c : in.clusters) {
    const smss_cluster_desc &d = c.desc;
    w.object().key("cid").value(d.phy_id).key("state").value(state_text(d.state));
    w.key("owner_id").value(owner_hex(d.owner_info)).key("write_permit").value(d.write_permit);
    w.key("flags").value(d.flags).key("free_sz").value(d.free_sz).key("first_seg_time").value(d.first_seg_time);
    w.key("last_seg_time").value(d.last_seg_time).key("seg_cnt").value(d.seg_cnt).key("data_size").value(d.data_size);
    // Written even when zero, so a reader can tell a cluster without segments from one that failed
    // to open or list.
    w.key("open_err").value(static_cast<int>(c.open_err)).key("segment_list_ret").value(static_cast<int>(c.list_ret));
    w.key("segments").array();
    for (const smss_seg_info &g : c.segments) {
      w.object().key("sid").value(g.sid).key("pos").value(g.pos).key("data_len").value(g.data_len);
      w.key("flags").value(g.flags).key("data_type").value(g.data_type).key("trigger").value(g.trigger);
      w.key("start_time").value(g.start_time).key("end_time").value(g.end_time).end();
    }
    // Closes the segments array and then the cluster's object; the outer clusters array stays open
    // for the next one.
    w.end().end();
    // Output goes out after each cluster, while the document is still incomplete, so a run cut
    // short leaves unfinished JSON.
    w.flush(out);
  }
  // The first end closes the clusters array and the second the outer object, so the two write
  // fields sit beside store and clusters.
  w.end().key("device_writes").value(in.device_writes).key("writes_kept").value(in.writes_kept).end().flush(out);
  fputc('\n', out);
}
