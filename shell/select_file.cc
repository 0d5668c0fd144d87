/*
 * Runs exports and card checks on the calling thread and reduces their outcome to a return code
 * and one sentence of advice. Each run calls card_access().Prepare() first, then the engine, and
 * leaves the advice in m_advice. That string is guarded by a mutex, so CardAdvice() can be read
 * from another thread while a run blocks.
 */
#include "shell/select_file.h"

#include <cerrno>
#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard.h"
#include "export/engine/mcard_progress.h"
#include "platform/volume.h"
#include "shell/card_access.h"
#include "shell/folder_picker.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

void forward_slashes(char *path) {
  for (char *p = path; *p != '\0'; ++p)
    if (*p == '\\') *p = '/';
}

}  // namespace

void CSelectFile::BrowseFolder() {
  m_szFolder.fill('\0');
  std::string chosen;
  // The buffer was zeroed first, so a cancelled choice leaves an empty string. At most 259 bytes
  // are copied, which keeps a terminating zero; a longer path is dropped whole, not cut.
  if (folder_picker_show(&chosen) && chosen.size() < m_szFolder.size())
    memcpy(m_szFolder.data(), chosen.data(), chosen.size());
}

std::vector<std::string> CSelectFile::ToolArguments(const char *path) {
  return {"SD.exe", "-path", path, "-cid_s", "0", "-cid_e", "0", "-sid_s", "0", "-sid_e", "0", "-fmt", "mp4"};
}

void CSelectFile::SetAdvice(const std::string &advice) {
  std::lock_guard<std::mutex> hold(m_adviceLock);
  m_advice = advice;
}

std::string CSelectFile::CardAdvice() const {
  std::lock_guard<std::mutex> hold(m_adviceLock);
  return m_advice;
}

int CSelectFile::RunExport(char *path, mcard_job_progress *progress) {
  if (path == nullptr || *path == '\0') return kNothingRun;
  forward_slashes(path);
  SetAdvice(card_access().Prepare());
  std::vector<std::string> args = ToolArguments(path);
  std::vector<char *> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until mcard_tool
  // returns. The closing null is not counted in the argument count.
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  mcard_job_progress own;
  // A local record stands in when the caller gives none, because the outcome is read from it after
  // the run.
  if (progress == nullptr) progress = &own;
  mcard_tool(static_cast<int>(args.size()), argv.data(), progress);
  // The tool answers 0 with or without a card; its progress record knows.
  const mcard_progress done = progress->get();
  // Both conditions must hold: a run that ended in another state returns kRan even if it found no
  // card.
  if (done.state == MCARD_STATE_DONE && done.cards_found == 0) {
    PX_STAMP(g_px, PX_WARN, "SelectFile",
             "[%s] warn: RunExport(path[%s]) no camera card found; nothing exported %s:%d\r\n", path);
    return kNoCard;
  }
  return kRan;
}

int CSelectFile::RunSelectedExport(char *path, mcard_job job, mcard_result *result) {
  if (path == nullptr || *path == '\0') return kNothingRun;
  forward_slashes(path);
  SetAdvice(card_access().Prepare());
  // job is the caller's copy by value, so setting its folder and program leaves the caller's own
  // object alone.
  job.folder = path;
  job.program = std::string("mcard ") + MCARD_VERSION;
  mcard_result own{};
  if (result == nullptr) result = &own;
  if (mcard_export(job, result) == MCARD_OUTCOME_NO_CARD) {
    PX_STAMP(g_px, PX_WARN, "SelectFile",
             "[%s] warn: RunSelectedExport(path[%s]) no camera card found; nothing exported %s:%d\n", path);
    return kNoCard;
  }
  return kRan;
}

bool CSelectFile::CheckSDCard() {
  std::string advice = card_access().Prepare();
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    PX_STAMP(g_px, PX_ERR, "SelectFile", "[%s] err: (%s) failed when mcard_create() %s:%d\r\n", "...");
    SetAdvice(advice);
    return false;
  }
  const uint32_t cards = mod->mnode_cnt;
  // A device the search could not open for want of permission: without
  // the disk service, only the administrator can help.
  for (uint32_t i = 0; i < mod->note_cnt && advice.empty(); ++i) {
    // The search ends at the first note that yields advice and does not start when Prepare()
    // already gave some, so Prepare()'s sentence wins.
    const mcard_card_note &n = mod->notes[i];
    char device[4096] = "";
    if (n.kind == MCARD_NOTE_OPEN && (n.err == EACCES || n.err == EPERM) &&
        os_volume_drive_path(n.disk_sym, device, sizeof device) == 0)
      advice = CardAccess::Advice(device, false);
  }
  // One usable card clears the advice, even if another device could not be opened.
  SetAdvice(cards >= 1 ? std::string() : advice);
  mcard_destroy(mod);
  return cards >= 1;
}

CSelectFile &select_file() {
  static CSelectFile instance;
  return instance;
}
