// mcard export --dry-run and mcard verify: what they print.
#ifndef TOOLS_MCARD_REPORTS_H
#define TOOLS_MCARD_REPORTS_H

#include <cstdio>
#include <string>

#include "export/mcard.h"

// The files a dry run found, one line each (name, length, estimated size),
// then its snapshots (name) and a total; or as JSON:
//   {"files":[{"camera":..., "name":..., "start":..., "start_ms":...,
//     "start_iso":..., "duration_ms":..., "bytes":..., "segments":...}],
//     "snapshots":[{"camera":..., "name":..., "start":..., "start_ms":...,
//     "start_iso":...}],
//     "total_files":..., "total_snapshots":..., "total_bytes":...}
// With a second folder (copy_folder, "" none), a line naming both folders,
// or the JSON members "folder" and "copy_folder". Failures go to stderr.
// Returns the exit code: 0, 1 failed, 3 no card.
int mcard_print_preview(FILE *out, bool json, bool new_only, const mcard_preview &preview, const std::string &folder,
                        const std::string &copy_folder);

// Verifies the export folder (export/record/mcard_verify.h) and prints each file
// that is not as recorded as it is found (names with control characters
// escaped), then a count; or as JSON:
//   {"files":[{"name":..., "kind":"video|snapshot", "state":"ok|missing|
//     changed|unplayable|unreadable|not_regular", "detail":...}], "ok":...,
//     "missing":..., "changed":..., "unplayable":..., "unreadable":...,
//     "not_regular":...[, "error":...]}
// Returns the exit code: 0 every file as recorded, 1 otherwise or when
// nothing could be checked.
int mcard_print_verify(FILE *out, bool json, const std::string &folder);

// Prints the digests DIR's record holds in the line format of xxh128sum
// and sha256sum ("DIGEST  NAME", names relative to folder), so that in
// folder `xxh128sum -c` / `sha256sum -c` check them without this program.
// algorithm "xxh128" or "sha256" prints that group only; empty prints
// every group, each headed by a comment line ("# xxh128sum -c") when
// there are two, which the checkers pass over with a warning. Names are
// written as is (sha256sum's backslash escape where a name holds a
// backslash or line break); a name no checker line can hold is left out.
// Returns the exit code: 0, or 1 when the record cannot be read or a
// recorded file is left out (digest not recorded yet, unknown, name).
int mcard_print_sums(FILE *out, const std::string &folder, const std::string &algorithm);

#endif  // TOOLS_MCARD_REPORTS_H
