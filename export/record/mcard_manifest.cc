/*
 * Converts the JSON manifest to and from mcard_manifest and reads it from an export folder.
 * Decoding is strict and runs from the outside in: read_manifest walks cards, cameras and files,
 * read_file checks one entry, and the first refusal travels up through each as false. Whatever was
 * collected until then is thrown away by mcard_manifest_decode, so a caller gets a whole manifest
 * or an empty one. mcard_manifest_read adds the file handling and treats a missing file as an
 * empty manifest.
 */
#include "export/record/mcard_manifest.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/text_printable.h"
#include "export/record/mcard_record.h"
#include "platform/fs.h"

namespace {

constexpr int kVersion = 1;

const json_node *child(const json_node *node, const char *name) {
  return json_child_find(node, nullptr, static_cast<long>(strlen(name)), name);
}

bool text_of(const json_node *node, std::string *out) {
  uint32_t len = 0;
  const char *data = nullptr;
  // All readers here accept a null node, so the result of child can be passed straight in and a
  // missing member counts as a refusal.
  if (node == nullptr || node->type != JSON_STRING || json_value_get(node, &len, &data) != 0) return false;
  // assign must not be given a null pointer, even with length 0.
  out->assign(data != nullptr ? data : "", len);
  return true;
}

bool number_of(const json_node *node, uint64_t *out) {
  uint32_t len = 0;
  const char *data = nullptr;
  // 20 digits are the length of the largest 64-bit number, 18446744073709551615.
  if (node == nullptr || node->type != JSON_BARE || json_value_get(node, &len, &data) != 0 || data == nullptr ||
      len == 0 || len > 20) {
    return false;
  }
  const std::string digits(data, len);
  // Refuses signs, fractions, exponents and words such as true, which strtoull would accept in
  // part or read as 0.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = strtoull(digits.c_str(), nullptr, 10);
  return true;
}

// Calls fn for each element of the array node; false when node is not an
// array or fn refuses an element.
template <class F>
bool each(const json_node *node, F fn) {
  if (node == nullptr || node->type != JSON_ARRAY) return false;
  const json_node *c = node->children;
  for (uint32_t i = 0; i < node->child_count; ++i, c = c->next) {
    if (!fn(c)) return false;
  }
  return true;
}

// Takes exactly three numbers. n < 3 is tested before v is written, so a fourth element is refused
// instead of landing past the array. The first two are checked against UINT32_MAX because the cast
// would otherwise turn 4294967296 into 0.
bool read_segment(const json_node *node, mcard_seg_key *key) {
  uint64_t v[3];
  int n = 0;
  if (!each(node, [&](const json_node *e) { return n < 3 && number_of(e, &v[n++]); }) || n != 3 || v[0] > UINT32_MAX ||
      v[1] > UINT32_MAX) {
    return false;
  }
  *key = {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), v[2]};
  return true;
}

// fault gets what is wrong with an entry that is well formed.
bool read_file(const json_node *node, mcard_manifest_file *f, std::string *fault) {
  if (node->type != JSON_OBJECT || !text_of(child(node, "name"), &f->name) ||
      !number_of(child(node, "size"), &f->size) || !number_of(child(node, "duration_ms"), &f->duration_ms) ||
      !text_of(child(node, "sha256"), &f->sha256)) {
    return false;
  }
  // Names come from a file on disk and are later taken as paths below the folder, so one that
  // leads out refuses the whole manifest. This is the one place that replaces the general fault
  // text.
  if (!mcard_name_below(f->name)) {
    *fault = "its entry \"" + text_printable(f->name) + "\" names a file outside the export folder";
    return false;
  }
  return each(child(node, "segments"), [&](const json_node *e) {
    mcard_seg_key key{};
    if (!read_segment(e, &key)) return false;
    f->segments.push_back(key);
    return true;
  });
}

bool read_manifest(const json_node *root, mcard_manifest *m, std::string *fault) {
  std::string kind;
  uint64_t version = 0;
  if (root->type != JSON_OBJECT || !text_of(child(root, "manifest"), &kind) || kind != "mcard" ||
      !number_of(child(root, "version"), &version) || version != kVersion) {
    return false;
  }
  return each(child(root, "cards"), [&](const json_node *card) {
    std::string id;
    if (card->type != JSON_OBJECT || !text_of(child(card, "card"), &id)) return false;
    return each(child(card, "cameras"), [&](const json_node *cam) {
      mcard_manifest_camera c;
      c.card = id;
      if (cam->type != JSON_OBJECT || !text_of(child(cam, "serial"), &c.serial)) return false;
      const bool ok = each(child(cam, "files"), [&](const json_node *file) {
        mcard_manifest_file f;
        if (!read_file(file, &f, fault)) return false;
        c.files.push_back(f);
        return true;
      });
      // The camera is added even when one of its files was refused; ok then ends the walk and the
      // decoder empties *m.
      m->cameras.push_back(c);
      return ok;
    });
  });
}

}  // namespace

