// Parsing an existing file into a box tree: the file level and the five
// container levels, each with its table of known box types.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/printf_ex.h"
#include "media/mp4_bytes.h"
#include "media/mp4_read.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

namespace {
const char kUnit[] = "mp4_tree";

// What a level does with a listed child: KEEP_FULL stores a node with its content and
// version/flags word, KEEP_CONTAINER a node alone, its children dropped, PARSE a node whose
// children are then walked, and SKIP nothing.
enum action { KEEP_FULL, KEEP_CONTAINER, PARSE, SKIP };
using level_parser = int32_t (*)(mp4_box *, const uint8_t *, uint64_t);

// One row of a level's table. parse is set only where act is PARSE, and it is called without a
// null check, so a new PARSE row must name its parser.
struct known_type {
  char type[5];
  action act;
  level_parser parse;
};

// Compares exactly four bytes, since a type read from a file has no terminating zero. Null means
// the type is not listed, which callers turn into -10.
template <size_t N>
const known_type *look_up(const known_type (&table)[N], const uint8_t *type) {
  for (const known_type &k : table) {
    if (memcmp(k.type, type, 4) == 0) return &k;
  }
  return nullptr;
}

// Of the file's top level only "moov" is read into memory; the other types are listed so that they
// are passed over rather than refused.
const known_type kFileLevel[] = {{"moov", PARSE, mp4_moov_parse}, {"ftyp", SKIP, nullptr}, {"pdin", SKIP, nullptr},
                                 {"moof", SKIP, nullptr},         {"mfra", SKIP, nullptr}, {"mdat", SKIP, nullptr},
                                 {"free", SKIP, nullptr},         {"skip", SKIP, nullptr}, {"meta", SKIP, nullptr},
                                 {"wide", SKIP, nullptr}};
// The PARSE rows fix the nesting: moov, trak, mdia, minf, stbl. No table leads back to an outer
// level, so the recursion is never deeper than these five, whatever the file holds.
const known_type kMoovLevel[] = {{"mvhd", KEEP_FULL, nullptr}, {"trak", PARSE, mp4_trak_parse},
                                 {"mvex", SKIP, nullptr},      {"ipmc", SKIP, nullptr},
                                 {"iods", SKIP, nullptr},      {"udta", SKIP, nullptr},
                                 {"hnti", SKIP, nullptr},      {"hinf", SKIP, nullptr},
                                 {"free", SKIP, nullptr},      {"meta", SKIP, nullptr}};
// "udta", "hnti" and "hinf" leave an empty node here, while the same types directly under "moov"
// leave none.
const known_type kTrakLevel[] = {{"tkhd", KEEP_FULL, nullptr},      {"tref", KEEP_FULL, nullptr},
                                 {"edts", KEEP_FULL, nullptr},      {"meta", KEEP_FULL, nullptr},
                                 {"mdia", PARSE, mp4_mdia_parse},   {"udta", KEEP_CONTAINER, nullptr},
                                 {"hnti", KEEP_CONTAINER, nullptr}, {"hinf", KEEP_CONTAINER, nullptr},
                                 {"tapt", SKIP, nullptr}};
const known_type kMdiaLevel[] = {
    {"mdhd", KEEP_FULL, nullptr}, {"hdlr", KEEP_FULL, nullptr}, {"minf", PARSE, mp4_minf_parse}};
const known_type kMinfLevel[] = {{"vmhd", KEEP_FULL, nullptr},      {"smhd", KEEP_FULL, nullptr},
                                 {"hmhd", KEEP_FULL, nullptr},      {"nmhd", KEEP_FULL, nullptr},
                                 {"dinf", KEEP_CONTAINER, nullptr}, {"stbl", PARSE, mp4_stbl_parse},
                                 {"hdlr", SKIP, nullptr}};
// The innermost level has no PARSE row: each table is kept as raw big-endian content and not
// interpreted while parsing.
const known_type kStblLevel[] = {{"stsd", KEEP_FULL, nullptr}, {"stts", KEEP_FULL, nullptr}, {"ctts", KEEP_FULL, nullptr},
                                 {"stsc", KEEP_FULL, nullptr}, {"stsz", KEEP_FULL, nullptr}, {"stz2", KEEP_FULL, nullptr},
                                 {"stco", KEEP_FULL, nullptr}, {"co64", KEEP_FULL, nullptr}, {"stss", KEEP_FULL, nullptr},
                                 {"stsh", KEEP_FULL, nullptr}, {"padb", KEEP_FULL, nullptr}, {"stdp", KEEP_FULL, nullptr},
                                 {"sdtp", KEEP_FULL, nullptr}, {"sbgp", KEEP_FULL, nullptr}, {"subs", KEEP_FULL, nullptr}};

// Why a level walk stopped.
enum walk_fault { WALK_OK, WALK_MISSING, WALK_NOT_LISTED, WALK_CHILD };

// Carries the outcome back to the level parser, which logs it in its own words and returns code.
// type points into the walked data, so it is valid only as long as that buffer.
struct walk_result {
  int32_t code = 0;
  walk_fault fault = WALK_OK;
  const uint8_t *type = nullptr;  // the child's type when not listed
};

// Walks the children in a container's content, keeping them as the
// level's table says. A child whose size is below its header or beyond
// what remains is a format error (-10).
template <size_t N>
walk_result walk_level(mp4_box *parent, const uint8_t *data, uint64_t data_len, const known_type (&table)[N]) {
  walk_result r;
  // A container without children is refused as well: a "trak" of size 8 arrives here with data_len
  // 0 and gives -2, which the level above passes on.
  if (parent == nullptr || data == nullptr || data_len < 8) {
    r.code = -2;
    r.fault = WALK_MISSING;
    return r;
  }
  uint64_t at = 0;
  while (at < data_len) {
    const uint64_t remain = data_len - at;
    const uint8_t *child = data + at;
    // One to seven bytes left after the last child cannot hold a header, so they make the whole
    // level fail instead of being ignored.
    if (remain < 8) {
      r.code = -10;
      r.fault = WALK_CHILD;
      return r;
    }
    // Only the 32-bit size is understood inside containers. The special values 0 (up to the end)
    // and 1 (a 64-bit size follows) fall under the minimum below and are refused.
    const uint64_t size = mp4_get32(child);
    const known_type *k = look_up(table, child + 4);
    if (k == nullptr) {
      r.code = -10;
      r.fault = WALK_NOT_LISTED;
      r.type = child + 4;
      return r;
    }
    // The minimum protects the subtractions that follow: mp4_fill_box takes 12 off a full box, and
    // a nested parser gets size - 8. The upper bound keeps at within data_len: with data_len 100
    // and at 60, a child of size 48 exceeds the remaining 40 and gives -10.
    if (size < (k->act == KEEP_FULL ? 12u : 8u) || size > remain) {
      r.code = -10;
      r.fault = WALK_CHILD;
      return r;
    }
    // A skipped child has passed the same size checks, because its size decides where the next
    // child starts.
    if (k->act != SKIP) {
      mp4_box *node = nullptr;
      // The node is linked under parent before its own children are walked, so a failure further
      // down leaves the part already built in the tree, for the owner of the root to release.
      int32_t ret = mp4_fill_box(parent, k->type, child, size, k->act == KEEP_FULL, &node);
      if (ret == 0 && k->act == PARSE) ret = k->parse(node, child + 8, size - 8);
      if (ret != 0) {
        r.code = ret;
        r.fault = WALK_CHILD;
        return r;
      }
    }
    // size is at least 8 here, so each round moves forward and the loop ends.
    at += size;
  }
  return r;
}

// The file-level buffer comes from malloc, so unique_ptr must release it with free, not delete.
struct free_deleter {
  void operator()(uint8_t *p) const { free(p); }
};
}  // namespace

