// The browse room: a card looked at without an export. It writes only
// previews, into the folder its caller names, and only reads the records of
// export folders. It may call core/, platform/ and storage/, the engine's
// public headers (mcard_engine.h to mount; its sample and output headers
// for key frames and previews), the select room (listing, selection, plan)
// and the record room; no other room calls it.
//
// Looking at a card without exporting it: its cameras with their clusters
// and segments, the first key frame of a segment, and a short MP4 of a run
// of segments made by the export's own writer (a preview).
//
// A browse session holds one card search (mcard_create) and the camera
// mounted last; it is an engine user like an export job: one thread uses a
// session, and no export or card check runs in the process while it is
// open (the engine repairs the card as it reads it). The first card found
// is the one looked at, as an export takes it.
//
// Clusters are named as the card numbers them (cid), segments by their
// index in the cluster (sid); callers check what they pass against the
// session's listing, and the engine checks it again.
#ifndef EXPORT_MCARD_BROWSE_H
#define EXPORT_MCARD_BROWSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "export/select/mcard_listing.h"
#include "export/select/mcard_select.h"

struct mcard_browse;

// Searches the cards. Returns the session (also when no card was found:
// mcard_browse_cards says 0), or null when the search failed.
mcard_browse *mcard_browse_open();

// Releases the session and the card.
void mcard_browse_close(mcard_browse *b);

// Cards the search found.
uint32_t mcard_browse_cards(const mcard_browse *b);

// The identity of the first card (as an export folder's manifest names
// it), or "" without a card.
std::string mcard_browse_card(const mcard_browse *b);

// Whether the export folder's manifest lists files exported from the card
// card (an identity as above). A missing or unreadable manifest: false.
bool mcard_browse_exported_before(const std::string &folder, const std::string &card);

// The listing of the first card: its cameras with their recording
// clusters and their segments, as an export plans them. Returns 0, or -1
// when there is no card (*card is then empty) or a camera could not be
// mounted (listed without clusters).
int mcard_browse_list(mcard_browse *b, mcard_listing_card *card);

// The first video key frame of segment sid of cluster cid of the camera
// serial, as an Annex B byte stream (SPS, PPS, picture). start_ms is the
// segment's start as listed: a card rewritten since then does not match.
// Returns 0, or -1 (logged).
int mcard_browse_key_frame(mcard_browse *b, const std::string &serial, uint32_t cid, uint32_t sid, uint64_t start_ms,
                           std::vector<uint8_t> *annexb);

// Exports the segments from sid_from of cluster cid to sid_to of cluster
// cid_to (a later one, or cid) of the camera serial into folder
// (SERIAL/video/DAY/ as an export names its files), with the export's
// writer and time line, in one file when the segments form one recording.
// Returns 0, or -1 (logged) when the segments are not on the card or the
// export failed.
int mcard_browse_preview(mcard_browse *b, const std::string &serial, uint32_t cid, uint32_t sid_from, uint32_t cid_to,
                         uint32_t sid_to, const std::string &folder);

#endif  // EXPORT_MCARD_BROWSE_H
