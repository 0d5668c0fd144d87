// Public entry points of the store reader: argument and object checks, then
// the store, cluster and segment steps.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"

// g_px goes into every PX_STAMP call below. Message formats open with [%s] and close with %s:%d,
// and calls pass only the arguments in between, so those outer values come from the macro. Adding
// them at a call would shift the arguments.
PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_module");

namespace {

const char *const k_unit = "smss_module";

// Zero-filled records whose fields a log line can read when the caller's pointer is null.
const smss_ctrl g_no_ctrl{};
const smss_seg_info g_no_seg{};

// Lets CTRL_ARGS read the fields of a null ctrl. The address is printed from the original pointer,
// so the log still shows that it was null.
const smss_ctrl *ctrl_view(const smss_ctrl *ctrl) { return ctrl != nullptr ? ctrl : &g_no_ctrl; }
const smss_seg_info *seg_view(const smss_seg_info *seg) { return seg != nullptr ? seg : &g_no_seg; }

#define CTRL_FMT "ctrl[%p{seg_cache_num[%lu], dev_write[%p], dev_read[%p],dev_malloc[%p],dev_free[%p]}]"
// The order must follow the placeholders of CTRL_FMT. C is evaluated once per field, so pass a
// plain pointer without side effects.
#define CTRL_ARGS(C)                                                                                 \
  static_cast<const void *>(C), static_cast<unsigned long>(ctrl_view(C)->seg_cache_num),            \
      ctrl_view(C)->dev_write, ctrl_view(C)->dev_read, ctrl_view(C)->dev_malloc, ctrl_view(C)->dev_free

// Checks shared by the cluster and segment operations: -13, -20 or -46.
int32_t dev_usable(const smss_dev *dev) {
  // The order of the three tests matters: the magic can be read only once dev is known to be
  // non-null, and the state means something only in a record that carries the magic.
  if (dev == nullptr) return smss_err_invalid_pointer;
  if (!smss__magic_is(dev->magic, "smss")) return smss_err_invalid_obj;
  // smss__stor_check sets state 0 only for a store whose layout it accepted or found by scanning.
  // A device that smss_create returned for a rejected store therefore stops here with -46.
  if (dev->stor_info.state != 0) return smss_err_unknow_dev_state;
  return smss_err_ok;
}

// Readers and writers are both passed around as smss_hdl, and the magic tells which one it is. A
// writer handle gives null here, which callers report as smss_err_not_allow_read. phdl itself must
// be non-null.
smss__reader *reader_of(smss_hdl *phdl) {
  return smss__magic_is(phdl->magic, "read") ? reinterpret_cast<smss__reader *>(phdl) : nullptr;
}

}  // namespace

// Indexed by the negated error code, so the order is the numbering: entry 13 names -13 and entry
// 46 names -46. A new code needs its name at the matching position.
const char *const smss_err_names[smss_err_count] = {
    "smss_err_ok",
    "smss_err_fail",
    "smss_err_malloc_fail",
    "smss_err_seek_fail",
    "smss_err_write_fail",
    "smss_err_read_fail",
    "smss_err_illegal_oper",
    "smss_err_invalid_fs",
    "smss_err_invalid_stor_info",
    "smss_err_invalid_fs_type",
    "smss_err_invalid_seq_no",
    "smss_err_invalid_cluster_size",
    "smss_err_invalid_partion_info",
    "smss_err_invalid_pointer",
    "smss_err_invalid_dev",
    "smss_err_invalid_format_param",
    "smss_err_exceed_end",
    "smss_err_invalid_cluster_meta",
    "smss_err_cluster_id_mismatch",
    "smss_err_stor_full",
    "smss_err_invalid_obj",
    "smss_err_cluster_full",
    "smss_err_cluster_seg_mismatch",
    "smss_err_cluster_owner_mismatch",
    "smss_err_found_no_segment",
    "smss_err_invalid_read_param",
    "smss_err_create_cache_fail",
    "smss_err_free_fail",
    "smss_err_no_seg_seeked",
    "smss_err_cluster_is_idle",
    "smss_err_cluster_phy_exception",
    "smss_err_cluster_locked",
    "smss_err_cluster_busy",
    "smss_err_seg_index_broken",
    "smss_err_seg_meta_broken",
    "smss_err_seg_not_in_cached",
    "smss_err_seg_no_cache",
    "smss_err_invalid_seg_id",
    "smss_err_too_many_writers",
    "smss_err_invalid_cluster_handle",
    "smss_err_not_allow_write",
    "smss_err_not_allow_read",
    "smss_err_invalid_opt",
    "smss_err_invalid_cluster_id",
    "smss_err_invalid_ch",
    "smss_err_type_illegal",
    "smss_err_unknow_dev_state",
    "smss_err_invalid_seg_info",
    "smss_err_lack_seg_flag",
    "smss_err_mem_leaked",
    "smss_err_conflict_seg_flag_type",
    "smss_err_cluster_is_resved",
    "smss_err_cluster_head_broken",
    "smss_err_cluster_not_boot_cluster",
    "smss_err_cluster_meta_broken",
    "smss_err_try_format_busy_dev",
};

