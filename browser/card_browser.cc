/*
 * Answers a page's requests for the card listing, thumbnails and previews, with one worker thread
 * doing all card reading. Callers put tasks in a queue under lock_; Work takes them while it holds
 * the engine mutex, which it gives up between tasks when an export wants it. ListCard waits for
 * its answer, while Thumbnail and Preview return at once and the page asks again until the answer
 * is no longer empty. Segments are looked up in the last listing, so ListCard has to come before
 * any picture request.
 */
#include "browser/card_browser.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "browser/preview_store.h"
#include "core/json_writer.h"
#include "core/printf_ex.h"
#include "media/mh264_jpg.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Room for one thumbnail JPEG.
constexpr int32_t kJpegCap = 512 * 1024;

// A page's number: decimal digits only, within 32 bits.
bool parse_index(const std::string &text, uint32_t *value) {
  // Ten digits are enough for UINT32_MAX and cannot overflow the 64-bit sum; 4294967296 passes
  // here and is refused by the range check below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string listing_json(const std::vector<mcard_listing_card> &cards, bool busy) {
  json_writer w;
  w.object();
  if (busy) w.key("busy").value(true);
  mcard_listing_json(&w, cards);
  return w.end().text();
}

}  // namespace

// The mutex is borrowed and must outlive this object. export_wanted is called from the caller's
// thread and from the worker, there with lock_ held, so it must not call back into this class.
CardBrowser::CardBrowser(std::mutex *engine, std::function<bool()> export_wanted)
    : engine_(engine), export_wanted_(std::move(export_wanted)) {}

CardBrowser::~CardBrowser() { Shutdown(); }

// Blocks until the worker has listed the card or found that an export holds the engine. The task
// goes to the front of the queue, ahead of waiting pictures. When the export has the card, the
// previous listing is returned with "busy" set, and listing_ and card_ stay as they were.
std::string CardBrowser::ListCard() {
  if (!export_wanted_()) {
    {
      std::lock_guard<std::mutex> l(lock_);
      list_done_ = false;
      list_busy_ = false;
      tasks_.push_front(task{kind::list, std::string(), std::string()});
    }
    EnsureWorker();
    std::unique_lock<std::mutex> l(lock_);
    // list_done_ is set by Run with a fresh listing, or by Work together with list_busy_ when the
    // export has the engine; stopping_ ends the wait without either.
    wake_.wait(l, [this]() { return list_done_ || stopping_; });
    if (list_done_ && !list_busy_) {
      listing_ = listed_;
      card_ = list_card_;
      // A fresh look at the card: what failed before may work now.
      for (auto *made : {&thumbnails_, &previews_})
        for (auto it = made->begin(); it != made->end();)
          it = it->second.answer == "failed" ? made->erase(it) : std::next(it);
      return listing_json(listing_, false);
    }
  }
  // The export has the card: what the page was told before still holds.
  return listing_json(listing_, true);
}

// Only the first card of the listing counts. The static empty vector gives the returned reference
// something lasting to refer to when nothing is listed.
const std::vector<mcard_listing_camera> &CardBrowser::Cameras() const {
  static const std::vector<mcard_listing_camera> none;
  return listing_.empty() ? none : listing_.front().cameras;
}

// The returned segment and cluster point into listing_, so they hold only until the next ListCard
// replaces it. The numbers come from the page as text and are checked before the search.
const mcard_seg_ref *CardBrowser::Segment(const std::string &serial, const std::string &cid, const std::string &sid,
                                          const mcard_listing_cluster **cluster, std::string *error) const {
  uint32_t c = 0, s = 0;
  if (!parse_index(cid, &c) || !parse_index(sid, &s)) {
    *error = "Not a cluster and segment number: " + cid.substr(0, 12) + ", " + sid.substr(0, 12);
    return nullptr;
  }
  for (const mcard_listing_camera &cam : Cameras()) {
    if (cam.serial != serial) continue;
    for (const mcard_listing_cluster &cl : cam.clusters) {
      if (cl.cid != c) continue;
      for (const mcard_seg_ref &seg : cl.segments) {
        if (seg.sid != s) continue;
        *cluster = &cl;
        return &seg;
      }
    }
  }
  *error = "No such segment in the card's listing (list_card)";
  return nullptr;
}

bool CardBrowser::ExportedBefore(const std::string &folder) const {
  return mcard_browse_exported_before(folder, card_);
}