// Content is copied, so the caller may release box afterwards. The node is linked only as the last
// step: on any failure parent is unchanged and *out is not written.
int32_t mp4_fill_box(mp4_box *parent, const char type[4], const uint8_t *box, uint64_t size, int32_t is_full,
                     mp4_box **out) {
  if (parent == nullptr || type == nullptr || box == nullptr || size == 0 || (is_full && size < 12)) {
    char text[5] = {};
    if (type != nullptr) memcpy(text, type, 4);
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_fill_box() failed with param 'parent'=[%p], 'type'=[%s], 'data'=[%p]', data_size'=[%ld]. %s:%d.\n",
            static_cast<void *>(parent), text, static_cast<const void *>(box), static_cast<long>(size));
    return -2;
  }
  mp4_box *node = nullptr;
  const int32_t ret = new_box(&node, parent, type, is_full);
  if (ret != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_read_box() failed because create a new mp4_box failed with error no: %ld. %s:%d.\n",
            static_cast<long>(ret));
    return ret;
  }
  // For a container size and content are not taken over: the node keeps the bare header size from
  // new_box, and its children are added by the level parsers.
  if (is_full) {
    // Leaves out the 8-byte header and the 4-byte version/flags word. A full box of 24 bytes has
    // 12 bytes of content, and its node grows from 12 back to 24. One of exactly 12 bytes gets no
    // allocation.
    const uint64_t content = size - 12;
    if (content != 0) {
      node->data = static_cast<uint8_t *>(malloc(content));
      if (node->data == nullptr) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_fill_box() failed when %s(). %s:%d.\n", "malloc");
        // A plain free is enough: the node is not linked yet and owns no content.
        free(node);
        return -1;
      }
      memcpy(node->data, box + 12, content);
      node->cap = content;
      node->size += content;
    }
    node->version_flags = mp4_get32(box + 8);
  }
  mp4_box_append(parent, node);
  if (out != nullptr) *out = node;
  return 0;
}

