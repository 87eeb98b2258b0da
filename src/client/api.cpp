/*
 * Carries a command's request to the farmer over HTTP and turns what comes back into an answer, a
 * decoded record or an error. request and getText both run exchange, which adds the bearer token,
 * buffers or streams the body and makes an error of a refusal; json, call and send build on
 * request. json adds the content-type check, and call then decodes through decodeAnswer. A Client
 * needs its Base and Token before use, and newClient fills both. Requests share one pool.
 */
#include "client/api.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "client/credentials.h"
#include "client/settings.h"
#include "core/json.h"
#include "core/records.h"
#include "httpclient/client.h"

namespace kelvane::client {

namespace {

// Refusals are short texts; this much says what went wrong.
constexpr size_t kErrorBodyBytes = 4096;
// No answer the client reads comes near this; a larger one is a fault, not a listing.
constexpr size_t kMaxAnswer = 256 << 20;

// Sentinel that bodySink returns on purpose to stop the transfer once enough of a refusal is held;
// exchange recognises it with is() and does not report it.
const Error errEnough("error body read");

// Built on the first call and then kept, so the short-lived httpclient::Client made in exchange
// draws on the same pool instead of a new one.
std::shared_ptr<httpclient::Pool> sharedPool() {
  static auto pool = std::make_shared<httpclient::Pool>();
  return pool;
}

// Fallback wording for an answer that came without a reason phrase, as HTTP/2 answers do. A status
// not listed gives "", and exchange then prints the number alone, as in "418".
std::string reasonFor(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

bool is2xx(int status) { return status >= 200 && status < 300; }

// Sends the request; a non-2xx answer becomes "<path>: <message>". With text set, a 2xx body
// is streamed there (after its type is checked) instead of being kept.
Result<Client::Answer> exchange(const Client& c, std::string_view method, std::string_view path,
                                const Query& query, const std::optional<std::string>& body,
                                std::ostream* text, size_t* copied) {
  std::string url = c.Base.url(path);
  if (!query.empty()) url += "?" + encodeQuery(query);
  httpclient::Request req{.method = std::string(method), .url = url};
  req.headers.emplace_back("Authorization", "Bearer " + c.Token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  Client::Answer ans;
  std::string reason;
  std::optional<Error> refusedType;
  // Runs before the body arrives and must record the status first, since bodySink chooses its
  // branch by ans.status. The type is checked here so that no byte of a wrong answer reaches text;
  // 204 is let through because it has no body and so need not name a type.
  req.onHead = [&](const httpclient::Response& head) -> Status {
    ans.status = head.status;
    reason = head.reason;
    ans.contentType = head.header("Content-Type");
    if (text != nullptr && is2xx(head.status) && head.status != 204 &&
        !ans.contentType.starts_with("text/plain")) {
      refusedType = Error(std::string(path) + ": got " + ans.contentType +
                          ", not text; is the farmer up to date?");
      return fail(*refusedType);
    }
    return ok();
  };
  req.bodySink = [&](std::string_view piece) -> Status {
    if (!is2xx(ans.status)) {
      // Takes only what still fits: with 4000 bytes held, a 500-byte piece adds 96 and reaches
      // 4096, which ends the transfer. The subtraction stays in range as long as no piece follows
      // that failure.
      ans.body.append(piece.substr(0, kErrorBodyBytes - ans.body.size()));
      if (ans.body.size() >= kErrorBodyBytes) return fail(errEnough);
      return ok();
    }
    if (text != nullptr) {
      text->write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!*text) return fail("writing output: write failed");
      *copied += piece.size();
      return ok();
    }
    // Tested before the append, so the body held stays within 268435456 bytes; an answer of
    // exactly that size still passes.
    if (ans.body.size() + piece.size() > kMaxAnswer) {
      return fail(std::string(path) + ": answer larger than " + std::to_string(kMaxAnswer) +
                  " bytes");
    }
    ans.body.append(piece);
    return ok();
  };

  httpclient::Client hc(sharedPool(), c.Timeout);
  auto resp = hc.send(Context::background(), req);
  if (!resp) {
    if (refusedType && is(resp.error(), *refusedType)) return fail(resp.error());
    // A refusal cut short is not a failure: it falls through to the non-2xx handling below, with
    // the status onHead stored and the text read so far.
    bool cutShort = is(resp.error(), errEnough);
    if (!cutShort) {
      // A sink's own failure (a full disk, an oversized answer) is reported as it is.
      if (ans.status != 0 && is2xx(ans.status)) return fail(resp.error());
      return fail(
          Error(std::string(method) + " " + url + ": " + resp.error().message(), resp.error()));
    }
  } else {
    ans.status = resp->status;
    if (reason.empty()) reason = resp->reason;
  }
  if (!is2xx(ans.status)) {
    std::string msg(trimSpace(ans.body));
    if (msg.empty()) {
      if (reason.empty()) reason = reasonFor(ans.status);
      msg = std::to_string(ans.status) + (reason.empty() ? "" : " " + reason);
    }
    // reviewRefused in change_commands.cpp matches this "<path>: " prefix literally, so a new
    // format here would lose its advice.
    return fail(std::string(path) + ": " + msg);
  }
  return ans;
}

}  // namespace

template <class T>
Result<T> decodeAnswer(std::string_view path, const std::string& body) {
  auto where = [&](std::string msg) { return fail(std::string(path) + ": " + msg); };
  // A type with begin() is treated as a list and decoded element by element; a single record goes
  // to core::decodeJson. For a list, JSON null means empty, and one element whose from_json throws
  // fails the whole answer.
  if constexpr (requires(T v) { v.begin(); }) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return where("decoding answer: invalid JSON");
    T out;
    if (j.is_null()) return out;
    if (!j.is_array()) return where("decoding answer: want a JSON array");
    try {
      for (const auto& e : j) {
        typename T::value_type v{};
        from_json(e, v);
        out.push_back(std::move(v));
      }
    } catch (const std::exception& e) {
      return where(e.what());
    }
    return out;
  } else {
    auto v = core::decodeJson<T>(body);
    if (!v) return where(v.error().message());
    return std::move(*v);
  }
}

std::string jsonObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : fields) j[std::string(k)] = std::string(v);
  // The default handler throws on text that is not valid UTF-8; replace writes U+FFFD for the bad
  // bytes, so a comment piped in another encoding still goes out.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Client::Answer> Client::request(std::string_view method, std::string_view path,
                                       const Query& query,
                                       const std::optional<std::string>& body) const {
  return exchange(*this, method, path, query, body, nullptr, nullptr);
}