bool CardBrowser::OnCard(const std::string &serial) const {
  for (const mcard_listing_camera &cam : Cameras())
    if (cam.serial == serial) return true;
  return false;
}

// False means the segment is not in the listing. True with an empty answer means the thumbnail is
// still being made; otherwise the answer is a data URL or "failed".
bool CardBrowser::Thumbnail(const std::string &serial, const std::string &cid, const std::string &sid,
                            std::string *answer, std::string *error) {
  const mcard_listing_cluster *cluster = nullptr;
  const mcard_seg_ref *seg = Segment(serial, cid, sid, &cluster, error);
  if (seg == nullptr) return false;
  task t{kind::thumbnail, std::string(), serial, cluster->cid, seg->sid};
  t.start_ms = seg->start_ms;
  // The start time is part of the key, so a cluster and segment number used again for a later
  // recording does not get the old picture.
  t.key = serial + "/" + std::to_string(t.cid) + "/" + std::to_string(t.sid) + "/" + std::to_string(t.start_ms);
  return Ask(std::move(t), &thumbnails_, answer);
}

// Answers like Thumbnail, with a file URL, for a run of segments that may cross clusters. An empty
// cid_to means the last segment is in the same cluster as the first.
bool CardBrowser::Preview(const std::string &serial, const std::string &cid, const std::string &sid_from,
                          const std::string &sid_to, const std::string &cid_to, std::string *answer,
                          std::string *error) {
  const mcard_listing_cluster *first_cluster = nullptr;
  const mcard_listing_cluster *last_cluster = nullptr;
  const mcard_seg_ref *first = Segment(serial, cid, sid_from, &first_cluster, error);
  const mcard_seg_ref *last =
      first != nullptr ? Segment(serial, cid_to.empty() ? cid : cid_to, sid_to, &last_cluster, error) : nullptr;
  if (last == nullptr) return false;
  // The segments in export order from first to last, without a gap.
  const mcard_seg_ref *prev = nullptr;
  // The walk starts at first and ends at last, both known by address because Segment returned
  // pointers into this same listing. Each segment in between must follow its predecessor without a
  // splitting gap.
  bool inside = false, reached = false;
  for (const mcard_listing_camera &cam : Cameras()) {
    if (cam.serial != serial) continue;
    for (const mcard_listing_cluster &cl : cam.clusters) {
      for (const mcard_seg_ref &s : cl.segments) {
        if (&s == first) inside = true;
        if (!inside || reached) continue;
        if (prev != nullptr && mcard_gap_splits(prev->end_ms, s.start_ms)) {
          *error = "The segments are not one recording";
          return false;
        }
        prev = &s;
        if (&s == last) reached = true;
      }
    }
  }
  // If last is listed before first, it was passed while inside was still false, so reached stays
  // false.
  if (!reached) {
    *error = "The last segment comes before the first";
    return false;
  }
  task t{kind::preview, std::string(), serial, first_cluster->cid, first->sid, last_cluster->cid, last->sid};
  t.start_ms = first->start_ms;
  // Cluster 3, segment 5 to cluster 4, segment 2 gives serial/3.5-4.2/start.
  t.key = serial + "/" + std::to_string(t.cid) + "." + std::to_string(t.sid) + "-" + std::to_string(t.cid_to) + "." +
          std::to_string(t.sid_to) + "/" + std::to_string(t.start_ms);
  return Ask(std::move(t), &previews_, answer);
}

// The empty entry goes in together with the task, under one lock, so asking again while the
// picture is being made finds it and queues nothing twice.
bool CardBrowser::Ask(task t, std::map<std::string, result> *made, std::string *answer) {
  {
    std::lock_guard<std::mutex> l(lock_);
    auto found = made->find(t.key);
    if (found != made->end()) {
      *answer = found->second.answer;
      return true;
    }
    (*made)[t.key] = result{};
    // Previews first: a person waits for those.
    if (t.what == kind::preview)
      tasks_.push_front(std::move(t));
    else
      tasks_.push_back(std::move(t));
  }
  answer->clear();
  EnsureWorker();
  return true;
}

// Wakes the running worker or starts a new one. An ended thread must be joined before worker_ is
// assigned, or std::thread terminates the program. Joining under lock_ cannot hang: the worker
// clears worker_running_ as its last act under the lock and needs the lock no more.
void CardBrowser::EnsureWorker() {
  std::lock_guard<std::mutex> l(lock_);
  if (stopping_) return;
  if (worker_running_) {
    wake_.notify_all();
    return;
  }
  if (worker_.joinable()) worker_.join();  // ended after its idle time
  worker_running_ = true;
  worker_ = std::thread(&CardBrowser::Work, this);
}