// Runs the walk with the "moov" table; each "trak" in it recurses through mp4_trak_parse. When a
// deeper level fails, every level above logs too, so one fault gives a chain of messages from the
// inside out.
int32_t mp4_moov_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len) {
  const walk_result r = walk_level(parent, data, data_len, kMoovLevel);
  if (r.fault == WALK_MISSING)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_moov_parse() failed with param 'data'=[%p], 'data_len'=[%ld]. %s:%d.\n",
            static_cast<const void *>(data), static_cast<long>(data_len));
  else if (r.fault == WALK_NOT_LISTED)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_moov_parse() failed because can not recognized atom type[%*.*s]. %s:%d.\n", 4, 4,
            reinterpret_cast<const char *>(r.type));
  else if (r.fault == WALK_CHILD)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_moov_parse() failed with ret_code=[%ld]. %s:%d.\n", static_cast<long>(r.code));
  return r.code;
}

int32_t mp4_trak_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len) {
  const walk_result r = walk_level(parent, data, data_len, kTrakLevel);
  if (r.fault == WALK_MISSING)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_trak_parse() failed with param 'data'=[%p], 'data_len'=[%ld]. %s:%d.\n",
            static_cast<const void *>(data), static_cast<long>(data_len));
  else if (r.fault == WALK_NOT_LISTED)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_trak_parse() failed when look up type:%*.*s. %s:%d.\n", 4, 4,
            reinterpret_cast<const char *>(r.type));
  else if (r.fault == WALK_CHILD)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_trak_parse() failed with ret_code=[%ld]. %s:%d.\n", static_cast<long>(r.code));
  return r.code;
}

int32_t mp4_mdia_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len) {
  const walk_result r = walk_level(parent, data, data_len, kMdiaLevel);
  if (r.fault == WALK_MISSING)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_mdia_parse() failed with param 'data'=[%p], 'data_len'=[%ld]. %s:%d.\n",
            static_cast<const void *>(data), static_cast<long>(data_len));
  else if (r.fault == WALK_NOT_LISTED)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_mdia_parse() failed because can not recognized atom type [%*.*s]. %s:%d.\n", 4, 4,
            reinterpret_cast<const char *>(r.type));
  else if (r.fault == WALK_CHILD)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_mdia_parse() failed with ret_code=[%ld]. %s:%d.\n", static_cast<long>(r.code));
  return r.code;
}

int32_t mp4_minf_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len) {
  const walk_result r = walk_level(parent, data, data_len, kMinfLevel);
  if (r.fault == WALK_MISSING)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_minf_parse() failed with param 'data'=[%p], 'data_len'=[%ld]. %s:%d.\n",
            static_cast<const void *>(data), static_cast<long>(data_len));
  else if (r.fault == WALK_NOT_LISTED)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_minf_parse() failed because can not be recognized atom type[%*.*s] . %s:%d.\n", 4, 4,
            reinterpret_cast<const char *>(r.type));
  else if (r.fault == WALK_CHILD)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_minf_parse() failed with ret_code=[%ld]. %s:%d.\n", static_cast<long>(r.code));
  return r.code;
}

// One message serves all faults here, but the returned code still tells missing content (-2) from
// a bad child (-10) or a failed allocation (-1).
int32_t mp4_stbl_parse(mp4_box *parent, const uint8_t *data, uint64_t data_len) {
  const walk_result r = walk_level(parent, data, data_len, kStblLevel);
  if (r.fault != WALK_OK) PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_stbl_parse() failed. %s:%d.\n");
  return r.code;
}

