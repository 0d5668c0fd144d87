// Steps of the MP4 writer shared between its source files.
#ifndef MEDIA_MP4_LIB_INTERNAL_H
#define MEDIA_MP4_LIB_INTERNAL_H

#include <cstdint>

#include "media/mp4_lib.h"

// Completes the tree and writes the header at the front of the file,
// relocating the media first when the header does not fit the reserve.
int32_t mp4_file_write_tree(mp4_file *file);
// Copies the media behind a header of the right size into a new file beside
// the target, which then replaces it; moves every chunk offset.
int32_t mp4_file_move_data(mp4_file *file);

// Whether the first len bytes of text are a prefix of word.
bool mp4_word_prefix(const char *text, uint32_t len, const char *word);

#endif  // MEDIA_MP4_LIB_INTERNAL_H
