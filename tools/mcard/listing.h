// mcard list: every card found, its store, its cameras and each camera's
// recording clusters in export order with their segments.
#ifndef TOOLS_MCARD_LISTING_H
#define TOOLS_MCARD_LISTING_H

#include <cstdio>
#include <string>

#include "export/mcard_select.h"

// Writes the listing to out, as text or JSON:
//   {"cards":[{"path":..., "letter":..., "store":{...}, "skipped_count":...,
//     "skipped_clusters":[{"cid":..., "err":..., "reason":...}], "repaired_count":...,
//     "repaired_clusters":[cid...], "cameras":[{"serial":...,
//     "clusters":[{"cid":..., "key":..., "segments":[{"sid":..., "start_ms":...,
//     "end_ms":..., "start":..., "end":..., "start_iso":..., "end_iso":...,
//     "trigger":..., "data_len":...}]}], "recordings":[{"start_ms":...,
//     "end_ms":..., "start":..., "end":..., "start_iso":..., "end_iso":...,
//     "duration_ms":..., "bytes":..., "segments":...}]}]}]}
// "start" and "end" are local time as the text shows it; the "_iso" forms
// are ISO 8601 local time with the UTC offset. The card's "store" has
// "last_update_ms" and "last_update_iso".
// The text form shows each camera's recordings (runs of segments without a
// gap of more than 30 seconds), one line each. Only what sel selects is
// listed (its skip-list aside); with a selection, clusters without a
// selected segment are left out of the JSON. notes gets the search's notes on the cards (mcard_card_notes). Returns 0,
// 3 when no camera card was found, 1 when the search failed.
int mcard_list(FILE *out, bool json, const mcard_selection &sel, std::string *notes);

#endif  // TOOLS_MCARD_LISTING_H
