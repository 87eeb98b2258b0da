// key=value logging: one line per event on standard output, naming the caller's file and line.
//
// A line reads "at=<file>:<line>  k1=v1 k2=v2". Keys and values print as their plain text:
// text as is, integers in decimal, floating point in the shortest form that reads back exactly,
// an Error by its message, nullptr or an empty optional as <nil>, durations as 1.5s, times as
// RFC 3339, lists as [a b c]. A type of your own prints through one of two functions declared
// next to it (found by argument-dependent lookup):
//   std::string logText(const T&);   // its own text form
//   auto logFields(const T&);        // std::tuple of its fields, printed as {f1 f2 ...}
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace kelvane::log {

// Where a logging call was made. Built implicitly from the context argument, so the location
// recorded is the one of the code that called printkv, fatalkv or error.
struct At {
  At(const Context& c, std::source_location l = std::source_location::current()) : ctx(c), loc(l) {}
  const Context& ctx;
  std::source_location loc;
};

// printkv(ctx, "at", "markDone", "outcome", "no_job_row", "repo", slug);
template <class... Pairs>
void printkv(At at, const Pairs&... pairs);

// Like printkv, then ends the process with exit status 1.
template <class... Pairs>
[[noreturn]] void fatalkv(At at, const Pairs&... pairs);

// Logs err under the key "error"; with words, "<words>: <message>" instead.
template <class... Words>
void error(At at, const Error& err, const Words&... words);

// Sends the lines to fd instead of standard output (for tests); returns the previous fd.
int setOutputFd(int fd);

namespace detail {

// Poison pills: only the customisation functions found by argument-dependent lookup count.
void logText() = delete;
void logFields() = delete;

template <class T>
concept HasLogText = requires(const T& v) {
  { logText(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasLogFields = requires(const T& v) {
  std::tuple_size<decltype(logFields(v))>::value;
};

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

void appendInt(std::string& out, long long v);
void appendUint(std::string& out, unsigned long long v);
void appendFloat(std::string& out, double v);
void appendFloat(std::string& out, float v);

// Appends v's plain text to out.
template <class T>
void appendPlain(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      out += v;
    }
  } else if constexpr (HasLogText<T>) {
    out += logText(v);
  } else if constexpr (TextLike<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    appendInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    appendUint(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    appendPlain(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    appendFloat(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    appendFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.message();
  } else if constexpr (IsDuration<T>::value) {
    out += formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    out += formatTime(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      appendPlain(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (HasLogFields<T>) {
    out += '{';
    std::apply(
        [&](const auto&... fields) {
          bool first = true;
          ((out += first ? "" : " ", first = false, appendPlain(out, fields)), ...);
        },
        logFields(v));
    out += '}';
  } else if constexpr (std::ranges::input_range<const T>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      appendPlain(out, item);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0,
                  "no plain text for this type: declare logText or logFields next to it");
  }
}

template <class T>
std::string plain(const T& v) {
  std::string out;
  appendPlain(out, v);
  return out;
}

// Formats the pairs (an odd count gets the log-error pair) and writes the line with one write.
void writeLine(const std::source_location& loc, std::span<const std::string> items);
[[noreturn]] void exitFatal();

}  // namespace detail

template <class... Pairs>
void printkv(At at, const Pairs&... pairs) {
  const std::string items[] = {detail::plain(pairs)..., std::string()};
  detail::writeLine(at.loc, std::span(items, sizeof...(Pairs)));
}

template <class... Pairs>
void fatalkv(At at, const Pairs&... pairs) {
  const std::string items[] = {detail::plain(pairs)..., std::string()};
  detail::writeLine(at.loc, std::span(items, sizeof...(Pairs)));
  detail::exitFatal();
}

template <class... Words>
void error(At at, const Error& err, const Words&... words) {
  std::string text;
  if constexpr (sizeof...(Words) > 0) {
    // Words join as fmt's Sprint would: a space only between two operands that are not text.
    bool prevText = true;
    bool first = true;
    (
        [&](const auto& w) {
          constexpr bool isText = detail::TextLike<std::decay_t<decltype(w)>>;
          if (!first && !isText && !prevText) text += ' ';
          detail::appendPlain(text, w);
          prevText = isText;
          first = false;
        }(words),
        ...);
    text += ": ";
  }
  text += err.message();
  const std::string items[] = {"error", std::move(text)};
  detail::writeLine(at.loc, items);
}

}  // namespace kelvane::log