// Gives, for example, "smss:512:16777216:25:419430400", where 25 clusters of 16777216 bytes make
// up the total. Files already recorded are matched to a card by this text, so another format would
// make known cards look new. At most 58 characters are written, well within the buffer.
std::string mcard_card_identity(const smss_stor_info &info) {
  char id[96];
  snprintf(id, sizeof id, "smss:%u:%u:%u:%" PRIu64, info.sector_size, info.cluster_size, info.total_cluster_num,
           info.total_stor_size);
  return id;
}

std::string mcard_manifest_encode(const mcard_manifest &m) {
  json_writer w;
  w.object().key("manifest").value("mcard").key("version").value(kVersion).key("cards").array();
  // Cameras of one card are kept together under it, in first-seen order.
  std::vector<std::string> cards;
  for (const mcard_manifest_camera &c : m.cameras) {
    bool seen = false;
    for (const std::string &k : cards) seen = seen || k == c.card;
    if (!seen) cards.push_back(c.card);
  }
  // The cameras are walked once per card, so cameras listed as A/1, B/2, A/3 come out as card A
  // with 1 and 3, then card B with 2. Cameras keep their order within a card.
  for (const std::string &card : cards) {
    w.line(0).object().key("card").value(card).key("cameras").array();
    for (const mcard_manifest_camera &c : m.cameras) {
      if (c.card != card) continue;
      w.line(1).object().key("serial").value(c.serial).key("files").array();
      for (const mcard_manifest_file &f : c.files) {
        w.line(2).object().key("name").value(f.name).key("size").value(f.size).key("duration_ms").value(f.duration_ms);
        w.key("sha256").value(f.sha256).key("segments").array();
        for (const mcard_seg_key &g : f.segments) w.array().value(g.cluster).value(g.sid).value(g.start_ms).end();
        w.end().end();
      }
      w.end().end();
    }
    w.end().end();
  }
  return w.end().end().text() + "\n";
}

int mcard_manifest_decode(const char *text, size_t len, mcard_manifest *m, std::string *fault) {
  *m = mcard_manifest{};
  std::string found = "not a manifest of this version";
  // Empty text never reaches the JSON parser and is reported as not being a manifest.
  json_node *root = len != 0 ? json_decode(static_cast<long>(len), text) : nullptr;
  const bool ok = root != nullptr && read_manifest(root, m, &found);
  if (fault != nullptr) *fault = ok ? std::string() : found;
  // The tree can go here because text_of copied the strings into *m.
  if (root != nullptr) json_destroy(root);
  if (!ok) *m = mcard_manifest{};
  return ok ? 0 : -1;
}

void mcard_manifest_add(mcard_manifest *m, const std::string &card, const std::string &serial,
                        const mcard_manifest_file &file) {
  mcard_manifest_camera *cam = nullptr;
  for (mcard_manifest_camera &c : m->cameras) {
    // The old entry is removed from every camera of every card, since a name stands for one file
    // in the folder. erase returns the element after the removed one, so the iterator advances
    // only when nothing was erased.
    for (auto f = c.files.begin(); f != c.files.end();) f = f->name == file.name ? c.files.erase(f) : f + 1;
    // The pointer stays valid because cameras grows only when nothing was found.
    if (c.card == card && c.serial == serial) cam = &c;
  }
  if (cam == nullptr) {
    m->cameras.push_back(mcard_manifest_camera{card, serial, {}});
    cam = &m->cameras.back();
  }
  cam->files.push_back(file);
}

int mcard_manifest_read(int root, mcard_manifest *m, std::string *why) {
  *m = mcard_manifest{};
  const std::string path = std::string(MCARD_MANIFEST_DIR) + "/" + MCARD_MANIFEST_FILE;
  const int fd = os_fs_open_regular(root, path.c_str());
  if (fd < 0) {
    // No manifest is the normal case for a folder no older version wrote to, so it is not an
    // error.
    if (errno == ENOENT) return 0;
    *why = path + (errno == ELOOP                        ? " is a link"
                   : errno == ENODEV || errno == EISDIR ? " is not a regular file"
                                                        : std::string(" cannot be read: ") + strerror(errno));
    return -1;
  }
  uint64_t size = 0;
  std::string text;
  int rc = os_fs_size(fd, &size);
  // Checked before the resize, so that an absurd size is refused at 256 MiB instead of being
  // allocated.
  if (rc == 0 && size > (256u << 20)) {
    errno = EFBIG;
    rc = -1;
  }
  if (rc == 0) {
    text.resize(static_cast<size_t>(size));
    rc = os_fs_read_all(fd, text.data(), text.size());
  }
  // Saved because the close may change errno before the message is built.
  const int err = errno;
  os_fs_close(fd);
  if (rc != 0) {
    *why = path + " cannot be read: " + strerror(err);
    return -1;
  }
  std::string fault;
  if (mcard_manifest_decode(text.data(), text.size(), m, &fault) != 0) {
    *why = path + " is damaged (" + fault + ")";
    return -1;
  }
  return 0;
}
