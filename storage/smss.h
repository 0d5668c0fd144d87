// The card store reader: opens a camera's raw "smss" store through the
// caller's device and memory callbacks, surveys and lists its clusters (one
// owner's recordings each), lists and reads the recorded segments, and
// repairs stale or broken cluster summaries on the card while loading them.
//
// The library opens no file or device: every byte passes through
// dev_read/dev_write and every allocation through dev_malloc/dev_free.
// Functions return 0 (smss_err_ok) or a negative smss_err_* code; those that
// return a pointer leave their code in the device's err_code.
//
// Thread safety: none inside. All calls on one device, and on the handles
// opened from it, must come from one thread at a time. Several devices may
// be used at once from different threads.
#ifndef STORAGE_SMSS_H
#define STORAGE_SMSS_H

#include <cstdint>

struct smss_ctrl;

// Reads count bytes at absolute store position pos into dst. Returns the
// number of bytes read; anything but count is a failed read (a segment data
// read hands the count on to its caller as the length read). Positions are
// not aligned to sectors: the callback aligns as the device needs.
typedef uint32_t (*smss_dev_read_fn)(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst);
// Writes count bytes from src at absolute store position pos. Returns 0 on
// success; any other value is a failure and is returned to the caller of the
// operation as its error. A null dev_write makes the store read-only:
// repairs are kept in memory, and writers fail with smss_err_not_allow_write.
typedef int32_t (*smss_dev_write_fn)(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src);
// Returns size bytes of memory, or null.
typedef void *(*smss_dev_malloc_fn)(smss_ctrl *ctrl, uint32_t size);
// Releases memory from dev_malloc.
typedef void (*smss_dev_free_fn)(smss_ctrl *ctrl, void *mem);
// Asked after dev_read delivered less than asked: non-zero when the failure
// is one of the medium (sectors that cannot be read, worth reading around),
// 0 when the device is gone or ends there (the failure is passed on as it
// came, and nothing is asked of the device again for that read).
typedef int32_t (*smss_dev_read_fault_fn)(smss_ctrl *ctrl);

// Control record, copied whole into the device by smss_create. Every
// callback receives a pointer to that copy (the single allocation inside
// smss_create receives the caller's record), so a callback finds its own
// context through user_data.
struct smss_ctrl {
  uint32_t user_data;            // not used by the library
  uint32_t seg_cache_num;        // index entries a writer collects before writing; 0 at once
  uint32_t seg_index_cache_num;  // 44-byte index entries per reader window; 0 reads one by one
  uint32_t cluster_cache_num;    // clusters whose info entries are cached; 0 no cache
  smss_dev_write_fn dev_write;
  smss_dev_read_fn dev_read;
  smss_dev_malloc_fn dev_malloc;
  smss_dev_free_fn dev_free;
  // Optional (null: every failed read is passed on as it came). With it, a
  // read that fails on the medium is read again in halves down to single
  // sectors; a sector that cannot be read is delivered as zeros (a broken
  // record for every decision) and counted in the device's unreadable.
  smss_dev_read_fault_fn dev_read_fault;
};

// Store information (48 bytes).
struct smss_stor_info {
  int32_t state;                   // 0 a valid store was found; 1 none
  uint32_t sector_size;
  uint32_t cluster_size;
  uint32_t total_cluster_num;      // boot and reserved cluster included
  uint32_t free_cluster_num;       // clusters in state 'f'
  uint32_t exception_cluster_num;  // clusters in neither 'f' nor 'b'
  uint64_t total_stor_size;
  uint64_t total_data_size;        // sum of the clusters' data_size
  uint64_t last_update_time;       // largest last_seg_time, ms since 1970 UTC
};

struct smss_owner_info {
  uint8_t id[12];  // opaque
};

// One cluster, as surveyed or listed.
struct smss_cluster_desc {
  smss_owner_info owner_info;
  uint8_t state;         // 'f' free, 'b' in use, 'u' unknown
  uint8_t flags;         // OR of the segments' flags
  uint8_t write_permit;  // 1 open for recording, 0 closed
  uint8_t resv;
  uint32_t phy_id;       // cluster number
  uint32_t free_sz;
  uint32_t reserved;     // never set by the library (0)
  uint64_t first_seg_time;
  uint64_t last_seg_time;
  uint32_t seg_cnt;
  uint32_t data_size;
};