const char *smss_err_name(int32_t code) {
  // Codes are zero or negative. The range is tested before the sign is flipped, so the most
  // negative int32_t, which has no positive counterpart, is never negated.
  if (code > 0 || code <= -smss_err_count) return "smss_err_unknown";
  return smss_err_names[-code];
}

// Returns null only for unusable callbacks or failed allocation. A store that cannot be opened
// still yields a device, which the caller must release with smss_destroy, so a non-null result
// alone does not mean the store is usable.
smss_dev *smss_create(smss_ctrl *ctrl) {
  // Every callback but dev_write (none: a read-only store) is called
  // unconditionally later on, so a missing one is as fatal as a missing
  // record.
  if (ctrl == nullptr || ctrl->dev_read == nullptr || ctrl->dev_malloc == nullptr || ctrl->dev_free == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: smss_create(" CTRL_FMT ") invalid param. %s:%d\r\n", CTRL_ARGS(ctrl));
    return nullptr;
  }
  // The device does not exist yet, so the callback gets the caller's record here. Later
  // allocations go through smss__malloc, which passes the copy in dev->ctrl.
  smss_dev *dev = static_cast<smss_dev *>(ctrl->dev_malloc(ctrl, sizeof(smss_dev)));
  if (dev == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: smss_create(" CTRL_FMT ") malloc fail, size[%lu] %s:%d\r\n",
             CTRL_ARGS(ctrl), static_cast<unsigned long>(sizeof(smss_dev)));
    return nullptr;
  }
  // Opening relies on the zeros: a null cluster list is an empty ring, and the cluster cache is
  // created only while its pointer is null.
  memset(dev, 0, sizeof(*dev));
  dev->stor_info.state = 1;
  // Four bytes without a terminator, which is why the magic is compared with memcmp and printed
  // with %4.4s.
  memcpy(dev->magic, "smss", 4);
  // Must come before smss__stor_open, which reads the medium and allocates through dev->ctrl. The
  // caller's own record is not used after this copy.
  dev->ctrl = *ctrl;
  // Of the failed store checks, smss__stor_open passes on only smss_err_read_fail; for the others
  // it returns smss_err_ok and leaves state at 1. Judge the store by stor_info.state, not by
  // err_code alone. The assignment also replaces codes left by clusters that failed to load during
  // the survey.
  dev->err_code = smss__stor_open(dev);
  return dev;
}

// Does not go through dev_usable, because a device whose store was rejected (state 1) must still
// be released. Only a null pointer or a wrong magic is refused.
int32_t smss_destroy(smss_dev *dev) {
  if (dev == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: smss_destroy(ctrl[%p{magic[%4.4s]}]) invalid param. %s:%d\r\n",
             static_cast<const void *>(dev), "");
    return smss_err_invalid_pointer;
  }
  if (!smss__magic_is(dev->magic, "smss")) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss_destroy(ctrl[%p{magic[%4.4s]}]) invalid magic[0x%x]. %s:%d\r\n",
             static_cast<const void *>(dev), dev->magic, smss__magic_word(dev->magic));
    return smss_err_invalid_obj;
  }
  // Each round takes the first cluster off the ring, and smss__cluster_ring_remove moves the list
  // head on or sets it to null, which ends the loop.
  while (dev->clusters.list != nullptr) {
    smss__work_cluster *pwc = dev->clusters.list;
    while (pwc->workers.list != nullptr) smss__worker_close(dev, pwc->workers.list);
    // Runs after the workers are closed, because closing a writer completes its segment first. The
    // result is not checked, so teardown goes on after a failed flush.
    smss__cluster_flush(dev, pwc);
    // Unlinking reads the neighbour pointers stored in pwc, so it has to precede the free.
    smss__cluster_ring_remove(dev, pwc);
    smss__work_cluster_free(dev, pwc);
  }
  memset(dev->magic, 0, sizeof(dev->magic));
  // Null when no cache was configured, the store was rejected, there was nothing to cache or
  // creation failed. It is flushed before being destroyed, and both steps need dev->ctrl, so they
  // precede the release of dev.
  if (dev->cluster_cache != nullptr) {
    smss__cache_flush(dev, dev->cluster_cache);
    smss__cache_destroy(dev, dev->cluster_cache);
    dev->cluster_cache = nullptr;
  }
  // The callback gets a copy of the record: the device's own copy is the
  // memory being released.
  smss_ctrl ctrl = dev->ctrl;
  // The counterpart of the dev_malloc call in smss_create. The copy carries user_data as well, so
  // an owner that the callbacks look up with smss_owner_of must stay registered until this
  // returns.
  ctrl.dev_free(&ctrl, dev);
  return smss_err_ok;
}

