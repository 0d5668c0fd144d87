// The segments of one mounted camera that a job reads, found from the
// clusters' segment indexes alone (no segment data is read), within the
// job's cluster and segment indexes and its selection.
#ifndef EXPORT_MCARD_PLAN_H
#define EXPORT_MCARD_PLAN_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "export/mcard.h"
#include "export/engine/mcard_rates.h"
#include "export/record/mcard_record.h"
#include "export/select/mcard_select.h"

// One step of the plan: a segment to read, or a cluster whose segments
// cannot be listed (count of them lost).
struct mcard_plan_item {
  int32_t cid = 0;      // index in the camera's sorted recording clusters
  bool failed = false;  // the cluster could not be opened or listed
  uint32_t lost = 0;    // failed: its segments
  mcard_seg_ref seg;    // cluster number, sid, times, data length
};

struct mcard_camera_plan {
  std::string serial;
  std::vector<mcard_plan_item> items;  // in export order
  std::vector<smss_cluster_desc> clusters;  // the camera's recording clusters, in export order (items' cid)
  uint32_t segments = 0;               // segments to read
  uint64_t bytes = 0;                  // their data
  mcard_rates rates;                   // learnt from its first segment, when asked
};

// Plans the camera cam of the card mnode: its recording clusters from
// args.cid_s to args.cid_e (sid_s in the first, sid_e in the last), each
// segment kept when sel (null: everything) selects it. A cluster that
// cannot be listed is kept as a failed step when its recording times
// overlap the time range.
void mcard__plan_camera(mcard_mnode *mnode, const mcard_sn_node *cam, const mcard_job_args &args,
                        const mcard_selection *sel, mcard_camera_plan *plan);

// The plan's segments, in order (failed steps left out).
std::vector<mcard_seg_ref> mcard__plan_segments(const mcard_camera_plan &plan);

// Leaves out of each camera's plan the segments that the export folder's
// record lists in a video of that camera of the card card (one indexed
// look-up each), and adds them to sel's skip-list, so that the export's
// own plan of the camera leaves them out too. Returns 0, or -1 with *why
// when the record cannot be read.
int mcard__plan_new_only(mcard_record *record, const std::string &card, mcard_selection *sel,
                         std::vector<mcard_camera_plan> *plans, std::string *why);

// Leaves the segments skip out of the plan, and its totals.
void mcard__plan_drop(mcard_camera_plan *plan, const std::set<mcard_seg_key> &skip);

// Plans each selected camera of the module's first card (mounted for it
// and released again), in the card's camera order. Returns 0, or -1 when a
// camera could not be mounted. With learn_rates, the start of each plan's
// first segment is read too, for its rates (a read that fails leaves them
// unknown).
int mcard__plan_card(mcard_mod *mod, const mcard_selection &sel, std::vector<mcard_camera_plan> *plans,
                     bool learn_rates = false);

// The job arguments that take every recording of the mounted camera.
mcard_job_args mcard__whole_camera(const mcard_sn_node *cam, const std::string &folder);

#endif  // EXPORT_MCARD_PLAN_H
