/*
 * Cuts a line of SQL into classed pieces for the Tokens sink, going by the state first and then by
 * the character at i. Block comments and single-quoted strings may run over several lines: their
 * kind stays in st.kind until the closing mark is found, so lines must be scanned in order with
 * one State. Line comments and double-quoted names end with the line at the latest and leave the
 * state alone.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

// Kept in lower case, because scanSQL lowers a word before looking it up; an entry with a capital
// would not match.
const WordSet kSQLKeywords{"add",        "all",      "alter",    "and",         "any",
                           "as",         "asc",      "begin",    "between",     "bigint",
                           "boolean",    "by",       "cascade",  "case",        "cast",
                           "check",      "coalesce", "column",   "commit",      "conflict",
                           "constraint", "count",    "create",   "cross",       "current_timestamp",
                           "default",    "delete",   "desc",     "distinct",    "do",
                           "drop",       "else",     "end",      "exists",      "false",
                           "for",        "foreign",  "from",     "full",        "generated",
                           "group",      "having",   "identity", "if",          "in",
                           "index",      "inner",    "insert",   "int",         "integer",
                           "interval",   "into",     "is",       "join",        "jsonb",
                           "key",        "left",     "like",     "limit",       "not",
                           "now",        "null",     "nulls",    "offset",      "on",
                           "or",         "order",    "outer",    "primary",     "references",
                           "returning",  "right",    "rollback", "select",      "set",
                           "table",      "text",     "then",     "timestamptz", "true",
                           "unique",     "update",   "using",    "values",      "when",
                           "where",      "with"};

}  // namespace

void scanSQL(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  // Declared outside the loop so that its storage is reused from word to word.
  std::string lower;
  while (i < s.size()) {
    if (st.kind == State::BlockComment) {
      auto [n, found] = out.drain(Cls::C, s.substr(i), "*/");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    if (st.kind == State::SingleQuoted) {
      // A doubled quote needs no case of its own: in 'it''s' the second quote closes the string
      // and the third opens another at once, and Tokens joins the touching pieces of one class.
      auto [n, found] = out.drain(Cls::S, s.substr(i), "'");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '-' && at(s, i + 1) == '-') {
      out.add(Cls::C, s.substr(i));
      return;
    }
    if (c == '/' && at(s, i + 1) == '*') {
      out.add(Cls::C, s.substr(i, 2));
      i += 2;
      st.kind = State::BlockComment;
      continue;
    }
    if (c == '\'') {
      out.add(Cls::S, s.substr(i, 1));
      i++;
      st.kind = State::SingleQuoted;
      continue;
    }
    if (c == '"') {
      size_t close = s.find('"', i + 1);
      // Without a closing quote the name takes the rest of the line, and the next line starts in
      // the normal state.
      size_t e = close == std::string_view::npos ? s.size() : close + 1;
      out.add(Cls::N, s.substr(i, e - i));
      i = e;
      continue;
    }
    bool glued = i > 0 && isIdentChar(static_cast<unsigned char>(s[i - 1]));
    if (isDigit(c) && !glued) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      lower.assign(w);
      for (char& ch : lower) {
        // Folds ASCII letters only. The copy serves the lookup, while the piece added is w, so the
        // source keeps its own case.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      out.add(kSQLKeywords.contains(lower) ? Cls::K : Cls::Plain, w);
      i = e;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