// One recorded segment.
struct smss_seg_info {
  uint8_t flags;
  uint8_t data_type;
  uint8_t trigger;   // bit 0x08: the segment carries a snapshot
  uint8_t resv;
  uint32_t data_len;
  uint32_t pos;      // cluster offset of the segment's region; data begin one sector later
  uint64_t start_time;
  uint64_t end_time;
  uint8_t refer[16];
  uint32_t sid;      // segment number
};

enum smss_err {
  smss_err_ok = 0,
  smss_err_fail = -1,
  smss_err_malloc_fail = -2,
  smss_err_seek_fail = -3,
  smss_err_write_fail = -4,
  smss_err_read_fail = -5,
  smss_err_illegal_oper = -6,
  smss_err_invalid_fs = -7,
  smss_err_invalid_stor_info = -8,
  smss_err_invalid_fs_type = -9,
  smss_err_invalid_seq_no = -10,
  smss_err_invalid_cluster_size = -11,
  smss_err_invalid_partion_info = -12,
  smss_err_invalid_pointer = -13,
  smss_err_invalid_dev = -14,
  smss_err_invalid_format_param = -15,
  smss_err_exceed_end = -16,
  smss_err_invalid_cluster_meta = -17,
  smss_err_cluster_id_mismatch = -18,
  smss_err_stor_full = -19,
  smss_err_invalid_obj = -20,
  smss_err_cluster_full = -21,
  smss_err_cluster_seg_mismatch = -22,
  smss_err_cluster_owner_mismatch = -23,
  smss_err_found_no_segment = -24,
  smss_err_invalid_read_param = -25,
  smss_err_create_cache_fail = -26,
  smss_err_free_fail = -27,
  smss_err_no_seg_seeked = -28,
  smss_err_cluster_is_idle = -29,
  smss_err_cluster_phy_exception = -30,
  smss_err_cluster_locked = -31,
  smss_err_cluster_busy = -32,
  smss_err_seg_index_broken = -33,
  smss_err_seg_meta_broken = -34,
  smss_err_seg_not_in_cached = -35,
  smss_err_seg_no_cache = -36,
  smss_err_invalid_seg_id = -37,
  smss_err_too_many_writers = -38,
  smss_err_invalid_cluster_handle = -39,
  smss_err_not_allow_write = -40,
  smss_err_not_allow_read = -41,
  smss_err_invalid_opt = -42,
  smss_err_invalid_cluster_id = -43,
  smss_err_invalid_ch = -44,
  smss_err_type_illegal = -45,
  smss_err_unknow_dev_state = -46,
  smss_err_invalid_seg_info = -47,
  smss_err_lack_seg_flag = -48,
  smss_err_mem_leaked = -49,
  smss_err_conflict_seg_flag_type = -50,
  smss_err_cluster_is_resved = -51,
  smss_err_cluster_head_broken = -52,
  smss_err_cluster_not_boot_cluster = -53,
  smss_err_cluster_meta_broken = -54,
  smss_err_try_format_busy_dev = -55,
};

enum { smss_err_count = 56 };

// Names of the codes, indexed by the negated code ("smss_err_ok", ...).
extern const char *const smss_err_names[smss_err_count];
// The name of code, or "smss_err_unknown" for a value outside 0..-55.
const char *smss_err_name(int32_t code);

// What a pass over the clusters (the survey inside smss_create, or one
// smss_cluster_list) met besides clusters it could load cleanly. A cluster
// that cannot be loaded is left out and the pass goes on; only a run of
// smss_skip_run unloadable clusters in a row (a device that ends before
// the store does) ends the pass early. The first smss_report_kept of each
// kind are named.
enum { smss_report_kept = 16, smss_skip_run = 8 };
struct smss_pass_report {
  uint32_t skipped;   // clusters that could not be loaded
  uint32_t repaired;  // clusters whose load wrote repairs (or tried to)
  uint32_t stopped;   // 1 when a run of unloadable clusters ended the pass
  uint32_t skipped_cid[smss_report_kept];
  int32_t skipped_err[smss_report_kept];  // the load's error code
  uint32_t repaired_cid[smss_report_kept];
};

struct smss__work_cluster;
struct smss__cache;
// Common head of the reader and writer handles ("read" / "writ").
struct smss_hdl;

