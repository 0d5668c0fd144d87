/*
 * Looks into a card without a full export: it lists cameras and their clusters, extracts one key
 * frame, or saves a range of segments as a preview. A handle holds the module and at most one
 * mounted camera. Listing, key frames and previews go through mount(), which keeps that camera or
 * replaces it, so a camera pointer should not be used once another serial has been mounted. Calls
 * on one handle must not overlap, since they share this camera and the module's output pointer.
 * The check for an earlier export needs no handle, only the folder's record.
 */
#include "export/browse/mcard_browse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard.h"
#include "export/engine/mcard_engine.h"
#include "export/record/mcard_manifest.h"
#include "export/engine/mcard_out.h"
#include "export/record/mcard_record.h"
#include "export/select/mcard_plan.h"
#include "export/engine/mcard_sample.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

// mounted is empty whenever mnode is null; mount() keeps the two in step.
struct mcard_browse {
  mcard_mod *mod = nullptr;
  mcard_mnode *mnode = nullptr;  // of the camera mounted, or null
  std::string mounted;           // its serial
};

namespace {

// A key frame is the first video record, or close behind the audio that
// came before it.
constexpr uint32_t kKeyFrameScan = 2 * MCARD_SAMPLE_MAX;
// A preview is one file however long its recording.
constexpr uint32_t kPreviewSplitMinutes = 24 * 60;

// Gives up the old camera before trying the new one, so after a failure nothing is mounted and the
// next call starts afresh. Also returns null when there is no card or the serial has the wrong
// length.
const mcard_sn_node *mount(mcard_browse *b, const std::string &serial) {
  if (b->mnode != nullptr && b->mounted == serial) return mcard_sn_find(b->mnode, &b->mod->target_sn);
  if (b->mnode != nullptr) mcard_node(b->mnode);
  b->mnode = nullptr;
  b->mounted.clear();
  if (b->mod->mnode_cnt == 0 || serial.size() != MCARD_SN_LEN) return nullptr;
  mcard_mount_param param{};
  // The length check above guarantees that this many bytes are there to copy.
  memcpy(param.sn, serial.data(), MCARD_SN_LEN);
  param.disk_sym = b->mod->mnodes->disk_sym;
  b->mnode = mcard_mount(b->mod, &param);
  if (b->mnode == nullptr) return nullptr;
  b->mounted = serial;
  return mcard_sn_find(b->mnode, &b->mod->target_sn);
}

// The camera's recording cluster numbered cid, with its index in export
// order, or null.
const smss_cluster_desc *find_cluster(const mcard_sn_node *cam, uint32_t cid, int32_t *index) {
  // The null test lets callers pass the result of mount() straight in. The index is a position,
  // not a cluster number: with phy_id values 7, 9, 12, cid 9 gives index 1.
  for (uint32_t i = 0; cam != nullptr && i < cam->cls1.count; ++i) {
    if (cam->cls1.items[i]->phy_id != cid) continue;
    *index = static_cast<int32_t>(i);
    return cam->cls1.items[i];
  }
  return nullptr;
}

// Finds the first video key frame in the len bytes of data; *at is its
// record. Returns 1 found, 0 not in these bytes yet, -1 broken.
int first_key_frame(uint8_t *data, uint32_t len, mcard_sample *at) {
  for (uint32_t off = 0; off < len;) {
    mcard_sample s{};
    const int total = mcard_read_sample(data + off, static_cast<int32_t>(len - off), &s);
    // Too few bytes for a sample head means the data was cut off and more may help; with a whole
    // head present the same error means broken data.
    if (total < 0) return len - off < MCARD_SAMPLE_HEAD ? 0 : -1;
    // The sample's end has not been read yet, so even a key frame must wait for more bytes.
    if (static_cast<uint32_t>(total) > len - off) return 0;
    if (s.video && s.key_frame) {
      *at = s;
      return 1;
    }
    off += static_cast<uint32_t>(total);
  }
  return 0;
}

}  // namespace

mcard_browse *mcard_browse_open() {
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_browse_open() failed when mcard_create() %s:%d\n");
    return nullptr;
  }
  auto *b = new mcard_browse;
  b->mod = mod;
  return b;
}