// Checks the magic but not the state, so it also works on a device whose store was rejected; the
// caller can read the state from the result. The caller gets a snapshot that later changes do not
// update.
int32_t smss_info_get(smss_dev *dev, smss_stor_info *pinfo) {
  static const smss_stor_info no_info{};
  // INFO_ARGS reads the fields through view, so a null pinfo can be logged without being
  // dereferenced.
  const smss_stor_info *view = pinfo != nullptr ? pinfo : &no_info;
#define INFO_FMT                                                                                           \
  "[%s] err: smss_info_get(dev[%p{magic[%4.4s]}], pinfo[%p{state[%ld], sector_size[%lu], cluster_size[%lu], " \
  "total_cluster_num[%lu],free_cluster_num[%lu], exception_cluster_num[%lu],total_stor_size[%I64u], "         \
  "total_data_size[%I64u],last_update_time[%I64u]}]) "
// Picks up dev, pinfo and view by name from the enclosing function. These values come first in
// each call, followed by the ones for the message appended to INFO_FMT.
#define INFO_ARGS                                                                                           \
  static_cast<const void *>(dev), smss__dev_view(dev)->magic, static_cast<const void *>(pinfo),             \
      static_cast<long>(view->state), static_cast<unsigned long>(view->sector_size),                        \
      static_cast<unsigned long>(view->cluster_size), static_cast<unsigned long>(view->total_cluster_num),  \
      static_cast<unsigned long>(view->free_cluster_num), static_cast<unsigned long>(view->exception_cluster_num), \
      static_cast<uint64_t>(view->total_stor_size), static_cast<uint64_t>(view->total_data_size),          \
      static_cast<uint64_t>(view->last_update_time)
  if (dev == nullptr || pinfo == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, INFO_FMT "invalid pointer, pstor_dev[%p], pinfo[%p] %s:%d\r\n", INFO_ARGS,
             static_cast<const void *>(dev), static_cast<const void *>(pinfo));
    return smss_err_invalid_pointer;
  }
  if (!smss__magic_is(dev->magic, "smss")) {
    PX_STAMP(g_px, PX_ERR, k_unit, INFO_FMT "invalid magic[0x%x]. %s:%d\r\n", INFO_ARGS,
             smss__magic_word(dev->magic));
    return smss_err_invalid_obj;
  }
#undef INFO_FMT
#undef INFO_ARGS
  *pinfo = dev->stor_info;
  return smss_err_ok;
}

#define LIST_FMT "[%s] err: smss_cluster_list(" SMSS__DEV_FMT("dev") ", start_cluster[%ld], sz[%ld], cluster_desc[%p], pnum[%p]) "
// Reads the parameters of smss_cluster_list by name, so renaming one there means changing it here
// too.
#define LIST_ARGS                                                                                             \
  SMSS__DEV_ARGS(dev), static_cast<long>(start_cluster), static_cast<long>(sz),                               \
      static_cast<const void *>(cluster_desc), static_cast<const void *>(pnum)

