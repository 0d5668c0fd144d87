#include "export/mcard.h"

#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard_internal.h"
#include "export/mcard_progress.h"
#include "platform/volume.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The export folder used when the tool is given no arguments at all.
const char *default_path() {
  const char *setting = getenv("MCARD_DEFAULT_PATH");
  if (setting != nullptr && *setting != '\0') return setting;
  const char *home = getenv("HOME");
  return home != nullptr && *home != '\0' ? home : ".";
}

void copy_field(char *dst, size_t cap, const char *src) {
  const size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, cap - n);
}

// Exports one mounted camera; false when the job must end.
bool export_camera(mcard_mnode *mnode, mcard_job_args *args) {
  const mcard_sn_node *cam = mcard_sn_find(mnode, &mnode->mod->target_sn);
  if (cam == nullptr || cam->cls1.count == 0) return mcard_node(mnode) >= 0;  // nothing recorded
  args->cid_s = 0;
  args->cid_e = static_cast<int32_t>(cam->cls1.count) - 1;
  args->sid_s = 0;
  args->sid_e = static_cast<int32_t>(cam->cls1.items[cam->cls1.count - 1]->seg_cnt) - 1;
  args->split_min = 0;
  if (mcard_job_args_set(mnode, args) < 0) return false;
  if (mcard_data_save(mnode) < 0) {
    mcard__progress_error("The export of a camera failed; see the log.");
    return false;
  }
  return mcard_node(mnode) >= 0;
}

}  // namespace

int mcard_args_parse(mcard_job_args *args, int argc, char **argv) {
  if (args == nullptr) return 0;
  bool found = false;
  for (int i = 1; i + 1 < argc && argv != nullptr && !found; ++i) {
    if (argv[i] != nullptr && strcmp(argv[i], "-path") == 0 && argv[i + 1] != nullptr) {
      copy_field(args->path, sizeof args->path, argv[i + 1]);
      found = true;
    }
  }
  if (argc == 1) {
    copy_field(args->path, sizeof args->path, default_path());
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_args_parse(argc:%d) default path[%s]. %s:%d\r\n", argc,
             args->path);
  }
  return 0;
}

