#include "http/json_handler.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "base/text.h"
#include "log/log.h"

namespace kelvane::http::json {

const ErrorKind kNotText{"not text"};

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

namespace {

// A string literal at least this long is read by takeLongStrings instead of the parser, whose
// lexer keeps two growing copies of the token it reads.
constexpr size_t kLongString = 64 << 10;

// A long string literal taken out of the body: which string of the body it was (keys counted)
// and its decoded text.
// A refusal of the body whose message is the whole story; kind says what it is.
struct BadText : std::runtime_error {
  BadText(std::string msg, const ErrorKind* kind = &kNotText)
      : std::runtime_error(std::move(msg)), kind(kind) {}
  const ErrorKind* kind;
};

struct TakenString {
  size_t ordinal;
  std::string text;
};

// Decodes the literal's content (between its quotes) when it holds only printable ASCII and the
// escapes that stand for one such character or a control character; anything else is left to
// the parser.
bool decodeSimple(std::string_view in, std::string& out) {
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c < 0x20 || c > 0x7e) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '"':
      case '\\':
      case '/':
        out += in[i];
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Decodes every long string literal of body and leaves "" in its place (the rest of the body
// moves up: the parser keeps whatever it skips, blanks included). For well-formed JSON; a body
// that is not finds its error in the parser.
std::vector<TakenString> takeLongStrings(std::string& body) {
  std::vector<TakenString> taken;
  size_t ordinal = 0;
  size_t w = 0;  // where the kept bytes go
  size_t i = 0;
  auto keep = [&](size_t from, size_t to) {
    if (w != from) std::memmove(body.data() + w, body.data() + from, to - from);
    w += to - from;
  };
  while (i < body.size()) {
    size_t open = body.find('"', i);
    if (open == std::string::npos) break;
    size_t end = open + 1;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    if (end >= body.size()) break;
    std::string text;
    if (end - open - 1 >= kLongString &&
        decodeSimple(std::string_view(body).substr(open + 1, end - open - 1), text)) {
      keep(i, open + 1);
      taken.push_back({ordinal, std::move(text)});
      keep(end, end + 1);
    } else {
      keep(i, end + 1);
    }
    ordinal++;
    i = end + 1;
  }
  keep(i, body.size());
  body.resize(w);
  return taken;
}

// Builds the value as nlohmann's own DOM parser does, except that strings are moved out of the
// lexer rather than copied, and long ones come from takeLongStrings: a value's long strings (a
// run's output) then exist once, not three times.
class MovingBuilder {
 public:
  MovingBuilder(Json& root, std::vector<TakenString> taken)
      : root_(root), taken_(std::move(taken)) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) {
    Json::string_t& text = next(v);
    if (text.find('\0') != Json::string_t::npos) throw BadText(field() + " holds a zero byte");
    return put(std::move(text));
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(place(Json::object()));
    inKey_ = true;
    return true;
  }
  bool key(Json::string_t& k) {
    Json::string_t& name = next(k);
    if (name.find('\0') != Json::string_t::npos) throw BadText("a field name holds a zero byte");
    key_ = name;
    inKey_ = false;
    slot_ = &(*stack_.back())[std::move(name)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    ended();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(Json::array()));
    inKey_ = false;
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    ended();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // The parser's own words name neither the field nor, after a whole value, the fault.
    if (complete_) throw BadText("unexpected data after the JSON value", nullptr);
    std::string_view what = ex.what();
    if (what.find("UTF-8") != std::string_view::npos ||
        what.find("surrogate") != std::string_view::npos) {
      throw BadText((inKey_ ? std::string("a field name") : field()) + " is not valid UTF-8");
    }
    throw ex;
  }

 private:
  // The string the parser read, or the one taken out in its place.
  Json::string_t& next(Json::string_t& read) {
    size_t ordinal = strings_++;
    if (nextTaken_ < taken_.size() && taken_[nextTaken_].ordinal == ordinal) {
      return taken_[nextTaken_++].text;
    }
    return read;
  }
  // Where the next value goes: the root, the member whose key came last, or the end of the
  // innermost array.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)));
    ended();
    return true;
  }
  // A value ended: the whole body's, or one inside an object, after which a key comes.
  void ended() {
    if (stack_.empty()) {
      complete_ = true;
    } else {
      inKey_ = stack_.back()->is_object();
    }
  }
  // The field a string belongs to, for refusals.
  std::string field() const { return key_.empty() ? "the body" : "field " + quote(key_); }

  Json& root_;
  std::vector<TakenString> taken_;
  size_t nextTaken_ = 0;
  size_t strings_ = 0;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string key_;        // the last key read
  bool inKey_ = false;     // the next string is a key
  bool complete_ = false;  // the first value is whole
};

}  // namespace

Status decode(Request& req, const std::function<void(const Json&)>& use) {
  Json j;
  {
    auto body = req.readBody();
    if (!body) return fail("bad request", body.error());
    try {
      // Parsed where it lies; only white space may follow the value, so that a body two
      // programs would read differently is refused rather than half taken.
      MovingBuilder builder(j, takeLongStrings(*body));
      nlohmann::ordered_json::sax_parse(body->begin(), body->end(), &builder,
                                        nlohmann::json::input_format_t::json, true);
    } catch (const BadText& e) {
      return fail(Error("bad request: " + std::string(e.what()), e.kind));
    } catch (const std::exception& e) {
      return fail("bad request: " + std::string(messageOf(e)));
    }
  }  // the body is gone before its value is decoded
  try {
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