// With sz 0 or below, a null cluster_desc is accepted, but pnum is required in every case.
// start_cluster is passed on without a range check.
int32_t smss_cluster_list(smss_dev *dev, int32_t start_cluster, int32_t sz, smss_cluster_desc *cluster_desc,
                          int32_t *pnum) {
  // The device is judged before the other pointers, so its error wins: a wrong magic together with
  // a null pnum gives -20, not -13. The open, close and segment list calls also start with the
  // device, whereas seek and read test all pointers first.
  int32_t ret = dev_usable(dev);
  // The count and, when anything may be listed, the array are written to.
  if (ret == smss_err_ok && (pnum == nullptr || (sz > 0 && cluster_desc == nullptr))) ret = smss_err_invalid_pointer;
  // dev itself may be null in this branch, so only its address is printed. The next two branches
  // can read dev->magic, since dev_usable returns their codes only for a non-null dev.
  if (ret == smss_err_invalid_pointer) {
    PX_STAMP(g_px, PX_ERR, k_unit, LIST_FMT "invalid pointer pstor_dev[%p]. %s:%d\r\n", LIST_ARGS,
             static_cast<const void *>(dev));
    return ret;
  }
  if (ret == smss_err_invalid_obj) {
    PX_STAMP(g_px, PX_ERR, k_unit, LIST_FMT "invalid magic[0x%x]. %s:%d\r\n", LIST_ARGS, smss__magic_word(dev->magic));
    return ret;
  }
  if (ret == smss_err_unknow_dev_state) {
    PX_STAMP(g_px, PX_ERR, k_unit, LIST_FMT "invalid dev  state[%d], magic[0x%x]. %s:%d\r\n", LIST_ARGS,
             static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return ret;
  }
  return smss__cluster_list(dev, cluster_desc, start_cluster, sz, pnum);
}

#define OPEN_FMT "[%s] err: smss_cluster_open(" SMSS__DEV_FMT("dev") ", cid[%ld], opt[%ld]) "
#define OPEN_ARGS SMSS__DEV_ARGS(dev), static_cast<long>(cid), static_cast<long>(opt)

// Failure is a null handle, with the reason in dev->err_code except when dev is null. Test the
// handle, not the code: opening a free cluster returns null and leaves err_code at smss_err_ok.
smss_hdl *smss_cluster_open(smss_dev *dev, uint32_t cid, int32_t opt) {
  int32_t ret = dev_usable(dev);
  if (ret == smss_err_invalid_pointer) {
    PX_STAMP(g_px, PX_ERR, k_unit, OPEN_FMT "invalid pointer pstor_dev[%p]. %s:%d\r\n", OPEN_ARGS,
             static_cast<const void *>(dev));
    return nullptr;
  }
  if (ret == smss_err_invalid_obj) {
    dev->err_code = ret;
    PX_STAMP(g_px, PX_ERR, k_unit, OPEN_FMT "invalid magic[0x%x]. %s:%d\r\n", OPEN_ARGS, smss__magic_word(dev->magic));
    return nullptr;
  }
  if (ret == smss_err_unknow_dev_state) {
    dev->err_code = ret;
    PX_STAMP(g_px, PX_ERR, k_unit, OPEN_FMT "invalid dev  state[%d], magic[0x%x]. %s:%d\r\n", OPEN_ARGS,
             static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return nullptr;
  }
  // Ids 0 and 1 cannot be opened: with 100 clusters the valid ids are 2 to 99.
  // smss__stor_cluster_open does not repeat this test before loading, so it has to be made here.
  if (cid < 2 || cid >= dev->stor_info.total_cluster_num) {
    dev->err_code = smss_err_invalid_cluster_id;
    PX_STAMP(g_px, PX_ERR, k_unit, OPEN_FMT "Invalid cluster id[%u], dev magic[0x%x] %s:%d\r\n", OPEN_ARGS, cid,
             smss__magic_word(dev->magic));
    return nullptr;
  }
  // opt is checked further down, in smss__worker_create: 'r' opens a reader, 'w' a writer, and
  // other values fail with smss_err_invalid_opt.
  return smss__stor_cluster_open(dev, cid, opt);
}

#define CLOSE_FMT "[%s] err: smss_cluster_close(" SMSS__DEV_FMT("dev") ", phdl[%p]) "
#define CLOSE_ARGS SMSS__DEV_ARGS(dev), static_cast<const void *>(phdl)

int32_t smss_cluster_close(smss_dev *dev, smss_hdl *phdl) {
  int32_t ret = dev_usable(dev);
  // Applied only when the device passed, so a device error is not replaced by the one for the
  // handle.
  if (ret == smss_err_ok && phdl == nullptr) ret = smss_err_invalid_pointer;
  if (ret == smss_err_invalid_pointer) {
    PX_STAMP(g_px, PX_ERR, k_unit, CLOSE_FMT "invalid pointer pstor_dev[%p], phdl[%p]. %s:%d\r\n", CLOSE_ARGS,
             static_cast<const void *>(dev), static_cast<const void *>(phdl));
    return ret;
  }
  if (ret == smss_err_invalid_obj) {
    PX_STAMP(g_px, PX_ERR, k_unit, CLOSE_FMT "invalid magic[0x%x]. %s:%d\r\n", CLOSE_ARGS,
             smss__magic_word(dev->magic));
    return ret;
  }
  if (ret == smss_err_unknow_dev_state) {
    PX_STAMP(g_px, PX_ERR, k_unit, CLOSE_FMT "invalid dev  state[%d], magic[0x%x]. %s:%d\r\n", CLOSE_ARGS,
             static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return ret;
  }
  smss__work_cluster *pwc = nullptr;
  // smss__worker_close treats whatever is not a writer as a reader, so a handle with neither magic
  // must be kept away from it.
  if (smss__magic_is(phdl->magic, "read") || smss__magic_is(phdl->magic, "writ")) {
    // The cluster is fetched before the handle is closed, because smss__worker_close frees the
    // handle. The cast follows the magic, since each handle type has its own pwc member.
    pwc = smss__magic_is(phdl->magic, "read") ? reinterpret_cast<smss__reader *>(phdl)->pwc
                                              : reinterpret_cast<smss__writer *>(phdl)->pwc;
    // The handle is gone after this even when an error comes back, for instance from completing a
    // writer's segment. It must not be closed again or dereferenced.
    ret = smss__worker_close(dev, phdl);
  } else {
    ret = smss_err_invalid_cluster_handle;
  }
  // The cluster is flushed and freed only when its last worker has gone: of two readers on one
  // cluster, the first close leaves it loaded and the second releases it. After a failed worker
  // close this step is skipped and the cluster stays on the device's ring.
  if (ret == smss_err_ok) ret = smss__cluster_try_close(dev, pwc);
  if (ret != smss_err_ok) {
    // Both phdl and pwc may have been freed by now, so the message prints their addresses and
    // reads nothing through them.
    PX_STAMP(g_px, PX_ERR, k_unit, CLOSE_FMT "close cluster[%p] fail[%d], dev magic[0x%x] %s:%d\r\n", CLOSE_ARGS,
             static_cast<const void *>(pwc), static_cast<int>(ret), smss__magic_word(dev->magic));
  }
  return ret;
}

// Needs a reader handle. start_id and merge are passed on unchecked, and adesc may be null only
// when sz is 0 or below.
int32_t smss_segment_list(smss_dev *dev, smss_hdl *phdl, uint32_t start_id, smss_seg_merge_fn merge, int32_t sz,
                          smss_seg_info *adesc, int32_t *pnum) {
#define SEGLIST_FMT                                                                                     \
  "[%s] err: smss_segment_list(" SMSS__DEV_FMT("dev") ", phdl[%p], start_id[%ld], merge[%p], sz[%ld], adesc[%p], pnum[%p]) "
#define SEGLIST_ARGS                                                                                      \
  SMSS__DEV_ARGS(dev), static_cast<const void *>(phdl), static_cast<long>(start_id), merge,               \
      static_cast<long>(sz), static_cast<const void *>(adesc), static_cast<const void *>(pnum)
  int32_t ret = dev_usable(dev);
  if (ret == smss_err_ok && (phdl == nullptr || pnum == nullptr || (sz > 0 && adesc == nullptr))) {
    ret = smss_err_invalid_pointer;
  }
  if (ret == smss_err_invalid_pointer) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEGLIST_FMT "invalid pointer[%p],phdl[%p], pnum[%p] . %s:%d\r\n", SEGLIST_ARGS,
             static_cast<const void *>(dev), static_cast<const void *>(phdl), static_cast<const void *>(pnum));
    return ret;
  }
  if (ret == smss_err_invalid_obj) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEGLIST_FMT "invalid magic[0x%x]. %s:%d\r\n", SEGLIST_ARGS,
             smss__magic_word(dev->magic));
    return ret;
  }
  if (ret == smss_err_unknow_dev_state) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEGLIST_FMT "invalid dev  state[%d], magic[0x%x]. %s:%d\r\n", SEGLIST_ARGS,
             static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return ret;
  }
  // Comes after the null test on phdl above, because reader_of reads the magic through the
  // pointer.
  smss__reader *reader = reader_of(phdl);
  if (reader == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEGLIST_FMT "invalid reader magic[0x%x]. %s:%d\r\n", SEGLIST_ARGS,
             smss__magic_word(phdl->magic));
    return smss_err_not_allow_read;
  }