// The mounted camera goes before the module it was mounted from.
void mcard_browse_close(mcard_browse *b) {
  if (b == nullptr) return;
  if (b->mnode != nullptr) mcard_node(b->mnode);
  mcard_destroy(b->mod);
  delete b;
}

uint32_t mcard_browse_cards(const mcard_browse *b) { return b->mod->mnode_cnt; }

// Describes the first card only. Without a card the text is empty, which
// mcard_browse_exported_before() answers with false.
std::string mcard_browse_card(const mcard_browse *b) {
  return b->mod->mnode_cnt != 0 ? mcard_card_identity(b->mod->mnodes->stor_info) : std::string();
}

bool mcard_browse_exported_before(const std::string &folder, const std::string &card) {
  if (folder.empty() || card.empty()) return false;
  const int root = os_fs_open_dir_path(folder.c_str());
  if (root < 0) return false;
  mcard_record *record = nullptr;
  std::string why;
  int found = mcard_record_open(root, false, &record, &why);
  // A folder without a record is an ordinary case, not worth a warning. errno is tested here,
  // before later calls can change it.
  const bool none = found != 0 && errno == ENOENT;
  if (found == 0) found = mcard_record_has_card(record, card, &why);
  mcard_record_close(record);
  os_fs_close(root);
  if (found < 0 && !none) {
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_browse_exported_before(%s) %s %s:%d\n", folder.c_str(),
             why.c_str());
  }
  // Errors count as not exported; only the log tells them apart from a new card.
  return found == 1;
}

// A camera that cannot be mounted is still listed, with its serial and an otherwise unfilled plan,
// and turns the result to -1. The listing can therefore hold usable cameras even when the call
// fails.
int mcard_browse_list(mcard_browse *b, mcard_listing_card *card) {
  *card = mcard_listing_card{};
  if (b->mod->mnode_cnt == 0) return -1;
  const mcard_mnode *first = b->mod->mnodes;
  *card = mcard_listing_card_of(first);
  int rc = 0;
  for (uint32_t j = 0; j < first->sn_cnt; ++j) {
    const std::string serial(first->sn_arr[j].sn, MCARD_SN_LEN);
    const mcard_sn_node *cam = mount(b, serial);
    mcard_camera_plan plan;
    plan.serial = serial;
    if (cam == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_browse_list(sn:%s) failed when mcard_mount() %s:%d\n",
               serial.c_str());
      rc = -1;
    } else {
      mcard__plan_camera(b->mnode, cam, mcard__whole_camera(cam, ""), nullptr, &plan);
    }
    card->cameras.push_back(mcard_listing_camera_of(plan, false));
    for (const mcard_listing_cluster &cl : card->cameras.back().clusters) {
      if (!cl.listed) {
        PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_browse_list(sn:%s) %u segments of cluster %u not listed %s:%d\n",
                 serial.c_str(), cl.lost, cl.cid);
      }
    }
  }
  return rc;
}

