#include "browser/page_bridge.h"

#include <QApplication>
#include <QByteArray>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QSettings>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "browser/card_browser.h"
#include "browser/cef_objects.h"
#include "browser/cef_runtime.h"
#include "browser/page_files.h"
#include "core/file.h"
#include "core/json_writer.h"
#include "core/mthread.h"
#include "core/printf_ex.h"
#include "export/engine/mcard_progress.h"
#include "export/record/mcard_record.h"
#include "shell/card_access.h"
#include "shell/desktop_notify.h"
#include "shell/file_manager.h"
#include "shell/folder_picker.h"
#include "shell/select_file.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

constexpr int kMaxArgumentUnits = 255;

char g_folder_result[CSelectFile::kFolderSize];

// Set from sd_export until its worker ends; the engine lock is held while
// an engine instance exists (an export or a card check).
std::atomic<bool> g_export_running{false};
// The last export's outcome: true when it found no camera card.
std::atomic<bool> g_no_card{false};
std::mutex g_engine;
// The record of the export last started, kept after it ends: status and
// cancel reach that job alone, never a preview's.
std::mutex g_job_lock;
std::shared_ptr<mcard_job_progress> g_job;

std::shared_ptr<mcard_job_progress> last_job() {
  std::lock_guard<std::mutex> hold(g_job_lock);
  return g_job;
}
// What the last export's second folder got, as it ended (the progress
// record speaks of the first folder only); folder "" when none was asked.
struct copy_outcome {
  std::string folder;
  uint32_t files = 0;
  uint32_t snapshots = 0;
  uint32_t verified = 0;
  uint32_t not_as_written = 0;
  std::string error;  // "" or one sentence naming the folder and the cause
};
std::mutex g_finished_lock;
copy_outcome g_copy_outcome;  // under g_finished_lock
// The desktop notice of the last export that ended: summary and body.
std::pair<std::string, std::string> g_notice;  // under g_finished_lock
// The folder of the last export started (GUI thread only).
std::string g_last_export_folder;
// The second folder picked with pick_copy_folder() in this run, "" none
// (GUI thread only): the only one a page may name as copy_to.
std::string g_copy_folder;

CardBrowser &card_browser() {
  static CardBrowser browser(&g_engine, []() { return g_export_running.load(); });
  return browser;
}

const QString kExportsStarted = QStringLiteral("Exports/Started");
const QString kLastFolder = QStringLiteral("Export/LastFolder");
constexpr const char *kChooseFolderFirst = "Choose the export folder first";

// The argument as the page function reads it: at most 255 UTF-16 units.
std::string argument_text(const CefV8ValueList &arguments, size_t index) {
  if (index >= arguments.size() || !arguments[index]) return std::string();
  return QString::fromStdString(arguments[index]->GetStringValue()).left(kMaxArgumentUnits).toStdString();
}

