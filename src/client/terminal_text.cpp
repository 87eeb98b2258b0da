#include "client/terminal_text.h"

#include "base/unicode.h"

namespace kelvane::client {

namespace {

constexpr char kEsc = '\x1b';
// A sequence longer than this without its end is no sequence a terminal would wait for: its
// introducer goes and the rest is read as text, so that nothing is held back without bound.
constexpr size_t kMaxSequence = 4096;

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Where the escape sequence at s[0] ends (one past its last byte), kCut when s ends first, or
// kMalformed (only the ESC goes then); colour tells whether it is a colour sequence.
struct Sequence {
  size_t end;
  bool colour;
};
constexpr size_t kCut = 0;
constexpr size_t kMalformed = std::string_view::npos;

Sequence sequence(std::string_view s) {
  if (s.size() < 2) return {kCut, false};
  unsigned char c = static_cast<unsigned char>(s[1]);
  if (c == '[') {
    // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, a final byte 0x40-0x7E.
    size_t i = 2;
    bool plain = true;  // digits, ';' and the ':' of sub-parameters (38:2::255:0:0) only
    while (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x30, 0x3F)) {
      char p = s[i];
      if (!(p == ';' || p == ':' || (p >= '0' && p <= '9'))) plain = false;
      i++;
    }
    while (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x20, 0x2F)) {
      plain = false;
      i++;
    }
    if (i >= s.size()) return {kCut, false};
    if (!in(static_cast<unsigned char>(s[i]), 0x40, 0x7E)) return {kMalformed, false};
    return {i + 1, plain && s[i] == 'm'};
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    // A string (OSC, DCS, SOS, PM, APC) up to ST (ESC \), or BEL for OSC. Another escape
    // ends it too, and is judged on its own.
    for (size_t i = 2; i < s.size(); i++) {
      if (c == ']' && s[i] == '\a') return {i + 1, false};
      if (s[i] == kEsc) {
        if (i + 1 >= s.size()) return {kCut, false};
        return {s[i + 1] == '\\' ? i + 2 : i, false};
      }
    }
    return {kCut, false};
  }
  if (in(c, 0x20, 0x2F)) {
    // nF: intermediates, then a final byte 0x30-0x7E ("ESC ( B").
    size_t i = 1;
    while (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x20, 0x2F)) i++;
    if (i >= s.size()) return {kCut, false};
    if (!in(static_cast<unsigned char>(s[i]), 0x30, 0x7E)) return {kMalformed, false};
    return {i + 1, false};
  }
  if (in(c, 0x30, 0x7E)) return {2, false};  // "ESC c", "ESC 7", "ESC M"...
  return {kMalformed, false};
}

// Whether s starts with a UTF-8 lead byte followed by fewer continuation bytes than it needs
// and nothing else: more bytes could complete it. (What they complete is judged then.)
bool cutRune(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t need = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (need == 0 || s.size() >= need) return false;
  for (size_t i = 1; i < s.size(); i++) {
    if (!in(static_cast<unsigned char>(s[i]), 0x80, 0xBF)) return false;
  }
  return true;
}

// Cleans s into out and returns how many bytes it took; the rest (a cut character or
// sequence) waits for more, unless last.
size_t clean(std::string_view s, Shown kind, bool last, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      std::string_view rest = s.substr(i);
      Sequence q = sequence(rest.substr(0, kMaxSequence));
      if (q.end == kCut) {
        if (rest.size() >= kMaxSequence) {
          i++;  // it never ends: its ESC goes and the rest is text
          continue;
        }
        if (!last) return i;
        return s.size();  // unfinished at the end: it goes
      }
      if (q.end == kMalformed) {
        i++;
        continue;
      }
      if (q.colour && kind == Shown::colour) out.append(rest.substr(0, q.end));
      i += q.end;
      continue;
    }
    if (c < 0x20) {
      if ((c == '\t' || c == '\n') && kind != Shown::line) out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c < 0x7f) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c == 0x7f) {
      i++;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size <= 1) {
      if (!last && cutRune(s.substr(i))) return i;
      appendRune(out, kRuneError);
      i++;
      continue;
    }
    if (!(r.rune >= 0x80 && r.rune <= 0x9f)) out.append(s.substr(i, r.size));
    i += r.size;
  }
  return i;
}

}  // namespace

std::string shown(std::string_view value, Shown kind) {
  std::string out;
  out.reserve(value.size());
  clean(value, kind, true, out);
  return out;
}

std::string ShownStream::feed(std::string_view piece) {
  std::string out;
  if (held_.empty()) {
    size_t used = clean(piece, kind_, false, out);
    held_.assign(piece.substr(used));
    return out;
  }
  held_.append(piece);
  size_t used = clean(held_, kind_, false, out);
  held_.erase(0, used);
  return out;
}

std::string ShownStream::finish() {
  std::string out;
  clean(held_, kind_, true, out);
  held_.clear();
  return out;
}

std::string shownJSON(std::string_view json) {
  static const char kHex[] = "0123456789abcdef";
  while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) json.remove_suffix(1);
  std::string out;
  out.reserve(json.size() + 1);
  for (size_t i = 0; i < json.size(); i++) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    unsigned code = 0x100;  // none
    if (c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < json.size() &&
               in(static_cast<unsigned char>(json[i + 1]), 0x80, 0x9f)) {
      code = static_cast<unsigned char>(json[++i]);
    }
    if (code == 0x100) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
  }
  out += '\n';
  return out;
}

Result<bool> keepColour(std::string_view flag, bool toTerminal, const char* noColor) {
  if (flag == "always") return true;
  if (flag == "never") return false;
  if (flag == "auto" || flag.empty()) {
    return toTerminal && (noColor == nullptr || *noColor == '\0');
  }
  return fail("--color must be always, never or auto");
}

}  // namespace kelvane::client
