// Internal to the export engine: raw card access for the store reader.
//
// The reader's callbacks get only its copy of the control record, whose
// user_data is a 32-bit word; a card node is registered as the record's
// owner (storage/smss_owner.h) and found again through it.
#ifndef EXPORT_MCARD_DEVICE_H
#define EXPORT_MCARD_DEVICE_H

#include <cstdint>

#include "export/mcard.h"
#include "storage/smss.h"

// What a volume reports of its geometry (the layout of DISK_GEOMETRY).
struct mcard_geometry {
  int64_t cylinders;
  uint32_t media_type;
  uint32_t tracks_per_cylinder;
  uint32_t sectors_per_track;
  uint32_t bytes_per_sector;
};


// Opens the volume at path for raw reading and writing. Returns it, or null.
os_volume *mcard_get_handle(const char *path);
// Fills the geometry; non-zero on success.
int mcard_get_geometry(os_volume *disk, mcard_geometry *geometry);

// The reader's callbacks: aligned reads straight into the reader's buffer,
// everything else in whole sectors through the module's bounce buffer. Read
// returns the bytes read (size) or 0; write returns 0 or -1.
uint32_t mcard_smss_read(smss_ctrl *ctl, uint64_t pos, uint64_t size, void *data);
// Whether the last failed read failed on the medium (so the reader reads
// around it); a card that was removed is never read around.
int32_t mcard_smss_read_fault(smss_ctrl *ctl);
int32_t mcard_smss_write(smss_ctrl *ctl, uint64_t pos, uint64_t size, const void *data);
void *mcard_smss_malloc(smss_ctrl *ctl, uint32_t size);

// Whether a failed read or write means the card went away rather than that
// part of it is damaged: the device reports itself missing (ENODEV, ENXIO),
// the volume is no longer there as opened (present false), or reads have
// failed with EIO over more than one cluster without a good read between
// (eio_span bytes from the first to this one).
bool mcard__card_gone(int err, bool present, uint64_t eio_span, uint64_t cluster_size);
void mcard_smss_free(smss_ctrl *ctl, void *mem);

#endif  // EXPORT_MCARD_DEVICE_H
