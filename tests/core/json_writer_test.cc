/*
 * Checks the JSON writer from two sides. Strings are written and then decoded again with the
 * project's own reader, while separators, nesting and number forms are compared with exact text.
 * The order of calls alone builds the structure: object() and array() open a level, and end()
 * closes the innermost one.
 */
#include "core/json_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

// The value is copied before json_destroy, so the result does not depend on the tree. The two
// marker texts tell undecodable text apart from a missing name.
std::string read_back(const std::string &text, const char *name) {
  json_node *root = json_decode(static_cast<long>(text.size()), text.data());
  if (root == nullptr) return "<not read>";
  const json_node *n = json_child_find(root, nullptr, static_cast<long>(strlen(name)), name);
  uint32_t len = 0;
  const char *data = nullptr;
  std::string v = n != nullptr && json_value_get(n, &len, &data) == 0 ? std::string(data, len) : "<none>";
  json_destroy(root);
  return v;
}

TEST(JsonWriter, StringsReadBackAsWritten) {
  for (const std::string &s : {std::string("plain"), std::string("q\"b\\s/"), std::string("tab\tnl\ncr\r\x01\x1f"),
                               std::string("caf\xc3\xa9"), std::string("\xff\xfe not UTF-8"), std::string()}) {
    json_writer w;
    w.object().key("v").value(s).end();
    EXPECT_EQ(read_back(w.text(), "v"), s) << w.text();
    EXPECT_EQ(w.text().find_first_of("\n\r\t"), std::string::npos) << w.text();
  }
  EXPECT_EQ(json_quote(std::string("a\x01\"", 3)), "\"a\\u0001\\\"\"");
}

TEST(JsonWriter, CommasNestingAndNumbers) {
  json_writer w;
  w.object().key("n").value(UINT64_MAX).key("i").value(-3).key("b").value(false).key("byte").value(uint8_t{200});
  // The first two end() calls close the empty array and the empty object, the third closes "a"
  // itself.
  w.key("a").array().value(1).array().end().object().end().value("x").end();
  w.key("e").object().end().key("d").bare("1.500").end();
  EXPECT_EQ(w.text(), "{\"n\":18446744073709551615,\"i\":-3,\"b\":false,\"byte\":200,\"a\":[1,[],{},\"x\"],\"e\":{},\"d\":1.500}");
}

TEST(JsonWriter, SpacedWithLines) {
  json_writer w(true);
  // The comma for the second key still lands before the line break, although line(2) is called
  // before key("l").
  w.object().line(2).key("k").value(1).line(2).key("l").array().value(1).value(2).end().line(0).end();
  EXPECT_EQ(w.text(), "{\n  \"k\": 1,\n  \"l\": [1, 2]\n}");
}

TEST(JsonWriter, FlushKeepsTheStructureOpen) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  json_writer w;
  w.array().value(1);
  w.flush(f);
  // The comma before 2 depends on state kept across the first flush: "[1" goes out first, then
  // ",2]", five bytes together.
  w.value(2).end().flush(f);
  rewind(f);
  char buf[32] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 5u);
  fclose(f);
  EXPECT_STREQ(buf, "[1,2]");
}

}  // namespace
