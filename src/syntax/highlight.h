// The diff highlighter: one file's unified-diff patch as HTML, each line a span classed as
// added (gi), removed (gd), hunk header (gu) or context (gc), and the code on it cut into
// keyword (k), name (n), string (s), number (m) and comment (c) tokens by a small scanner
// chosen from the file name. Scanners work a line at a time and carry a little state between
// lines; the old and new sides of the patch keep their own.
#pragma once

#include <string>
#include <string_view>

#include "syntax/tokens.h"

namespace kelvane::syntax {

// The HTML of one patch (the caller marks it safe).
std::string Diff(std::string_view filename, std::string_view patch);

// The scanner for a file name (by its extension, or its whole name when it has none), or
// nullptr when the file is not highlighted.
Scanner scannerFor(std::string_view filename);

// The scanners, one per language.
void scanC(State& st, std::string_view line, Tokens& out);
void scanCSS(State& st, std::string_view line, Tokens& out);
void scanGo(State& st, std::string_view line, Tokens& out);
void scanWEV(State& st, std::string_view line, Tokens& out);
void scanHTML(State& st, std::string_view line, Tokens& out);
void scanJS(State& st, std::string_view line, Tokens& out);
void scanJSON(State& st, std::string_view line, Tokens& out);
void scanLua(State& st, std::string_view line, Tokens& out);
void scanMarkdown(State& st, std::string_view line, Tokens& out);
void scanRuby(State& st, std::string_view line, Tokens& out);
void scanShell(State& st, std::string_view line, Tokens& out);
void scanSQL(State& st, std::string_view line, Tokens& out);

}  // namespace kelvane::syntax
