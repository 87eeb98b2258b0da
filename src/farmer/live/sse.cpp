#include "farmer/live/sse.h"

#include <fmt/core.h>

#include "base/unicode.h"

namespace kelvane::farmer::live {

namespace {

// How many bytes at the end of s start a character that the next piece may complete.
size_t incompleteTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return need > back && c >= 0xc2 && c <= 0xf4 ? back : 0;
  }
  return 0;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    auto [rune, n] = decodeRune(s.substr(i));
    if (rune == kRuneError && n <= 1) {
      out += "\\ufffd";
      i++;
      continue;
    }
    std::string_view ch = s.substr(i, n);
    if (ch == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (ch == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += n;
  }
  out += '"';
  return out;
}

Status sseStart(http::Response& resp) {
  auto& h = resp.headers();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache, no-store, no-transform");
  h.set("X-Accel-Buffering", "no");
  resp.writeHeader(200);
  return resp.flush();
}

Status sseEvent(http::Response& resp, std::string_view name, std::string_view data) {
  std::string ev;
  if (!name.empty()) ev = fmt::format("event: {}\n", name);
  if (data.empty()) {
    ev += "data:\n\n";
  } else {
    ev += "data: " + jsonString(data) + "\n\n";
  }
  if (auto st = resp.write(ev); !st) return st;
  return resp.flush();
}

Status sseKeepAlive(http::Response& resp) {
  if (auto st = resp.write(": keepalive\n\n"); !st) return st;
  return resp.flush();
}

Result<size_t> SseWriter::write(std::string_view piece) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  size_t tail = incompleteTail(text);
  held_ = text.substr(text.size() - tail);
  text.resize(text.size() - tail);
  if (!text.empty()) {
    if (auto st = sseEvent(resp_, "", text); !st) return fail(st.error());
  }
  return piece.size();
}

Status SseWriter::finish() {
  if (held_.empty()) return ok();
  std::string rest = std::move(held_);
  held_.clear();
  return sseEvent(resp_, "", rest);
}

}  // namespace kelvane::farmer::live
