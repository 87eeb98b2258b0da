/*
 * Splits a received request target into host, path and query, and hands out the body under a byte
 * limit. init() comes before everything else, because the other methods work on the fields it
 * fills. Body bytes arrive through read(), so readBody() and, through it, parseForm() share its
 * count, its limit and its lasting failure. A body can be consumed once, unless replaceBody() puts
 * bytes back. The form is parsed on first demand and its outcome is kept.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/url.h"

namespace kelvane::http {

const Error errBodyTooLarge("http: request body too large");

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cookie names are tokens; values may be quoted and hold no controls, spaces, '"', ',', ';'
// or '\\'.
bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// The first field of values that is not text, as "<kind> \"name\" <fault>"; empty when all
// are.
std::string firstFault(const Values& values, std::string_view kind) {
  for (const auto& [k, v] : values.pairs()) {
    if (std::string_view f = textFault(k); !f.empty()) {
      return std::string(kind) + " name " + quote(k) + " " + std::string(f);
    }
    // The name passed the check above, so a faulty value is reported under a name that is itself
    // text.
    if (std::string_view f = textFault(v); !f.empty()) {
      return std::string(kind) + " " + quote(k) + " " + std::string(f);
    }
  }
  return {};
}

// An empty value passes, so "a=" gives a cookie with an empty value.
bool validCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

Status Request::init(Parts parts, Context ctx, detail::BodySource* body, size_t bodyLimit) {
  method_ = std::move(parts.method);
  target_ = std::move(parts.target);
  proto_ = std::move(parts.proto);
  headers_ = std::move(parts.headers);
  remoteAddr_ = std::move(parts.remoteAddr);
  ctx_ = std::move(ctx);
  body_ = body;
  bodyLimit_ = bodyLimit;
  host_ = headers_.get("Host");

  std::string_view t = target_;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // Absolute form: the authority replaces Host.
    t.remove_prefix(t.find("://") + 3);
    size_t slash = t.find_first_of("/?");
    host_ = std::string(t.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // With any other method "*" falls through to the next check and is refused, since it does not
  // start with '/'.
  if (t == "*" && method_ == "OPTIONS") {
    path_ = "*";
    return ok();
  }
  if (t.empty() || t.front() != '/') return fail("invalid request target");
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) {
    rawQuery_ = std::string(t.substr(q + 1));
    // A fragment is not part of the query: "x=1#top" is cut to "x=1".
    size_t hash = rawQuery_.find('#');
    if (hash != std::string::npos) rawQuery_.resize(hash);
  }
  // Unescaping comes after the split at '?', so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" has the path "/a?b" and the query "x=1".
  auto p = unescape(rawPath, false);
  if (!p) return fail(p.error());
  path_ = std::move(*p);
  // A malformed query does not fail init(); its error waits in queryErr_ until parseForm() reports
  // it.
  query_ = parseQuery(rawQuery_, &queryErr_);
  // A fault is recorded and not returned, so init() still succeeds. The path is checked first and
  // hides a fault in the query.
  if (std::string_view f = textFault(path_); !f.empty()) {
    inputFault_ = "request path " + std::string(f);
  } else {
    inputFault_ = firstFault(query_, "query parameter");
  }
  return ok();
}

std::vector<Cookie> Request::cookies() const {
  std::vector<Cookie> out;
  for (const std::string& line : headers_.all("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimOWS(rest.substr(0, semi));
      // The rest moves on before any of the skips below; otherwise a skipped part would be read
      // again forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Only the first '=' separates, so "a=b=c" is the cookie "a" with the value "b=c".
      std::string_view name = trimOWS(part.substr(0, eq));
      std::string_view value = trimOWS(part.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends; validCookieValue() then
      // refuses it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!validCookieName(name) || !validCookieValue(value)) continue;
      out.push_back({std::string(name), std::string(value)});
    }
  }
  return out;
}

// Parses the Cookie headers anew on each call. The first cookie of that name wins, and names are
// compared with their case.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& c : cookies()) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

Result<size_t> Request::read(char* buf, size_t n) {
  // Replaced bytes come before the connection's and bypass both the limit and an earlier failure.
  // At their end k is 0, which callers read as the end of the body.
  if (replaced_) {
    size_t k = std::min(n, replaced_->size() - replacedPos_);
    std::memcpy(buf, replaced_->data() + replacedPos_, k);
    replacedPos_ += k;
    return k;
  }
  if (!body_ || n == 0) return 0;
  // The failure lasts: later reads stop here, so the source is told only once that the body is too
  // large.
  if (bodyFailed_) return fail(errBodyTooLarge);
  if (bodyRead_ == 0) {
    // A declared length over the limit fails before anything is read.
    if (auto len = body_->contentLength(); len && *len > bodyLimit_) {
      bodyFailed_ = true;
      body_->bodyTooLarge();
      return fail(errBodyTooLarge);
    }
  }
  // Ask for one byte past the limit, so that reaching it exactly is not an error.
  size_t room = bodyLimit_ >= bodyRead_ ? bodyLimit_ - bodyRead_ + 1 : 1;
  // With a limit of 10 and 10 bytes read, room is 1: getting 0 means the body ended, getting 1
  // makes the count 11 and fails below. If the limit was lowered beneath the count, room is still
  // 1 and the subtraction cannot wrap.
  auto got = body_->readBody(buf, std::min(n, room));
  if (!got) return got;
  bodyRead_ += *got;
  if (bodyRead_ > bodyLimit_) {
    bodyFailed_ = true;
    body_->bodyTooLarge();
    return fail(errBodyTooLarge);
  }
  return got;
}

Result<std::string> Request::readBody() {
  std::string out;
  // One allocation of the declared size rather than a doubling string's copies.
  if (!replaced_ && body_ && bodyRead_ == 0) {
    // Reserves only within the limit, so a huge declared length costs no memory here; read()
    // refuses it.
    if (auto len = body_->contentLength(); len && *len <= bodyLimit_) out.reserve(size_t(*len));
  }
  char buf[16 << 10];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void Request::replaceBody(std::string body) {
  replaced_ = std::move(body);
  replacedPos_ = 0;
}

Status Request::parseForm() {
  if (formParsed_) return formStatus_;
  // Set before the work, because a failed attempt has already consumed body bytes and could not be
  // repeated.
  formParsed_ = true;
  std::string err;
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    std::string ct = headers_.get("Content-Type");
    // Cuts parameters such as "; charset=utf-8". The view points into ct, which therefore has to
    // be a named string.
    std::string_view media = trimOWS(std::string_view(ct).substr(0, ct.find(';')));
    if (equalFold(media, "application/x-www-form-urlencoded")) {
      auto body = readBody();
      if (!body) {
        formStatus_ = fail(body.error());
      } else {
        postForm_ = parseQuery(*body, &err);
        if (std::string fault = firstFault(postForm_, "form field"); !fault.empty()) {
          formStatus_ = fail(fault);
        }
      }
    }
  }
  // The body's values go in first: with a=1 in the body and a=2 in the query, formValue("a") gives
  // "1".
  form_ = postForm_;
  for (auto& [k, v] : query_.pairs()) form_.add(k, v);
  // One error is kept, in this order: reading the body or a field that is not text, then the
  // body's syntax, then the query's.
  if (formStatus_ && err.empty()) err = queryErr_;
  if (formStatus_ && !err.empty()) formStatus_ = fail(err);
  return formStatus_;
}

// Drops the parse status, so after a failure this holds whatever was gathered; callers that must
// tell the difference call parseForm().
const Values& Request::form() {
  (void)parseForm();
  return form_;
}

const Values& Request::postForm() {
  (void)parseForm();
  return postForm_;
}

std::string Request::formValue(std::string_view name) { return form().get(name); }

std::string Request::postFormValue(std::string_view name) { return postForm().get(name); }

}  // namespace kelvane::http
