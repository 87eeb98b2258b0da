#include "http/json_handler.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_text.h"
#include "log/log.h"

namespace kelvane::http::json {

namespace detail {

void setNull(Json& j) { j = nullptr; }
void setBool(Json& j, bool v) { j = v; }
void setInt(Json& j, int64_t v) { j = v; }
void setUint(Json& j, uint64_t v) { j = v; }
void setDouble(Json& j, double v) { j = v; }
void setString(Json& j, std::string_view v) { j = std::string(v); }
void setArray(Json& j) { j = Json::array(); }
Json& pushBack(Json& arr) {
  arr.push_back(nullptr);
  return arr.back();
}
void setObject(Json& j) { j = Json::object(); }
Json& member(Json& obj, std::string_view key) { return obj[std::string(key)]; }

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the news.
std::string_view messageOf(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (size_t end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return m;
}

}  // namespace

Result<std::string> encode(const std::function<void(Json&)>& fill) {
  std::string text;
  try {
    Json j;
    fill(j);
    // Invalid UTF-8 becomes U+FFFD rather than failing the answer.
    text = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail("json: " + std::string(messageOf(e)));
  }
  return htmlSafeJSON(text);
}

Status decode(Request& req, const std::function<void(const Json&)>& use) {
  auto body = req.readBody();
  if (!body) return fail("bad request", body.error());
  try {
    Json j;
    // A stream read takes the first value and leaves whatever follows it.
    std::istringstream in(std::move(*body));
    in >> j;
    use(j);
  } catch (const std::exception& e) {
    return fail("bad request: " + std::string(messageOf(e)));
  }
  return ok();
}

void writeEncoded(const Context& ctx, Response& resp, int status, const Result<std::string>& text) {
  resp.headers().set("Content-Type", "application/json; charset=utf-8");
  if (!text) {
    resp.writeHeader(status);
    log::error(ctx, text.error());
    return;
  }
  std::string body = *text;
  body += '\n';
  (void)resp.send(status, body);
}

}  // namespace detail

void writeOK(const Context& ctx, Response& resp) {
  detail::writeEncoded(ctx, resp, 200, std::string(R"({"message":"ok"})"));
}

}  // namespace kelvane::http::json
