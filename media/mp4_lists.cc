// The caller's parameter-set and configuration records: nodes on rings.
#include <cstdlib>
#include <cstring>

#include "media/mp4_lib.h"
#include "media/mp4_ring.h"

namespace {
// Frees each node of a ring with its data and leaves *list null, so a second call returns at once.
template <class Node>
void ring_clear(Node **list) {
  Node *n = *list;
  if (n == nullptr) return;
  // The last node's next leads back to the first. Cutting it here gives the loop a null to stop at
  // instead of a node already freed.
  n->prev->next = nullptr;
  while (n != nullptr) {
    Node *next = n->next;
    free(n->data);
    free(n);
    n = next;
  }
  *list = nullptr;
}

// The node starts zeroed, so len 0 leaves data null, which free accepts. A null bytes with a len
// gives that many zero bytes.
template <class Node>
Node *node_new(const uint8_t *bytes, uint32_t len) {
  Node *n = static_cast<Node *>(calloc(1, sizeof(Node)));
  if (n == nullptr) return nullptr;
  if (len != 0) {
    n->data = static_cast<uint8_t *>(malloc(len));
    if (n->data == nullptr) {
      free(n);
      return nullptr;
    }
    if (bytes != nullptr) memcpy(n->data, bytes, len);
    else memset(n->data, 0, len);
  }
  n->len = len;
  return n;
}
}  // namespace

mp4_h264_data *mp4_h264_data_new(const uint8_t *nal, uint32_t len) { return node_new<mp4_h264_data>(nal, len); }
mp4_aac_data *mp4_aac_data_new(const uint8_t *config, uint32_t len) { return node_new<mp4_aac_data>(config, len); }

// The ring takes the node over: mp4_h264_clear frees it, so it must sit on one ring only.
void mp4_h264_add_sps(mp4_h264 *h264, mp4_h264_data *node) {
  mp4_ring_append(&h264->sps.list, node);
  ++h264->sps_count;
}

void mp4_h264_add_pps(mp4_h264 *h264, mp4_h264_data *node) {
  mp4_ring_append(&h264->pps.list, node);
  ++h264->pps_count;
}

void mp4_aac_add(mp4_aac *aac, mp4_aac_data *node) {
  mp4_ring_append(&aac->adts.list, node);
  ++aac->count;
}

void mp4_h264_clear(mp4_h264 *h264) {
  if (h264 == nullptr) return;
  ring_clear(&h264->sps.list);
  ring_clear(&h264->pps.list);
  h264->sps_count = 0;
  h264->pps_count = 0;
}

void mp4_aac_clear(mp4_aac *aac) {
  if (aac == nullptr) return;
  ring_clear(&aac->adts.list);
  aac->count = 0;
}