#undef SEGLIST_FMT
#undef SEGLIST_ARGS
  return smss__seg_list(dev, reader, start_id, merge, sz, adesc, pnum);
}

int32_t smss_segment_direct_seek(smss_dev *dev, smss_hdl *phdl, uint32_t sid, smss_seg_info *pseg_info) {
#define SEEK_FMT \
  "[%s] err: smss_segment_direct_seek(" SMSS__DEV_FMT("dev") ", phdl[%p], sid[%ld], pseg_info[%p" SMSS__SEG_FMT "]) "
#define SEEK_ARGS                                                                                       \
  SMSS__DEV_ARGS(dev), static_cast<const void *>(phdl), static_cast<long>(sid),                         \
      static_cast<const void *>(pseg_info), SMSS__SEG_ARGS(seg_view(pseg_info))
  // The descriptor is filled in, so it is as required as the handle.
  if (dev == nullptr || phdl == nullptr || pseg_info == nullptr) return smss_err_invalid_pointer;
  // The pointers have been tested already, so only -20, -46 or success can come back and no branch
  // for -13 is needed. Unlike in smss_segment_list, a null argument returns without a log line.
  int32_t ret = dev_usable(dev);
  if (ret == smss_err_invalid_obj) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEEK_FMT "invalid dev magic[0x%x]. %s:%d\r\n", SEEK_ARGS,
             smss__magic_word(dev->magic));
    return ret;
  }
  if (ret == smss_err_unknow_dev_state) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEEK_FMT "invalid dev  state[%d], magic[0x%x]. %s:%d\r\n", SEEK_ARGS,
             static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return ret;
  }
  smss__reader *reader = reader_of(phdl);
  if (reader == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, SEEK_FMT "invalid reader magic[0x%x]. %s:%d\r\n", SEEK_ARGS,
             smss__magic_word(phdl->magic));
    return smss_err_not_allow_read;
  }
