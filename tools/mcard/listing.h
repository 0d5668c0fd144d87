// mcard list: every card found, its store, its cameras and each camera's
// recording clusters in export order with their segments.
#ifndef TOOLS_MCARD_LISTING_H
#define TOOLS_MCARD_LISTING_H

#include <cstdio>
#include <string>

// Writes the listing to out, as text or JSON:
//   {"cards":[{"path":..., "letter":..., "store":{...}, "skipped_count":...,
//     "skipped_clusters":[{"cid":..., "err":..., "reason":...}], "repaired_count":...,
//     "repaired_clusters":[cid...], "cameras":[{"serial":...,
//     "clusters":[{"cid":..., "key":..., "segments":[{"sid":..., "start_ms":...,
//     "end_ms":..., "start":..., "end":..., "trigger":..., "data_len":...}]}]}]}]}
// notes gets the search's notes on the cards (mcard_card_notes). Returns 0,
// 3 when no camera card was found, 1 when the search failed.
int mcard_list(FILE *out, bool json, std::string *notes);

#endif  // TOOLS_MCARD_LISTING_H
