// The values and functions that the application's pages find on their
// global object, and what each function does:
//   brantel, appVersion, sd, system_type   texts
//   fun()                 lets the user pick the export folder; its path, ""
//                         when cancelled
//   pick_copy_folder()    lets the user pick a second folder that gets a
//                         copy of every file; its path, "" when cancelled
//                         (then there is none). Kept for this run only.
//   sd_export(folder, digest, choices)
//                         starts an export of the inserted card into folder
//                         on a worker thread; "2" at once. digest (optional)
//                         is "sha256" for SHA-256 digests ("SHA-256 for
//                         hand-over") or "xxh128", the default; another
//                         value raises an exception. choices (optional) is
//                         JSON text {"clock":bool,"verify":bool,"report":bool,
//                         "copy_to":text} (each optional: the time in the
//                         video, on when left out; the copy read back and
//                         checked; a hand-over report; the second folder,
//                         which must be the one pick_copy_folder() gave),
//                         refused as the selection's fields are. folder must be
//                         the one picked with fun() in this run or the last
//                         pick stored (Export/LastFolder); any other path
//                         raises "Choose the export folder first". While an
//                         export runs another one starts nothing (logged).
//                         Counts the exports started, per user.
//   sd_export_selected(json)
//                         as sd_export, into that folder, for a selection:
//                         {"cameras":[serial...] (none: all), "from_ms":N,
//                         "to_ms":N (whole numbers; the segments overlapping
//                         that time), "new_only":bool (only what the folder
//                         does not hold from the card), "digest":"sha256" or
//                         "xxh128" (as for sd_export), "clock", "verify",
//                         "report", "copy_to" (as sd_export's choices; not
//                         copy_to with new_only), "clip":bool (one file per
//                         camera cut to exactly from_ms and to_ms)}; other
//                         fields, other types and cameras not in the listing
//                         (list_card) raise an exception naming them
//   check_SDCard()        "1" when a camera card is inserted, else "0".
//                         During an export the engine is busy: the answer
//                         then comes from the running export, which holds
//                         the card ("1" once it has found one).
//   progress(file)        the content of the page's own text file ("" when
//                         it is missing); file is a plain name in the
//                         page-data folder (browser/page_files.h), anything
//                         else, or a file over 1023 bytes, raises an
//                         exception
//   export_ctrl(file, n)  writes the leading integer of n to the page's
//                         file (same names as progress)
//   export_status()       JSON text of the running or last export: state,
//                         camera, segments and bytes done of total, files and
//                         snapshots written, last error, and the exports
//                         started by this user. An export that found no
//                         camera card is "failed", with that as its error
//                         (no_card); one whose card went away during it too
//                         (card_removed, "The card was removed.").
//                         card_access: "" or one sentence telling the user
//                         what to do about a card reader this user may
//                         not open. waiting: true while the export waits
//                         for another one into the same folder;
//                         waiting_second: the second folder. verified,
//                         not_as_written: files read back from the disk
//                         (the choice verify) as written and not. copy:
//                         null, or once an export with a second folder
//                         ended, what that folder got: folder, files,
//                         snapshots, verified, not_as_written, and error
//                         ("" or a sentence naming the folder and the
//                         cause; the export's error too when the first
//                         folder has none).
//   export_cancel()       asks the running export to stop after the file it
//                         is writing; "1" when one was running, else "0"
//   open_folder()         shows the last export's folder in the desktop's
//                         file manager; "1" when asked, "0" without one
//   eject_card()          ejects the card through the desktop's disk
//                         service (its drive powered off where it can be);
//                         "1" when done, else "0"
//   list_card()           JSON listing of the inserted card: cameras, their
//                         clusters and segments, and recordings (runs of
//                         segments without a gap of more than 30 s); see
//                         browser/card_browser.h
//   exported_before(folder)
//                         "1" when the folder's manifest lists files exported
//                         from the card list_card last listed, else "0"
//   thumbnail(serial, cid, sid)
//                         a JPEG data URL of the segment's first key frame,
//                         320 px wide; "" while it is being made (ask again),
//                         "failed" when it cannot be
//   preview(serial, cid, sid_from, sid_to[, cid_to])
//                         the file URL of an MP4 of the segments from
//                         sid_from of cluster cid to sid_to of cluster cid_to
//                         (default cid), which form one recording; "" while
//                         it is being made, "failed" when it cannot be
//   Arguments not in the listing that list_card gave raise an exception.
// Every result is a text. All functions run on the GUI thread. An export
// that ends while no window of the client is active is told on the desktop
// (shell/desktop_notify.h).
#ifndef BROWSER_PAGE_BRIDGE_H
#define BROWSER_PAGE_BRIDGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "browser/cef_handlers.h"
#include "export/engine/mcard_progress.h"
#include "export/select/mcard_select.h"

// Dispatches the page functions of one script context by function name.
class MyV8Handler : public CefV8Handler {
 public:
  bool Execute(const std::string &name, CefRefPtr<CefV8Value> object, const CefV8ValueList &arguments,
               CefRefPtr<CefV8Value> &retval, std::string &exception) override;
};

// Sets the texts and functions above on a context's global object.
void page_bridge_install(const CefRefPtr<CefV8Value> &global);

// progress and export_ctrl: false with *exception for the page.
bool ReadProgressFile(const std::string &name, std::string *text, std::string *exception);
bool WriteControlFile(const std::string &name, const std::string &value, std::string *exception);
std::string ExportStatusJson();

// What sd_export and sd_export_selected ask for.
struct export_request {
  std::string path;
  bool selected = false;  // else everything
  mcard_selection select;
  bool new_only = false;
  std::string digest;  // the job's digest algorithm; empty: the default
  bool clock = true;    // the time in the video
  bool verify = false;  // each file read back from the disk and checked
  bool report = false;  // report.json and report.html
  bool clip = false;    // a selection cut to exactly its range
  std::string copy_folder;  // a second folder the user picked; "" none
  // The job's record, which export_status reads and export_ctrl cancels
  // through; the worker makes one when none is given.
  std::shared_ptr<mcard_job_progress> progress;
};

// The worker of sd_export: runs one export as request (a heap-allocated
// export_request, released here) says.
uint32_t ExportThreadProc(void *request);

bool page_bridge_export_running();

// The desktop notice (summary, body) of the last export that ended, shown
// when the window was in the background.
std::pair<std::string, std::string> LastExportNotice();
// The record of the export last started (zero when none was): while it
// runs, its progress; after, how it ended.
mcard_progress page_bridge_export_progress();
// The cancel level asked of the export last started.
int page_bridge_cancel_level();
// Asks a running export to stop after the file it is writing. Returns true
// when one was running.
bool page_bridge_cancel_export();
// Stops the card browser's worker and removes its previews, then asks a
// running export to stop after its current file and waits up to
// wait_ms for it to end; then asks it to stop at once and waits up to
// wait_ms again. Returns true when no export is running any more.
bool page_bridge_shutdown(uint32_t wait_ms);

// The error text of an export that found no camera card.
constexpr const char *kNoCardText = "No camera card found; nothing exported";

#endif  // BROWSER_PAGE_BRIDGE_H
