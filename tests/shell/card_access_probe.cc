// Run by disk_service_test, as the user it names: finds the cards as the
// desktop client does (shell/card_access.h) and exports the first into the
// folder given, then ejects it when asked. Prints what it found:
//   advice <sentence or nothing>
//   cards <count>
//   outcome <mcard_outcome> files <written>
//   eject <1 or 0>
// Exits 0 when it exported files.
//   card_access_probe FOLDER [eject]
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "export/mcard.h"
#include "shell/card_access.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  printf("advice %s\n", card_access().Prepare().c_str());
  mcard_mod *mod = mcard_create();
  printf("cards %u\n", mod != nullptr ? mod->mnode_cnt : 0u);
  if (mod != nullptr) mcard_destroy(mod);
  mcard_job job;
  job.folder = argv[1];
  mcard_result result{};
  mcard_export(job, &result);
  printf("outcome %d files %u\n", result.outcome, result.files_written);
  if (argc > 2 && strcmp(argv[2], "eject") == 0) {
    std::string error;
    printf("eject %d\n", card_access().Eject(&error) ? 1 : 0);
  }
  return result.outcome == MCARD_OUTCOME_DONE && result.files_written > 0 ? 0 : 1;
}
