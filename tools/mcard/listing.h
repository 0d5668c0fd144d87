// mcard list: every card found, its store, its cameras and each camera's
// recording clusters in export order with their segments.
#ifndef TOOLS_MCARD_LISTING_H
#define TOOLS_MCARD_LISTING_H

#include <cstdio>
#include <string>

#include "export/select/mcard_select.h"

// Writes the listing to out, as text or as the JSON of one card listing
// (export/select/mcard_listing.h). The text form shows each camera's recordings
// (runs of segments without a gap of more than 30 seconds), one line each.
// Only what sel selects is listed (its skip-list aside); with a selection,
// clusters without a selected segment are left out. notes gets the
// search's notes on the cards (mcard_card_notes). Returns 0, 3 when no
// camera card was found, 1 when the search failed.
int mcard_list(FILE *out, bool json, const mcard_selection &sel, std::string *notes);

#endif  // TOOLS_MCARD_LISTING_H
