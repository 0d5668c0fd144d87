// The engine room: the export of a card as a camera records it. It finds
// the cards (search, device), surveys and repairs them as it reads
// (inventory, serial, mount), walks a camera's segments into samples and
// recordings (walk, sample, recording, rates, feed) and writes them below
// the export folder as MP4 files and JPEG snapshots (mp4, snapshot, out,
// clock, time), reporting through the job's progress record (progress).
//
// It promises that every sample keeps the time the camera recorded it and
// that a file is only reported written once it is whole; failures are
// logged where they happen and counted in the job's result.
//
// It may call core/, platform/, storage/ and media/, the select room for
// what to take (mcard_select.h, mcard_plan.h) and the record room for what
// the folder holds (mcard_record.h and its digests and hand-over); never
// the browse room. Other rooms reach the engine through this header and
// its unit headers; mcard_internal.h stays with the engine and its entry
// (export/mcard.cc).
#ifndef EXPORT_ENGINE_MCARD_ENGINE_H
#define EXPORT_ENGINE_MCARD_ENGINE_H

#include "export/mcard.h"

// Mounts the camera param names on the module's card of that drive: its
// clusters gathered and sorted into a camera node, its segments listed.
// Returns the card node, or null (the job ends).
mcard_mnode *mcard_mount(mcard_mod *mod, const mcard_mount_param *param);

// The card node's camera node whose serial has sn's length and bytes, or
// null.
mcard_sn_node *mcard_sn_find(mcard_mnode *mnode, const len_str *sn);

#endif  // EXPORT_ENGINE_MCARD_ENGINE_H
