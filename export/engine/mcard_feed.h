// Internal to the export engine: a camera's recordings read ahead.
//
// A thread of its own walks the camera's planned segments (mcard_plan.h),
// seeks and reads each segment in pieces into a pool of two segment
// buffers and queues what it met; the export takes the queue in order and
// writes while the next piece is read, so that reading the card and writing
// the files overlap. Only the feed's thread uses the card's storage reader
// while it runs.
#ifndef EXPORT_MCARD_FEED_H
#define EXPORT_MCARD_FEED_H

#include <cstdint>

#include "export/mcard.h"
#include "export/select/mcard_plan.h"
#include "storage/smss.h"

struct mcard_feed;

// What the feed met, in order.
enum mcard_feed_kind {
  MCARD_FEED_CLUSTER_FAILED,  // a cluster could not be listed: count segments lost
  MCARD_FEED_SEEK_FAILED,     // a segment could not be found (cid, sid)
  MCARD_FEED_SEGMENT,         // a segment begins (seg, cid, sid, owner_field)
  MCARD_FEED_DATA,            // the next piece of its data (data, len)
  MCARD_FEED_END,             // its data is over; read_failed when a read failed
  MCARD_FEED_FINISHED,        // nothing more
};

struct mcard_feed_item {
  mcard_feed_kind kind;
  int32_t cid;
  int32_t sid;
  uint32_t cluster;  // the cluster's number on the card
  uint32_t owner_field;
  uint32_t count;
  smss_seg_info seg;
  uint8_t *data;  // DATA: a pool buffer, handed back with mcard_feed_release
  uint32_t len;
  bool read_failed;
  uint64_t unreadable;  // END: bytes of the segment's data the card could not give (read as zeros)
};

// Starts reading the segments that plan (kept by the caller until the feed
// is destroyed) names of the camera cam of the card mnode, with two buffers of MCARD_BUF_SIZE (the module's segment buffer and one
// more). Returns the feed, or null when it cannot be started.
mcard_feed *mcard_feed_start(mcard_mnode *mnode, const mcard_sn_node *cam, const mcard_camera_plan *plan);

// The next item, waiting for it.
mcard_feed_item mcard_feed_next(mcard_feed *feed);

// Hands a DATA item's buffer back for the next read.
void mcard_feed_release(mcard_feed *feed, uint8_t *data);

// Asks the feed to stop after what it is reading; items keep coming until
// MCARD_FEED_FINISHED.
void mcard_feed_stop(mcard_feed *feed);

// Waits for the feed's thread and releases the feed. Call after
// MCARD_FEED_FINISHED.
void mcard_feed_destroy(mcard_feed *feed);

#endif  // EXPORT_MCARD_FEED_H
