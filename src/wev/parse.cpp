// The front end: lines, continuation lines, blocks, line kinds, tags, and the compile step.
#include <fmt/core.h>

#include <optional>

#include "base/text.h"
#include "wev/attrs.h"
#include "wev/expr.h"
#include "wev/template.h"

namespace kelvane::wev {

namespace {

// Deeper than any view needs; beyond it a view is refused rather than recursing until the
// stack runs out.
constexpr int kMaxBlockDepth = 100;

// Blanks are what indentation is made of; isSpace below also takes line breaks, because trim works
// on joined lines that can hold '\n'.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isWordChar(c) || c == '-'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A tab counts as one, the same as a space, since callers also use the result as an offset into
// the line.
size_t indentOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) i++;
  return i;
}

bool blankLine(std::string_view line) { return indentOf(line) == line.size(); }

// The match is exact, so ":css" followed by a blank is no filter. parseLine tests for the same two
// words; a filter added in only one of the places would have its braces joined as continuation
// lines or its body parsed as markup.
bool isFilterLine(std::string_view line) {
  std::string_view rest = line.substr(indentOf(line));
  return rest == ":javascript" || rest == ":css";
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and an empty source
// gives none.
std::vector<std::string> splitLines(std::string_view source) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < source.size()) lines.emplace_back(source.substr(start));
      break;
    }
    lines.emplace_back(source.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Folds lines into one while more '{' than '}' have been seen, keeping the '\n' between them. An
// attribute map spread over three lines thus reaches parseLine as a single line with the indent of
// its first. If the braces stay open, the rest of the input is taken in.
std::vector<std::string> joinContinuationLines(std::vector<std::string> in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Filter bodies are copied line by line without counting braces, as a script or style rule
    // that opens a block would otherwise be folded into one line. The body ends at the first
    // non-blank line that is not indented deeper than the filter.
    if (isFilterLine(in[i])) {
      size_t filterIndent = indentOf(in[i]);
      out.push_back(std::move(in[i++]));
      while (i < in.size() && (blankLine(in[i]) || indentOf(in[i]) > filterIndent)) {
        out.push_back(std::move(in[i++]));
      }
      continue;
    }
    std::string line = std::move(in[i++]);
    long depth = 0;
    auto count = [&depth](std::string_view s) {
      for (char c : s) {
        if (c == '{') {
          depth++;
        } else if (c == '}') {
          depth--;
        }
      }
    };
    count(line);
    while (depth > 0 && i < in.size()) {
      line += '\n';
      line += in[i];
      count(in[i]);
      i++;
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Matches "\Afor (?:(\w+), )?(\w+) in (.+)\z" on rest.
bool matchFor(std::string_view rest, Node& n) {
  if (!rest.starts_with("for ")) return false;
  std::string_view s = rest.substr(4);
  auto word = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isWordChar(s[i])) i++;
    return i;
  };
  // Takes s with a variable name of length w at its start and writes to n only once " in " and a
  // one-line expression have been found, so a failed attempt leaves the node untouched.
  auto tail = [&n](std::string_view s, size_t w) {
    std::string_view after = s.substr(w);
    if (!after.starts_with(" in ")) return false;
    std::string_view expr = after.substr(4);
    if (expr.empty() || expr.find('\n') != std::string_view::npos) return false;
    n.elemVar = std::string(s.substr(0, w));
    n.expr = std::string(expr);
    return true;
  };
  size_t w1 = word(s);
  if (w1 == 0) return false;
  // Two names mean index first, then element: "for i, x in items" sets indexVar to "i", elemVar to
  // "x" and expr to "items". With one name indexVar stays as it was.
  if (s.substr(w1).starts_with(", ")) {
    std::string_view s2 = s.substr(w1 + 2);
    size_t w2 = word(s2);
    if (w2 > 0 && tail(s2, w2)) {
      n.indexVar = std::string(s.substr(0, w1));
      return true;
    }
  }
  return tail(s, w1);
}

// Matches "\A= ([a-z_][a-z0-9_]*)\((.*)\)\z" on s.
bool matchCall(std::string_view s, Node& n) {
  if (!s.starts_with("= ")) return false;
  size_t i = 2;
  auto lowerStart = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (i >= s.size() || !lowerStart(s[i])) return false;
  while (i < s.size() && (lowerStart(s[i]) || (s[i] >= '0' && s[i] <= '9'))) i++;
  if (i >= s.size() || s[i] != '(') return false;
  if (s.size() < i + 2 || s.back() != ')') return false;
  // The argument runs from the first '(' to the last character, so "= f(a) + g(b)" matches too,
  // with callName "f" and expr "a) + g(b". That is why the whole text is kept as well: compileNode
  // uses it when the name is not a transform.
  std::string_view inner = s.substr(i + 1, s.size() - i - 2);
  if (inner.find('\n') != std::string_view::npos) return false;
  n.callName = std::string(s.substr(2, i - 2));
  n.expr = std::string(trim(inner));
  n.text = std::string(s.substr(2));
  return true;
}

// Works in two passes over one tree. parseLines settles the structure and stores the raw
// expression texts in the nodes; compileNodes then walks the finished tree and turns these texts
// into expressions, segments and attributes. A structural error anywhere is therefore reported
// before any expression error.
class Front {
 public:
  Front(std::string_view path, const Transforms& transforms)
      : path_(path), transforms_(transforms) {}

  // Parses lines [from, to) as siblings, which must all stand at exactly indent. It recurses
  // through parseLine, which calls back for the lines below a tag or control line with indent + 2
  // and depth + 1.
  Result<std::vector<Node>> parseLines(const std::vector<std::string>& lines, size_t indent,
                                       size_t from, size_t to, int depth) {
    std::vector<Node> nodes;
    size_t i = from;
    while (i < to) {
      const std::string& line = lines[i];
      if (blankLine(line)) {
        i++;
        continue;
      }
      size_t got = indentOf(line);
      if (got != indent)
        return fail(fmt::format("{}:{}: expected indent {}, got {}", path_, i + 1, indent, got));
      size_t end = i + 1;
      while (end < to && (blankLine(lines[end]) || indentOf(lines[end]) > got)) end++;
      // The top level has depth 0, so levels 0 to 100 pass. The limit also bounds compileNodes,
      // which recurses over the same tree.
      if (depth > kMaxBlockDepth)
        return fail(
            fmt::format("{}:{}: blocks nested more than {} deep", path_, i + 1, kMaxBlockDepth));
      auto node = parseLine(lines, i, end, got, depth);
      if (!node) return fail(node.error());
      nodes.push_back(std::move(*node));
      i = end;
    }
    return nodes;
  }

  Status compileNodes(std::vector<Node>& nodes) {
    for (auto& n : nodes) {
      if (auto st = compileNode(n); !st) return st;
      if (auto st = compileNodes(n.children); !st) return st;
    }
    return ok();
  }

 private:
  Result<Node> parseLine(const std::vector<std::string>& lines, size_t at, size_t end,
                         size_t indent, int depth) {
    // s is not empty, because parseLines skips blank lines; the s[0] tests below rely on this. It
    // is a view into lines, so whatever the node keeps is copied into strings that outlive them.
    std::string_view s = std::string_view(lines[at]).substr(indent);
    Node n;
    n.indent = static_cast<int>(indent);
    n.line = static_cast<int>(at + 1);
    bool nested = false;
    if (s == "!!!") {
      n.kind = NodeKind::Doctype;
    } else if (s.starts_with("-#")) {
      // Children are not parsed for a comment, so the lines indented below it are dropped with it,
      // whatever they hold.
      n.kind = NodeKind::Comment;
    } else if (s == ":javascript" || s == ":css") {
      n.kind = NodeKind::Filter;
      n.filterName = std::string(s.substr(1));
      // Lines are kept with their indentation here; stripFilterIndent removes it at compile time,
      // using n.indent.
      for (size_t i = at + 1; i < end; i++) n.filterLines.push_back(lines[i]);
    } else if (s.starts_with("- ")) {
      std::string_view rest = trim(s.substr(2));
      if (rest.starts_with("if ")) {
        n.kind = NodeKind::If;
        n.expr = std::string(trim(rest.substr(3)));
      } else if (rest.starts_with("else if ")) {
        n.kind = NodeKind::ElseIf;
        n.expr = std::string(trim(rest.substr(8)));
      } else if (rest == "else") {
        n.kind = NodeKind::Else;
      } else if (matchFor(rest, n)) {
        n.kind = NodeKind::For;
      } else {
        return fail(fmt::format("{}: unsupported control: {}", path_, s));
      }
      nested = true;
    } else if (s.starts_with("= render ")) {
      // This test and matchCall come before the plain "= " case, which would accept their lines as
      // well. Only "render" and what follows it is stored, the form compileRender expects.
      n.kind = NodeKind::Render;
      n.text = std::string(trim(s.substr(2)));
    } else if (matchCall(s, n)) {
      n.kind = NodeKind::Call;
    } else if (s.starts_with("!= ")) {
      return fail(fmt::format(
          "{}: raw output (!=) is not supported; use = with a transform or SafeString", path_));
    } else if (s.starts_with("= ")) {
      n.kind = NodeKind::Output;
      // The text is the fallback for lines no other case claims. A line that begins with "#{"
      // belongs there as an interpolation, while "#" before anything else starts a div with an id.
      n.text = std::string(s.substr(2));
    } else if (s[0] == '%' || s[0] == '.' || (s[0] == '#' && !(s.size() > 1 && s[1] == '{'))) {
      n.kind = NodeKind::Tag;
      if (auto st = parseTag(s, n); !st) return fail(st.error());
      nested = true;
    } else {
      n.kind = NodeKind::Text;
      n.text = std::string(s);
    }
    if (nested) {
      auto children = parseLines(lines, indent + 2, at + 1, end, depth + 1);
      if (!children) return fail(children.error());
      n.children = std::move(*children);
    }
    return n;
  }

  // Reads a tag line from left to right: name, then any run of .class and #id, then an optional
  // {...} map. ".box#main{a: 1}" gives tag "div", class "box", id "main" and attrsStr "a: 1".
  // Classes add up, while a later id replaces an earlier one.
  Status parseTag(std::string_view s, Node& n) {
    size_t i = 0;
    if (s[0] == '%') {
      if (s.size() < 2 || !isWordChar(s[1]))
        return fail(fmt::format("{}: invalid tag shorthand: {}", path_, s));
      i = 1;
      while (i < s.size() && isNameChar(s[i])) i++;
      n.tag = std::string(s.substr(1, i - 1));
    } else {
      n.tag = "div";
    }
    while (i < s.size() && (s[i] == '.' || s[i] == '#')) {
      bool cls = s[i] == '.';
      size_t start = ++i;
      // A class may begin with one '-', which stays part of the name as start already points at
      // it; an id may not.
      if (cls && i < s.size() && s[i] == '-') i++;
      if (i >= s.size() || !isNameStart(s[i])) {
        return fail(fmt::format("{}: invalid {} shorthand: {}", path_, cls ? "class" : "id", s));
      }
      while (i < s.size() && isNameChar(s[i])) i++;
      if (cls) {
        n.classes.emplace_back(s.substr(start, i - start));
      } else {
        n.id = std::string(s.substr(start, i - start));
      }
    }
    if (i < s.size() && s[i] == '{') {
      // Looks for the brace that balances the first one, so "{a: {b: 1}}" yields "a: {b: 1}". When
      // none is found, i stays on the '{' and the check after the loop refuses the line as inline
      // content.
      int d = 0;
      for (size_t j = i; j < s.size(); j++) {
        if (s[j] == '{') {
          d++;
        } else if (s[j] == '}' && --d == 0) {
          n.attrsStr = std::string(s.substr(i + 1, j - i - 1));
          i = j + 1;
          break;
        }
      }
    }
    if (!trim(s.substr(i)).empty())
      return fail(fmt::format("{}: inline content on tags is not allowed: {}", path_, s));
    for (size_t k = 0; k < n.classes.size(); k++) {
      if (k) n.classStr += ' ';
      n.classStr += n.classes[k];
    }
    return ok();
  }

  // Removes the filter's own indent plus two, and no more, so nesting inside the script or style
  // survives: for a filter at indent 2, a line with six blanks keeps two. A line with fewer than
  // four loses all its leading blanks.
  static std::string stripFilterIndent(std::string_view line, int filterIndent) {
    size_t want = static_cast<size_t>(filterIndent) + 2;
    if (line.size() >= want) {
      bool allBlank = true;
      for (size_t i = 0; i < want; i++) allBlank = allBlank && isBlank(line[i]);
      if (allBlank) return std::string(line.substr(want));
    }
    return std::string(line.substr(indentOf(line)));
  }

  // The literal kind word when an expression can never be a boolean, else "".
  static std::string_view neverBool(const Expr& e) {
    switch (e.typ) {
      case ExprType::String:
      case ExprType::Interp:
        return "string";
      case ExprType::Number:
        return "number";
      case ExprType::Nil:
        return "nil";
      case ExprType::Hash:
        return "hash";
      case ExprType::Array:
        return "array";
      case ExprType::And:
      // A literal on either side is enough. For a or "x" the left side gives "" and the right side
      // "string", so the condition is refused.
      case ExprType::Or: {
        auto l = neverBool(*e.left);
        return l.empty() ? neverBool(*e.right) : l;
      }
      default:
        return {};
    }
  }

  Error wrapf(std::string text, const Error& cause) {
    return Error(text + ": " + cause.message(), cause);
  }

  // Expects "render", blanks, a name, and then either the end or a comma with locals. The name is
  // a quoted text that may hold interpolation, or a dotted word compiled as an expression; it
  // fills renderNameSegs or renderNameExpr accordingly.
  Status compileRender(Node& n) {
    std::string_view s = n.text;
    if (!s.starts_with("render")) return fail("unsupported render call");
    size_t i = 6;
    size_t ws = i;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) {
      i++;
    }
    if (i == ws) return fail("unsupported render call");
    std::optional<std::string_view> args;
    // Checks what follows the name at j and sets args when there is a comma. Line breaks right
    // after the comma are skipped, but one further on makes the match fail.
    auto afterName = [&](size_t j) -> bool {
      if (j == s.size()) return true;
      if (s[j] != ',') return false;
      j++;
      while (j < s.size() &&
             (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) {
        j++;
      }
      std::string_view rest = s.substr(j);
      if (rest.find('\n') != std::string_view::npos) return false;
      args = rest;
      return true;
    };
    bool matched = false;
    if (i < s.size() && s[i] == '"') {
      // The name ends at the next quote, so it cannot contain one, not even inside "#{...}". An
      // empty name does not match.
      size_t close = s.find('"', i + 1);
      if (close != std::string_view::npos && close > i + 1 && afterName(close + 1)) {
        auto segs = compileInterp(s.substr(i + 1, close - i - 1));
        if (!segs) return fail(segs.error());
        n.renderNameSegs = std::move(*segs);
        matched = true;
      }
    }
    if (!matched && i < s.size() && isWordChar(s[i])) {
      size_t j = i + 1;
      while (j < s.size() && (isWordChar(s[j]) || s[j] == '.')) j++;
      // The regexp backtracks over the name; only the full name can precede "," or the end.
      if (afterName(j)) {
        auto e = compileExpr(s.substr(i, j - i));
        if (!e) return fail(e.error());
        n.renderNameExpr = std::move(*e);
        matched = true;
      }
    }
    if (!matched) return fail("unsupported render call");
    if (args && !trim(*args).empty()) {
      auto a = compileAttrs(*args);
      if (!a) return fail(a.error());
      n.renderArgs = std::move(*a);
    }
    return ok();
  }

  // Writes the attribute text once at compile time when every value is a literal. One splat or
  // computed value leaves attrsAreStatic unset for the whole tag. A tag without a map passes the
  // first loop at once, so its class and id are written here too.
  Status hoistStaticAttrs(Node& n) {
    for (const auto& a : n.attrs) {
      if (a.splat) return ok();
      switch (a.val->typ) {
        case ExprType::String:
        case ExprType::Number:
        case ExprType::Bool:
        case ExprType::Nil:
          break;
        default:
          return ok();
      }
    }
    Arena arena;
    std::vector<AttrVal> list;
    for (const auto& a : n.attrs) {
      Value v;
      switch (a.val->typ) {
        case ExprType::String:
          v = Value::authored(a.val->str);
          break;
        case ExprType::Number:
          v = Value(a.val->num);
          break;
        case ExprType::Bool:
          v = Value(a.val->b);
          break;
        // Only nil gets here, as the first loop let no other kinds through; v stays a default
        // Value.
        default:
          break;
      }
      list.push_back(attrValue(a.key, v, arena));
    }
    std::string out;
    if (auto st = writeAttrList(out, n.classStr, n.id, list); !st)
      return fail(wrapf(std::string(path_), st.error()));
    n.staticAttrs = std::move(out);
    n.attrsAreStatic = true;
    return ok();
  }

  // Fills the compiled fields for the node's kind. Call does not outlast this step: it becomes
  // Transform or Output. Kinds without an expression, such as Else and Doctype, pass through
  // unchanged.
  Status compileNode(Node& n) {
    switch (n.kind) {
      case NodeKind::Text: {
        auto segs = compileInterp(n.text);
        if (!segs)
          return fail(wrapf(fmt::format("{}: text {}", path_, quote(n.text)), segs.error()));
        n.textSegs = std::move(*segs);
        return ok();
      }
      case NodeKind::Output: {
        auto e = compileExpr(n.text);
        if (!e) return fail(wrapf(fmt::format("{}: output {}", path_, quote(n.text)), e.error()));
        n.exprAST = std::move(*e);
        return ok();
      }
      case NodeKind::Tag: {
        if (!n.attrsStr.empty()) {
          auto a = compileAttrs(n.attrsStr);
          if (!a)
            return fail(
                wrapf(fmt::format("{}: attribute parse {}", path_, quote(n.attrsStr)), a.error()));
          n.attrs = std::move(*a);
        }
        // Has to come after n.attrs is filled, or a tag with computed attributes would count as
        // static, and before n.open is built, which takes in staticAttrs.
        if (auto st = hoistStaticAttrs(n); !st) return st;
        static constexpr std::string_view kVoid[] = {"area",   "base",  "br",    "col",  "embed",
                                                     "hr",     "img",   "input", "link", "meta",
                                                     "source", "track", "wbr"};
        for (auto v : kVoid) n.isVoid = n.isVoid || n.tag == v;
        n.isRaw = n.tag == "textarea" || n.tag == "pre";
        n.open = "<" + n.tag;
        if (n.attrsAreStatic) n.open += n.staticAttrs;
        n.close = "</" + n.tag + ">\n";
        return ok();
      }
      case NodeKind::Filter:
        for (const auto& line : n.filterLines) {
          // Lines are compiled one at a time, so an interpolation cannot run on into the next line
          // of the filter.
          auto segs = compileInterp(stripFilterIndent(line, n.indent));
          if (!segs)
            return fail(wrapf(fmt::format("{}: filter interpolation", path_), segs.error()));
          n.filterSegs.push_back(std::move(*segs));
        }
        return ok();
      case NodeKind::Render:
        if (auto st = compileRender(n); !st)
          return fail(wrapf(fmt::format("{}: render {}", path_, quote(n.text)), st.error()));
        return ok();
      case NodeKind::Call: {
        // A known name is looked up here once and the result kept in the node. Its argument must
        // be a plain path such as user.name; "= f()" and "= f(a + b)" are refused when f is a
        // transform.
        auto t = transforms_.find(n.callName);
        if (t != transforms_.end()) {
          if (!isFieldAccess(n.expr))
            return fail(fmt::format("{}: transform argument must be a single field access: = {}",
                                    path_, n.text));
          auto e = compileExpr(n.expr);
          if (!e)
            return fail(wrapf(fmt::format("{}: transform {}", path_, quote(n.text)), e.error()));
          n.kind = NodeKind::Transform;
          n.transform = t->second;
          n.exprAST = std::move(*e);
          return ok();
        }
        // With any other name the full text is compiled, not just the argument, so the expression
        // parser decides what the call means.
        auto e = compileExpr(n.text);
        if (!e) return fail(wrapf(fmt::format("{}: call {}", path_, quote(n.text)), e.error()));
        n.kind = NodeKind::Output;
        n.exprAST = std::move(*e);
        return ok();
      }
      case NodeKind::If:
      case NodeKind::ElseIf:
      case NodeKind::For: {
        auto e = compileExpr(n.expr);
        if (!e)
          return fail(wrapf(fmt::format("{}: expression {}", path_, quote(n.expr)), e.error()));
        n.exprAST = std::move(*e);
        // A For expression is exempt, since an array or hash literal is something to loop over,
        // not a condition.
        if (n.kind != NodeKind::For) {
          auto word = neverBool(*n.exprAST);
          if (!word.empty())
            return fail(fmt::format("{}:{}: condition {} requires a bool, got a {} literal", path_,
                                    n.line, quote(n.expr), word));
        }
        return ok();
      }
      default:
        return ok();
    }
  }

  // "\A[a-z_][a-zA-Z0-9_]*(\.[a-z_][a-zA-Z0-9_]*)*\z"
  static bool isFieldAccess(std::string_view s) {
    size_t i = 0;
    while (true) {
      // Runs at the start and again after a dot, so an empty text, "a..b" and "a." all fail here.
      if (i >= s.size() || !((s[i] >= 'a' && s[i] <= 'z') || s[i] == '_')) return false;
      i++;
      while (i < s.size() && isWordChar(s[i])) i++;
      if (i == s.size()) return true;
      if (s[i] != '.') return false;
      i++;
    }
  }

  // Both members refer to the caller's data, so a Front must not outlive the arguments of Parse.
  std::string_view path_;
  const Transforms& transforms_;
};

}  // namespace

// The order is fixed: continuation lines must be joined before blocks are found by indent, or the
// inner lines of a spread map would be read as children. The template is built only after each
// node has compiled, so a failure returns the error and no partial tree.
Result<Template> Parse(std::string_view source, std::string_view path,
                       const Transforms& transforms) {
  auto lines = joinContinuationLines(splitLines(source));
  Front front(path, transforms);
  auto nodes = front.parseLines(lines, 0, 0, lines.size(), 0);
  if (!nodes) return fail(nodes.error());
  if (auto st = front.compileNodes(*nodes); !st) return fail(st.error());
  auto impl = std::make_shared<Template::Impl>();
  impl->path = std::string(path);
  impl->nodes = std::move(*nodes);
  Template t;
  t.impl_ = std::move(impl);
  return t;
}

}  // namespace kelvane::wev