Result<std::string> Client::json(std::string_view method, std::string_view path, const Query& query,
                                 const std::optional<std::string>& body) const {
  auto ans = request(method, path, query, body);
  if (!ans) return fail(ans.error());
  // Only the start is compared, so "application/json; charset=utf-8" passes. An answer naming no
  // type fails here, so a call that expects no record goes through send.
  if (!ans->contentType.starts_with("application/json")) {
    return fail(std::string(path) + ": got " + ans->contentType +
                ", not json; is the farmer up to date?");
  }
  return std::move(ans->body);
}

template <class T>
Result<T> Client::call(std::string_view method, std::string_view path, const Query& query,
                       const std::optional<std::string>& body) const {
  auto text = json(method, path, query, body);
  if (!text) return fail(text.error());
  return decodeAnswer<T>(path, *text);
}

// The template bodies live in this file, so other sources can link only to the types instantiated
// here; a new record type needs its own line, for call as well when it is fetched that way.
template Result<core::Change> decodeAnswer(std::string_view, const std::string&);
template Result<std::vector<core::Change>> decodeAnswer(std::string_view, const std::string&);
template Result<std::vector<core::Deploy>> decodeAnswer(std::string_view, const std::string&);
template Result<std::vector<core::Service>> decodeAnswer(std::string_view, const std::string&);

template Result<core::Change> Client::call(std::string_view, std::string_view, const Query&,
                                           const std::optional<std::string>&) const;
template Result<std::vector<core::Change>> Client::call(std::string_view, std::string_view,
                                                        const Query&,
                                                        const std::optional<std::string>&) const;
template Result<core::Comment> Client::call(std::string_view, std::string_view, const Query&,
                                            const std::optional<std::string>&) const;
template Result<core::Repo> Client::call(std::string_view, std::string_view, const Query&,
                                         const std::optional<std::string>&) const;
template Result<std::vector<core::Repo>> Client::call(std::string_view, std::string_view,
                                                      const Query&,
                                                      const std::optional<std::string>&) const;
template Result<std::vector<core::Deploy>> Client::call(std::string_view, std::string_view,
                                                        const Query&,
                                                        const std::optional<std::string>&) const;
template Result<std::vector<core::Service>> Client::call(std::string_view, std::string_view,
                                                         const Query&,
                                                         const std::optional<std::string>&) const;

Status Client::send(std::string_view method, std::string_view path,
                    const std::optional<std::string>& body) const {
  auto ans = request(method, path, {}, body);
  if (!ans) return fail(ans.error());
  return ok();
}

// Bytes reach out while the transfer runs, so an error may follow output already written; the
// count is returned only on success.
Result<size_t> Client::getText(std::string_view path, const Query& query, std::ostream& out) const {
  size_t copied = 0;
  auto ans = exchange(*this, "GET", path, query, std::nullopt, &out, &copied);
  if (!ans) return fail(ans.error());
  out.flush();
  return copied;
}

// Needs discover() to succeed even when repo is given, since the farmer's address comes from it;
// the argument only overrides the repo name, which may end up empty.
Result<Session> newClient(std::string_view repo) {
  auto found = discover();
  if (!found) return fail(found.error());
  Session s{.client = {.Base = found->base}, .repo = std::string(repo)};
  if (s.repo.empty()) s.repo = found->repo;
  const char* token = ::getenv("KELVANE_TOKEN");
  // An empty variable counts as unset. When it is set, the credential store is not asked.
  if (token != nullptr && *token != '\0') {
    s.client.Token = token;
  } else {
    auto stored = password(found->base);
    if (!stored) {
      return fail(Error(stored.error().message() + "\nrun `kelvane git setup` or set KELVANE_TOKEN",
                        stored.error()));
    }
    s.client.Token = std::move(*stored);
  }
  return s;
}

}  // namespace kelvane::client
