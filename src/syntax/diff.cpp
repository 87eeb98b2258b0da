/*
 * Cuts a patch into lines and appends an HTML span for each non-empty one, its class chosen by the
 * first byte. The code after that byte goes through one scanner picked from the file name. Two
 * scan states run side by side: removed lines advance the old one, added lines the new one and
 * context lines both, so a comment opened on one side doesn't colour the other.
 */
#include <algorithm>

#include "base/text.h"
#include "syntax/highlight.h"

namespace kelvane::syntax {

Scanner scannerFor(std::string_view filename) {
  std::string name = asciiLower(filename);
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  std::string_view key = name;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    // The key is a view into name, not a copy, so name has to outlive the search. "a/B.Go" gives
    // "go"; with no dot after the last slash the key stays the whole lower-cased argument, so a
    // bare "ruby" matches too.
    key = std::string_view(name).substr(dot + 1);
  }
  struct Entry {
    std::string_view key;
    Scanner scan;
  };
  static constexpr Entry kTable[] = {
      {"c", scanC},       {"h", scanC},        {"go", scanGo},         {"js", scanJS},
      {"mjs", scanJS},    {"ts", scanJS},      {"javascript", scanJS}, {"typescript", scanJS},
      {"json", scanJSON}, {"jsonc", scanJSON}, {"css", scanCSS},       {"htm", scanHTML},
      {"html", scanHTML}, {"wev", scanWEV},    {"md", scanMarkdown},   {"markdown", scanMarkdown},
      {"rb", scanRuby},   {"ruby", scanRuby},  {"lua", scanLua},       {"sql", scanSQL},
      {"sh", scanShell},  {"bash", scanShell}, {"zsh", scanShell},     {"shell", scanShell},
  };
  for (const auto& e : kTable) {
    if (e.key == key) return e.scan;
  }
  return nullptr;
}

std::string Diff(std::string_view filename, std::string_view patch) {
  Scanner scan = scannerFor(filename);
  std::string out;
  out.reserve(patch.size() + patch.size() / 4);
  out += "<span class=diff>";
  State oldSt, newSt;
  Tokens writer = Tokens::writer(out);
  Tokens dropper = Tokens::dropper();
  size_t pos = 0;
  while (pos < patch.size()) {
    size_t nl = patch.find('\n', pos);
    // A last line without a newline ends at the patch's end; pos then lies one past it and the
    // loop stops.
    if (nl == std::string_view::npos) nl = patch.size();
    std::string_view line = patch.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    switch (line[0]) {
      case '+':
        out += "<span class=gi>+";
        writeContent(scan, newSt, line.substr(1), writer);
        out += "</span>";
        continue;
      case '-':
        out += "<span class=gd>-";
        writeContent(scan, oldSt, line.substr(1), writer);
        out += "</span>";
        continue;
      case '@':
        // A hunk starts elsewhere in the file, so what was open before it says nothing about its
        // first line. The "\" marker line shares the markup but keeps both states.
        oldSt = State{};
        newSt = State{};
        [[fallthrough]];
      case '\\':
        out += "<span class=gu>";
        appendHTMLEscaped(out, line);
        out += "</span>";
        continue;
      default:
        break;
    }
    out += "<span class=gc>";
    std::string_view content = line;
    if (content[0] == ' ') {
      out += ' ';
      content.remove_prefix(1);
    }
    bool same = oldSt == newSt;
    if (!same) writeContent(scan, oldSt, content, dropper);
    writeContent(scan, newSt, content, writer);
    if (same) oldSt = newSt;
    out += "</span>";
  }
  out += "</span>";
  return out;
}

}  // namespace kelvane::syntax
