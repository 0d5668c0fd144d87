/*
 * Turns a JSON text into a tree of linked nodes with a table-driven state machine, and searches
 * and frees that tree. json_decode checks its input and the table, then hands one cursor to
 * json__decode, which calls itself for member values and array elements, so each level goes on
 * where the nested one stopped. The current state and the class of the next byte pick an action.
 * new_node copies names and values out of the text, so the tree does not depend on it afterwards;
 * json_destroy on the root frees the whole tree.
 */
#include "core/json.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mcore.json");

namespace {

enum : int { kOk = 0, kSyntax = -7, kIncomplete = -8, kNoMemory = -9 };

// Nesting deeper than this is refused as a syntax error: each level is one
// recursive call, and the stack must not run out on hostile input.
constexpr int kMaxDepth = 512;

// Shown lengths in messages.
constexpr long kShowName = 16;
constexpr long kShowText = 16;
constexpr long kShowRoot = 32;

// States: 0 waits for a value; 1 and 2 for a member name, 2 after a comma, where '}' is refused; 3
// to 5 read a name; 6 waits for ':'; 7 follows a member; 8 and 9 wait for an element, 9 after a
// comma; 10 follows an element; 11 to 13 read a bare or quoted value; 14 and 15 skip a comment.
constexpr int kStates = 16;
// Columns follow char_class. Entries are the case numbers of the switch in json__decode: 0 skips a
// byte, 20 ends without a node, 21 means the text stopped too soon, and 22 has no case, so it
// reaches the default and is a syntax error.
constexpr int kClasses = 14;

// Row = state, column = character class; the last column repeats the
// state's number so that a misplaced row is caught at the first decode.
constexpr uint8_t kTable[kStates][kClasses + 1] = {
    {7, 20, 0, 0, 5, 5, 17, 22, 22, 3, 20, 1, 20, 22, 0},
    {9, 21, 0, 0, 11, 11, 17, 22, 22, 22, 22, 22, 2, 22, 1},
    {9, 21, 0, 0, 11, 11, 17, 22, 22, 22, 22, 22, 22, 22, 2},
    {0, 21, 10, 10, 22, 22, 10, 22, 10, 22, 22, 22, 22, 22, 3},
    {0, 21, 0, 22, 12, 0, 0, 19, 0, 0, 0, 0, 0, 0, 4},
    {0, 21, 0, 22, 0, 12, 0, 19, 0, 0, 0, 0, 0, 0, 5},
    {22, 21, 0, 0, 22, 22, 17, 22, 13, 22, 22, 22, 22, 22, 6},
    {22, 21, 0, 0, 22, 22, 17, 22, 22, 22, 22, 22, 2, 14, 7},
    {15, 21, 0, 0, 15, 15, 17, 22, 22, 15, 4, 15, 22, 22, 8},
    {15, 21, 0, 0, 15, 15, 17, 22, 22, 15, 22, 15, 22, 22, 9},
    {22, 21, 0, 0, 22, 22, 17, 22, 22, 22, 4, 22, 22, 16, 10},
    {0, 8, 8, 8, 22, 22, 8, 22, 22, 22, 8, 22, 8, 8, 11},
    {0, 21, 0, 22, 6, 0, 0, 19, 0, 0, 0, 0, 0, 0, 12},
    {0, 21, 0, 22, 0, 6, 0, 19, 0, 0, 0, 0, 0, 0, 13},
    {0, 21, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 14},
    {0, 18, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15},
};

int char_class(unsigned char c) {
  switch (c) {
    case '\0': return 1;
    case '\t': case '\r': case ' ': return 2;
    case '\n': return 3;
    case '"': return 4;
    case '\'': return 5;
    case '/': return 6;
    case '\\': return 7;
    case ':': return 8;
    case '[': return 9;
    case ']': return 10;
    case '{': return 11;
    case '}': return 12;
    case ',': return 13;
    default: return 0;
  }
}

// Checks the table once; false when a row is out of place.
bool json_check_sym_table() {
  for (long i = 0; i < kStates; ++i) {
    if (kTable[i][kClasses] != i) {
      PX_CORE(g_px, PX_ERR, "json", "err: json_check_sym_table() failed at index[%ld]. %s:%d\r\n", i);
      return false;
    }
  }
  return true;
}

bool table_ok() {
  static const bool ok = json_check_sym_table();
  return ok;
}

// The decoder's position, shared by all recursive calls of one decode.
struct cursor {
  const char *pos;
  const char *end;
  const char *line_start;
  long line;
  int depth;
};

// The one place where pos moves, so line and line_start stay in step with it. It stops at end, so
// a caller may ask for two bytes when only one is left.
void advance(cursor *ref, long n) {
  for (long i = 0; i < n && ref->pos < ref->end; ++i) {
    if (*ref->pos++ == '\n') {
      ++ref->line;
      ref->line_start = ref->pos;
    }
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at s; -1 when one is not.
long hex_run(const char *s, int digits) {
  long v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Unescapes n bytes of s into out (never longer than the input); returns
// the length written.
size_t unescape(const char *s, size_t n, char *out) {
  size_t o = 0;
  size_t i = 0;
  while (i < n) {
    if (s[i] != '\\' || i + 1 >= n) {
      out[o++] = s[i++];
      continue;
    }
    const char e = s[i + 1];
    // strchr also finds the terminating zero of its list, so an escaped zero byte needs the
    // separate test of e below.
    const char *simple = strchr("\"'/\\bfnrt", e);
    if (e != '\0' && simple != nullptr) {
      static const char kSimpleOut[] = "\"'/\\\b\f\n\r\t";
      out[o++] = kSimpleOut[simple - "\"'/\\bfnrt"];
      i += 2;
    } else if (is_octal(e)) {
      // Takes up to three octal digits while the value fits a byte. \101 gives 1, then 8, then 65,
      // which is 'A'; \400 stops at 32 because 256 is too large, and its last '0' is copied as
      // text.
      unsigned v = static_cast<unsigned>(e - '0');
      size_t j = i + 2;
      if (j < n && is_octal(s[j])) {
        v = v * 8 + static_cast<unsigned>(s[j++] - '0');
        if (j < n && is_octal(s[j]) && v * 8 + static_cast<unsigned>(s[j] - '0') <= 255) {
          v = v * 8 + static_cast<unsigned>(s[j++] - '0');
        }
      }
      out[o++] = static_cast<char>(v);
      i = j;
    } else if (e == 'x' && i + 4 <= n && hex_run(s + i + 2, 2) >= 0) {
      out[o++] = static_cast<char>(hex_run(s + i + 2, 2));
      i += 4;
    } else if (e == 'u' && i + 6 <= n && hex_run(s + i + 2, 4) >= 0) {
      const long v = hex_run(s + i + 2, 4);
      if (v < 256) {
        out[o++] = static_cast<char>(v);
      } else {
        out[o++] = static_cast<char>(0xE0 + (v >> 12));
        out[o++] = static_cast<char>(0x80 + ((v >> 6) & 63));
        out[o++] = static_cast<char>(0x80 + (v & 63));
      }
      i += 6;
    } else {
      out[o++] = s[i++];  // the backslash stays; the next byte is read as is
    }
  }
  return o;
}

// Creates a node of the given type under parent, with its name and (for
// value types) its value unescaped. Returns kOk or kNoMemory / kSyntax.
int new_node(json_node *parent, uint32_t type, const char *name, size_t name_len, const char *value,
             size_t value_len, json_node **out) {
  *out = nullptr;
  if (parent != nullptr && parent->type != JSON_OBJECT && parent->type != JSON_ARRAY) {
    if (PX_GUARD(g_px, PX_ERR)) {
      PX_PRINT("err: json__new_object() failed with invalid parent type. %s:%ld\r\n", "json",
               static_cast<long>(__LINE__));
    }
    return kSyntax;
  }
  // One block holds the node and then its name, so freeing the node frees both. calloc leaves the
  // links, the count and the value empty.
  auto *node = static_cast<json_node *>(calloc(1, sizeof(json_node) + name_len + 1));
  if (node == nullptr) return kNoMemory;
  node->type = type;
  node->name.data = reinterpret_cast<char *>(node + 1);
  node->name.len = static_cast<uint32_t>(unescape(name, name_len, node->name.data));
  node->name.data[node->name.len] = '\0';
  if (type == JSON_BARE || type == JSON_STRING) {
    char *text = static_cast<char *>(malloc(value_len + 1));
    if (text == nullptr) {
      free(node);
      return kNoMemory;
    }
    node->value.data = text;
    node->value.len = static_cast<uint32_t>(unescape(value, value_len, text));
    text[node->value.len] = '\0';
  }
  // Linking comes last, when nothing can fail any more, so the early returns leave the parent
  // untouched.
  if (parent != nullptr) {
    node->parent = parent;
    if (parent->children == nullptr) {
      node->prev = node;
      node->next = node;
      parent->children = node;
    } else {
      // The first child's prev is the last child, so appending needs no walk. With a and b in the
      // ring, c goes between b and a, and the first child stays a.
      json_node *last = parent->children->prev;
      node->prev = last;
      node->next = parent->children;
      last->next = node;
      parent->children->prev = node;
    }
    ++parent->child_count;
  }
  *out = node;
  return kOk;
}

// Clamps a length to 0..limit for the "%*.*s" pairs. A negative precision would count as none and
// let the output run on to the next zero byte.
long shown(long available, long limit) { return available < limit ? (available < 0 ? 0 : available) : limit; }

// Leading values of every json__decode message.
#define JSON_DECODE_HEAD                                                                            \
  "err:json__decode(ref[%p{lines_index[%ld]}], parent[%p], name_len[%ld], name[%p{%*.*s}], "         \
  "text_end[%p{%ld}], text[%p{%*.*s}]) "
#define JSON_DECODE_ARGS                                                                             \
  static_cast<void *>(ref), ref->line, static_cast<void *>(parent), name_len,                       \
      static_cast<const void *>(name), name_show, name_show, name != nullptr ? name : "",           \
      static_cast<const void *>(ref->end), static_cast<long>(ref->end - text), static_cast<const void *>(text), \
      text_show, text_show, text

// Decodes one value from ref->pos as a child of parent (or as the root)
// named name. Returns kOk, with the node created (or null) in *made when
// made is given, or kSyntax, kIncomplete or kNoMemory; on failure the node
// this call created is destroyed again.
int json__decode(cursor *ref, json_node *parent, const char *name, long name_len, json_node **made) {
  const char *const text = ref->pos;
  const int name_show = static_cast<int>(shown(name_len, kShowName));
  const int text_show = static_cast<int>(shown(ref->end - text, kShowText));
  json_node *self = nullptr;
  int state = 0;
  int saved_state = 0;
  const char *value_start = nullptr;
  const char *member = nullptr;
  long member_len = 0;
  int rc = kOk;

  // The root is depth 1, so 512 nested arrays are accepted when the innermost is empty, and
  // anything inside that one is refused. The same limit bounds the recursion of json_destroy on
  // the finished tree.
  if (++ref->depth > kMaxDepth) {
    --ref->depth;
    const int bad_show = static_cast<int>(shown(ref->end - ref->pos, kShowText));
    PX_CORE(g_px, PX_ERR, "json", JSON_DECODE_HEAD "failed meet err json string[%ld: %*.*s]. %s:%d\r\n",
            JSON_DECODE_ARGS, static_cast<long>(ref->pos - ref->line_start), bad_show, bad_show, ref->pos);
    return kSyntax;
  }

  // For {a:1}: '{' makes the object and enters state 1; 'a' starts the name in state 3; ':' first
  // ends the name, unread, then in state 6 starts a nested call. That call takes '1' into state
  // 11, meets '}', makes the node and leaves '}' for this level, which is in state 7 and closes
  // the object.
  for (;;) {
    const char *p = ref->pos;
    // The end of the text counts as a zero byte, so *p is not read there and both are handled by
    // the same column.
    const int cls = p < ref->end ? char_class(static_cast<unsigned char>(*p)) : 1;
    switch (kTable[state][cls]) {
      case 0:
        advance(ref, 1);
        break;
      case 1:
      case 3: {
        const bool object = kTable[state][cls] == 1;
        rc = new_node(parent, object ? JSON_OBJECT : JSON_ARRAY, name, static_cast<size_t>(name_len), nullptr, 0,
                      &self);
        if (rc != kOk) {
          if (object) {
            PX_CORE(g_px, PX_ERR, "json", JSON_DECODE_HEAD "failed when json__new_object(object). %s:%d\r\n",
                    JSON_DECODE_ARGS);
          } else {
            PX_CORE(g_px, PX_ERR, "json", JSON_DECODE_HEAD "failed when json__new_object(array). %s:%d\r\n",
                    JSON_DECODE_ARGS);
          }
          goto fail;
        }
        advance(ref, 1);
        state = object ? 1 : 8;
        break;
      }
      case 2:
      case 4:
        advance(ref, 1);
        goto done;
      case 5:
        value_start = p + 1;
        state = *p == '"' ? 12 : 13;
        advance(ref, 1);
        break;
      case 6:
      case 8: {
        const bool quoted = kTable[state][cls] == 6;
        rc = new_node(parent, quoted ? JSON_STRING : JSON_BARE, name, static_cast<size_t>(name_len), value_start,
                      static_cast<size_t>(p - value_start), &self);
        if (rc != kOk) {
          PX_CORE(g_px, PX_ERR, "json", JSON_DECODE_HEAD "failed when json__new_string_object(). %s:%d\r\n",
                  JSON_DECODE_ARGS);
          goto fail;
        }
        // A bare value stops at a byte that may belong to the enclosing level, such as ',' or '}',
        // so only a closing quote is consumed.
        if (quoted) advance(ref, 1);
        goto done;
      }
      case 7:
        value_start = p;
        state = 11;
        break;
      case 9:
        member = p;
        advance(ref, 1);
        state = 3;
        break;
      case 10:
        // The byte that ended the name stays unread: it may be the ':' or the start of a comment,
        // and state 6 handles both.
        member_len = p - member;
        state = 6;
        break;
      case 11:
        member = p + 1;
        state = *p == '"' ? 4 : 5;
        advance(ref, 1);
        break;
      case 12:
        member_len = p - member;
        advance(ref, 1);
        state = 6;
        break;
      case 13:
        advance(ref, 1);
        // {a:} is accepted: the nested call meets '}', returns kOk without a node, and the member
        // is left out of the object.
        rc = json__decode(ref, self, member, member_len, nullptr);
        if (rc != kOk) goto fail;
        member = nullptr;
        member_len = 0;
        state = 7;
        break;
      case 14:
        advance(ref, 1);
        state = 2;
        break;
      case 15:
        rc = json__decode(ref, self, nullptr, 0, nullptr);
        if (rc != kOk) goto fail;
        state = 10;
        break;
      case 16:
        advance(ref, 1);
        state = 9;
        break;
      case 17:
        if (p + 1 >= ref->end) goto incomplete;
        if (p[1] != '/' && p[1] != '*') goto syntax;
        saved_state = state;
        state = p[1] == '/' ? 15 : 14;
        advance(ref, 2);
        break;
      case 18:
        // A '/' inside a block comment closes it only right after '*'. State 15 gets here on a
        // line feed or at the end of the text.
        if (state == 14 && p[-1] != '*') {
          advance(ref, 1);
          break;
        }
        advance(ref, 1);  // a no-op at the end of the text
        state = saved_state;
        break;
      case 19:
        // Skips the escaped byte too, so an escaped quote does not close the string. If the
        // backslash is the last byte, advance stops at the end and the next turn reports the text
        // as not complete.
        advance(ref, 2);
        break;
      case 20:
        // Only spaces or comments came before a closing bracket or the end. At the root this gives
        // null with kOk, so json_decode prints no message.
        goto done;
      case 21:
        goto incomplete;
      default:
        goto syntax;
    }
  }

syntax : {
  const int bad_show = static_cast<int>(shown(ref->end - ref->pos, kShowText));
  PX_CORE(g_px, PX_ERR, "json", JSON_DECODE_HEAD "failed meet err json string[%ld: %*.*s]. %s:%d\r\n",
          JSON_DECODE_ARGS, static_cast<long>(ref->pos - ref->line_start), bad_show, bad_show, ref->pos);
  rc = kSyntax;
  goto fail;
}
incomplete:
  PX_CORE(g_px, PX_ERR, "json", JSON_DECODE_HEAD "not complete. %s:%d\r\n", JSON_DECODE_ARGS);
  rc = kIncomplete;
fail:
  // Frees the children made so far and unlinks this node from its parent, so the outer levels,
  // failing in turn, do not meet it again.
  if (self != nullptr) json_destroy(self);
  --ref->depth;
  return rc;
done:
  --ref->depth;
  if (made != nullptr) *made = self;
  return kOk;
}

#undef JSON_DECODE_HEAD
#undef JSON_DECODE_ARGS

}  // namespace

json_node *json_decode(long text_len, const char *text) {
  const char *reason = nullptr;
  json_node *root = nullptr;
  if (text_len < 0 || (text_len > 0 && text == nullptr)) {
    reason = "invalid param";
  } else if (text_len == 0) {
    return nullptr;
  } else if (!table_ok()) {
    reason = "sym init failed";
  } else {
    cursor ref{text, text + text_len, text, 0, 0};
    if (json__decode(&ref, nullptr, nullptr, 0, &root) != kOk) reason = "decode failed";
  }
  if (reason != nullptr) {
    const int show = static_cast<int>(text != nullptr ? shown(text_len, kShowRoot) : 0);
    PX_CORE(g_px, PX_ERR, "json", "err: json_decode(text_len[%ld], text[%*.*s]) %s. %s:%d\r\n", text_len, show, show,
            text != nullptr ? text : "", reason);
  }
  return root;
}

int json_destroy(json_node *node) {
  if (node == nullptr) return 0;
  if (node->type > JSON_ARRAY) {
    PX_CORE(g_px, PX_ERR, "json", "err: json_destroy(%p{type[%ld]}) failed with invalid object type. %s:%d\r\n",
            static_cast<void *>(node), static_cast<long>(node->type));
    return -3;
  }
  if (node->type == JSON_OBJECT || node->type == JSON_ARRAY) {
    while (node->children != nullptr) {
      const int rc = json_destroy(node->children);
      if (rc != 0) return rc;
    }
  } else {
    free(node->value.data);
  }
  if (json_node *parent = node->parent) {
    if (parent->children == nullptr || parent->child_count == 0) {
      PX_CORE(g_px, PX_ERR, "json", "err: json_destroy(%p{type[%ld]}) failed with invalid parent-data. %s:%d\r\n",
              static_cast<void *>(node), static_cast<long>(node->type));
      return -4;
    }
    if (node->next == node) {
      parent->children = nullptr;
    } else {
      node->prev->next = node->next;
      node->next->prev = node->prev;
      if (parent->children == node) parent->children = node->next;
    }
    --parent->child_count;
  }
  free(node);
  return 0;
}

json_node *json_child_find(const json_node *node, const json_node *start, long name_len, const char *name) {
  if (node == nullptr || (node->type != JSON_OBJECT && node->type != JSON_ARRAY) || name_len <= 0 ||
      name == nullptr || node->children == nullptr) {
    return nullptr;
  }
  // start must be a child of node. To step through equal names, pass the last match as start; with
  // two children named a, the second leads back to the first, so a loop must remember where it
  // began.
  json_node *child = start != nullptr ? start->next : node->children;
  // child_count is at least 1 here, as children is not null, so the subtraction does not wrap.
  const uint32_t visits = start != nullptr ? node->child_count - 1 : node->child_count;
  for (uint32_t i = 0; i < visits; ++i, child = child->next) {
    if (static_cast<long>(child->name.len) == name_len && memcmp(child->name.data, name, child->name.len) == 0) {
      return child;
    }
  }
  return nullptr;
}

int json_value_get(const json_node *node, uint32_t *len, const char **data) {
  if (node == nullptr || len == nullptr || data == nullptr || node->type == JSON_OBJECT ||
      node->type == JSON_ARRAY || (node->value.len != 0 && node->value.data == nullptr)) {
    return -1;
  }
  *len = node->value.len;
  *data = node->value.data;
  return 0;
}
