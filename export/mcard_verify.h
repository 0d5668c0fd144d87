// mcard verify: the files an export folder's manifest lists, read again and
// checked against it.
#ifndef EXPORT_MCARD_VERIFY_H
#define EXPORT_MCARD_VERIFY_H

#include <cstdint>
#include <string>
#include <vector>

enum mcard_verify_state : int32_t {
  MCARD_VERIFY_OK = 0,
  MCARD_VERIFY_MISSING = 1,     // no file of that name
  MCARD_VERIFY_CHANGED = 2,     // another size or SHA-256
  MCARD_VERIFY_UNPLAYABLE = 3,  // as recorded, but our MP4 reader refuses it
  MCARD_VERIFY_UNREADABLE = 4,  // it cannot be read
};

struct mcard_verify_file {
  std::string name;  // below the export folder
  int32_t state = MCARD_VERIFY_OK;
  std::string detail;  // what is wrong, one phrase; empty when OK
};

struct mcard_verify_report {
  std::vector<mcard_verify_file> files;  // in manifest order
  uint32_t ok = 0;
  uint32_t missing = 0;
  uint32_t changed = 0;
  uint32_t unplayable = 0;
  uint32_t unreadable = 0;
  std::string reason;  // why nothing could be checked
};

// Checks every file the manifest of folder lists: present, same size and
// SHA-256, and playable (mcard_playable.h). Returns 0 when the files were
// checked (whatever was found), or -1 with report->reason when the folder
// or its manifest cannot be read, or it has none.
int mcard_verify(const std::string &folder, mcard_verify_report *report);

#endif  // EXPORT_MCARD_VERIFY_H