int mcard_browse_key_frame(mcard_browse *b, const std::string &serial, uint32_t cid, uint32_t sid, uint64_t start_ms,
                           std::vector<uint8_t> *annexb) {
  // Needed by find_cluster() but not used further, as the cluster is opened by its number.
  int32_t index = 0;
  const smss_cluster_desc *desc = find_cluster(mount(b, serial), cid, &index);
  if (desc == nullptr || sid >= desc->seg_cnt) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_browse_key_frame(sn:%s, cid:%u, sid:%u) not on the card %s:%d\n",
             serial.c_str(), cid, sid);
    return -1;
  }
  smss_dev *stor = b->mnode->stor;
  smss_hdl *reader = smss_cluster_open(stor, cid, 'r');
  if (reader == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_browse_key_frame(sn:%s, cid:%u, sid:%u) failed when smss_cluster_open() %s:%d\n",
             serial.c_str(), cid, sid);
    return -1;
  }
  smss_seg_info seg{};
  int found = -1;
  std::vector<uint8_t> data;
  // The start time must match too, so that a different recording now found under the same sid is
  // not shown in its place.
  if (smss_segment_direct_seek(stor, reader, sid, &seg) != 0 || seg.sid != sid || seg.start_time != start_ms) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_browse_key_frame(sn:%s, cid:%u, sid:%u) failed when smss_segment_direct_seek() %s:%d\n",
             serial.c_str(), cid, sid);
  } else {
    mcard_sample key{};
    found = 0;
    // Samples can straddle two reads, so the buffer grows and is parsed again from its start. A
    // read begins only below 2 * MCARD_SAMPLE_MAX bytes, which keeps the buffer under three times
    // that maximum.
    while (found == 0 && data.size() < kKeyFrameScan) {
      const size_t had = data.size();
      data.resize(had + MCARD_SAMPLE_MAX);
      uint32_t got = 0;
      // Running out of data before a key frame counts as failure, like a read error.
      if (smss_segment_read(stor, reader, MCARD_SAMPLE_MAX, data.data() + had, &got) != 0 || got == 0) {
        found = -1;
        break;
      }
      data.resize(had + got);
      found = first_key_frame(data.data(), static_cast<uint32_t>(data.size()), &key);
    }
    if (found == 1) {
      annexb->assign(key.data, key.data + key.size);
      // Converts in place: the call gets only a pointer and a size, so the length of annexb stays
      // that of the sample.
      mcard_avcc_to_annexb(annexb->data(), static_cast<int32_t>(annexb->size()));
    } else {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_browse_key_frame(sn:%s, cid:%u, sid:%u) no key frame %s:%d\n",
               serial.c_str(), cid, sid);
    }
  }
  smss_cluster_close(stor, reader);
  return found == 1 ? 0 : -1;
}

int mcard_browse_preview(mcard_browse *b, const std::string &serial, uint32_t cid, uint32_t sid_from, uint32_t cid_to,
                         uint32_t sid_to, const std::string &folder) {
  int32_t first = 0, last = 0;
  const mcard_sn_node *cam = mount(b, serial);
  const smss_cluster_desc *from = find_cluster(cam, cid, &first);
  const smss_cluster_desc *to = find_cluster(cam, cid_to, &last);
  // Order is judged by export position first, then by sid within one cluster: position 2, sid 5 to
  // position 3, sid 1 is valid, while sid 5 to sid 1 inside position 2 is refused.
  if (from == nullptr || to == nullptr || first > last || (first == last && sid_from > sid_to) ||
      sid_from >= from->seg_cnt || sid_to >= to->seg_cnt || folder.size() >= sizeof(mcard_job_args{}.path)) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_browse_preview(sn:%s, cid:%u, sid:%u..cid:%u, sid:%u) not on the card %s:%d\n",
             serial.c_str(), cid, sid_from, cid_to, sid_to);
    return -1;
  }
  mcard_job_args args{};
  // The job takes export positions here, not the cluster numbers the caller passed.
  args.cid_s = first;
  args.cid_e = last;
  args.sid_s = static_cast<int32_t>(sid_from);
  args.sid_e = static_cast<int32_t>(sid_to);
  args.split_min = kPreviewSplitMinutes;
  // The folder is shorter than path and args starts zeroed, so a terminating zero remains.
  memcpy(args.path, folder.data(), folder.size());
  memcpy(args.fmt, "mp4", 3);
  // The export's own output folder: temporaries, safe names, the result.
  mcard_job job;
  job.folder = folder;
  mcard_result result{};
  mcard_out out;
  out.job = &job;
  int rc = mcard__out_open(&out, folder, &result);
  if (rc == 0) {
    b->mod->out = &out;
    const bool saved = mcard_job_args_set(b->mnode, &args) == 0 && mcard_data_save(b->mnode) == 0;
    rc = saved && !mcard_result_failed(&result) ? 0 : -1;
    // out is a local object, so the module must let go of it before this function returns.
    b->mod->out = nullptr;
  }
  mcard__out_close(&out);
  // A save that reports success but wrote no file is a failure too, as there is nothing to play.
  if (rc != 0 || result.files_written == 0) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_browse_preview(sn:%s, cid:%u, sid:%u..cid:%u, sid:%u) failed when mcard_data_save() %s "
             "%s:%d\n",
             serial.c_str(), cid, sid_from, cid_to, sid_to, result.reason.c_str());
    return -1;
  }
  return 0;
}