// The leading decimal integer of text, as the C library's atoi reads it,
// held to the range of int.
int leading_integer(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string run_fun() {
  CSelectFile &sf = select_file();
  sf.BrowseFolder();
  memcpy(g_folder_result, sf.ExportFolder(), sizeof g_folder_result);
  g_folder_result[sizeof g_folder_result - 1] = '\0';
  return g_folder_result;
}

void start_export(const export_request &request) {
  bool idle = false;
  if (!g_export_running.compare_exchange_strong(idle, true)) {
    PX_STAMP(g_px, PX_WARN, "page_bridge", "[%s] warn: sd_export(path[%s]) ignored, an export is running. %s:%d\r\n",
             request.path.c_str());
    return;
  }
  g_no_card = false;
  auto *copy = new export_request(request);
  copy->progress = std::make_shared<mcard_job_progress>();
  {
    std::lock_guard<std::mutex> hold(g_job_lock);
    g_job = copy->progress;
  }
  if (mthread_create(&ExportThreadProc, copy) == 0) {
    delete copy;
    g_export_running = false;
    return;
  }
  if (request.path.empty()) return;  // the worker runs nothing
  g_last_export_folder = request.path;
  QSettings settings;
  settings.setValue(kExportsStarted, settings.value(kExportsStarted, 0).toInt() + 1);
}

// The folder an export may go to: picked with fun() in this run, or the
// last pick the picker stored. Pages name it, never choose it.
bool export_folder_allowed(const std::string &path) {
  QString wanted = QString::fromStdString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (wanted.isEmpty() || !QDir::isAbsolutePath(wanted)) return false;
  wanted = QDir::cleanPath(wanted);
  const QString picked = QString::fromUtf8(g_folder_result);
  const QString last = QSettings().value(kLastFolder).toString();
  for (const QString &allowed : {picked, last})
    if (!allowed.isEmpty() && QDir::cleanPath(allowed) == wanted) return true;
  return false;
}

std::string run_pick_copy() {
  std::string chosen;
  g_copy_folder = folder_picker_show(&chosen, false) ? chosen : std::string();
  return g_copy_folder;
}

// Whether path names the second folder the user picked.
bool copy_folder_picked(const QString &path) {
  const QString wanted = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
  return !g_copy_folder.empty() && QDir::isAbsolutePath(wanted) &&
         QDir::cleanPath(wanted) == QDir::cleanPath(QString::fromStdString(g_copy_folder));
}

std::string chosen_export_folder() {
  if (g_folder_result[0] != '\0') return g_folder_result;
  return QSettings().value(kLastFolder).toString().toStdString();
}

bool whole_number(const QJsonValue &v) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  return d >= 0 && d < 9.0e15 && d == static_cast<double>(static_cast<uint64_t>(d));
}

// The digest algorithms a page may ask for.
bool digest_known(const std::string &digest) { return digest == MCARD_DIGEST_XXH128 || digest == MCARD_DIGEST_SHA256; }

// The page's text as a JSON object; false with *error, not_one followed by
// the text's start, when it is none.
bool json_object(const std::string &text, const char *not_one, QJsonObject *json, std::string *error) {
  QJsonParseError parsed{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parsed);
  if (parsed.error != QJsonParseError::NoError || !doc.isObject()) {
    *error = not_one + text.substr(0, 64);
    return false;
  }
  *json = doc.object();
  return true;
}

// The export's choices a page may make beside what it selects: true when
// key is one, with *want set when its value is not of the choice's kind.
bool choice_from_page(const std::string &key, const QJsonValue &v, export_request *request, const char **want) {
  if (key == "copy_to") {
    // The page names the folder; only the user's pick is taken.
    if (v.isString() && copy_folder_picked(v.toString())) request->copy_folder = g_copy_folder;
    else *want = "the folder picked with pick_copy_folder()";
    return true;
  }
  bool *flag = key == "clock" ? &request->clock : key == "verify" ? &request->verify
             : key == "report" ? &request->report : nullptr;
  if (flag == nullptr) return false;
  if (v.isBool()) *flag = v.toBool();
  else *want = "true or false";
  return true;
}

// sd_export's choices, {"clock":bool,"verify":bool,"report":bool,
// "copy_to":text}; a field of another name or type is refused by name.
bool choices_from_page(const std::string &text, export_request *request, std::string *error) {
  QJsonObject json;
  if (!json_object(text, "Not a choice of the export: ", &json, error)) return false;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string key = it.key().toStdString();
    const char *want = nullptr;
    if (!choice_from_page(key, it.value(), request, &want)) {
      *error = "Unknown choice of the export: " + key.substr(0, 32);
      return false;
    }
    if (want != nullptr) {
      *error = "The export's choice " + key + " must be " + want;
      return false;
    }
  }
  return true;
}

