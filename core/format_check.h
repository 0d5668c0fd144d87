// Compile-time check of a printf_ex format against its argument types.
//
// The log formats carry "%I64u", which the compiler's own printf checking
// reads as glibc's 'I' flag with a width of 64, so they are checked here
// instead. Rules follow the compiler's: a conversion takes an argument of
// its own width (signedness may differ), "%ld"/"%lu" a long, "%lld" and
// "%I64u" a 64-bit integer, '*' an int, "%s" a character pointer, "%p" any
// pointer.
#ifndef CORE_FORMAT_CHECK_H
#define CORE_FORMAT_CHECK_H

#include <cstddef>
#include <type_traits>

namespace px_format {

enum kind { k_int, k_long, k_64, k_double, k_cstr, k_ptr, k_other };

template <class T>
constexpr kind kind_of() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return k_ptr;
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    return (std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
            std::is_same_v<P, unsigned char>)
               ? k_cstr
               : k_ptr;
  } else if constexpr (std::is_enum_v<U>) {
    return kind_of<std::underlying_type_t<U>>();
  } else if constexpr (std::is_integral_v<U>) {
    if (sizeof(U) <= sizeof(int)) return k_int;  // default promotions
    if (std::is_same_v<U, long> || std::is_same_v<U, unsigned long>) return k_long;
    return k_64;
  } else if constexpr (std::is_floating_point_v<U>) {
    return k_double;
  } else {
    return k_other;
  }
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks the format; returns true when the kinds match one for one.
template <size_t N>
constexpr bool check_kinds(const char *f, const kind (&args)[N], size_t count) {
  size_t ai = 0;
  for (size_t i = 0; f[i] != '\0'; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    while (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0') ++i;
    if (f[i] == '*') {
      if (ai >= count || args[ai++] != k_int) return false;
      ++i;
    }
    while (is_digit(f[i])) ++i;
    if (f[i] == '.') {
      ++i;
      if (f[i] == '*') {
        if (ai >= count || args[ai++] != k_int) return false;
        ++i;
      }
      while (is_digit(f[i])) ++i;
    }
    int len = 0;  // 0 none, 1 'l', 2 'll' or "I64", -1 'h'
    if (f[i] == 'I' && f[i + 1] == '6' && f[i + 2] == '4') {
      len = 2;
      i += 3;
    } else if (f[i] == 'l' && f[i + 1] == 'l') {
      len = 2;
      i += 2;
    } else if (f[i] == 'l') {
      len = 1;
      ++i;
    } else if (f[i] == 'h') {
      len = -1;
      ++i;
      if (f[i] == 'h') ++i;
    }
    if (ai >= count) return false;
    const kind a = args[ai++];
    switch (f[i]) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        if (len <= 0) {
          if (a != k_int) return false;
        } else if (len == 1) {
          if (a != k_long) return false;
        } else if (a != k_64 && a != k_long) {
          return false;
        }
        break;
      case 's':
        if (len != 0 || a != k_cstr) return false;
        break;
      case 'p':
        if (len != 0 || (a != k_ptr && a != k_cstr)) return false;
        break;
      case 'f': case 'g': case 'e': case 'G': case 'E':
        if (a != k_double) return false;
        break;
      default:
        return false;
    }
  }
  return ai == count;
}

template <class... Args>
constexpr bool check(const char *f) {
  constexpr kind kinds[] = {kind_of<Args>()..., k_other};
  return check_kinds(f, kinds, sizeof...(Args));
}

}  // namespace px_format

// A literal format as a type, so a function template can check it.
#define PX_FORMAT(FMT)                                     \
  [] {                                                     \
    struct px_fmt {                                        \
      static constexpr const char *text() { return FMT; }  \
    };                                                     \
    return px_fmt{};                                       \
  }()

#endif  // CORE_FORMAT_CHECK_H
