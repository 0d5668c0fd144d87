// The recorder side of the card store: lays down an empty store, claims a
// free cluster for one owner, appends recorded segments to it and closes it.
//
// Everything written has the layout the reader (storage/smss.h) expects, and
// the order of the writes keeps a card readable when the recorder stops at
// any moment: a segment's data before its meta, the meta before its index
// entry, the index entries before the cluster's stat and info entry.
//
// Functions return 0 (smss_err_ok) or a negative smss_err_* code and log
// every failure where it happens. Thread safety: as storage/smss.h (one
// thread at a time per device).
#ifndef STORAGE_SMSS_WRITER_H
#define STORAGE_SMSS_WRITER_H

#include <cstdint>

#include "storage/smss.h"

// Lays down an empty store of total_size bytes through ctrl's dev_write
// (dev_read, dev_malloc and dev_free are not used): the boot cluster with its
// head, meta and store meta, one info entry per data cluster and, in every
// data cluster, a head, a meta and a stat saying "free, no recordings".
// The store holds total_size / cluster_size clusters (boot and reserved
// cluster included); the bytes after the last whole cluster stay unused.
// Segment data and index areas are not touched, so a sparse image stays
// sparse.
// REQUIRES: sector_size a multiple of 512; cluster_size a multiple of
// sector_size and at least 8 sectors; 3 to cluster_size / sector_size
// clusters (the boot cluster holds one info entry per sector). Otherwise
// smss_err_invalid_format_param, with nothing written.
// A failed write returns its result; the store is then incomplete.
int32_t smss_format(smss_ctrl *ctrl, uint64_t total_size, uint32_t sector_size, uint32_t cluster_size);

// Claims the free cluster cid for owner: new contents with a fresh sequence
// byte (one that neither the old contents nor what is left of earlier ones
// carry), open for recording, no segments. Open it with smss_cluster_open
// (opt 'w') to record.
// Returns smss_err_invalid_cluster_id for a cid outside 2..total-1,
// smss_err_cluster_busy when the cluster is loaded (a handle is open on it)
// or not free, or the failure of loading or writing it.
int32_t smss_cluster_claim(smss_dev *dev, uint32_t cid, const smss_owner_info *owner);

// Claims the first free cluster from cluster 2 up (see smss_cluster_claim);
// *pcid is its number. smss_err_stor_full when no cluster is free.
int32_t smss_cluster_alloc(smss_dev *dev, const smss_owner_info *owner, uint32_t *pcid);

// Appends one segment of len bytes to the writer's cluster: data, segment
// meta, index entry (held back while the control record's seg_cache_num
// asks for a batch), statistics (on the card at the next sync, seal or
// close). From desc only flags, data_type, trigger, start_time, end_time and
// refer are used; end_time - start_time is stored in 32 bits.
// Returns smss_err_invalid_seg_info for len 0 or end_time < start_time,
// smss_err_cluster_full when the segment does not fit beside the index,
// smss_err_not_allow_write for a handle that is not a writer or a sealed
// cluster, or the failure of a device write. A failed segment is not
// counted and the next append writes over it (until then a reader may still
// find it, when its meta reached the card). Except smss_err_write_fail: the
// segment is recorded, but its batch of index entries could not be written
// and goes out again with the next append, sync or close.
int32_t smss_segment_append(smss_dev *dev, smss_hdl *phdl, const smss_seg_info *desc, const void *data,
                            uint32_t len);

// Writes the held-back index entries, the stat and the info entry now, so
// that a card taken out afterwards needs no repair.
int32_t smss_cluster_sync(smss_dev *dev, smss_hdl *phdl);

// Closes the writer's cluster for recording (write_permit 0): its summaries
// are written and final, and the reader trusts its info entry from now on.
// Further appends fail with smss_err_not_allow_write. The handle stays open
// until smss_cluster_close.
int32_t smss_cluster_seal(smss_dev *dev, smss_hdl *phdl);

#endif  // STORAGE_SMSS_WRITER_H
