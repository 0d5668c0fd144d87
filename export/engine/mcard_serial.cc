/*
 * Derives a camera's serial text, and a cluster's type and sort key, from the owner id in its
 * descriptor. The four camera bytes are written into a small JSON text, decoded to a tree, and the
 * tree's id value is encoded behind a leading '1'. The tree lives only for that one conversion.
 */
#include "export/engine/mcard_serial.h"

#include <cstdio>

#include "core/base64.h"
#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "unknown");

uint8_t mcard__cls_type(const smss_cluster_desc *desc) { return desc->owner_info.id[7]; }

uint32_t mcard__cls_key(const smss_cluster_desc *desc) {
  const uint8_t *id = desc->owner_info.id;
  // Each byte is widened before its shift, so a high byte of 80 or more cannot overflow a signed
  // int. Bytes 01 02 00 00 give 513.
  return static_cast<uint32_t>(id[8]) | (static_cast<uint32_t>(id[9]) << 8) | (static_cast<uint32_t>(id[10]) << 16) |
         (static_cast<uint32_t>(id[11]) << 24);
}

int dev_id_to_sn(const json_node *id, long size, char *buf) {
  if (size < 3 || buf == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: dev_id_to_sn(id[%p], size[%ld], buf[%p]) failed with invalid param. %s:%d\r\n",
             static_cast<const void *>(id), size, static_cast<void *>(buf));
    return -1;
  }
  if (id == nullptr) return -2;
  const json_node *child = json_child_find(id, nullptr, 2, "id");
  uint32_t len = 0;
  const char *value = nullptr;
  if (child == nullptr || json_value_get(child, &len, &value) != 0 || value == nullptr || len == 0) return -2;
  // An id made up entirely of ff bytes counts as no id.
  bool all_ff = true;
  for (uint32_t i = 0; i < len && all_ff; ++i) all_ff = static_cast<uint8_t>(value[i]) == 0xff;
  if (all_ff) return -2;
  buf[0] = '1';
  // One place of the buffer is already taken by the '1'. Seven id bytes are 56 bits, which at 5
  // bits a character need 12 characters, 13 with the '1'.
  const long n = corvex32A_encode(value, static_cast<long>(len), buf + 1, size - 1);
  if (n < 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: dev_id_to_sn(id[%p], size[%ld], buf[%p]) failed when corvex32A_encode(). %s:%d\r\n",
             static_cast<const void *>(id), size, static_cast<void *>(buf));
    return -3;
  }
  return static_cast<int>(n + 1);
}

int mcard_cls_info_to_sn(const smss_cluster_desc *cls_info, len_str *sn) {
  const uint8_t *id = cls_info->owner_info.id;
  char text[64];
  // The bytes go in as hex escapes, so a zero or a quote among them cannot break the text.
  const int n = snprintf(text, sizeof text, "{id:\"IPC\\x%02x\\x%02x\\x%02x\\x%02x\"}", id[3], id[4], id[5], id[6]);
  if (n <= 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_cls_info_to_sn(cls_info[%p], sn[%p]) failed when sprintf() %s:%d\r\n",
             static_cast<const void *>(cls_info), static_cast<void *>(sn));
    return -1;
  }
  json_node *tree = json_decode(n, text);
  // A text that did not decode gives a null tree, which dev_id_to_sn answers with -2.
  const int rc = dev_id_to_sn(tree, static_cast<long>(sn->len), sn->data);
  if (tree != nullptr) json_destroy(tree);
  if (rc < 0) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_cls_info_to_sn(cls_info[%p], sn[%p]) failed when dev_id_to_sn_simple() %s:%d\r\n",
             static_cast<const void *>(cls_info), static_cast<void *>(sn));
    return -1;
  }
  return 0;
}
