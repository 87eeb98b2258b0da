// The answer to one request: a whole body, or a stream flushed piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace kelvane::http {

namespace detail {
// The connection's side of a response.
class Sink {
 public:
  virtual ~Sink() = default;
  // The status line and header block, ending with the empty line.
  virtual std::string formatHead(int status, const Headers& h) = 0;
  // Writes every byte or fails; fails too once the client has taken nothing for the server's
  // write stall limit.
  virtual Status writeAll(std::string_view data) = 0;
};
}  // namespace detail

// Writes are collected until flush(), until 32 KiB are pending, or until the handler
// returns. A response whose handler returns before any flush goes out whole with a
// Content-Length; otherwise it is streamed, chunked for HTTP/1.1 clients and delimited by
// closing the connection for HTTP/1.0 ones. A failed write cancels the request's context.
class Response {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Changes to the headers count until they are sent (the first flush, or the end).
  Headers& headers() { return headers_; }
  // Fields every answer to this request carries, whatever answers it: each is sent unless the
  // handler set a field of that name itself, and they survive replaceWithError. Set by a
  // wrapper before the handler runs.
  void setStandingHeaders(std::shared_ptr<const Headers> h) { standing_ = std::move(h); }
  // Sets the status; the first call wins. write() and flush() imply 200.
  void writeHeader(int status);
  // 0 until writeHeader.
  int status() const { return status_; }
  Status write(std::string_view data);
  // Sends the headers if not yet sent, then everything written so far.
  Status flush();
  // writeHeader(status), then write(body).
  Status send(int status, std::string_view body);
  // True once the headers went out.
  bool headersSent() const { return headSent_; }
  // True once a write to the client failed.
  bool failed() const { return failed_; }

  // Server side: binds the response to its connection and request.
  void init(detail::Sink* sink, std::string_view method, bool http11, bool keepAlive,
            std::shared_ptr<Canceler> cancel);
  // Server side: ends the response after the handler returned; true when the connection can
  // carry another request.
  bool finish();
  // Server side: throws away what the handler wrote and answers this error instead, if
  // nothing went out yet; later writes are dropped.
  void replaceWithError(int status, std::string_view msg);
  // Server side: the connection must close after this response.
  void closeAfter() { keepAlive_ = false; }

 private:
  Status sendHead(bool streaming);
  Status writeOut(std::string prefix, bool last);
  bool bodyAllowed() const;

  Headers headers_;
  std::shared_ptr<const Headers> standing_;
  int status_ = 0;
  std::string pending_;
  detail::Sink* sink_ = nullptr;
  std::shared_ptr<Canceler> cancel_;
  bool head_ = false;  // a HEAD request: no body bytes are sent
  bool http11_ = true;
  bool keepAlive_ = true;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool locked_ = false;  // replaced by the server; the handler's writes are dropped
  bool failed_ = false;
  size_t declaredLength_ = 0;
  bool hasDeclaredLength_ = false;
  size_t sentBody_ = 0;
};

// A plain-text error: msg and a line feed, "text/plain; charset=utf-8", nosniff.
void httpError(Response& resp, int status, std::string_view msg);

}  // namespace kelvane::http
