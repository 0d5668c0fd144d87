// Writing HTML: a text as element content or an attribute value.
//
// Safe for concurrent use by multiple threads.
#ifndef CORE_HTML_TEXT_H
#define CORE_HTML_TEXT_H

#include <string>

// text with '&', '<', '>', '"' and '\'' as character references.
std::string html_escape(const std::string &text);

#endif  // CORE_HTML_TEXT_H
