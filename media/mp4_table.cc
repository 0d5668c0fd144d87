/*
 * Adds entries to a sample table kept as the raw content of a box. The count lives in the content,
 * the box size and this object, and an append moves all three together. Call prepare first, since
 * append writes the count into existing content.
 */
#include "media/mp4_table.h"

#include <cstdlib>
#include <cstring>

#include "media/mp4_bytes.h"

mp4_table_append::mp4_table_append(mp4_box *box, const mp4_table_layout &layout)
    : box_(box), layout_(layout), count_(0) {
  if (box_->size > 12 && box_->data != nullptr && box_->cap >= layout_.count_off + 4) {
    count_ = mp4_get32(box_->data + layout_.count_off);
  }
}

bool mp4_table_append::consistent() const {
  return box_->size == 12 + layout_.head + uint64_t{layout_.entry} * count_;
}

mp4_table_result mp4_table_append::prepare() {
  if (box_->size > 12) return MP4_TABLE_OK;
  uint8_t *content = static_cast<uint8_t *>(calloc(1, layout_.head + layout_.entry));
  if (content == nullptr) return MP4_TABLE_NO_MEMORY_FIRST;
  free(box_->data);
  box_->data = content;
  box_->cap = layout_.head + layout_.entry;
  box_->size = 12 + layout_.head;
  count_ = 0;
  return MP4_TABLE_OK;
}

mp4_table_result mp4_table_append::append(const uint8_t *entry) {
  // With head 4, entry 8 and count 3 the entry goes to offset 28; a cap of 28 doubles to 56.
  // Growing precedes every other change, so a failed realloc leaves the table intact.
  const uint64_t at = layout_.head + uint64_t{layout_.entry} * count_;
  if (at + layout_.entry > box_->cap) {
    uint64_t cap = box_->cap * 2;
    if (cap < at + layout_.entry) cap = at + layout_.entry;
    uint8_t *content = static_cast<uint8_t *>(realloc(box_->data, cap));
    if (content == nullptr) return MP4_TABLE_NO_MEMORY_GROW;
    box_->data = content;
    box_->cap = cap;
  }
  ++count_;
  mp4_put32(box_->data + layout_.count_off, count_);
  memcpy(box_->data + at, entry, layout_.entry);
  box_->size += layout_.entry;
  return MP4_TABLE_OK;
}