// The page's selection, {"cameras":[serial...],"from_ms":N,"to_ms":N,
// "new_only":bool,"digest":text} and the choices above, every camera one of
// the card's listing. A field of another name or type is refused by name: a
// guess could export what the user did not choose.
bool selection_from_page(const std::string &text, export_request *request, std::string *error) {
  QJsonObject json;
  if (!json_object(text, "Not a selection: ", &json, error)) return false;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string key = it.key().toStdString();
    const QJsonValue v = it.value();
    const char *want = nullptr;
    if (choice_from_page(key, v, request, &want)) {
    } else if (key == "cameras") {
      if (!v.isArray()) want = "a list of camera serials";
      for (const QJsonValue &camera : v.toArray())
        if (!camera.isString()) want = "a list of camera serials";
    } else if (key == "from_ms" || key == "to_ms") {
      if (!whole_number(v)) want = "a whole number of milliseconds";
    } else if (key == "new_only" || key == "clip") {
      if (!v.isBool()) want = "true or false";
    } else if (key == "digest") {
      if (!v.isString() || !digest_known(v.toString().toStdString())) want = "\"xxh128\" or \"sha256\"";
    } else {
      *error = "Unknown field in the selection: " + key.substr(0, 32);
      return false;
    }
    if (want != nullptr) {
      *error = "The selection's field " + key + " must be " + want;
      return false;
    }
  }
  const double from = json.value(QLatin1String("from_ms")).toDouble(-1);
  const double to = json.value(QLatin1String("to_ms")).toDouble(-1);
  if (!(from >= 0 && to > from)) {
    *error = "Not a selection: " + text.substr(0, 64);
    return false;
  }
  request->select.from_ms = static_cast<uint64_t>(from);
  request->select.to_ms = static_cast<uint64_t>(to);
  request->new_only = json.value(QLatin1String("new_only")).toBool(false);
  request->clip = json.value(QLatin1String("clip")).toBool(false);
  if (request->new_only && !request->copy_folder.empty()) {
    *error = "Only what is new goes into one folder: new_only and copy_to do not go together";
    return false;
  }
  request->digest = json.value(QLatin1String("digest")).toString().toStdString();
  for (const QJsonValue &camera : json.value(QLatin1String("cameras")).toArray()) {
    const std::string serial = camera.toString().toStdString();
    if (!card_browser().OnCard(serial)) {
      *error = "No such camera in the card's listing (list_card): " + serial.substr(0, 16);
      return false;
    }
    request->select.cameras.push_back(serial);
  }
  return true;
}

std::string open_folder() {
  if (g_last_export_folder.empty()) return "0";
  const QString folder = QString::fromStdString(g_last_export_folder).replace(QLatin1Char('\\'), QLatin1Char('/'));
  // The file manager's own interface answers truly; xdg-open is the
  // fallback for desktops without it.
  if (file_manager_show_folder(folder.toStdString())) return "1";
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    PX_STAMP(g_px, PX_WARN, "page_bridge",
             "[%s] warn: open_folder(path[%s]) failed when QDesktopServices::openUrl(). %s:%d\r\n",
             g_last_export_folder.c_str());
    return "0";
  }
  return "1";
}

