/*
 * Tests a lenient JSON decoder that builds a tree of nodes, and the functions that search, read
 * and release it. The children of a node form a ring through next and prev, with the parent
 * pointing at the first and holding the count. Helpers wrap decoding, reading a value and finding
 * a child by name. Destroying the root releases the tree, while destroying a child first takes it
 * out of its parent's ring.
 */
#include "core/json.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The length is passed along, so a text with a zero byte in it reaches the decoder whole.
json_node *decode(const std::string &text) { return json_decode(static_cast<long>(text.size()), text.data()); }

std::string value_of(const json_node *node) {
  uint32_t len = 0;
  const char *data = nullptr;
  // Nodes without a value, and a null node from a failed search, end up here, so
  // value_of(child(...)) may be called without a check in between.
  if (json_value_get(node, &len, &data) != 0) return "<none>";
  return std::string(data, len);
}

json_node *child(const json_node *node, const char *name) {
  return json_child_find(node, nullptr, static_cast<long>(strlen(name)), name);
}

std::vector<const json_node *> children(const json_node *node) {
  std::vector<const json_node *> out;
  const json_node *c = node->children;
  // The walk goes by count because the ring has no null at its end. With a count of 0 the pointer
  // is never followed.
  for (uint32_t i = 0; i < node->child_count; ++i, c = c->next) out.push_back(c);
  return out;
}

TEST(Json, OwnerIdText) {
  // The doubled backslashes pass \x12 on as four characters, so it is the decoder that turns them
  // into one byte.
  json_node *root = decode("{id:\"IPC\\x12\\x34\\x56\\x78\"}");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->type, JSON_OBJECT);
  ASSERT_EQ(root->child_count, 1u);
  const json_node *id = child(root, "id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->type, JSON_STRING);
  EXPECT_EQ(value_of(id), std::string("IPC\x12\x34\x56\x78"));
  EXPECT_EQ(json_destroy(root), 0);
}

