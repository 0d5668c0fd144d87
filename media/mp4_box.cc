// Box nodes: creation, linking, search, release, writing; the fixed head of
// a new file and the switch to 64-bit chunk offsets.
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "media/mp4_bytes.h"
#include "media/mp4_tree.h"

// Holds an MP4 file as a tree of nodes, each owning its content buffer and its children. Children
// form a ring with a count: the parent points to the first, whose prev is the last, so loops stop
// by the count and not at null. A node is made with new_box and joins the tree with
// mp4_box_append; neither linking nor unlinking touches the parent's size, which is set later.
// Functions with a status return 0 or a negative code, -8 for a box that is not there.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

namespace {
const char kUnit[] = "mp4_tree";
}  // namespace

// Creates a zeroed node whose size is just its header, 12 bytes with version and flags or 8
// without. The parent is only noted; the node is not among its children until mp4_box_append. On
// failure *box is left untouched.
int32_t new_box(mp4_box **box, mp4_box *parent, const char type[4], int32_t is_full) {
  mp4_box *b = static_cast<mp4_box *>(calloc(1, sizeof(mp4_box)));
  if (b == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: new_box() failed because calloc memory failed. %s:%d.\n");
    return -1;
  }
  memcpy(b->type, type, 4);
  b->size = is_full ? 12 : 8;
  b->parent = parent;
  *box = b;
  return 0;
}

// Adds the box at the end without a walk, since the first child's prev is the last one. The box
// must not be linked elsewhere, as its old neighbours are not updated.
void mp4_box_append(mp4_box *parent, mp4_box *box) {
  box->parent = parent;
  if (parent->child == nullptr) {
    box->prev = box->next = box;
    parent->child = box;
  } else {
    mp4_box *last = parent->child->prev;
    box->prev = last;
    box->next = parent->child;
    last->next = box;
    parent->child->prev = box;
  }
  ++parent->child_count;
}

// Takes the box out of its parent's ring and leaves it, with its content, to the caller. A box
// without a parent, or whose parent has no children, is left as it is.
void mp4_box_unlink(mp4_box *box) {
  mp4_box *parent = box->parent;
  if (parent == nullptr || parent->child == nullptr) return;
  if (box->next == box) {
    parent->child = nullptr;
  } else {
    box->prev->next = box->next;
    box->next->prev = box->prev;
    if (parent->child == box) parent->child = box->next;
  }
  box->prev = box->next = nullptr;
  box->parent = nullptr;
  --parent->child_count;
}

// Releases the node with all below it but does not unlink it, so a box that sits in a tree has to
// go through mp4_box_unlink first.
void mp4_box_free(mp4_box *box) {
  if (box == nullptr) return;
  mp4_clear_box(box);
  free(box);
}

bool mp4_box_is(const mp4_box *box, const char type[4]) { return memcmp(box->type, type, 4) == 0; }

// Looks at direct children only and returns the first match. A null parent gives null, which lets
// lookups be chained without checks between them.
mp4_box *mp4_box_find(const mp4_box *parent, const char type[4]) {
  if (parent == nullptr) return nullptr;
  mp4_box *c = parent->child;
  for (int32_t i = 0; c != nullptr && i < parent->child_count; ++i, c = c->next) {
    if (mp4_box_is(c, type)) return c;
  }
  return nullptr;
}

// A step that finds nothing turns the remaining steps into null as well; an empty path returns the
// starting box.
mp4_box *mp4_box_find_path(const mp4_box *from, std::initializer_list<const char *> path) {
  const mp4_box *b = from;
  for (const char *type : path) b = mp4_box_find(b, type);
  return const_cast<mp4_box *>(b);
}

// Tells which types carry version and flags after the type, that is, a 12-byte header. Four bytes
// are compared because type need not be terminated, hence the space in "url ".
bool mp4_box_type_is_full(const uint8_t type[4]) {
  static const char kFull[][5] = {"mvhd", "tkhd", "mdhd", "hdlr", "vmhd", "smhd", "dref", "url ",
                                  "stsd", "stts", "stsc", "stsz", "stco", "co64", "stss", "elst",
                                  "nmhd"};
  for (const char *t : kFull) {
    if (memcmp(type, t, 4) == 0) return true;
  }
  return false;
}

// Empties the node but keeps the node itself, along with its type, size and links. The next child
// is read before the current one is freed.
int32_t mp4_clear_box(mp4_box *root) {
  if (root == nullptr) return -2;
  mp4_box *c = root->child;
  for (int32_t i = 0; c != nullptr && i < root->child_count; ++i) {
    mp4_box *next = c->next;
    mp4_clear_box(c);
    free(c);
    c = next;
  }
  root->child = nullptr;
  root->child_count = 0;
  free(root->data);
  root->data = nullptr;
  root->cap = 0;
  return 0;
}