mcard_mod *mcard_create() {
  auto *mod = static_cast<mcard_mod *>(calloc(1, sizeof(mcard_mod)));
  if (mod == nullptr) {
    PX_PRINT("Error, failed when calloc() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__), "mcard_create");
    return nullptr;
  }
  // The bounce buffer meets the alignment of raw volume I/O.
  mod->bounce = static_cast<uint8_t *>(os_volume_buffer_alloc(MCARD_BUF_SIZE));
  if (mod->bounce == nullptr) {
    PX_PRINT("Error, failed when calloc() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__), "mcard_create");
    mcard_destroy(mod);
    return nullptr;
  }
  mod->seg_buf = static_cast<uint8_t *>(calloc(1, MCARD_BUF_SIZE));
  if (mod->seg_buf == nullptr) {
    PX_PRINT("failed when malloc() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__), "mcard_create");
    mcard_destroy(mod);
    return nullptr;
  }
  if (mcard_search_part(mod) < 0) {
    PX_PRINT("Error, failed when mcard_search_part() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__),
             "mcard_create");
    mcard_destroy(mod);
    return nullptr;
  }
  // One slot at least, so that an empty search still has its array.
  mod->sn_cnts = static_cast<uint32_t *>(calloc(mod->mnode_cnt != 0 ? mod->mnode_cnt : 1, sizeof(uint32_t)));
  if (mod->sn_cnts == nullptr) {
    PX_PRINT("failed when calloc()!\n");
    mcard_destroy(mod);
    return nullptr;
  }
  const mcard_mnode *mnode = mod->mnodes;
  for (uint32_t i = 0; i < mod->mnode_cnt; ++i, mnode = mnode->next) mod->sn_cnts[i] = mnode->sn_cnt;
  return mod;
}

int mcard_destroy(mcard_mod *mod) {
  if (mod == nullptr) return -1;
  while (mcard_mnode *mnode = mod->mnodes) {
    if (mnode->next == mnode) {
      mod->mnodes = nullptr;
    } else {
      mnode->prev->next = mnode->next;
      mnode->next->prev = mnode->prev;
      mod->mnodes = mnode->next;
    }
    --mod->mnode_cnt;
    mcard__mnode_release(mnode);
  }
  free(mod->seg_buf);
  mod->seg_buf = nullptr;
  mod->seg_len = 0;
  len_str_clear(&mod->target_sn);
  os_volume_buffer_free(mod->bounce);
  if (mod->listing != nullptr) fclose(mod->listing);
  free(mod->sn_cnts);
  free(mod);
  return 0;
}

int mcard_job_args_set(mcard_mnode *mnode, const mcard_job_args *args) {
  if (mnode == nullptr || args == nullptr) return -1;
  mcard_job_args &dst = mnode->args;
  dst.cid_s = args->cid_s;
  dst.cid_e = args->cid_e;
  dst.sid_s = args->sid_s;
  dst.sid_e = args->sid_e;
  dst.split_min = args->split_min != 0 ? args->split_min : MCARD_SPLIT_MINUTES;
  copy_field(dst.path, sizeof dst.path, args->path);
  copy_field(dst.fmt, sizeof dst.fmt, args->fmt);
  return 0;
}

int mcard_data_save(mcard_mnode *mnode) {
  if (mnode == nullptr || strncmp(mnode->args.fmt, "mp4", 3) != 0 ||
      strnlen(mnode->args.path, sizeof mnode->args.path) >= sizeof mnode->args.path ||
      strnlen(mnode->args.fmt, sizeof mnode->args.fmt) >= sizeof mnode->args.fmt) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save(mnode:%p) error param %s:%d\r\n",
             static_cast<void *>(mnode));
    return -1;
  }
  return mcard__data_save(mnode);
}

int mcard_tool(int argc, char **argv) {
  mcard__progress_reset();
  mcard__progress_state(MCARD_STATE_SEARCHING);
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_tool(argc:%d) failed when mcard_create() %s:%d\r\n", argc);
    mcard__progress_error("The card search failed; see the log.");
    mcard__progress_state(MCARD_STATE_FAILED);
    return 0;
  }
  mcard__progress_cards(mod->mnode_cnt);

  mcard_job_args args{};
  mcard_args_parse(&args, argc, argv);
  copy_field(args.fmt, sizeof args.fmt, "mp4");

  const mcard_mnode *first = mod->mnodes;
  const uint32_t cameras = first != nullptr ? mod->sn_cnts[0] : 0;
  // The card's listing left out what it could not load; their recordings
  // are not exported.
  if (first != nullptr && first->stor != nullptr) mcard__progress_clusters_skipped(first->stor->listing.skipped);
  int32_t outcome = MCARD_STATE_DONE;
  mcard__progress_state(MCARD_STATE_EXPORTING);
  for (uint32_t i = 0; i < cameras; ++i) {
    if (mcard_cancel_level() != MCARD_CANCEL_NONE) {
      outcome = MCARD_STATE_CANCELLED;
      break;
    }
    mcard_mount_param param{};
    memcpy(param.sn, first->sn_arr[i].sn, MCARD_SN_LEN);
    param.disk_sym = mod->disk_syms[0];
    mcard__progress_camera(param.sn, MCARD_SN_LEN, i, cameras);
    mcard_mnode *mnode = mcard_mount(mod, &param);
    if (mnode == nullptr) {
      mcard__progress_error("A camera of the card could not be mounted; see the log.");
      outcome = MCARD_STATE_FAILED;
      break;
    }
    if (!export_camera(mnode, &args)) {
      outcome = MCARD_STATE_FAILED;
      break;
    }
    mcard__progress_camera(param.sn, MCARD_SN_LEN, i + 1, cameras);
  }
  if (outcome == MCARD_STATE_DONE && mcard_cancel_level() != MCARD_CANCEL_NONE) outcome = MCARD_STATE_CANCELLED;

  mcard_destroy(mod);
  mcard__progress_state(outcome);
  return 0;
}
