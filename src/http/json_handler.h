// JSON handlers: a plain function from a request record to a response record, served over HTTP.
//
// Values travel through nlohmann's conversions: a type with to_json/from_json found by
// argument-dependent lookup (for nlohmann::ordered_json, so keys keep their declared order)
// works with this header alone; lists, optionals, text, numbers and booleans of such types
// are handled here; any other type needs <nlohmann/json.hpp> where the handler is built.
// Matching keys regardless of case and ignoring unknown ones is the from_json's part.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"

namespace kelvane::http::json {

// The kind of a decoding error that refuses a string or key that cannot be text (a zero
// byte, invalid UTF-8): the client's mistake, whatever the error writer makes of the others.
extern const ErrorKind kNotText;

// Answers a failed call; given the request's context.
using ErrorWriter = std::function<void(const Context&, Response&, const Error&)>;

namespace detail {

using Json = nlohmann::ordered_json;

void setNull(Json& j);
void setBool(Json& j, bool v);
void setInt(Json& j, int64_t v);
void setUint(Json& j, uint64_t v);
void setDouble(Json& j, double v);
void setString(Json& j, std::string_view v);
void setArray(Json& j);
Json& pushBack(Json& arr);
void setObject(Json& j);
Json& member(Json& obj, std::string_view key);

// Builds a value through fill and returns its text with <, >, & escaped, or the error.
Result<std::string> encode(const std::function<void(Json&)>& fill);
// Reads the body (within its limit), parses the JSON value it holds and gives it to use;
// "bad request: …" on any failure, including exceptions thrown by use. Anything but white
// space after the value, a string or key holding a zero byte, and invalid UTF-8 are refused,
// the last two naming the field.
Status decode(Request& req, const std::function<void(const Json&)>& use);
// Content type, status, the text and a line feed; or, when encoding failed, the status alone
// and a log line.
void writeEncoded(const Context& ctx, Response& resp, int status, const Result<std::string>& text);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class J, class T>
void encodeValue(J& j, const T& v) {
  if constexpr (requires { to_json(j, v); }) {
    to_json(j, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      encodeValue(j, *v);
    } else {
      setNull(j);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    setBool(j, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    setInt(j, v);
  } else if constexpr (std::is_integral_v<T>) {
    setUint(j, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    setDouble(j, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    setString(j, v);
  } else if constexpr (IsVector<T>::value) {
    setArray(j);
    for (const auto& e : v) encodeValue(pushBack(j), e);
  } else if constexpr (IsStringMap<T>::value) {
    setObject(j);
    for (const auto& [k, e] : v) encodeValue(member(j, k), e);
  } else {
    j = v;  // nlohmann's own conversions; needs <nlohmann/json.hpp> here
  }
}

template <class J, class T>
void decodeValue(const J& j, T& v) {
  if constexpr (requires { from_json(j, v); }) {
    from_json(j, v);
  } else {
    j.get_to(v);  // nlohmann's own conversions; needs <nlohmann/json.hpp> here
  }
}

}  // namespace detail

// A list that was never filled (an empty optional) becomes an empty list, so that it is
// written as [] and not null; any other value is returned unchanged.
template <class T>
const T& array(const T& v) {
  return v;
}
template <class T, class A>
std::vector<T, A> array(const std::optional<std::vector<T, A>>& v) {
  return v ? *v : std::vector<T, A>();
}

// Decodes the JSON value of the request body into dest; only white space may follow it, and
// no string may hold a zero byte. Failure: "bad request: " and the decoder's message.
template <class T>
Status read(Request& req, T& dest) {
  return detail::decode(req, [&dest](const detail::Json& j) { detail::decodeValue(j, dest); });
}

// Answers status with value's JSON and a line feed, as "application/json; charset=utf-8";
// <, > and & inside strings are written as \u003c, \u003e, \u0026. array() is applied first.
template <class T>
void write(const Context& ctx, Response& resp, int status, const T& value) {
  const auto& v = array(value);
  detail::writeEncoded(ctx, resp, status,
                       detail::encode([&v](detail::Json& j) { detail::encodeValue(j, v); }));
}

// {"message":"ok"}
void writeOK(const Context& ctx, Response& resp);

namespace detail {

// The signature of a callable as std::function deduces it: R(A...). Variadic, overloaded or
// generic callables (and non-callables) have none.
template <class R, class... A>
struct Sig {
  using Ret = R;
  static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
Sig<R, A...> sigOf(std::function<R(A...)>);
template <class F>
concept HasSignature = requires(F f) {
  sigOf(std::function{f});
};
template <HasSignature F>
using SigOf = decltype(sigOf(std::function{std::declval<F>()}));

// A parameter that receives the request's context rather than the decoded body.
template <class P>
concept ContextParam =
    std::same_as<std::remove_cvref_t<P>, Context> || std::same_as<std::remove_cvref_t<P>, Request>;

// Several results, spelt as a pair or tuple (a value and its error is spelt Result<T>).
template <class T>
constexpr size_t resultCount = std::is_void_v<T> ? 0 : 1;
template <class... T>
constexpr size_t resultCount<std::tuple<T...>> = sizeof...(T);
template <class A, class B>
constexpr size_t resultCount<std::pair<A, B>> = 2;

// How many of the parameters take the decoded body.
template <class R, class... A>
constexpr size_t inputCount(Sig<R, A...>) {
  if constexpr (sizeof...(A) == 0) {
    return 0;
  } else {
    using First = std::tuple_element_t<0, std::tuple<A...>>;
    return sizeof...(A) - (ContextParam<First> ? 1 : 0);
  }
}

// The argument for parameter P: the request, its context, or the decoded input.
template <class P, class In>
decltype(auto) argFor(Request& req, Context& ctx, In& in) {
  if constexpr (std::same_as<std::remove_cvref_t<P>, Request>) {
    return (req);
  } else if constexpr (std::same_as<std::remove_cvref_t<P>, Context>) {
    return (ctx);
  } else {
    return std::move(in);
  }
}

// The type the body decodes into: the parameter that is not a context, or none.
struct NoInput {};
template <class... A>
struct InputOf {
  using type = NoInput;
};
template <class A>
struct InputOf<A> {
  using type = std::conditional_t<ContextParam<A>, NoInput, std::remove_cvref_t<A>>;
};
template <class C, class A>
struct InputOf<C, A> {
  using type = std::remove_cvref_t<A>;
};

// The answer for each kind of result.
inline void answer(const Context& ctx, Response& resp, const ErrorWriter& onError, Status st) {
  if (!st) return onError(ctx, resp, st.error());
  writeOK(ctx, resp);
}
template <class T>
void answer(const Context& ctx, Response& resp, const ErrorWriter& onError, Result<T> r) {
  if (!r) return onError(ctx, resp, r.error());
  write(ctx, resp, 200, *r);
}
template <class T>
void answer(const Context& ctx, Response& resp, const ErrorWriter&, const T& value) {
  write(ctx, resp, 200, value);
}

template <class F, class R, class... A>
void serve(const F& fn, const ErrorWriter& onError, Request& req, Response& resp, Sig<R, A...>) {
  Context ctx = req.context();
  typename InputOf<A...>::type in{};
  if constexpr (!std::same_as<decltype(in), NoInput>) {
    if (Status st = read(req, in); !st) return onError(ctx, resp, st.error());
  }
  if constexpr (std::is_void_v<R>) {
    fn(argFor<A>(req, ctx, in)...);
    writeOK(ctx, resp);
  } else {
    answer(ctx, resp, onError, fn(argFor<A>(req, ctx, in)...));
  }
}

}  // namespace detail

// Why fn's shape is not accepted, or nullptr. Accepted: an optional context first (Context,
// or the Request itself for functions that need more of it), then at most one input value;
// returning nothing, Status, a value, or Result<value>.
template <class F>
constexpr const char* shapeError() {
  if constexpr (!detail::HasSignature<F>) {
    return "need nonvariadic func in ";
  } else {
    using S = detail::SigOf<F>;
    if (detail::inputCount(S{}) > 1) return "too many params in ";
    if (detail::resultCount < typename S::Ret >> 2) return "need at most two return values in ";
    if (detail::resultCount<typename S::Ret> == 2) return "second return value must be error in ";
    return nullptr;
  }
}

// Serves fn: decodes the body into its input (a failure goes to onError), calls it with the
// request's context, and answers 200 with its value, or {"message":"ok"} when it has none;
// an error it returns goes to onError unchanged. A shape shapeError refuses does not compile.
template <class F>
Handler handler(F fn, ErrorWriter onError) {
  static_assert(shapeError<F>() == nullptr,
                "a JSON handler takes (context?, input?) and returns "
                "nothing, Status, a value or Result<value>");
  return [fn = std::move(fn), onError = std::move(onError)](Request& req, Response& resp) {
    detail::serve(fn, onError, req, resp, detail::SigOf<F>{});
  };
}

}  // namespace kelvane::http::json
