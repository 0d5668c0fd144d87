// Internal to the export engine: the hand-over report of one export,
// "report.json" and "report.html" in the export folder, for a person who
// receives the files: which card and device, which program, when, what was
// asked, and per camera the stretches exported, the gaps between them and
// every file with its times and digest, and the damage the card showed.
//
// The report lists the files the folder's record holds from this card that
// were recorded since the export began. Each report is written to a
// temporary name of this process and renamed over the last (never through a
// link), the HTML last: a reader sees a whole report or the one before.
#ifndef EXPORT_MCARD_HANDOVER_H
#define EXPORT_MCARD_HANDOVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "export/mcard.h"
#include "export/record/mcard_record.h"

constexpr char MCARD_REPORT_JSON[] = "report.json";
constexpr char MCARD_REPORT_HTML[] = "report.html";

// A pause in a camera's recording that the export bridged inside a file
// (with silence): a gap of the report as much as one between files.
struct mcard_pause {
  std::string serial;
  uint64_t from_ms;  // UTC: the end of the segment before it
  uint64_t to_ms;    // and the start of the one after
};

// What the report says beyond the record and the result.
struct mcard_handover {
  std::string card;          // mcard_card_identity
  std::string device;        // the card's device or image file
  std::string version;       // of the program
  uint64_t started_ms = 0;   // UTC: when the export began
  uint64_t finished_ms = 0;  // UTC: when it ended (the report's time)
  std::vector<mcard_pause> pauses;  // of this export, in any order
};

// Writes both reports into the folder root from its record, the job and
// the result that counts the card's damage. Returns 0, or -1 with *why (the file and the system's reason).
int mcard__handover_write(int root, mcard_record *record, const mcard_job &job, const mcard_result &result,
                          const mcard_handover &h, std::string *why);

#endif  // EXPORT_MCARD_HANDOVER_H
