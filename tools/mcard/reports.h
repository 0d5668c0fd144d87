// mcard export --dry-run and mcard verify: what they print.
#ifndef TOOLS_MCARD_REPORTS_H
#define TOOLS_MCARD_REPORTS_H

#include <cstdio>
#include <string>

#include "export/mcard.h"

// The files a dry run found, one line each (name, length, estimated size),
// then its snapshots (name) and a total; or as JSON:
//   {"files":[{"camera":..., "name":..., "start":..., "start_ms":...,
//     "duration_ms":..., "bytes":..., "segments":...}], "snapshots":[
//     {"camera":..., "name":..., "start":..., "start_ms":...}],
//     "total_files":..., "total_snapshots":..., "total_bytes":...}
// Failures go to stderr. Returns the exit code: 0, 1 failed, 3 no card.
int mcard_print_preview(FILE *out, bool json, bool new_only, const mcard_preview &preview);

// Verifies the export folder (export/mcard_verify.h) and prints each file
// that is not as recorded as it is found (names with control characters
// escaped), then a count; or as JSON:
//   {"files":[{"name":..., "kind":"video|snapshot", "state":"ok|missing|
//     changed|unplayable|unreadable|not_regular", "detail":...}], "ok":...,
//     "missing":..., "changed":..., "unplayable":..., "unreadable":...,
//     "not_regular":...[, "error":...]}
// Returns the exit code: 0 every file as recorded, 1 otherwise or when
// nothing could be checked.
int mcard_print_verify(FILE *out, bool json, const std::string &folder);

#endif  // TOOLS_MCARD_REPORTS_H
