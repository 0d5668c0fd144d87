// One append to a sample table ("stts", "stsz", "stco", "co64", "stsc",
// "stss"): a count field (or two, for "stsz") followed by fixed-size
// entries. Internal to the MP4 library; the setters log the outcome.
#ifndef MEDIA_MP4_TABLE_H
#define MEDIA_MP4_TABLE_H

#include <cstdint>

#include "media/mp4_tree.h"

struct mp4_table_layout {
  uint32_t head;       // bytes before the first entry
  uint32_t count_off;  // offset of the entry count within the head
  uint32_t entry;      // bytes per entry
};

enum mp4_table_result { MP4_TABLE_OK, MP4_TABLE_NO_MEMORY_FIRST, MP4_TABLE_NO_MEMORY_GROW };

class mp4_table_append {
 public:
  mp4_table_append(mp4_box *box, const mp4_table_layout &layout);
  // Creates the content (count fields, room for one entry) of an empty
  // table. On failure the box is unchanged.
  mp4_table_result prepare();
  // Whether the size agrees with the count (checked before and after).
  bool consistent() const;
  // Appends one entry; the content at least doubles when it is full, so an
  // append is amortised constant time. On failure the box is unchanged.
  mp4_table_result append(const uint8_t *entry);

  long size() const { return static_cast<long>(box_->size); }
  long count() const { return static_cast<long>(count_); }

 private:
  mp4_box *box_;
  mp4_table_layout layout_;
  uint32_t count_;
};

#endif  // MEDIA_MP4_TABLE_H
