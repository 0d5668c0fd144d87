// Arbitrary bytes as a JSON text (every node visited, then the tree
// released) and as base-N text in each alphabet, which must round-trip
// through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base64.h"
#include "core/json.h"

namespace {

// Adds up the name and value lengths of a subtree, depth first, so every node is reached and its
// value read. It aborts on a broken parent link, a value without a zero byte after it, or a named
// child that lookup misses.
size_t visit(const json_node *node, int depth) {
  size_t bytes = node->name.len;
  uint32_t len = 0;
  const char *data = nullptr;
  if (json_value_get(node, &len, &data) == 0) {
    if (len != 0 && (data == nullptr || data[len] != '\0')) abort();
    bytes += len;
  }
  const json_node *child = node->children;
  // The loop trusts child_count and never tests next for null, so a count larger than the sibling
  // list faults here.
  for (uint32_t i = 0; i < node->child_count; ++i, child = child->next) {
    if (child->parent != node) abort();
    // Siblings may share a name, so the lookup need not return this very child, just some node.
    if (json_child_find(node, nullptr, static_cast<long>(child->name.len), child->name.data) == nullptr &&
        child->name.len != 0) {
      abort();
    }
    bytes += visit(child, depth + 1);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const long n = static_cast<long>(size);
  if (json_node *root = json_decode(n, text)) {
    visit(root, 0);
    if (json_destroy(root) != 0) abort();
  }

  for (uint32_t flags : {0u, 1u, 2u}) {
    // The extra byte keeps the capacity above zero for empty input.
    std::vector<uint8_t> bytes(size + 1);
    const long got = basex_decode(text, n, bytes.data(), static_cast<long>(bytes.size()), flags);
    if (got < 0 || static_cast<size_t>(got) > size) abort();
    std::vector<char> again(static_cast<size_t>(got) * 4 + 16);
    const long chars = basex_encode(bytes.data(), got, again.data(), static_cast<long>(again.size()), 3,
                                    flags | BASEX_CRLF);
    if (chars < 0) abort();
    std::vector<uint8_t> back(static_cast<size_t>(chars) + 1);
    // The decoder gets flags without BASEX_CRLF and must still return the same count.
    if (basex_decode(again.data(), chars, back.data(), static_cast<long>(back.size()), flags) != got) abort();
    if (got != 0 && memcmp(back.data(), bytes.data(), static_cast<size_t>(got)) != 0) abort();
  }
  return 0;
}
