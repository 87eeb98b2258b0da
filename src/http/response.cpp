/*
 * Collects what a handler writes and settles how the body is framed when the header block goes
 * out. write() fills pending_; flush() or finish() sends the head once through sendHead(), and all
 * output reaches the sink in writeOut(). init() must bind the sink before anything is sent. After
 * a failed write or replaceWithError(), nothing more is sent.
 */
#include "http/response.h"

#include <fmt/core.h>

#include "http/serve_content.h"

namespace kelvane::http {

namespace {
// Reaching this size makes write() flush, which commits the response to streaming.
constexpr size_t kFlushAt = 32 << 10;
const Error errWriteFailed("http: write to client failed");
}  // namespace

void Response::init(detail::Sink* sink, std::string_view method, bool http11, bool keepAlive,
                    std::shared_ptr<Canceler> cancel) {
  sink_ = sink;
  head_ = method == "HEAD";
  http11_ = http11;
  keepAlive_ = keepAlive;
  cancel_ = std::move(cancel);
}

// An unset status, 0, counts as bodiless, so callers settle the status before asking.
bool Response::bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

void Response::writeHeader(int status) {
  if (status_ == 0 && !locked_) status_ = status;
}

Status Response::write(std::string_view data) {
  // A replaced response reports success, so a handler still running sees no error for bytes that
  // are dropped.
  if (locked_) return ok();
  if (failed_) return fail(errWriteFailed);
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed() || data.empty()) return ok();
  pending_.append(data);
  if (pending_.size() >= kFlushAt) return flush();
  return ok();
}

Status Response::send(int status, std::string_view body) {
  writeHeader(status);
  return write(body);
}

Status Response::flush() {
  if (locked_) return ok();
  if (failed_) return fail(errWriteFailed);
  if (status_ == 0) status_ = 200;
  if (!headSent_) return sendHead(true);
  if (pending_.empty()) return ok();
  return writeOut({}, false);
}

// Sends the header block and whatever is pending, framed as chosen here.
Status Response::sendHead(bool streaming) {
  if (!headers_.has("Date")) headers_.set("Date", formatHTTPDate(std::chrono::system_clock::now()));
  // Merged only now, so that the handler's own fields win and clearing the headers in
  // replaceWithError() does not lose these.
  if (standing_) {
    for (const auto& [name, value] : standing_->fields()) {
      if (!headers_.has(name)) headers_.add(name, value);
    }
  }
  bool body = bodyAllowed();
  if (!body) {
    headers_.del("Content-Length");
    headers_.del("Transfer-Encoding");
    pending_.clear();
  } else if (!streaming) {
    // For HEAD, a length the handler set without writing a body is kept: 5000 stays 5000.
    // Otherwise the pending size is the length.
    if (!head_ || !pending_.empty() || !headers_.has("Content-Length")) {
      headers_.set("Content-Length", std::to_string(pending_.size()));
    }
    headers_.del("Transfer-Encoding");
  } else if (head_) {
    headers_.del("Transfer-Encoding");
  } else if (std::string cl = headers_.get("Content-Length"); !cl.empty()) {
    // The handler's own length frames the stream, so bytes go out unchunked and finish() compares
    // the count.
    hasDeclaredLength_ = true;
    declaredLength_ = std::strtoull(cl.c_str(), nullptr, 10);
    headers_.del("Transfer-Encoding");
  } else if (http11_) {
    chunked_ = true;
    headers_.set("Transfer-Encoding", "chunked");
  } else {
    closeDelimited_ = true;
    keepAlive_ = false;
  }
  if (!keepAlive_) {
    headers_.set("Connection", "close");
  } else if (!http11_) {
    // HTTP/1.0 closes by default, so staying open has to be announced.
    headers_.set("Connection", "keep-alive");
  }
  headSent_ = true;
  return writeOut(sink_->formatHead(status_, headers_), false);
}

// Writes prefix, then the pending body bytes framed for the response's mode, then with last
// the end of a chunked body.
Status Response::writeOut(std::string prefix, bool last) {
  std::string out = std::move(prefix);
  // An empty chunk must not be written here, since size 0 ends a chunked body.
  if (!pending_.empty() && !head_) {
    if (chunked_) {
      // The size is in hexadecimal: 26 pending bytes are announced as "1a".
      out += fmt::format("{:x}\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
    } else {
      out += pending_;
    }
    sentBody_ += pending_.size();
  }
  pending_.clear();
  if (last && chunked_) out += "0\r\n\r\n";
  if (out.empty()) return ok();
  if (auto st = sink_->writeAll(out); !st) {
    failed_ = true;
    keepAlive_ = false;
    if (cancel_) cancel_->cancel();
    return st;
  }
  return ok();
}

bool Response::finish() {
  if (locked_ || failed_) return false;
  if (status_ == 0) status_ = 200;
  if (!headSent_) {
    // A whole answer: head and body in one write.
    if (!sendHead(false)) return false;
  } else {
    if (!writeOut({}, true)) return false;
    // With 100 bytes declared and 60 sent, the client would take the next answer for the missing
    // 40, so the connection is not reused.
    if (hasDeclaredLength_ && sentBody_ != declaredLength_) keepAlive_ = false;
  }
  return keepAlive_ && !closeDelimited_;
}

void Response::replaceWithError(int status, std::string_view msg) {
  if (locked_ || failed_) return;
  keepAlive_ = false;
  if (!headSent_) {
    headers_.clear();
    pending_.clear();
    // writeHeader() keeps the first status, so without this reset the error's own would be
    // ignored.
    status_ = 0;
    httpError(*this, status, msg);
    (void)sendHead(false);
  }
  // Locked last, because write() would otherwise drop the error text too.
  locked_ = true;
}

void httpError(Response& resp, int status, std::string_view msg) {
  Headers& h = resp.headers();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  resp.writeHeader(status);
  std::string body(msg);
  body += '\n';
  (void)resp.write(body);
}

}  // namespace kelvane::http
