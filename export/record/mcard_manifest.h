// The record older versions kept of what an export folder holds:
// DIR/.mcard/manifest.json. It is read once, when the folder's database
// (export/record/mcard_record.h) takes it over, and left as it is, so that older
// versions still read what they wrote.
//
// Per card and camera, every file an export wrote: its name below the
// export folder, size, length, SHA-256 and the segments it was made from.
// The text is JSON:
//
//   {"manifest":"mcard","version":1,"cards":[{"card":"smss:512:16777216:25:419430400",
//     "cameras":[{"serial":"1jfiegerukz3a","files":[{"name":"1jfiegerukz3a/video/
//     2024-03-05/2024-03-05_150809_30min.mp4","size":123,"duration_ms":1800000,
//     "sha256":"...","segments":[[cluster,sid,start_ms],...]}]}]}]}
//
// A card is known by its store's own identifiers (the store carries no
// serial number of its own); its segments by cluster, number and start
// time, so a card of the same make never has its new recordings taken for
// old ones.
#ifndef EXPORT_MCARD_MANIFEST_H
#define EXPORT_MCARD_MANIFEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "export/select/mcard_select.h"
#include "storage/smss.h"

struct mcard_manifest_file {
  std::string name;  // below the export folder, '/' between the parts
  uint64_t size = 0;
  uint64_t duration_ms = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::vector<mcard_seg_key> segments;
};

struct mcard_manifest_camera {
  std::string card;  // mcard_card_identity
  std::string serial;
  std::vector<mcard_manifest_file> files;  // in the order they were written
};

struct mcard_manifest {
  std::vector<mcard_manifest_camera> cameras;
};

// The identity of the card whose store this is.
std::string mcard_card_identity(const smss_stor_info &info);

// The manifest as JSON text (one line per file, so it reads in a pager).
std::string mcard_manifest_encode(const mcard_manifest &m);

// Reads the text (len bytes) into *m. Returns 0, or -1 when it is not a
// manifest of this version (*m is then empty) with *fault (when given)
// saying what is wrong: "not a manifest of this version", or the entry
// refused.
int mcard_manifest_decode(const char *text, size_t len, mcard_manifest *m, std::string *fault = nullptr);

// Adds a written file of the card's camera. A file listed under the same
// name before is replaced.
void mcard_manifest_add(mcard_manifest *m, const std::string &card, const std::string &serial,
                        const mcard_manifest_file &file);

// The manifest's place below the export folder.
constexpr char MCARD_MANIFEST_DIR[] = ".mcard";
constexpr char MCARD_MANIFEST_FILE[] = "manifest.json";

// Reads the manifest of the export folder open as root (no link followed,
// only a regular file). Returns 0 (an empty manifest when the folder has
// none), or -1 with the reason in *why when it cannot be read or is
// damaged.
int mcard_manifest_read(int root, mcard_manifest *m, std::string *why);

#endif  // EXPORT_MCARD_MANIFEST_H
