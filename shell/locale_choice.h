// The system language and the browser's UI locale chosen from it.
#ifndef SHELL_LOCALE_CHOICE_H
#define SHELL_LOCALE_CHOICE_H

#include <string>

// The language identifier of a POSIX locale name ("zh_CN.UTF-8" gives 2052,
// "pt_PT" 3094, "en_US" 1033); a language without its country gets the
// language's main identifier; "C", "POSIX" and unknown names give 1033.
int system_language_id(const std::string &locale_name);

// The browser's locale name for a language identifier (at most 9
// characters): the country's form where the browser has one ("en-GB"),
// else the language's ("de" for de_AT), else "en-US".
std::string browser_locale_name(int language_id);

#endif  // SHELL_LOCALE_CHOICE_H
