// Internal to the export engine: camera serial numbers from the owner ids
// of cluster descriptors.
#ifndef EXPORT_MCARD_SERIAL_H
#define EXPORT_MCARD_SERIAL_H

#include <cstdint>

#include "core/json.h"
#include "core/len_str.h"
#include "export/mcard.h"
#include "storage/smss.h"

// Owner id bytes 3 to 6 name the camera, byte 7 is the cluster type, bytes 8
// to 11 the sort key (little-endian).
uint8_t mcard__cls_type(const smss_cluster_desc *desc);
uint32_t mcard__cls_key(const smss_cluster_desc *desc);

// Writes the serial of the camera that owns the cluster into sn (a buffer
// descriptor: data with room for sn->len bytes, at least 13). Returns 0 or
// -1.
int mcard_cls_info_to_sn(const smss_cluster_desc *cls_info, len_str *sn);

// '1' and the 32-character text of the "id" value of the tree, into buf.
// Returns the serial length (13), -1 for a size below 3 or no buffer, -2
// when there is no usable id, -3 when the text does not fit.
int dev_id_to_sn(const json_node *id, long size, char *buf);

#endif  // EXPORT_MCARD_SERIAL_H
