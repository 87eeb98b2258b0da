// One HTTP request as a handler sees it.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/url.h"

namespace kelvane::http {

// "http: request body too large": the body is longer than the request's limit.
extern const Error errBodyTooLarge;

namespace detail {
// The connection's side of a request body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n more bytes of the body; 0 at its end.
  virtual Result<size_t> readBody(char* buf, size_t n) = 0;
  // The declared Content-Length, if any.
  virtual std::optional<uint64_t> contentLength() const = 0;
  // Called once when the body turns out longer than the limit.
  virtual void bodyTooLarge() = 0;
};
}  // namespace detail

struct Cookie {
  std::string name;
  std::string value;
};

class Request {
 public:
  Request() : ctx_(Context::background()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request target as received ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The decoded path ("/a b").
  const std::string& path() const { return path_; }
  // The query as received, without '?' ("x=1&y=%2F").
  const std::string& rawQuery() const { return rawQuery_; }
  const Values& query() const { return query_; }
  std::string queryValue(std::string_view name) const { return query_.get(name); }
  // Why the path or a query name or value cannot be taken as text (a zero byte, invalid
  // UTF-8), naming it; empty when all can. The server answers such a request 400 with it
  // before any handler sees it.
  const std::string& inputFault() const { return inputFault_; }
  // "HTTP/1.1"
  const std::string& proto() const { return proto_; }
  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }
  const std::string& host() const { return host_; }
  // The client's address, "127.0.0.1:50312".
  const std::string& remoteAddr() const { return remoteAddr_; }

  // Cookies from the Cookie headers, in order; malformed pairs are skipped.
  std::vector<Cookie> cookies() const;
  std::optional<std::string> cookie(std::string_view name) const;

  // Ends when the client goes away, a write to it fails, or the server stops.
  const Context& context() const { return ctx_; }
  // For wrappers that hand the rest of the chain a context derived from this one.
  void setContext(Context ctx) { ctx_ = std::move(ctx); }

  // The body limit applies to what is read from now on; the server's default is 1 MiB.
  void setBodyLimit(size_t n) { bodyLimit_ = n; }
  size_t bodyLimit() const { return bodyLimit_; }
  // Up to n more bytes of the body, 0 at its end. Past the limit: errBodyTooLarge, and the
  // client is answered 413 (whatever the handler writes afterwards is dropped).
  Result<size_t> read(char* buf, size_t n);
  // The rest of the body, within the limit.
  Result<std::string> readBody();
  // Makes the next reads return these bytes (a wrapper that read the body puts it back).
  void replaceBody(std::string body);

  // Parses the query and, for POST, PUT and PATCH with an urlencoded body, the body. Body
  // values come first in form(). Repeated calls return the first result. A field that is
  // not text (a zero byte, invalid UTF-8) fails it, naming the field.
  Status parseForm();
  const Values& form();
  const Values& postForm();
  // The first form value of name (the body's before the query's), or "".
  std::string formValue(std::string_view name);
  std::string postFormValue(std::string_view name);

  // Values that wrappers attach for the handlers after them, one per type.
  template <class T>
  void setValue(T v) {
    for (auto& [t, a] : values_) {
      if (t == typeid(T)) {
        a = std::move(v);
        return;
      }
    }
    values_.emplace_back(typeid(T), std::any(std::move(v)));
  }
  template <class T>
  const T* value() const {
    for (auto& [t, a] : values_) {
      if (t == typeid(T)) return std::any_cast<T>(&a);
    }
    return nullptr;
  }

  // Fills a request from its parts; the server does this, tests may too.
  struct Parts {
    std::string method;
    std::string target;
    std::string proto = "HTTP/1.1";
    Headers headers;
    std::string remoteAddr;
  };
  // Fails on a target that is neither a path nor an absolute URL, or has bad escapes.
  Status init(Parts parts, Context ctx, detail::BodySource* body, size_t bodyLimit);

 private:
  std::string method_, target_, path_, rawQuery_, proto_, host_, remoteAddr_;
  Values query_;
  std::string queryErr_;
  std::string inputFault_;
  Headers headers_;
  Context ctx_;
  detail::BodySource* body_ = nullptr;
  size_t bodyLimit_ = 1 << 20;
  size_t bodyRead_ = 0;
  bool bodyFailed_ = false;
  std::optional<std::string> replaced_;
  size_t replacedPos_ = 0;
  bool formParsed_ = false;
  Status formStatus_;
  Values form_, postForm_;
  std::vector<std::pair<std::type_index, std::any>> values_;
};

}  // namespace kelvane::http
