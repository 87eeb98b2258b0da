// Errors as values: Error, Result<T>, Status, wrapping and sentinel identity.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {

// A tag naming a family of errors (a syntax error, a refusal shown to people, a database
// error). Compared by address.
struct ErrorKind {
  const char* name;
};

// An error: a message and an optional cause. Copies share the same node, so a sentinel
// declared once keeps its identity however it is copied or wrapped.
class Error {
 public:
  // An error whose text is msg.
  explicit Error(std::string msg, const ErrorKind* kind = nullptr, std::string code = {});
  // An error with its own full text that still wraps cause (for "%s: %w: %s" forms): is(),
  // findKind() and codeOf() see through it.
  Error(std::string text, const Error& cause);

  // The full text, causes included ("listing changed files: exit status 1").
  const std::string& message() const { return node_->text; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  const ErrorKind* kind() const { return node_->kind; }
  // A machine-readable code carried by the error itself (a SQLSTATE, say); empty if none.
  const std::string& code() const { return node_->code; }

  // True when both are the very same error value (sentinel identity), never by text.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    const ErrorKind* kind = nullptr;
    std::string code;
  };
  std::shared_ptr<const Node> node_;

  friend Error wrap(std::string_view context, const Error& cause);
  Error() = default;
};

// A value or the error that kept it from being made. The compiler insists that every Result is
// looked at: a call whose outcome may be ignored says so with (void) and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Success, or the error: a Result without a value.
using Status = Result<void>;

// "context: cause", keeping cause recognisable to is() and kindOf().
Error wrap(std::string_view context, const Error& cause);

// Walks the cause chain of err looking for target itself.
bool is(const Error& err, const Error& target);

// The first error in err's chain of the given kind, or nullptr. The pointer is into err: keep
// err alive while using it.
const Error* findKind(const Error& err, const ErrorKind& kind);

// The first non-empty code in err's chain, or "".
std::string_view codeOf(const Error& err);

// The one way to make a failed Result or Status: fail("text"), fail(err) to pass an error on,
// fail("step", err) for "step: <err>".
inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> fail(std::string_view context, const Error& cause) {
  return std::unexpected(wrap(context, cause));
}

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

}  // namespace kelvane
