// printf-style formatting with the verbs the service's messages use:
// %s and %d print a value, %v prints it in plain form (lists as [a b c]), %#v in full
// detail with field names, %w prints a wrapped error as %v, %% prints a percent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace qpm::gofmt {

// Plain forms.
void AppendPlain(std::string& out, std::string_view v);
void AppendPlain(std::string& out, const std::string& v);
void AppendPlain(std::string& out, const char* v);
void AppendPlain(std::string& out, bool v);
void AppendPlain(std::string& out, long long v);
void AppendPlain(std::string& out, unsigned long long v);
void AppendPlain(std::string& out, double v);
void AppendPlain(std::string& out, const Error& v);
void AppendPlain(std::string& out, const Status& v);

template <std::integral T>
  requires(!std::same_as<T, bool>)
void AppendPlain(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    AppendPlain(out, static_cast<long long>(v));
  } else {
    AppendPlain(out, static_cast<unsigned long long>(v));
  }
}

template <typename T>
void AppendPlain(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendPlain(out, list[i]);
  }
  out += ']';
}

template <typename K, typename V>
void AppendPlain(std::string& out, const std::map<K, V>& map) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ' ';
    first = false;
    AppendPlain(out, k);
    out += ':';
    AppendPlain(out, v);
  }
  out += ']';
}

// Detailed forms: texts quoted, errors and records with their type and field names.
void AppendQuoted(std::string& out, std::string_view v);
void AppendDetailed(std::string& out, std::string_view v);
void AppendDetailed(std::string& out, const std::string& v);
void AppendDetailed(std::string& out, const char* v);
void AppendDetailed(std::string& out, const Error& v);
void AppendDetailed(std::string& out, const Status& v);

template <typename T>
void AppendDetailed(std::string& out, const T& v) {
  AppendPlain(out, v);
}

// A type-erased reference to one argument, formatted only when the verb asks for it.
struct Arg {
  const void* value;
  void (*plain)(std::string&, const void*);
  void (*detailed)(std::string&, const void*);
};

template <typename T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p) { AppendPlain(out, *static_cast<const T*>(p)); },
             [](std::string& out, const void* p) { AppendDetailed(out, *static_cast<const T*>(p)); }};
}

std::string FormatArgs(std::string_view format, const Arg* args, size_t count);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const Arg list[] = {MakeArg(args)...};
    return FormatArgs(format, list, sizeof...(A));
  }
}

// A duration in nanoseconds in the unit-suffixed form operators read: 1.503ms, 523.4µs, 2m3s.
std::string Duration(int64_t nanoseconds);

// Go's quoting of a text: backslash escapes, non-printable bytes as \x.., valid UTF-8 kept.
std::string Quote(std::string_view v);

}  // namespace qpm::gofmt
