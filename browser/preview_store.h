// Where previews are written: $XDG_CACHE_HOME/orvale/previews/, a folder
// per client process named after its process id ("<pid>-XXXXXX"), in it a
// folder per preview. A client removes its own folder when it ends; one
// that was killed cannot, so each start removes the folders of processes
// that are gone. Previews of long recordings are large: the store is kept
// under a size cap, the oldest previews going first.
#ifndef BROWSER_PREVIEW_STORE_H
#define BROWSER_PREVIEW_STORE_H

#include <QString>
#include <cstdint>

// What all previews together may take.
constexpr uint64_t kPreviewCapBytes = 2000000000u;

// $XDG_CACHE_HOME/orvale/previews (not made here).
QString preview_store_root();

// The template (for QTemporaryDir) of this process's folder below root.
QString preview_store_template(const QString &root);

// Removes the folders below root of processes that are gone, then whole
// previews, oldest first, until the rest take at most cap_bytes; the
// preview folder keep (a path, may be empty) stays whatever its age.
// Entries not named as the store names them are left alone.
void preview_store_sweep(const QString &root, uint64_t cap_bytes, const QString &keep);

#endif  // BROWSER_PREVIEW_STORE_H
