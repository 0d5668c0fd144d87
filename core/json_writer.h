// Writing JSON: the one way the programs print or store JSON, which the
// reader (core/json.h) reads back. The writer puts the commas, quotes and
// escapes; callers say only what goes where.
//
//   json_writer w;
//   w.object().key("cid").value(3).key("name").value(name).end();
//
// Strings are quoted with '"', '\\' and control characters escaped; bytes
// of 0x80 and above are kept as they are (UTF-8 stays UTF-8, and a name
// from a damaged card is still shown as it stands).
//
// One writer per text; not for concurrent use.
#ifndef CORE_JSON_WRITER_H
#define CORE_JSON_WRITER_H

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

class json_writer {
 public:
  // spaced: ": " after names and ", " between elements, for texts people read.
  explicit json_writer(bool spaced = false) : spaced_(spaced) {}

  json_writer &object();
  json_writer &array();
  json_writer &end();  // closes the innermost object or array
  json_writer &key(const std::string &name);
  json_writer &value(const std::string &text);
  json_writer &value(const char *text) { return value(std::string(text)); }
  // Integers as numbers, bool as true or false; nothing else converts
  // (an enum or a pointer must say what it means).
  template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  json_writer &value(T n) {
    if (std::is_same<T, bool>::value) return bare(n ? "true" : "false");
    return bare(std::to_string(n));
  }
  // A number already written out, such as "12.500".
  json_writer &bare(const std::string &text);
  // The next element, or the closing bracket, starts a line indented by
  // indent spaces.
  json_writer &line(int indent);

  const std::string &text() const { return out_; }
  // Writes out what is written so far and forgets it, so that a long
  // listing goes out as it is found; the structure stays open.
  void flush(FILE *out);

 private:
  void element();  // before a value or a name: the comma and the line break
  void break_line();  // the line break asked for by line(), if any
  void open(char bracket);

  std::string out_;
  std::vector<char> open_;  // closing brackets of what is open
  bool first_ = true;       // nothing yet in the innermost container
  bool after_key_ = false;  // a name was written; its value comes next
  bool spaced_;
  int line_ = -1;           // pending indent of the next line, or -1
};

// s as a quoted JSON string.
std::string json_quote(const std::string &s);

#endif  // CORE_JSON_WRITER_H
