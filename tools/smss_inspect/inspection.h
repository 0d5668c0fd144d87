// What the card store reader makes of a card, gathered through its public
// interface, and its text and JSON renderings.
#ifndef TOOLS_SMSS_INSPECT_INSPECTION_H
#define TOOLS_SMSS_INSPECT_INSPECTION_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "storage/smss.h"

struct inspected_cluster {
  smss_cluster_desc desc;
  int32_t open_err = 0;  // err_code of a failed smss_cluster_open, else 0
  int32_t list_ret = 0;  // result of smss_segment_list
  std::vector<smss_seg_info> segments;
};

struct inspection {
  int32_t create_err = 0;  // the device's err_code after smss_create
  smss_stor_info info{};
  int32_t list_ret = 0;  // result of smss_cluster_list
  std::vector<inspected_cluster> clusters;
  smss_pass_report survey{};   // what the survey repaired; clusters it could not load
  smss_pass_report listing{};  // clusters the listing could not load
  uint64_t device_writes = 0;  // repairs the reader made
  bool writes_kept = false;    // whether they reached the image
};

// Creates a device on ctrl, lists every cluster in use and its segments,
// and destroys the device. Returns 0, or -1 when no device could be made.
int inspect(smss_ctrl *ctrl, inspection *out);

void print_text(FILE *out, const inspection &in);
void print_json(FILE *out, const inspection &in);

#endif  // TOOLS_SMSS_INSPECT_INSPECTION_H