// The outer loop waits for tasks and the engine, the inner one serves tasks with one card session.
// After kIdleMs without work the inner loop closes the session and frees the engine; after another
// such wait the thread ends. lock_ is held at every exit, as the last two lines need it.
void CardBrowser::Work() {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    if (tasks_.empty())
      wake_.wait_for(l, std::chrono::milliseconds(kIdleMs), [this]() { return stopping_ || !tasks_.empty(); });
    if (stopping_ || tasks_.empty()) break;
    l.unlock();
    // Tried, not waited for, so that the loop below can notice a shutdown or a waiting listing
    // every 200 ms while an export runs.
    std::unique_lock<std::mutex> engine(*engine_, std::try_to_lock);
    while (!engine.owns_lock()) {
      l.lock();
      if (export_wanted_()) {
        // The listing is answered from what the page had; pictures wait.
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          if (it->what != kind::list) {
            ++it;
            continue;
          }
          it = tasks_.erase(it);
          list_done_ = list_busy_ = true;
          wake_.notify_all();
        }
      }
      const bool stop = stopping_;
      l.unlock();
      if (stop) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      engine.try_lock();
    }
    // Only a shutdown leaves the loop above without the engine; lock_ is taken again for the
    // closing lines.
    if (!engine.owns_lock()) {
      l.lock();
      break;
    }
    mcard_browse *session = mcard_browse_open();
    bool used = false;
    l.lock();
    // The export is looked for only between tasks, so a task once begun runs to its end before the
    // engine is given up.
    while (!stopping_ && !export_wanted_()) {
      if (tasks_.empty() &&
          !wake_.wait_for(l, std::chrono::milliseconds(kIdleMs), [this]() { return stopping_ || !tasks_.empty(); }))
        break;
      if (stopping_) break;
      task t = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      if (t.what == kind::list && used) {
        // A listing searches the cards afresh: one may have been changed.
        mcard_browse_close(session);
        session = mcard_browse_open();
      }
      Run(session, t);
      used = true;
      l.lock();
    }
    // The session is closed while the engine is still held, but without lock_, so callers are not
    // kept waiting.
    l.unlock();
    mcard_browse_close(session);
    engine.unlock();
    l.lock();
  }
  worker_running_ = false;
  wake_.notify_all();
}

// Runs without lock_ while it reads the card and takes it only to store the result. A null session
// gives an empty listing or "failed", so whoever asked still gets an answer.
void CardBrowser::Run(mcard_browse *session, const task &t) {
  if (t.what == kind::list) {
    // One entry to fill when the session found a card, otherwise none. If the listing then fails,
    // the entry is still handed on.
    std::vector<mcard_listing_card> cards(session != nullptr && mcard_browse_cards(session) != 0 ? 1 : 0);
    if (!cards.empty() && mcard_browse_list(session, &cards.front()) != 0)
      PX_STAMP(g_px, PX_ERR, "card_browser", "[%s] err: CardBrowser::Run() failed when mcard_browse_list() %s:%d\n");
    std::lock_guard<std::mutex> l(lock_);
    listed_ = std::move(cards);
    list_card_ = session != nullptr ? mcard_browse_card(session) : std::string();
    list_done_ = true;
    wake_.notify_all();
    return;
  }
  if (t.what == kind::thumbnail) {
    std::string made = session != nullptr ? MakeThumbnail(session, t) : std::string();
    std::lock_guard<std::mutex> l(lock_);
    Keep(&thumbnails_, t.key, made.empty() ? "failed" : std::move(made));
    return;
  }
  std::string made = session != nullptr ? MakePreview(session, t) : std::string();
  std::lock_guard<std::mutex> l(lock_);
  previews_[t.key] = result{true, made.empty() ? "failed" : made};
}

std::string CardBrowser::MakeThumbnail(mcard_browse *session, const task &t) {
  std::vector<uint8_t> frame;
  if (mcard_browse_key_frame(session, t.serial, t.cid, t.sid, t.start_ms, &frame) != 0) return std::string();
  QByteArray jpeg(kJpegCap, Qt::Uninitialized);
  // Goes in as the buffer's room and comes back as the JPEG's length, to which the array is cut
  // below.
  int32_t len = kJpegCap;
  if (mh264_jpg_thumbnail(frame.data(), static_cast<int32_t>(frame.size()), kThumbnailWidth,
                          reinterpret_cast<uint8_t *>(jpeg.data()), &len) != 0) {
    PX_STAMP(g_px, PX_ERR, "card_browser",
             "[%s] err: CardBrowser::MakeThumbnail(sn:%s, cid:%u, sid:%u) failed when mh264_jpg_thumbnail() %s:%d\n",
             t.serial.c_str(), t.cid, t.sid);
    return std::string();
  }
  jpeg.truncate(len);
  return "data:image/jpeg;base64," + jpeg.toBase64().toStdString();
}