// During an export the engine is busy with the card, and a second search
// would open the card beside it: the answer then comes from the export,
// once its own search is over. The card browser's short uses of the engine
// are waited for: the last export's record may tell of a card since gone.
bool check_card() {
  for (;;) {
    std::unique_lock<std::mutex> engine(g_engine, std::try_to_lock);
    if (engine.owns_lock()) return select_file().CheckSDCard();
    const mcard_progress now = page_bridge_export_progress();
    if (g_export_running && now.state != MCARD_STATE_IDLE && now.state != MCARD_STATE_SEARCHING)
      return now.cards_found > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const char *state_name(int32_t state) {
  switch (state) {
    case MCARD_STATE_SEARCHING: return "searching";
    case MCARD_STATE_EXPORTING: return "exporting";
    case MCARD_STATE_DONE: return "done";
    case MCARD_STATE_FAILED: return "failed";
    case MCARD_STATE_CANCELLED: return "cancelled";
    default: return "idle";
  }
}

// What the second folder of a job that ran got, from its result; the job
// refused before it ran says why in its own error.
copy_outcome copy_outcome_of(const std::string &folder, const mcard_result &result) {
  copy_outcome c;
  c.folder = folder;
  if (folder.empty() || result.copy.empty()) return c;
  const mcard_result &r = result.copy[0];
  c.files = r.files_written;
  c.snapshots = r.snapshots_written;
  c.verified = r.files_verified;
  c.not_as_written = r.verify_failed;
  if (mcard_result_failed(&r) == 0) return c;
  if (r.disk_full != 0) {
    c.error = "The second folder's disk is full: " + folder + ".";
  } else if (!r.first_failure.empty()) {
    c.error = "In the second folder, " + r.first_failure + ".";
  } else {
    c.error = "Not everything reached the second folder " + folder + "; see the log.";
  }
  return c;
}

// The error the page and the desktop give: the first folder's (or the
// job's), else the second folder's.
std::string export_error(const mcard_progress &p, bool no_card, const copy_outcome &copy) {
  if (no_card) return kNoCardText;
  return p.last_error[0] != '\0' ? std::string(p.last_error) : copy.error;
}

// "; 3 videos and 2 snapshots copied to B", or "" without a second folder.
std::string copied_text(const copy_outcome &copy) {
  if (copy.folder.empty()) return "";
  return "; " + std::to_string(copy.files) + " videos and " + std::to_string(copy.snapshots) + " snapshots copied to " +
         copy.folder;
}

// An export that ends while the window is in the background is told on
// the desktop.
void tell_the_desktop(const mcard_progress &done, bool no_card, const std::string &folder, const copy_outcome &copy) {
  std::string summary, body;
  const std::string error = export_error(done, no_card, copy);
  if (no_card) {
    summary = "Export failed";
    body = error;
  } else if (done.state == MCARD_STATE_DONE) {
    summary = "Export finished";
    body = std::to_string(done.files_written) + " videos and " + std::to_string(done.snapshots_written) +
           " snapshots in " + folder + copied_text(copy);
  } else if (done.state == MCARD_STATE_CANCELLED) {
    summary = "Export cancelled";
    body = std::to_string(done.files_written) + " videos in " + folder + copied_text(copy);
  } else {
    summary = "Export failed";
    body = error.empty() ? "See the log." : error;
    if (!copy.folder.empty()) {
      body += " " + std::to_string(done.files_written) + " videos and " + std::to_string(done.snapshots_written) +
              " snapshots in " + folder + copied_text(copy) + ".";
    }
  }
  {
    std::lock_guard<std::mutex> finished(g_finished_lock);
    g_notice = {summary, body};
  }
  cef_post_task(TID_UI, [summary, body]() {
    if (QApplication::activeWindow() == nullptr) desktop_notify(summary, body);
  });
}

}  // namespace

bool MyV8Handler::Execute(const std::string &name, CefRefPtr<CefV8Value>, const CefV8ValueList &arguments,
                          CefRefPtr<CefV8Value> &retval, std::string &exception) {
  if (name == "myfunc") {
    retval = cef_v8value_create_string(run_fun());
  } else if (name == "pick_copy_folder") {
    retval = cef_v8value_create_string(run_pick_copy());
  } else if (name == "sd_export") {
    export_request request;
    request.path = argument_text(arguments, 0);
    if (!export_folder_allowed(request.path)) {
      exception = kChooseFolderFirst;
      return true;
    }
    if (arguments.size() > 1) {
      request.digest = argument_text(arguments, 1);
      if (!digest_known(request.digest)) {
        exception = "The digest must be \"xxh128\" or \"sha256\"";
        return true;
      }
    }
    if (arguments.size() > 2 && !choices_from_page(argument_text(arguments, 2), &request, &exception)) return true;
    start_export(request);
    retval = cef_v8value_create_string("2");
  } else if (name == "sd_export_selected") {
    export_request request;
    request.path = chosen_export_folder();
    request.selected = true;
    if (request.path.empty()) {
      exception = kChooseFolderFirst;
      return true;
    }
    if (!selection_from_page(argument_text(arguments, 0), &request, &exception)) return true;
    start_export(request);
    retval = cef_v8value_create_string("2");
  } else if (name == "check_SDCard") {
    retval = cef_v8value_create_string(check_card() ? "1" : "0");
  } else if (name == "progress") {
    std::string text;
    if (ReadProgressFile(argument_text(arguments, 0), &text, &exception)) retval = cef_v8value_create_string(text);
  } else if (name == "export_ctrl") {
    WriteControlFile(argument_text(arguments, 0), argument_text(arguments, 1), &exception);
  } else if (name == "export_status") {
    retval = cef_v8value_create_string(ExportStatusJson());
  } else if (name == "export_cancel") {
    retval = cef_v8value_create_string(page_bridge_cancel_export() ? "1" : "0");
  } else if (name == "open_folder") {
    retval = cef_v8value_create_string(open_folder());
  } else if (name == "eject_card") {
    std::string error;
    const bool ejected = card_access().Eject(&error);
    if (!ejected)
      PX_STAMP(g_px, PX_WARN, "page_bridge", "[%s] warn: eject_card() failed: %s %s:%d\r\n", error.c_str());
    retval = cef_v8value_create_string(ejected ? "1" : "0");
  } else if (name == "exported_before") {
    retval = cef_v8value_create_string(card_browser().ExportedBefore(argument_text(arguments, 0)) ? "1" : "0");
  } else if (name == "list_card") {
    if (!g_export_running) card_access().Prepare();
    retval = cef_v8value_create_string(card_browser().ListCard());
  } else if (name == "thumbnail" || name == "preview") {
    std::string answer;
    const bool ok = name == "thumbnail"
                        ? card_browser().Thumbnail(argument_text(arguments, 0), argument_text(arguments, 1),
                                                   argument_text(arguments, 2), &answer, &exception)
                        : card_browser().Preview(argument_text(arguments, 0), argument_text(arguments, 1),
                                                 argument_text(arguments, 2), argument_text(arguments, 3),
                                                 argument_text(arguments, 4), &answer, &exception);
    if (ok) retval = cef_v8value_create_string(answer);
  } else {
    return false;
  }
  return true;
}

void page_bridge_install(const CefRefPtr<CefV8Value> &global) {
  const auto none = V8_PROPERTY_ATTRIBUTE_NONE;
  global->SetValue("brantel", cef_v8value_create_string("brantel"), none);
  global->SetValue("appVersion", cef_v8value_create_string("v7.12.1.2012031041"), none);
  global->SetValue("sd", cef_v8value_create_string("sd"), none);
  global->SetValue("system_type", cef_v8value_create_string("linux"), none);
  auto handler = std::make_shared<MyV8Handler>();
  global->SetValue("fun", cef_v8value_create_function("myfunc", handler), none);
  global->SetValue("pick_copy_folder", cef_v8value_create_function("pick_copy_folder", handler), none);
  global->SetValue("sd_export", cef_v8value_create_function("sd_export", handler), none);
  global->SetValue("sd_export_selected", cef_v8value_create_function("sd_export_selected", handler), none);
  global->SetValue("check_SDCard", cef_v8value_create_function("check_SDCard", handler), none);
  global->SetValue("progress", cef_v8value_create_function("progress", handler), none);
  global->SetValue("export_ctrl", cef_v8value_create_function("export_ctrl", handler), none);
  global->SetValue("export_status", cef_v8value_create_function("export_status", handler), none);
  global->SetValue("export_cancel", cef_v8value_create_function("export_cancel", handler), none);
  global->SetValue("open_folder", cef_v8value_create_function("open_folder", handler), none);
  global->SetValue("eject_card", cef_v8value_create_function("eject_card", handler), none);
  global->SetValue("list_card", cef_v8value_create_function("list_card", handler), none);
  global->SetValue("exported_before", cef_v8value_create_function("exported_before", handler), none);
  global->SetValue("thumbnail", cef_v8value_create_function("thumbnail", handler), none);
  global->SetValue("preview", cef_v8value_create_function("preview", handler), none);
}

bool ReadProgressFile(const std::string &name, std::string *text, std::string *exception) {
  return page_file_read(name, text, exception);
}

bool WriteControlFile(const std::string &name, const std::string &value, std::string *exception) {
  return page_file_write(name, std::to_string(leading_integer(value)), exception);
}

std::string ExportStatusJson() {
  const bool running = g_export_running;
  const mcard_progress p = page_bridge_export_progress();
  copy_outcome copy;
  if (!running) {
    std::lock_guard<std::mutex> finished(g_finished_lock);
    copy = g_copy_outcome;
  }
  const bool no_card = !running && g_no_card;
  json_writer w;
  w.object().key("running").value(running).key("state").value(no_card ? "failed" : state_name(p.state));
  w.key("camera").value(p.serial).key("cards").value(p.cards_found).key("cameras_done").value(p.cameras_done);
  w.key("cameras_total").value(p.cameras_total).key("segments_done").value(p.segments_done);
  w.key("segments_total").value(p.segments_total).key("bytes_done").value(p.bytes_done);
  w.key("bytes_total").value(p.bytes_total).key("files").value(p.files_written);
  w.key("snapshots").value(p.snapshots_written).key("error").value(export_error(p, no_card, copy));
  w.key("no_card").value(no_card).key("card_removed").value(p.card_removed != 0);
  w.key("waiting").value(running && p.waiting != 0).key("waiting_second").value(running && p.waiting == 2);
  w.key("verified").value(p.files_verified).key("not_as_written").value(p.verify_failed);
  w.key("copy");
  if (running || copy.folder.empty()) {
    w.bare("null");
  } else {
    w.object().key("folder").value(copy.folder).key("files").value(copy.files).key("snapshots").value(copy.snapshots);
    w.key("verified").value(copy.verified).key("not_as_written").value(copy.not_as_written);
    w.key("error").value(copy.error).end();
  }
  w.key("card_access").value(select_file().CardAdvice());
  w.key("exports_started").value(QSettings().value(kExportsStarted, 0).toInt()).end();
  return w.text();
}

uint32_t ExportThreadProc(void *request) {
  std::unique_ptr<export_request> own(static_cast<export_request *>(request));
  if (!own->progress) own->progress = std::make_shared<mcard_job_progress>();
  {
    std::lock_guard<std::mutex> engine(g_engine);
    // A whole card with other choices than the defaults goes as a job of
    // everything.
    const bool defaults = own->digest.empty() && own->clock && !own->verify && !own->report && own->copy_folder.empty();
    int ran = CSelectFile::kNothingRun;
    mcard_result result{};
    if (own->selected || !defaults) {
      mcard_job job;
      job.select = own->select;
      job.new_only = own->new_only;
      job.digest = own->digest;
      job.clock = own->clock;
      job.verify = own->verify;
      job.report = own->report;
      job.clip = own->clip;
      job.copy_folder = own->copy_folder;
      job.progress = own->progress.get();
      ran = select_file().RunSelectedExport(own->path.data(), job, &result);
    } else {
      ran = select_file().RunExport(own->path.data(), own->progress.get());
    }
    g_no_card = ran == CSelectFile::kNoCard;
    const mcard_progress done = own->progress->get();
    const copy_outcome copy = copy_outcome_of(own->copy_folder, result);
    {
      std::lock_guard<std::mutex> finished(g_finished_lock);
      g_copy_outcome = copy;
    }
    tell_the_desktop(done, ran == CSelectFile::kNoCard, own->path, copy);
  }
  g_export_running = false;
  return 0;
}

bool page_bridge_export_running() { return g_export_running; }

std::pair<std::string, std::string> LastExportNotice() {
  std::lock_guard<std::mutex> finished(g_finished_lock);
  return g_notice;
}

mcard_progress page_bridge_export_progress() {
  const std::shared_ptr<mcard_job_progress> job = last_job();
  return job ? job->get() : mcard_progress{};
}

int page_bridge_cancel_level() {
  const std::shared_ptr<mcard_job_progress> job = last_job();
  return job ? job->cancel_level() : MCARD_CANCEL_NONE;
}

bool page_bridge_cancel_export() {
  if (!g_export_running) return false;
  if (const std::shared_ptr<mcard_job_progress> job = last_job()) job->cancel(MCARD_CANCEL_AFTER_FILE);
  return true;
}

bool page_bridge_shutdown(uint32_t wait_ms) {
  card_browser().Shutdown();
  for (int level : {MCARD_CANCEL_AFTER_FILE, MCARD_CANCEL_NOW}) {
    if (!g_export_running) return true;
    if (const std::shared_ptr<mcard_job_progress> job = last_job()) job->cancel(level);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (g_export_running && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !g_export_running;
}
