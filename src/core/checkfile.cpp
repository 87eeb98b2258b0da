/*
 * Reads Checkfile text into a map from check name to command. The stream and the in-memory parsers
 * each split lines in their own way but share parseLine and the length limit, so they accept the
 * same syntax. Parsing stops at the first bad line and returns no partial map.
 */
#include "core/checkfile.h"

#include <exception>

#include "base/text.h"
#include "core/records.h"

namespace kelvane::core {

const Error errLineTooLong("line too long");

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Applies one line (without its line feed) to out.
Status parseLine(std::string_view raw, Checkfile& out) {
  std::string_view line = raw;
  // Removed apart from the trimming because the error below quotes line, which should not carry
  // the CR of a CRLF file.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty() || trimmed[0] == '#') return ok();
  size_t colon = trimmed.find(':');
  // Without a colon the name is empty, so such a line fails the same test as ": cmd". The name is
  // not trimmed before its colon: "test : x" is refused for the space.
  std::string_view name = trimmed.substr(0, colon == std::string_view::npos ? 0 : colon);
  bool good = !name.empty();
  for (char c : name) good = good && isNameChar(c);
  if (!good) return fail(syntaxError("bad line: " + std::string(line)));
  // Only the first colon splits: "run: a:b" gives the command "a:b".
  out[std::string(name)] = std::string(trimSpace(trimmed.substr(colon + 1)));
  return ok();
}

}  // namespace

Result<Checkfile> parseCheckfile(std::istream& in) {
  Checkfile out;
  std::string line;
  try {
    for (char c; in.get(c);) {
      if (c == '\n') {
        if (auto st = parseLine(line, out); !st) return fail(st.error());
        line.clear();
        continue;
      }
      line += c;
      // Checked at each byte, so an endless line cannot fill memory. 65535 bytes plus the line
      // feed still fit.
      if (line.size() >= kMaxCheckfileLine) return fail(errLineTooLong);
    }
  } catch (const std::exception& e) {
    return fail(std::string("reading checkfile: ") + e.what());
  }
  // The loop ends the same way at end of input and on a read error; only bad() tells them apart.
  if (in.bad()) return fail("reading checkfile: read error");
  // The last line may lack a line feed.
  if (!line.empty()) {
    if (auto st = parseLine(line, out); !st) return fail(st.error());
  }
  return out;
}

Result<Checkfile> parseCheckfile(std::string_view text) {
  size_t failedLine = 0;
  return parseCheckfile(text, failedLine);
}

Result<Checkfile> parseCheckfile(std::string_view text, size_t& failedLine) {
  Checkfile out;
  // Blank and comment lines are counted as well, so the number matches what an editor shows.
  for (size_t number = 1; !text.empty(); number++) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxCheckfileLine) {
      failedLine = number;
      return fail(errLineTooLong);
    }
    if (auto st = parseLine(line, out); !st) {
      failedLine = number;
      return fail(st.error());
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace kelvane::core
