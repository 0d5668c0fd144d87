// Reading an existing MP4 file into a box tree and fetching the codec
// configuration from it (the read mode of mp4_file_create).
//
// The parser keeps only the boxes it knows and refuses (-10) box types it
// does not know at the levels it descends into. Every size is checked
// against what encloses it, so a damaged file is refused, never over-read.
#ifndef MEDIA_MP4_READ_H
#define MEDIA_MP4_READ_H

#include <cstdint>

#include "media/mp4_tree.h"

// Parses reader->stream from its current position into reader->root. Returns 0;
// -2 no root or stream; -10 a type not listed or a bad size; -7 a seek
// failure; the errno of a failed read.
int32_t mp4_parse_file(mp4_file *reader);

// Keeps a box under parent: a full box with its content and version/flags
// word, a container without content. box holds size bytes, header included.
int32_t mp4_fill_box(mp4_box *parent, const char type[4], const uint8_t *box, uint64_t size, int32_t is_full,
                     mp4_box **out);

// Level parsers: data is the container's content (after its 8-byte header).
// Return 0; -2 content missing or under 8 bytes; -10 a type not listed or a
// bad size; the code of a failing child.
int32_t mp4_moov_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len);
int32_t mp4_trak_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len);
int32_t mp4_mdia_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len);
int32_t mp4_minf_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len);
int32_t mp4_stbl_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len);

// 1 when the first sample entry of some track has the given type, 0 when
// none has; -8 a box missing; -2 bad argument.
int32_t mp4_format_type_is_exist(mp4_box *root, const char *format, uint32_t format_len);
// Sets file->large_mode from the first track with "stco" or "co64".
// Returns 0; -8 no "moov"; -9 no track has either.
int32_t mp4_file_size_mode(mp4_file *file);
// Appends the AudioSpecificConfig of every "soun" track's "mp4a" to aac.
// Returns 0; -2; -8; -10 no "esds"; -11 a descriptor not as expected; -1.
int32_t mp4_get_aac_configure(mp4_box *root, mp4_aac *aac);
// Fills h264 with the SPS and PPS of the first video track with "avc1".
// Returns 0; -2; -8 no such track; -11 a damaged "avcC"; -1.
int32_t mp4_get_h264_configure(mp4_box *root, mp4_h264 *h264);

#endif  // MEDIA_MP4_READ_H
