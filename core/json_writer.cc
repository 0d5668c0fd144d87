/*
 * Builds JSON text in out_ and puts in commas, line breaks and closing brackets itself. Names,
 * values and opening brackets go through element, which decides from first_ and after_key_ whether
 * a comma is due. line only records an indent, which the next element or closing bracket uses up.
 */
#include "core/json_writer.h"

std::string json_quote(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string q = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (u < 0x20) {
      q += "\\u00";
      q += hex[u >> 4];
      q += hex[u & 15];
    } else {
      q += c;
    }
  }
  return q + "\"";
}

void json_writer::break_line() {
  if (line_ < 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(line_), ' ');
  line_ = -1;
}

void json_writer::element() {
  // A value after its name needs no comma; key already wrote the one before the name.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // No space after the comma when a line break follows, so lines do not end in one.
  if (!first_) out_ += spaced_ && line_ < 0 ? ", " : ",";
  first_ = false;
  break_line();
}

void json_writer::open(char bracket) {
  element();
  out_ += bracket;
  open_.push_back(bracket == '{' ? '}' : ']');
  first_ = true;
}

json_writer &json_writer::object() {
  open('{');
  return *this;
}

json_writer &json_writer::array() {
  open('[');
  return *this;
}

json_writer &json_writer::end() {
  if (open_.empty()) return *this;
  break_line();
  out_ += open_.back();
  open_.pop_back();
  first_ = false;
  return *this;
}

json_writer &json_writer::key(const std::string &name) {
  element();
  out_ += json_quote(name);
  out_ += spaced_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

json_writer &json_writer::value(const std::string &text) {
  element();
  out_ += json_quote(text);
  return *this;
}

json_writer &json_writer::bare(const std::string &text) {
  element();
  out_ += text;
  return *this;
}

json_writer &json_writer::line(int indent) {
  line_ = indent;
  return *this;
}

void json_writer::flush(FILE *out) {
  fwrite(out_.data(), 1, out_.size(), out);
  out_.clear();
}
