// A small, lenient JSON reader: turns a text into a tree of nodes.
//
// Beyond strict JSON it accepts names without quotes, strings in single
// quotes, bare words as values, comments (/* */ and //), and escapes such
// as \x41, \101 and \u00e9 (a \u value of 256 or more becomes three bytes).
// A trailing ',' before '}' or ']' is a syntax error; a line feed inside
// quotes too. Text after the first complete value is not read.
//
// Decoding keeps no shared state after its one-time table check (done
// thread-safely): safe for concurrent use on different trees.
#ifndef CORE_JSON_H
#define CORE_JSON_H

#include <cstdint>

#include "core/len_str.h"

enum : uint32_t {
  JSON_BARE = 1,    // number, true, false, null or any other bare word
  JSON_STRING = 2,  // quoted string
  JSON_OBJECT = 3,
  JSON_ARRAY = 4,
};

struct json_node {
  json_node *prev;    // siblings: a ring reached through parent->children
  json_node *next;
  json_node *parent;  // null for the root
  uint32_t type;
  len_str name;       // unescaped, zero-terminated; empty for the root and
                      // array elements; stored inside the node's allocation
  len_str value;      // JSON_BARE, JSON_STRING: unescaped value text
  uint32_t child_count;
  json_node *children;  // JSON_OBJECT, JSON_ARRAY: first child, in text order
};

// Decodes text_len bytes (a zero byte ends the text too). Returns the root,
// released with json_destroy, or null: for an empty text (no message), or
// on failure (syntax error, not complete, out of memory; a message, and
// nothing stays allocated).
json_node *json_decode(long text_len, const char *text);

// Releases the node and everything below it and unlinks it from its parent.
// Returns 0; -3 for an unknown node type; -4 when the parent records no
// children.
int json_destroy(json_node *node);

// The first child of an object or array whose name is exactly name_len
// bytes equal to name, searching from the first child, or when start is
// given, from the child after start once around the ring (start itself
// excluded). Null when nothing matches, the node is not a container or the
// name is empty.
json_node *json_child_find(const json_node *node, const json_node *start, long name_len, const char *name);

// Gives the node's unescaped value text (owned by the node). Returns 0, or
// -1 for a missing node or output, a container, or a length without text.
int json_value_get(const json_node *node, uint32_t *len, const char **data);

#endif  // CORE_JSON_H