#undef SEEK_FMT
#undef SEEK_ARGS
  return smss__seg_seek(sid, dev, reader, 1, pseg_info);
}

// A buf_sz of 0 with a null pdata_buf is accepted and passed on; pdata_len is required even then.
int32_t smss_segment_read(smss_dev *dev, smss_hdl *phdl, uint32_t buf_sz, void *pdata_buf, uint32_t *pdata_len) {
#define READ_FMT \
  "[%s] err: smss_segment_read(" SMSS__DEV_FMT("dev") ", phdl[%p], buf_sz[%ld], pdata_buf[%p], pdata_len[%p]) "
#define READ_ARGS                                                                                        \
  SMSS__DEV_ARGS(dev), static_cast<const void *>(phdl), static_cast<long>(buf_sz),                       \
      static_cast<const void *>(pdata_buf), static_cast<const void *>(pdata_len)
  // The count is always written, the buffer whenever it may receive bytes.
  if (dev == nullptr || phdl == nullptr || pdata_len == nullptr || (buf_sz > 0 && pdata_buf == nullptr)) {
    return smss_err_invalid_pointer;
  }
  int32_t ret = dev_usable(dev);
  if (ret == smss_err_invalid_obj) {
    PX_STAMP(g_px, PX_ERR, k_unit, READ_FMT "invalid dev magic[0x%x]. %s:%d\r\n", READ_ARGS,
             smss__magic_word(dev->magic));
    return ret;
  }
  if (ret == smss_err_unknow_dev_state) {
    PX_STAMP(g_px, PX_ERR, k_unit, READ_FMT "invalid dev  state[%d], magic[0x%x]. %s:%d\r\n", READ_ARGS,
             static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return ret;
  }
  smss__reader *reader = reader_of(phdl);
  if (reader == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit, READ_FMT "invalid reader magic[0x%x]. %s:%d\r\n", READ_ARGS,
             smss__magic_word(phdl->magic));
    return smss_err_not_allow_read;
  }
#undef READ_FMT
#undef READ_ARGS
  // The error returns above leave *pdata_len untouched, so the caller must check the result before
  // using the count.
  return smss__seg_data_get(dev, reader, buf_sz, pdata_buf, pdata_len);
}