TEST(Json, LenientMixedTree) {
  json_node *root = decode("{'a':'x', \"b\": [1, true, {c:null}]}");
  ASSERT_NE(root, nullptr);
  const auto top = children(root);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_STREQ(top[0]->name.data, "a");
  EXPECT_EQ(top[0]->type, JSON_STRING);
  EXPECT_EQ(value_of(top[0]), "x");
  EXPECT_STREQ(top[1]->name.data, "b");
  ASSERT_EQ(top[1]->type, JSON_ARRAY);
  const auto items = children(top[1]);
  ASSERT_EQ(items.size(), 3u);
  // Numbers, true and null all have the type JSON_BARE and keep their text; the decoder does not
  // tell them apart.
  EXPECT_EQ(items[0]->type, JSON_BARE);
  EXPECT_EQ(value_of(items[0]), "1");
  EXPECT_EQ(items[0]->name.len, 0u);
  EXPECT_EQ(value_of(items[1]), "true");
  ASSERT_EQ(items[2]->type, JSON_OBJECT);
  const json_node *c = child(items[2], "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, JSON_BARE);
  EXPECT_EQ(value_of(c), "null");
  EXPECT_EQ(c->parent, items[2]);
  EXPECT_EQ(json_destroy(root), 0);
}

TEST(Json, EmptyContainersCommentsAndTrailingText) {
  // Decoding ends with the bracket that closes the root, so whatever follows is ignored. The text
  // with a zero byte needs its length of 10 spelled out, or the string would end at that byte.
  const std::string texts[] = {"{}", "[]", " { } ", "{a:/*x*/1}", "{a:1 // note\n}", "// lead\n[1]",
                               std::string("{a:1}\0junk", 10), "{a:1} tail", "/* a * b **/{}"};
  for (const std::string &text : texts) {
    json_node *root = decode(text);
    ASSERT_NE(root, nullptr) << text;
    EXPECT_EQ(json_destroy(root), 0);
  }
  json_node *obj = decode("{a:/*x*/1}");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(value_of(child(obj, "a")), "1");
  json_destroy(obj);
}

TEST(Json, Failures) {
  // The number in a message is the offset where decoding stopped, followed by the rest of the
  // text: in "{a:1,}" offset 5 is the closing brace. The long run of brackets must be refused as
  // an error and not reported as incomplete, which shows that nesting is limited.
  struct {
    std::string text;
    const char *message;
  } const cases[] = {
      {"{a:1,}", "failed meet err json string[5: }]"},
      {"[1,2,]", "failed meet err json string[5: ]]"},
      {"{a:1", "not complete"},
      {"{a:'x\ny'}", "failed meet err json string[5: \ny'}]"},
      {"{a:\"x\n\"}", "failed meet err json string"},
      {"[1 2]", "failed meet err json string[3: 2]]"},
      {"{a:1 /", "not complete"},
      {"{a:1 /x}", "failed meet err json string"},
      {"{a:1 /* open", "not complete"},
      {"{a b:1}", "failed meet err json string"},
      {std::string(100000, '['), "failed meet err json string"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(decode(c.text), nullptr) << c.text;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << c.text << "\n" << out;
    EXPECT_NE(out.find(") decode failed. json:"), std::string::npos) << out;
  }
  testing::internal::CaptureStdout();
  // Empty or blank input returns null silently, even with a null pointer; only a null pointer with
  // a length above 0 is reported.
  EXPECT_EQ(json_decode(0, ""), nullptr);
  EXPECT_EQ(json_decode(0, nullptr), nullptr);
  EXPECT_EQ(json_decode(3, "   "), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(json_decode(4, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("err: json_decode(text_len[4], text[]) invalid param. json:"),
            std::string::npos);
}

TEST(Json, Escapes) {
  struct {
    const char *text;
    std::string value;
  } const cases[] = {
      {R"({v:"\u00e9"})", "\xe9"},
      {R"({v:"\u4e2d"})", "\xe4\xb8\xad"},
      {R"({v:"\q"})", "\\q"},
      {R"({v:"say \"hi\""})", "say \"hi\""},
      {R"({v:'it\'s'})", "it's"},
      {R"({v:"\101\60\0z"})", std::string("A0\0z", 4)},
      {R"({v:"\477"})", "'7"},  // \47 then 7: a third digit would pass 255
      {R"({v:"\x4g"})", "\\x4g"},
      {R"({v:"\u12"})", "\\u12"},
      {R"({v:"\b\f\n\r\t\/\\"})", "\b\f\n\r\t/\\"},
      {R"({v:ab\x})", "<bare>"},
  };
  for (const auto &c : cases) {
    // Keeps the message of the one failing case out of the test output; the captured text is not
    // used.
    testing::internal::CaptureStdout();
    json_node *root = json_decode(static_cast<long>(strlen(c.text)), c.text);
    testing::internal::GetCapturedStdout();
    if (c.value == "<bare>") {
      EXPECT_EQ(root, nullptr);  // a backslash cannot stand in a bare word
      continue;
    }
    ASSERT_NE(root, nullptr) << c.text;
    EXPECT_EQ(value_of(child(root, "v")), c.value) << c.text;
    json_destroy(root);
  }
  // Escapes in names are decoded too, so the lookup uses the plain name.
  json_node *named = decode(R"({"a\u0062":1})");
  ASSERT_NE(named, nullptr);
  EXPECT_NE(child(named, "ab"), nullptr);
  json_destroy(named);
}

TEST(Json, FindValueAndDestroyChild) {
  json_node *root = decode("{a:1, b:2, a:3}");
  ASSERT_NE(root, nullptr);
  json_node *first = child(root, "a");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(value_of(first), "1");
  // The search starts after the given node, which is how duplicate names are reached one by one.
  json_node *second = json_child_find(root, first, 1, "a");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(value_of(second), "3");
  // The search wraps around the ring, so a loop over duplicates has to stop when it meets its
  // first match again; it will not get null.
  EXPECT_EQ(json_child_find(root, second, 1, "a"), first);  // once around
  EXPECT_EQ(json_child_find(root, nullptr, 0, "a"), nullptr);
  EXPECT_EQ(json_child_find(root, nullptr, 1, "A"), nullptr);
  // This node is a plain value without children, so there is nothing to search.
  EXPECT_EQ(json_child_find(first, nullptr, 1, "a"), nullptr);

  uint32_t len = 0;
  const char *data = nullptr;
  // An object has no value of its own, so reading one fails.
  EXPECT_EQ(json_value_get(root, &len, &data), -1);
  EXPECT_EQ(json_value_get(nullptr, &len, &data), -1);
  EXPECT_EQ(json_value_get(first, nullptr, &data), -1);

  // Destroying a child unlinks it; the ring and the count stay right.
  EXPECT_EQ(json_destroy(root->children), 0);
  ASSERT_EQ(root->child_count, 2u);
  EXPECT_STREQ(root->children->name.data, "b");
  EXPECT_EQ(root->children->prev, second);
  EXPECT_EQ(json_destroy(second), 0);
  EXPECT_EQ(root->child_count, 1u);
  // A single child is its own neighbour in the ring.
  EXPECT_EQ(root->children->next, root->children);

  // This node lives on the stack, so the type check has to refuse it before anything is freed.
  json_node bad{};
  bad.type = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(json_destroy(&bad), -3);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("type[7]}) failed with invalid object type."),
            std::string::npos);
  EXPECT_EQ(json_destroy(root), 0);
}

}  // namespace