// One opened store. Visible so that callers can read err_code and
// stor_info; change nothing in it.
struct smss_dev {
  char magic[4];  // "smss" while alive, 0 after smss_destroy
  smss_ctrl ctrl;
  int32_t err_code;  // code of the last smss_create / smss_cluster_open
  smss_stor_info stor_info;
  smss__cache *cluster_cache;  // window over the info entries, or null
  struct {
    uint32_t counts;
    smss__work_cluster *list;
  } clusters;  // ring of loaded clusters
  uint64_t writes;               // device writes made (repairs included)
  uint64_t unreadable;           // sectors read around (delivered as zeros)
  uint64_t unreadable_data;      // of those, sectors of segment data
  uint32_t scanned;              // 1: the store's header could not be read; its geometry was found by scanning
                                 // the cluster heads, and nothing is written to it
  smss_pass_report survey;       // of the survey inside smss_create
  smss_pass_report listing;      // of the last smss_cluster_list
};

// Opens the store behind ctrl's callbacks. Returns the device, or null when
// ctrl is null or the device cannot be allocated. A device is returned also
// for a card without a valid store: stor_info.state (1) tells so, err_code
// is 0 then, or smss_err_read_fail when the boot cluster could not be read.
// A store whose header cannot be read but whose cluster heads give its
// geometry is opened read-only with scanned set.
// Loading may repair cluster summaries on the card through dev_write.
smss_dev *smss_create(smss_ctrl *ctrl);

// Closes every handle, writes pending summaries back and frees the device.
int32_t smss_destroy(smss_dev *dev);

// Copies the store information, whatever the state.
int32_t smss_info_get(smss_dev *dev, smss_stor_info *pinfo);

// Lists the clusters in state 'b' from cluster max(start_cluster, 2) up,
// at most sz of them, into cluster_desc; *pnum is the count. A cluster
// that cannot be loaded is left out, logged and counted in dev->listing;
// the listing goes on with the next one.
// REQUIRES: cluster_desc has room for sz descriptors.
int32_t smss_cluster_list(smss_dev *dev, int32_t start_cluster, int32_t sz,
                          smss_cluster_desc *cluster_desc, int32_t *pnum);

// Opens cluster cid for reading (opt 'r') or writing (opt 'w'). Returns the
// handle, or null with dev->err_code set (0 for a free cluster). Any number
// of readers, at most one writer per cluster.
smss_hdl *smss_cluster_open(smss_dev *dev, uint32_t cid, int32_t opt);

// Closes a handle; the last handle of a cluster writes its pending
// summaries back and unloads it.
int32_t smss_cluster_close(smss_dev *dev, smss_hdl *phdl);

// Folds cur into prev (updating out, which is prev) and returns non-zero,
// or returns 0 to keep cur as an entry of its own.
typedef int32_t (*smss_seg_merge_fn)(smss_seg_info *prev, smss_seg_info *cur, smss_seg_info *out);

// Lists the readable segments from start_id on, at most sz, into adesc;
// *pnum is the count. A broken segment is skipped (sids show the gaps).
// Returns smss_err_found_no_segment when none was found from a start_id
// below the segment count. merge may be null.
// REQUIRES: adesc has room for sz descriptors.
int32_t smss_segment_list(smss_dev *dev, smss_hdl *phdl, uint32_t start_id, smss_seg_merge_fn merge,
                          int32_t sz, smss_seg_info *adesc, int32_t *pnum);

// Selects the first readable segment at or after sid and rewinds the reader
// to its first data byte; *pseg_info is its descriptor (compare its sid).
int32_t smss_segment_direct_seek(smss_dev *dev, smss_hdl *phdl, uint32_t sid, smss_seg_info *pseg_info);

// Reads up to buf_sz bytes of the current segment (the first readable one
// when none is selected) with one device read; *pdata_len is the count, 0
// at the segment's end. A read never crosses into the next segment. A
// device read that delivers less than asked returns smss_err_read_fail,
// with *pdata_len the bytes it did deliver (the position moves past them).
int32_t smss_segment_read(smss_dev *dev, smss_hdl *phdl, uint32_t buf_sz, void *pdata_buf,
                          uint32_t *pdata_len);

#endif  // STORAGE_SMSS_H