std::string CardBrowser::MakePreview(mcard_browse *session, const task &t) {
  {
    std::lock_guard<std::mutex> l(lock_);
    // The folder is made for the first preview and then reused; after a failure preview_root_ is
    // left empty, so the next preview tries again.
    if (!preview_root_) {
      const QString root = preview_store_root();
      if (!QDir().mkpath(root)) {
        PX_STAMP(g_px, PX_ERR, "card_browser", "[%s] err: CardBrowser::MakePreview() no previews folder [%s] %s:%d\n",
                 root.toStdString().c_str());
        return std::string();
      }
      preview_root_ = std::make_unique<QTemporaryDir>(preview_store_template(root));
      if (!preview_root_->isValid()) {
        PX_STAMP(g_px, PX_ERR, "card_browser",
                 "[%s] err: CardBrowser::MakePreview() failed when making [%s]: %s %s:%d\n",
                 root.toStdString().c_str(), preview_root_->errorString().toStdString().c_str());
        preview_root_.reset();
        return std::string();
      }
    }
  }
  // Each preview in a folder of its own; only the newest is kept.
  const QString folder = preview_root_->filePath(QString::number(++previews_made_));
  if (mcard_browse_preview(session, t.serial, t.cid, t.sid, t.cid_to, t.sid_to, folder.toStdString()) != 0)
    return std::string();
  QString file;
  QDirIterator it(folder, {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories);
  if (it.hasNext()) file = it.next();
  if (file.isEmpty()) {
    PX_STAMP(g_px, PX_ERR, "card_browser",
             "[%s] err: CardBrowser::MakePreview(sn:%s, cid:%u, sid:%u..cid:%u, sid:%u) wrote no file %s:%d\n",
             t.serial.c_str(), t.cid, t.sid, t.cid_to, t.sid_to);
    QDir(folder).removeRecursively();
    return std::string();
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    // The older preview's files are deleted, so the answers that point to them must go too, or the
    // page would be given a dead URL. The slash at the end keeps folder 1 from matching folder 10.
    if (!last_preview_.isEmpty()) {
      QDir(last_preview_).removeRecursively();
      const std::string gone = QUrl::fromLocalFile(last_preview_ + '/').toString().toStdString();
      for (auto p = previews_.begin(); p != previews_.end();)
        p = p->second.answer.rfind(gone, 0) == 0 ? previews_.erase(p) : std::next(p);
    }
    last_preview_ = folder;
  }
  preview_store_sweep(preview_store_root(), kPreviewCapBytes, folder);
  return QUrl::fromLocalFile(file).toString().toStdString();
}

// Must be called with lock_ held. Beyond kCacheBytes the thumbnails made first are dropped first,
// however recently they were asked for; a dropped one is made anew on the next request.
void CardBrowser::Keep(std::map<std::string, result> *made, const std::string &key, std::string answer) {
  thumbnail_bytes_ += answer.size();
  (*made)[key] = result{true, std::move(answer)};
  thumbnail_order_.push_back(key);
  while (thumbnail_bytes_ > kCacheBytes && !thumbnail_order_.empty()) {
    auto old = made->find(thumbnail_order_.front());
    thumbnail_order_.pop_front();
    if (old == made->end()) continue;
    thumbnail_bytes_ -= old->second.answer.size();
    made->erase(old);
  }
}

void CardBrowser::Shutdown() {
  {
    std::lock_guard<std::mutex> l(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined without lock_, which the worker needs to finish. A task already running is completed
  // first.
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> l(lock_);
  tasks_.clear();
  // What was being made is made anew when asked again; previews always.
  for (auto it = thumbnails_.begin(); it != thumbnails_.end();)
    it = it->second.done ? std::next(it) : thumbnails_.erase(it);
  previews_.clear();
  last_preview_.clear();
  preview_root_.reset();  // removes every preview
  // Cleared last, so that a later request can start a worker again.
  stopping_ = false;
}
