// The card browser behind the page functions list_card, thumbnail and
// preview: a listing of the inserted card, small pictures of segments and
// short MP4s of recordings, made on a worker thread of its own so that the
// page never waits for the card (export/browse/mcard_browse.h).
//
// Everything the page passes (serials, cluster numbers, segment indexes)
// is checked against the listing the page was last given. The worker is an
// engine user: it holds the engine lock while its browse session is open
// and closes the session as soon as it has nothing to do, or an export
// wants the card.
//
// Pictures are kept per card (by camera, cluster, segment and the
// segment's start time, which changes when the camera writes over a
// cluster), so a second look is instant. Previews are written below a
// folder of this process in the preview store (browser/preview_store.h),
// removed at Shutdown.
//
// All member functions but the worker's own run on the GUI thread.
#ifndef BROWSER_CARD_BROWSER_H
#define BROWSER_CARD_BROWSER_H

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/browse/mcard_browse.h"

class QTemporaryDir;

class CardBrowser {
 public:
  // engine: the lock every engine user holds. export_wanted: true while an
  // export waits for or holds the engine.
  CardBrowser(std::mutex *engine, std::function<bool()> export_wanted);
  ~CardBrowser();

  // The card's listing as JSON, in the one shape of a card listing
  // (export/select/mcard_listing.h): only the first card; {"cards":[]} without one.
  // While an export holds the card: the last listing with "busy":true.
  std::string ListCard();

  // Each answers "" while the worker is at it (ask again), the result when
  // it is there, or "failed". Arguments not in the listing: false with
  // *error set.
  // The first key frame of a segment as a JPEG data URL, 320 px wide.
  bool Thumbnail(const std::string &serial, const std::string &cid, const std::string &sid, std::string *answer,
                 std::string *error);
  // An MP4 of the segments from sid_from of cluster cid to sid_to of
  // cluster cid_to ("": cid), which must form one recording: its file URL.
  bool Preview(const std::string &serial, const std::string &cid, const std::string &sid_from,
               const std::string &sid_to, const std::string &cid_to, std::string *answer, std::string *error);

  // Whether the export folder holds files exported from the card of the
  // listing the page was last given (its manifest says so).
  bool ExportedBefore(const std::string &folder) const;

  // Whether serial is a camera of the listing the page was last given.
  bool OnCard(const std::string &serial) const;

  // Stops the worker (waiting for what it is making) and removes the
  // previews; a later call starts a new worker.
  void Shutdown();

  // Worker: the thread ends this long after its last task.
  static constexpr int kIdleMs = 500;
  static constexpr int kThumbnailWidth = 320;
  // Pictures kept, in bytes of data URL; the oldest go first.
  static constexpr size_t kCacheBytes = 64u << 20;

 private:
  enum class kind { list, thumbnail, preview };
  struct task {
    kind what;
    std::string key;
    std::string serial;
    uint32_t cid = 0;
    uint32_t sid = 0;
    uint32_t cid_to = 0;
    uint32_t sid_to = 0;
    uint64_t start_ms = 0;
  };
  // A made thing: "" pending, else the answer.
  struct result {
    bool done = false;
    std::string answer;
  };

  const mcard_seg_ref *Segment(const std::string &serial, const std::string &cid, const std::string &sid,
                                      const mcard_listing_cluster **cluster, std::string *error) const;
  bool Ask(task t, std::map<std::string, result> *made, std::string *answer);
  void EnsureWorker();
  void Work();
  void Run(mcard_browse *session, const task &t);
  std::string MakeThumbnail(mcard_browse *session, const task &t);
  std::string MakePreview(mcard_browse *session, const task &t);
  void Keep(std::map<std::string, result> *made, const std::string &key, std::string answer);

  std::mutex *engine_;
  std::function<bool()> export_wanted_;
  // The cameras of the listing the page was last given.
  const std::vector<mcard_listing_camera> &Cameras() const;

  std::vector<mcard_listing_card> listing_;  // GUI thread: the page's last listing (one card or none)
  std::string card_;                          // GUI thread: the listing's card

  std::mutex lock_;  // guards what follows
  std::condition_variable wake_;
  std::deque<task> tasks_;
  std::map<std::string, result> thumbnails_;
  std::deque<std::string> thumbnail_order_;
  size_t thumbnail_bytes_ = 0;
  std::map<std::string, result> previews_;
  std::vector<mcard_listing_card> listed_;  // the worker's last listing
  bool list_done_ = false;
  bool list_busy_ = false;
  std::string list_card_;  // the first card's identity
  bool stopping_ = false;
  bool worker_running_ = false;
  std::unique_ptr<QTemporaryDir> preview_root_;
  QString last_preview_;  // folder of the newest preview
  uint64_t previews_made_ = 0;

  std::thread worker_;
};

#endif  // BROWSER_CARD_BROWSER_H