// The new tree is built completely before the old one is freed, so a failure leaves file->root as
// it was. The order of kHead becomes the order of the root's children.
int32_t mp4_file_create_fixed_head(mp4_file *file) {
  static const char *const kHead[] = {"ftyp", "moov", "skip", "wide", "mdat"};
  mp4_box *root = nullptr;
  if (file == nullptr || new_box(&root, nullptr, "mp4 ", 0) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_create_fixed_head() failed. %s:%d.\n");
    return -1;
  }
  for (const char *type : kHead) {
    mp4_box *b = nullptr;
    if (new_box(&b, root, type, 0) != 0) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_create_fixed_head() failed. %s:%d.\n");
      mp4_box_free(root);
      return -1;
    }
    mp4_box_append(root, b);
  }
  mp4_box *mvhd = nullptr;
  if (new_box(&mvhd, nullptr, "mvhd", 1) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_create_fixed_head() failed. %s:%d.\n");
    mp4_box_free(root);
    return -1;
  }
  mp4_box_append(mp4_box_find(root, "moov"), mvhd);
  mp4_box_free(file->root);
  file->root = root;
  return 0;
}

int32_t switch_to_large_file(mp4_box *root) {
  mp4_box *moov = mp4_box_find(root, "moov");
  if (root == nullptr || moov == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: switch_to_large_file() failed with bad param root[%p]. %s:%d.\n",
            static_cast<void *>(root));
    return root == nullptr ? -2 : -8;
  }
  return mp4_for_each_trak(moov, [](mp4_box *trak) -> int32_t {
    mp4_box *stco = mp4_box_find_path(trak, {"mdia", "minf", "stbl", "stco"});
    if (stco == nullptr) return -8;
    // A table without entries has no content to widen, so the new type is enough.
    if (stco->size <= 12) {
      memcpy(stco->type, "co64", 4);
      return 0;
    }
    const uint32_t n = mp4_get32(stco->data);
    // Room for twice the entries needed now. With 3 offsets, 52 bytes are allocated and 28 used,
    // while the box's size grows from 28 to 40.
    const uint64_t cap = 4 + 16 * uint64_t{n};
    uint8_t *content = static_cast<uint8_t *>(calloc(1, cap));
    if (content == nullptr) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: switch_to_large_file() failed when calloc memory. %s:%d.\n");
      return -1;
    }
    mp4_put32(content, n);
    for (uint32_t k = 0; k < n; ++k) mp4_put64(content + 4 + 8 * uint64_t{k}, mp4_get32(stco->data + 4 + 4 * uint64_t{k}));
    free(stco->data);
    stco->data = content;
    stco->cap = cap;
    stco->size += 4 * uint64_t{n};
    memcpy(stco->type, "co64", 4);
    return 0;
  });
}

// Writes the header, and the content only for a full box. For a plain box the caller has to write
// what follows, such as the children.
int32_t mp4_box_write(mp4_stream *stream, mp4_box *box, int32_t is_full) {
  uint8_t head[12];
  mp4_put32(head, static_cast<uint32_t>(box->size));
  memcpy(head + 4, box->type, 4);
  size_t head_len = 8;
  size_t content = 0;
  if (is_full) {
    mp4_put32(head + 8, box->version_flags);
    head_len = 12;
    content = box->size > 12 ? static_cast<size_t>(box->size - 12) : 0;
  }
  if (mp4_stream_write(stream, head, head_len) != 0 ||
      (content != 0 && mp4_stream_write(stream, box->data, content) != 0)) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_box_write() failed. %s:%d.\n");
    return -5;
  }
  return 0;
}

// *box is set as soon as the child is found, so it is valid even when the write fails with -5.
int32_t mp4_write_box(mp4_box *parent, mp4_box **box, mp4_stream *stream, const char type[4], int32_t is_full) {
  mp4_box *b = mp4_box_find(parent, type);
  if (b == nullptr) return -8;
  if (box != nullptr) *box = b;
  if (mp4_box_write(stream, b, is_full) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_write_box() failed. %s:%d.\n");
    return -5;
  }
  return 0;
}

// The handler type sits at content offset 4, so 8 content bytes must be there. A trak whose "hdlr"
// has not been filled yet does not count as text.
bool mp4_trak_is_text(const mp4_box *trak) {
  const mp4_box *hdlr = mp4_box_find_path(trak, {"mdia", "hdlr"});
  return hdlr != nullptr && hdlr->size >= 12 + 8 && hdlr->data != nullptr && memcmp(hdlr->data + 4, "sbtl", 4) == 0;
}
