// The way from a control record back to whoever supplied its callbacks.
//
// smss_ctrl has room for a 32-bit word only (user_data), and the library
// hands the callbacks a copy of the record. The caller registers its own
// object here, puts the key in user_data, and its callbacks find the object
// again with smss_owner_of. Keys are never 0 and not reused while the
// process runs (until the 32-bit count wraps).
//
// Safe for concurrent use by multiple threads.
#ifndef STORAGE_SMSS_OWNER_H
#define STORAGE_SMSS_OWNER_H

#include <cstdint>

#include "storage/smss.h"

// Registers owner. Returns its key, or 0 when owner is null or memory runs
// out.
uint32_t smss_owner_register(void *owner);

// Forgets the key (0 and unknown keys are ignored).
void smss_owner_unregister(uint32_t key);

// The owner registered under ctrl's user_data, or null.
void *smss_owner_of(const smss_ctrl *ctrl);

#endif  // STORAGE_SMSS_OWNER_H