int32_t mp4_parse_file(mp4_file *reader) {
  if (reader == nullptr || reader->root == nullptr || reader->stream.fd < 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "mp4_parse_file() failed with bad param reader->root[%p], reader->fp[%p]. %s:%d\n",
            static_cast<void *>(reader != nullptr ? reader->root : nullptr),
            static_cast<void *>(reader != nullptr ? &reader->stream : nullptr));
    return -2;
  }
  mp4_stream *fp = &reader->stream;
  uint64_t file_size = 0;
  // Without a size the file counts as empty: the loop ends at once with 0 and the tree gets no
  // boxes.
  if (mp4_stream_size(fp, &file_size) != 0) file_size = 0;
  for (;;) {
    // The position is taken from the stream, which its reads and seeks keep current, so each round
    // must leave it at the start of the next box.
    const uint64_t at = fp->pos;
    if (at >= file_size) return 0;
    uint8_t head[8];
    // Unlike inside a container, a short tail here is only logged: the boxes parsed so far stand
    // and the result is 0.
    if (file_size - at < sizeof head) {
      PX_CORE(g_px, PX_ERR, kUnit, "mp4_parse_file() failed because read data from file error. %s:%d.\n");
      return 0;
    }
    if (const int err = mp4_stream_read(fp, head, sizeof head)) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed with system error no[%d]. %s:%d.\n", err);
      return err;
    }
    const known_type *k = look_up(kFileLevel, head + 4);
    if (k == nullptr) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed because can not find out type[%*.*s]. %s:%d.\n", 4, 4,
              reinterpret_cast<const char *>(head + 4));
      return -10;
    }
    const uint64_t size = mp4_get32(head);
    if (k->act == PARSE) {
      // The box is read whole: it must lie inside the file.
      if (size < 8 || at + size > file_size) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", -10L);
        return -10;
      }
      // Holds the whole box only while it is parsed. The tree keeps copies, so the buffer goes on
      // every way out of this block.
      std::unique_ptr<uint8_t, free_deleter> box(static_cast<uint8_t *>(malloc(size)));
      if (box == nullptr) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_fill_box() failed when %s(). %s:%d.\n", "malloc");
        return -1;
      }
      // The header was already consumed from the stream. Putting it back in front gives
      // mp4_fill_box a box that starts at its size field, and only size - 8 bytes are left to
      // read.
      memcpy(box.get(), head, sizeof head);
      if (const int err = mp4_stream_read(fp, box.get() + sizeof head, size - sizeof head)) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed with system error no[%d]. %s:%d.\n", err);
        return err;
      }
      mp4_box *node = nullptr;
      int32_t ret = mp4_fill_box(reader->root, k->type, box.get(), size, 0, &node);
      if (ret == 0) ret = k->parse(node, box.get() + 8, size - 8);
      if (ret != 0) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", static_cast<long>(ret));
        return ret;
      }
      // The read ended exactly at at + size, so no seek is needed.
      continue;
    }
    uint64_t next = at + size;
    // A 32-bit size of 1 means the real size follows the type as 64 bits. This is accepted for
    // "mdat" only; any other skipped type with size 1 falls into the branch below and gives -10.
    if (size == 1 && memcmp(head + 4, "mdat", 4) == 0) {
      uint8_t large[8];
      // The stream stands at at + 8 here. Too few bytes for the large size give EIO without a
      // read, the same code a read past the end would give.
      if (const int err = file_size - fp->pos < sizeof large ? EIO : mp4_stream_read(fp, large, sizeof large)) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed when read data from file with syserr[%s]. %s:%d.\n", strerror(err));
        return err;
      }
      const uint64_t big = mp4_get64(large);
      // The large size counts its own 16 header bytes, so less is invalid. The second test keeps
      // at + big from wrapping round to an earlier position: at 40 with big 5000000000 goes on at
      // 5000000040.
      if (big < 16 || big - 16 > static_cast<uint64_t>(INT64_MAX) - at) {
        PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", -10L);
        return -10;
      }
      next = at + big;
    } else if (size < 8) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", -10L);
      return -10;
    }
    // A skipped box is not compared with the file size. If next lies beyond the end, the following
    // round finds at >= file_size and returns 0.
    if (const int err = mp4_stream_seek(fp, next)) {
      PX_CORE(g_px, PX_ERR, kUnit, "err mp4_parse_file() failed when seek file position with syserr[%s]. %s:%d.\n", strerror(err));
      return err;
    }
  }
}
