// One listing of a card, for every place that shows one: `mcard list`
// (text and JSON), the dry run's JSON and the page's list_card(). The
// model holds what the export plans: the card and its store, the clusters
// the card's listing could not load or whose loading repaired them, each
// selected camera's recording clusters in export order with their
// segments; the recordings (runs without a gap) are derived from those
// segments when written. One serializer writes it as JSON:
//
//   {"cards":[{"path":..., "letter":..., "store":{"sector_size":...,
//     "cluster_size":..., "total_clusters":..., "free_clusters":...,
//     "exception_clusters":..., "total_size":..., "data_size":...,
//     "last_update_ms":..., "last_update_iso":...},
//     "skipped_count":..., "skipped_clusters":[{"cid":..., "err":...,
//     "reason":...}], "repaired_count":..., "repaired_clusters":[cid...],
//     "cameras":[{"serial":..., "clusters":[{"cid":..., "key":...,
//       "seg_cnt":..., "data_size":..., "listed":true|false,
//       "segments":[{"sid":..., "start_ms":..., "end_ms":..., "start":...,
//       "end":..., "start_iso":..., "end_iso":..., "trigger":...,
//       "data_len":...}]}],
//     "recordings":[{"start_ms":..., "end_ms":..., "start":..., "end":...,
//       "start_iso":..., "end_iso":..., "duration_ms":..., "bytes":...,
//       "segments":..., "cid":..., "sid":..., "cid_to":..., "sid_to":...}]}]}]}
//
// "start" and "end" are local time as the text shows it; the "_iso" forms
// ISO 8601 local time with the UTC offset. "listed" is false when some of
// the cluster's segments could not be listed (they are not exported). A
// recording runs from segment "sid" of cluster "cid" to "sid_to" of
// "cid_to". A camera that could not be mounted has no clusters.
//
// Safe for concurrent use on different listings.
#ifndef EXPORT_MCARD_LISTING_H
#define EXPORT_MCARD_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "export/select/mcard_select.h"
#include "storage/smss.h"

struct mcard_camera_plan;
struct mcard_mnode;

struct mcard_listing_cluster {
  uint32_t cid = 0;  // the cluster's number on the card
  uint32_t key = 0;  // what the export orders the camera's clusters by
  uint32_t seg_cnt = 0;
  uint32_t data_size = 0;
  bool listed = true;  // false: lost of its segments could not be listed
  uint32_t lost = 0;
  std::vector<mcard_seg_ref> segments;  // those selected, in export order
};

struct mcard_listing_camera {
  std::string serial;
  std::vector<mcard_listing_cluster> clusters;  // recording clusters, in export order
};

struct mcard_listing_card {
  std::string path;  // the card's device or image
  char letter = 0;   // its drive letter
  smss_stor_info store{};
  smss_pass_report skipped{};   // clusters the card's listing could not load
  smss_pass_report repaired{};  // clusters whose loading repaired their summaries
  std::vector<mcard_listing_camera> cameras;
};

// The card's head: path, letter, store and health; no cameras.
mcard_listing_card mcard_listing_card_of(const mcard_mnode *card);

// The camera as its plan takes it. filtered (a selection of cameras or
// time): clusters without a selected or lost segment are left out.
mcard_listing_camera mcard_listing_camera_of(const mcard_camera_plan &plan, bool filtered);

// The camera's selected segments, in export order over its clusters.
std::vector<mcard_seg_ref> mcard_listing_segments(const mcard_listing_camera &cam);

// Writes "cards":[...] as a member of the object w is in.
void mcard_listing_json(json_writer *w, const std::vector<mcard_listing_card> &cards);

#endif  // EXPORT_MCARD_LISTING_H
