#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace kelvane::log {

namespace {

std::atomic<int> outputFd{STDOUT_FILENO};

bool needsQuoting(std::string_view v) {
  return v.find_first_of(" ,;|&\t\n\r") != std::string_view::npos;
}

void appendKey(std::string& out, std::string_view key) {
  if (key.empty()) key = "?";
  for (char c : key) {
    switch (c) {
      case ' ':
      case ',':
      case ';':
      case '|':
      case '&':
      case '\t':
      case '\n':
      case '\r':
      case '=':
      case '"':
        out += '-';
        break;
      default:
        out += c;
    }
  }
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += quote(v);
  } else {
    out += v;
  }
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  appendKey(out, key);
  out += '=';
  appendValue(out, value);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes all of buf. One write(2) normally carries the whole line, which keeps lines from
// different threads apart; the loop only finishes a write cut short by a signal or a full pipe.
void writeAll(int fd, std::string_view buf) {
  while (!buf.empty()) {
    ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    buf.remove_prefix(static_cast<size_t>(n));
  }
}

// The shortest digits that read back exactly, in %g layout: the exponent form when the decimal
// exponent is below -4 or at least 6 (1e+06, 1.5e-05), plain decimals otherwise (123456, 0.001).
void appendShortest(std::string& out, std::string_view sci) {
  // sci is to_chars' scientific form: [-]d[.ddd]e(+|-)dd
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (neg) out += '-';
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

template <class F>
void appendFloatImpl(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  appendShortest(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace

int setOutputFd(int fd) { return outputFd.exchange(fd); }

namespace detail {

void appendInt(std::string& out, long long v) { out += std::to_string(v); }
void appendUint(std::string& out, unsigned long long v) { out += std::to_string(v); }
void appendFloat(std::string& out, double v) { appendFloatImpl(out, v); }
void appendFloat(std::string& out, float v) { appendFloatImpl(out, v); }

void writeLine(const std::source_location& loc, std::span<const std::string> items) {
  std::string line = "at=";
  std::string_view file = loc.file_name() ? baseName(loc.file_name()) : "";
  if (file.empty() || loc.line() == 0) {
    line += "?:?";
  } else {
    line += file;
    line += ':';
    line += std::to_string(loc.line());
  }
  line += ' ';  // followed by the per-request prefix, which is always empty
  size_t i = 0;
  for (; i + 1 < items.size(); i += 2) appendPair(line, items[i], items[i + 1]);
  if (i < items.size()) {
    appendPair(line, items[i], "");
    appendPair(line, "log-error", "odd number of log params");
  }
  line += '\n';
  writeAll(outputFd.load(), line);
}

void exitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

}  // namespace kelvane::log
