// JSON handlers: a plain function from a request record to a response record, served over HTTP.
//
// Values travel through nlohmann's conversions: a type with to_json/from_json found by
// argument-dependent lookup (for nlohmann::ordered_json, so keys keep their declared order)
// works with this header alone; lists, optionals, text, numbers and booleans of such types
// are handled here; any other type needs <nlohmann/json.hpp> where the handler is built.
// Matching keys regardless of case and ignoring unknown ones is the from_json's part.
#pragma once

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
// Reads the body (within its limit), parses the first JSON value in it and gives it to use;
// "bad request: …" on any failure, including exceptions thrown by use.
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

// Decodes the first JSON value of the request body into dest; whatever follows it is not
// read. Failure: "bad request: " and the decoder's message.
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

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};

template <class R, class... A>
struct FnTraitsBase {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr bool callable = true;
  static constexpr bool variadic = false;
};
template <class R, class... A>
struct VariadicTraits : FnTraitsBase<R, A...> {
  static constexpr bool variadic = true;
};

template <class R, class... A>
struct FnTraits<R (*)(A...)> : FnTraitsBase<R, A...> {};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraitsBase<R, A...> {};
template <class R, class... A>
struct FnTraits<R (*)(A..., ...)> : VariadicTraits<R, A...> {};
template <class R, class... A>
struct FnTraits<R(A...)> : FnTraitsBase<R, A...> {};
template <class R, class... A>
struct FnTraits<R(A..., ...)> : VariadicTraits<R, A...> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraitsBase<R, A...> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraitsBase<R, A...> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraitsBase<R, A...> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraitsBase<R, A...> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A..., ...)> : VariadicTraits<R, A...> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A..., ...) const> : VariadicTraits<R, A...> {};

template <class F>
concept HasCallOperator = requires {
  &F::operator();
};

template <class F>
constexpr auto traitsOf() {
  if constexpr (std::is_function_v<F> || std::is_pointer_v<F> || HasCallOperator<F>) {
    return FnTraits<F>{};
  } else {
    return std::false_type{};
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Several results spelled as a pair or tuple (a (value, error) pair is spelled Result<T>).
template <class T>
struct ResultCount : std::integral_constant<size_t, 1> {};
template <>
struct ResultCount<void> : std::integral_constant<size_t, 0> {};
template <class... T>
struct ResultCount<std::tuple<T...>> : std::integral_constant<size_t, sizeof...(T)> {};
template <class A, class B>
struct ResultCount<std::pair<A, B>> : std::integral_constant<size_t, 2> {};

template <class T>
constexpr bool isContextParam = std::is_same_v<std::remove_cvref_t<T>, Context> ||
                                std::is_same_v<std::remove_cvref_t<T>, Request>;

template <class Args>
constexpr size_t firstInput() {
  if constexpr (std::tuple_size_v<Args> == 0) {
    return 0;
  } else {
    return isContextParam<std::tuple_element_t<0, Args>> ? 1 : 0;
  }
}

}  // namespace detail

namespace detail {

enum class Shape { kOK, kVariadic, kTooManyParams, kTooManyResults, kSecondNotError };

template <class F>
constexpr Shape shapeOf() {
  using T = decltype(traitsOf<std::remove_cvref_t<F>>());
  if constexpr (std::is_same_v<T, std::false_type>) {
    return Shape::kVariadic;
  } else if constexpr (T::variadic) {
    return Shape::kVariadic;
  } else if constexpr (std::tuple_size_v<typename T::Args> - firstInput<typename T::Args>() > 1) {
    return Shape::kTooManyParams;
  } else if constexpr (ResultCount<typename T::Ret>::value > 2) {
    return Shape::kTooManyResults;
  } else if constexpr (ResultCount<typename T::Ret>::value == 2) {
    return Shape::kSecondNotError;
  } else {
    return Shape::kOK;
  }
}

}  // namespace detail

// Why fn's shape is not accepted, or nullptr. Accepted: an optional context first (Context,
// or the Request itself for functions that need more of it), then at most one input value;
// returning nothing, Status, a value, or Result<value>.
template <class F>
constexpr const char* shapeError() {
  switch (detail::shapeOf<F>()) {
    case detail::Shape::kOK:
      return nullptr;
    case detail::Shape::kVariadic:
      return "need nonvariadic func in ";
    case detail::Shape::kTooManyParams:
      return "too many params in ";
    case detail::Shape::kTooManyResults:
      return "need at most two return values in ";
    case detail::Shape::kSecondNotError:
      return "second return value must be error in ";
  }
  return nullptr;
}

// Serves fn: decodes the body into its input (a failure goes to onError), calls it with the
// request's context, and answers 200 with its value, or {"message":"ok"} when it has none;
// an error it returns goes to onError unchanged.
template <class F>
Handler handler(F fn, ErrorWriter onError) {
  using detail::Shape;
  constexpr Shape shape = detail::shapeOf<F>();
  static_assert(shape != Shape::kVariadic, "need nonvariadic func in ");
  static_assert(shape != Shape::kTooManyParams, "too many params in ");
  static_assert(shape != Shape::kTooManyResults, "need at most two return values in ");
  static_assert(shape != Shape::kSecondNotError, "second return value must be error in ");
  if constexpr (shape == Shape::kOK) {
    using T = decltype(detail::traitsOf<std::remove_cvref_t<F>>());
    using Args = typename T::Args;
    using Ret = typename T::Ret;
    constexpr size_t first = detail::firstInput<Args>();
    constexpr bool hasCtx = first == 1;
    constexpr size_t params = std::tuple_size_v<Args>;
    constexpr bool hasInput = params > first;
    return [fn = std::move(fn), onError = std::move(onError)](Request& req, Response& resp) {
      auto call = [&](auto&&... input) -> Ret {
        if constexpr (hasCtx) {
          using C = std::tuple_element_t<0, Args>;
          if constexpr (std::is_same_v<std::remove_cvref_t<C>, Request>) {
            return fn(req, std::forward<decltype(input)>(input)...);
          } else {
            Context ctx = req.context();
            return fn(ctx, std::forward<decltype(input)>(input)...);
          }
        } else {
          return fn(std::forward<decltype(input)>(input)...);
        }
      };
      auto answer = [&](auto&& invoke) {
        if constexpr (std::is_void_v<Ret>) {
          invoke();
          writeOK(req.context(), resp);
        } else if constexpr (std::is_same_v<Ret, Status>) {
          Status st = invoke();
          if (!st) return onError(req.context(), resp, st.error());
          writeOK(req.context(), resp);
        } else if constexpr (detail::IsResult<Ret>::value) {
          Ret r = invoke();
          if (!r) return onError(req.context(), resp, r.error());
          write(req.context(), resp, 200, *r);
        } else {
          write(req.context(), resp, 200, invoke());
        }
      };
      if constexpr (hasInput) {
        std::remove_cvref_t<std::tuple_element_t<first, Args>> in{};
        if (Status st = read(req, in); !st) return onError(req.context(), resp, st.error());
        answer([&] { return call(in); });
      } else {
        answer([&] { return call(); });
      }
    };
  } else {
    return {};
  }
}

}  // namespace kelvane::http::json
