// The shell's link to the card export engine: the export folder picker, a
// run of the export tool entry as a command line would run it, and the card
// check. One object per process (select_file()).
//
// The engine keeps process-wide state while an engine instance exists, so
// at most one RunExport or CheckSDCard may be running at a time; callers
// keep them apart (page_bridge.h does).
#ifndef SHELL_SELECT_FILE_H
#define SHELL_SELECT_FILE_H

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "export/mcard.h"

class CSelectFile {
 public:
  enum { kFolderSize = 260 };

  // Lets the user pick the export folder; the choice (empty when cancelled)
  // is left in ExportFolder().
  void BrowseFolder();
  const char *ExportFolder() const { return m_szFolder.data(); }

  // What RunExport did.
  enum { kNothingRun = 0, kRan = 2, kNoCard = 3 };
  // Exports the inserted card into `path`: kNothingRun when path is empty,
  // kNoCard when the tool found no camera card (nothing exported), else
  // kRan, whatever the tool's result (progress tells it). Rewrites every
  // '\' in the caller's text to '/' and blocks until the export has ended.
  // progress (may be null) is the job's record, made by the caller.
  int RunExport(char *path, mcard_job_progress *progress = nullptr);

  // As RunExport, as job asks (its selection of the card, new_only, digest,
  // clock, verify, report, progress, second folder); its folder is path and
  // the report names this program. The job's result goes to *result when
  // given.
  int RunSelectedExport(char *path, mcard_job job, mcard_result *result = nullptr);

  // True when the engine finds at least one camera card; blocks for the
  // engine's card search. Each of these runs first lets the desktop's disk
  // service open the cards (shell/card_access.h).
  bool CheckSDCard();

  // "" or one sentence for the user about a card that the last check or
  // export could not open (permission).
  std::string CardAdvice() const;

  // The tool's argument vector for an export into `path` (13 entries).
  static std::vector<std::string> ToolArguments(const char *path);

 private:
  void SetAdvice(const std::string &advice);

  std::array<char, kFolderSize> m_szFolder{};
  mutable std::mutex m_adviceLock;
  std::string m_advice;
};

CSelectFile &select_file();

#endif  // SHELL_SELECT_FILE_H
