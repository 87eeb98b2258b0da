/*
 * Compiles expression text into Expr trees in two steps: Tokenizer turns the text into a list of
 * tokens, and Parser reads that list by recursive descent. The steps meet in double-quoted
 * strings, where each "#{...}" is tokenized and parsed while the string around it is still being
 * read, and its tree travels inside the token. From loosest to tightest, the operators are ||, &&,
 * ! and the comparisons. Errors come back as results and end the work, except in the first try at
 * a call without parentheses, whose failure leads to a second reading of the same tokens.
 */
#include "wev/expr.h"

#include <fmt/core.h>

#include <optional>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"

namespace kelvane::wev {

namespace {

// Deeper nesting than any view needs; beyond it an expression is refused rather than
// recursing until the stack runs out.
constexpr int kMaxDepth = 64;

enum class Tok : uint8_t {
  // One kind for all operators; the parser tells them apart by the token's str.
  Op = 0,
  Dot,
  Comma,
  Colon,
  LBrace,
  RBrace,
  LParen,
  RParen,
  LBrack,
  RBrack,
  Splat,
  String,
  InterpString,
  Int,
  Bool,
  Nil,
  Ident,
};

struct Token {
  Token(Tok t, std::string s) : typ(t), str(std::move(s)) {}
  Tok typ;
  std::string str;  // the token's text (a string's decoded text)
  int64_t num = 0;
  bool b = false;
  // Filled for InterpString only: the literal and embedded pieces in source order, the embedded
  // ones already parsed.
  std::vector<Seg> seg;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

std::string_view trimBlanks(std::string_view s) {
  // Also takes vertical tabs and form feeds, which Tokenizer does not count as blanks and would
  // refuse as unexpected characters.
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// The end of the "{" ... "}" that starts at open (text[open] == '{'), counting nested braces:
// the index of the closing brace, or npos.
size_t matchBrace(std::string_view text, size_t open) {
  // For "{a{b}c}" depth goes 1, 2, 1, 0, and the result is index 6.
  int depth = 0;
  for (size_t i = open; i < text.size(); i++) {
    if (text[i] == '{') {
      depth++;
    } else if (text[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Declared ahead because Tokenizer needs it for embedded expressions, while its body needs Parser.
Result<ExprPtr> parseEmbedded(std::string_view text, int depth);

class Tokenizer {
 public:
  Tokenizer(std::string_view text, int depth) : s_(text), depth_(depth) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (isBlank(c)) {
        i_++;
        continue;
      }
      // Two-character operators must be tried first, or "<=" would be read as "<" and a stray "=".
      // A single "=", "&", "|" or "*" has no token and ends in the unexpected-character error.
      if (i_ + 1 < s_.size()) {
        std::string_view two = s_.substr(i_, 2);
        if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "&&" ||
            two == "||") {
          out.push_back(Token{Tok::Op, std::string(two)});
          i_ += 2;
          continue;
        }
        if (two == "**") {
          out.push_back(Token{Tok::Splat, "**"});
          i_ += 2;
          continue;
        }
      }
      switch (c) {
        case '!':
        case '<':
        case '>':
          out.push_back(Token{Tok::Op, std::string(1, c)});
          i_++;
          continue;
        case '.':
          out.push_back(Token{Tok::Dot, "."});
          i_++;
          continue;
        case ',':
          out.push_back(Token{Tok::Comma, ","});
          i_++;
          continue;
        case ':':
          out.push_back(Token{Tok::Colon, ":"});
          i_++;
          continue;
        case '{':
          out.push_back(Token{Tok::LBrace, "{"});
          i_++;
          continue;
        case '}':
          out.push_back(Token{Tok::RBrace, "}"});
          i_++;
          continue;
        case '(':
          out.push_back(Token{Tok::LParen, "("});
          i_++;
          continue;
        case ')':
          out.push_back(Token{Tok::RParen, ")"});
          i_++;
          continue;
        case '[':
          out.push_back(Token{Tok::LBrack, "["});
          i_++;
          continue;
        case ']':
          out.push_back(Token{Tok::RBrack, "]"});
          i_++;
          continue;
        case '"': {
          auto t = doubleQuoted();
          // The string readers move i_ past the closing quote themselves, so there is no step
          // here.
          if (!t) return fail(t.error());
          out.push_back(std::move(*t));
          continue;
        }
        case '\'': {
          auto t = singleQuoted();
          if (!t) return fail(t.error());
          out.push_back(std::move(*t));
          continue;
        }
        default:
          break;
      }
      // The minus belongs to the number; there is no minus operator, so a "-" without a digit
      // after it is refused.
      if (isDigit(c) || (c == '-' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1]))) {
        auto t = integer();
        if (!t) return fail(t.error());
        out.push_back(std::move(*t));
        continue;
      }
      if (isLetter(c) || c == '_') {
        size_t start = i_;
        while (i_ < s_.size() && isWordChar(s_[i_])) i_++;
        std::string word(s_.substr(start, i_ - start));
        // These three words do not become Ident tokens, so they cannot be path parts or bare keys:
        // {nil: 1} is an error, {"nil": 1} is not.
        if (word == "true" || word == "false") {
          Token t{Tok::Bool, word};
          t.b = word == "true";
          out.push_back(std::move(t));
        } else if (word == "nil") {
          out.push_back(Token{Tok::Nil, word});
        } else {
          out.push_back(Token{Tok::Ident, std::move(word)});
        }
        continue;
      }
      // Decodes a whole character, so that the message does not show a lone byte of a UTF-8
      // sequence. Names are ASCII; other letters can stand only inside strings.
      return fail(fmt::format("unexpected character {} in expression",
                              quoteRune(decodeRune(s_.substr(i_)).rune)));
    }
    return out;
  }

 private:
  Result<Token> integer() {
    size_t start = i_;
    bool neg = s_[i_] == '-';
    if (neg) i_++;
    uint64_t v = 0;
    bool overflow = false;
    // The largest magnitude allowed, which is one more for negative numbers: 9223372036854775808
    // fits only with a minus before it.
    const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    while (i_ < s_.size() && isDigit(s_[i_])) {
      uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      // Tested before multiplying, so v cannot wrap. For a positive number with v =
      // 922337203685477580, a next digit 7 gives (limit - 7) / 10 = v and fits, while 8 gives one
      // less than v and overflows.
      if (v > (limit - d) / 10) overflow = true;
      if (!overflow) v = v * 10 + d;
      // Runs on after an overflow too, so that the error shows the number in full.
      i_++;
    }
    std::string digits(s_.substr(start, i_ - start));
    if (overflow) return fail(fmt::format("integer {} out of range", digits));
    Token t{Tok::Int, std::move(digits)};
    // Negates while still unsigned, because the magnitude of the smallest int64_t has no positive
    // int64_t form.
    t.num = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return t;
  }

  Result<Token> doubleQuoted() {
    size_t start = i_;
    i_++;
    std::vector<Seg> segs;
    std::string lit;
    bool interp = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        i_++;
        // A string without embedded expressions becomes a plain String token, which can also serve
        // as a key; an InterpString cannot.
        if (!interp) return Token{Tok::String, std::move(lit)};
        if (!lit.empty()) segs.push_back(Seg{std::move(lit), nullptr});
        // str is the source text with its quotes, for use in messages; the content is in seg.
        Token t{Tok::InterpString, std::string(s_.substr(start, i_ - start))};
        t.seg = std::move(segs);
        return t;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        char n = s_[i_ + 1];
        switch (n) {
          case '"':
          // Escaping the "#" keeps a following "{" from starting an expression, so "\#{x}" is the
          // literal text #{x}.
          case '#':
          case '\'':
          case '\\':
            lit += n;
            break;
          case 'n':
            lit += '\n';
            break;
          case 't':
            lit += '\t';
            break;
          // An unknown escape keeps its backslash: \d stays two characters.
          default:
            lit += '\\';
            lit += n;
        }
        i_ += 2;
        continue;
      }
      if (c == '#' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        size_t close = matchBrace(s_, i_ + 1);
        // Leaves the loop for the unterminated-string error below, which names the start of the
        // string and not of the "#{".
        if (close == std::string_view::npos) break;  // unterminated
        auto e = parseEmbedded(s_.substr(i_ + 2, close - i_ - 2), depth_ + 1);
        if (!e) return fail(e.error());
        // Text before the expression becomes its own piece, and an empty one is left out: "a#{b}c"
        // gives a, the tree of b, and c.
        if (!lit.empty()) segs.push_back(Seg{std::move(lit), nullptr});
        // Needed because a string that was moved from holds unspecified text.
        lit.clear();
        segs.push_back(Seg{{}, std::move(*e)});
        interp = true;
        i_ = close + 1;
        continue;
      }
      lit += c;
      i_++;
    }
    // The position counts from the start of this tokenizer's own text; inside "#{...}" that is the
    // start of the embedded expression.
    return fail(fmt::format("unterminated string starting at position {}", start));
  }

  Result<Token> singleQuoted() {
    size_t start = i_;
    i_++;
    std::string lit;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\'') {
        i_++;
        return Token{Tok::String, std::move(lit)};
      }
      // The only two escapes here. \n stays as two characters, and "#{" has no meaning in single
      // quotes.
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\'' || s_[i_ + 1] == '\\')) {
        lit += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      lit += c;
      i_++;
    }
    return fail(fmt::format("unterminated single-quoted string starting at position {}", start));
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_;
};

ExprPtr cloneExpr(const Expr& e);

std::vector<Seg> cloneSegs(const std::vector<Seg>& segs) {
  std::vector<Seg> out;
  out.reserve(segs.size());
  for (const auto& s : segs) out.push_back(Seg{s.lit, s.expr ? cloneExpr(*s.expr) : nullptr});
  return out;
}

// Copies the whole tree, because its children are held by unique_ptr. A field added to Expr must
// be copied here as well, or it is lost for expressions embedded in strings.
ExprPtr cloneExpr(const Expr& e) {
  auto c = std::make_unique<Expr>();
  c->typ = e.typ;
  c->str = e.str;
  c->num = e.num;
  c->b = e.b;
  c->parts = e.parts;
  c->partsLower = e.partsLower;
  c->op = e.op;
  if (e.left) c->left = cloneExpr(*e.left);
  if (e.right) c->right = cloneExpr(*e.right);
  if (e.operand) c->operand = cloneExpr(*e.operand);
  for (const auto& kv : e.pairs) c->pairs.push_back(KV{kv.key, cloneExpr(*kv.val)});
  for (const auto& x : e.elements) c->elements.push_back(cloneExpr(*x));
  for (const auto& x : e.args) c->args.push_back(cloneExpr(*x));
  c->segments = cloneSegs(e.segments);
  return c;
}

bool startsArgument(const Token& t) {
  switch (t.typ) {
    case Tok::LBrace:
    case Tok::LBrack:
    case Tok::String:
    case Tok::InterpString:
    case Tok::Int:
    case Tok::Bool:
    case Tok::Nil:
    case Tok::Ident:
      return true;
    // "(" is not in the list: f(x) is left to parsePrimary, which reads it as a call with
    // parentheses. Operators are not either, so "a == b" and "f !x" are not taken for calls.
    default:
      return false;
  }
}

// Reads the tokens with pos_ at the next unread one; a method that succeeds leaves it just after
// what it used. depth_ goes up on the way into a nested construct and comes down only on success,
// so after a failure both must be reset before the tokens are read again.
class Parser {
 public:
  Parser(std::vector<Token> toks, int depth) : toks_(std::move(toks)), depth_(depth) {}

  bool done() const { return pos_ >= toks_.size(); }
  // Null past the last token, so callers test with at() or done() before using the result.
  const Token* peek(size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
  }
  bool at(Tok t) const { return pos_ < toks_.size() && toks_[pos_].typ == t; }

  // The whole expression: a paren-less call, else an "or" expression using every token.
  Result<ExprPtr> whole() {
    if (at(Tok::Ident)) {
      int depth = depth_;
      // The error of a failed try is dropped. For "items 1 2" the call fails at the 2, and the
      // second reading then reports the 1 as unexpected after the path.
      if (auto call = tryParseTopLevelCall()) return std::move(*call);
      pos_ = 0;
      depth_ = depth;
    }
    auto e = parseOr();
    if (!e) return e;
    if (!done())
      return fail(fmt::format("unexpected token {} after expression", quote(peek()->str)));
    return e;
  }

  Result<ExprPtr> parseOr() {
    // Nested constructs come back through here, so this bounds the recursion. A parenthesis adds
    // one level and an array or hash two: from depth 0, 63 nested parentheses pass and a 64th is
    // refused.
    if (++depth_ > kMaxDepth) return fail("expression nested too deeply");
    auto left = parseAnd();
    if (!left) return left;
    // Groups to the left: a || b || c becomes (a || b) || c. The loop adds no depth, however long
    // the chain is.
    while (at(Tok::Op) && peek()->str == "||") {
      pos_++;
      auto right = parseAnd();
      if (!right) return right;
      auto e = std::make_unique<Expr>();
      e->typ = ExprType::Or;
      e->left = std::move(*left);
      e->right = std::move(*right);
      left = std::move(e);
    }
    depth_--;
    return left;
  }

  // Attribute map entries until the tokens run out.
  Result<std::vector<Attr>> attrs() {
    std::vector<Attr> out;
    while (!done()) {
      if (at(Tok::Splat)) {
        pos_++;
        // Values are read with parseOr and not whole, so a call used as a value needs its
        // parentheses.
        auto v = parseOr();
        if (!v) return fail(v.error());
        out.push_back(Attr{true, {}, std::move(*v)});
      } else {
        const Token* k = peek();
        if (k->typ != Tok::Ident && k->typ != Tok::String)
          return fail(fmt::format("expected key, got {}", quote(k->str)));
        std::string key = k->str;
        pos_++;
        if (!at(Tok::Colon)) return fail(fmt::format("expected ':' after key {}", quote(key)));
        pos_++;
        auto v = parseOr();
        if (!v) return fail(v.error());
        out.push_back(Attr{false, std::move(key), std::move(*v)});
      }
      // The comma is optional and at most one is skipped: "a: 1 b: 2" is fine, "a: 1,, b: 2" fails
      // on the second comma.
      if (at(Tok::Comma)) pos_++;
    }
    return out;
  }

 private:
  std::optional<ExprPtr> tryParseTopLevelCall() {
    auto path = parsePath();
    if (!path) return std::nullopt;
    // A name with nothing after it is a path and not a call without arguments.
    if (done() || !startsArgument(*peek())) return std::nullopt;
    std::vector<ExprPtr> args;
    std::vector<KV> kw;
    while (true) {
      if (!entry(args, kw)) return std::nullopt;
      if (!at(Tok::Comma)) break;
      pos_++;
    }
    // Every token must be used, or the text is not a call of this form.
    if (!done()) return std::nullopt;
    return makeCall(std::move(*path), std::move(args), std::move(kw));
  }

  // One argument: key ":" expression, or an expression.
  Status entry(std::vector<ExprPtr>& args, std::vector<KV>& kw) {
    const Token* t = peek();
    const Token* n = peek(1);
    // Two tokens are needed to decide, since a name may begin a path as well as a key: "id: 3" is
    // a keyword argument, "id" a plain one.
    if (t && (t->typ == Tok::Ident || t->typ == Tok::String) && n && n->typ == Tok::Colon) {
      std::string key = t->str;
      pos_ += 2;
      auto v = parseOr();
      if (!v) return fail(v.error());
      kw.push_back(KV{std::move(key), std::move(*v)});
      return ok();
    }
    auto v = parseOr();
    if (!v) return fail(v.error());
    args.push_back(std::move(*v));
    return ok();
  }

  static ExprPtr makeCall(ExprPtr path, std::vector<ExprPtr> args, std::vector<KV> kw) {
    auto e = std::make_unique<Expr>();
    e->typ = ExprType::Call;
    e->parts = std::move(path->parts);
    e->partsLower = std::move(path->partsLower);
    e->args = std::move(args);
    // Keyword arguments are gathered in one hash after the plain ones, wherever they stood: f(a:
    // 1, 2) gets the arguments 2 and {a: 1}. Without keywords no hash is added.
    if (!kw.empty()) {
      auto h = std::make_unique<Expr>();
      h->typ = ExprType::Hash;
      h->pairs = std::move(kw);
      e->args.push_back(std::move(h));
    }
    return e;
  }

  Result<ExprPtr> parseAnd() {
    auto left = parseNot();
    if (!left) return left;
    while (at(Tok::Op) && peek()->str == "&&") {
      pos_++;
      auto right = parseNot();
      if (!right) return right;
      auto e = std::make_unique<Expr>();
      e->typ = ExprType::And;
      e->left = std::move(*left);
      e->right = std::move(*right);
      left = std::move(e);
    }
    return left;
  }

  // Takes a whole comparison as its operand, so !a == b means !(a == b). A run of "!" recurses
  // without passing parseOr and so counts its own depth.
  Result<ExprPtr> parseNot() {
    if (at(Tok::Op) && peek()->str == "!") {
      if (++depth_ > kMaxDepth) return fail("expression nested too deeply");
      pos_++;
      auto operand = parseNot();
      if (!operand) return operand;
      auto e = std::make_unique<Expr>();
      e->typ = ExprType::Not;
      e->operand = std::move(*operand);
      depth_--;
      return e;
    }
    return parseComparison();
  }

  // Takes at most one comparison: in a < b < c the second "<" is left over for the caller. Both
  // sides are primaries, so a negated right side needs parentheses, as in a == (!b).
  Result<ExprPtr> parseComparison() {
    auto left = parsePrimary();
    if (!left) return left;
    if (at(Tok::Op)) {
      const std::string& op = peek()->str;
      CompareOp cop;
      if (op == "==") {
        cop = CompareOp::Eq;
      } else if (op == "!=") {
        cop = CompareOp::Ne;
      } else if (op == "<") {
        cop = CompareOp::Lt;
      } else if (op == ">") {
        cop = CompareOp::Gt;
      } else if (op == "<=") {
        cop = CompareOp::Le;
      } else if (op == ">=") {
        cop = CompareOp::Ge;
      } else {
        // "&&", "||" and "!" are not used up here; the callers further up look at them.
        return left;
      }
      auto e = std::make_unique<Expr>();
      e->typ = ExprType::Compare;
      e->str = op;
      e->op = cop;
      pos_++;
      auto right = parsePrimary();
      if (!right) return right;
      e->left = std::move(*left);
      e->right = std::move(*right);
      return e;
    }
    return left;
  }

  // The current token must be an Ident; callers check this, and the first peek relies on it.
  Result<ExprPtr> parsePath() {
    auto e = std::make_unique<Expr>();
    e->typ = ExprType::Path;
    e->parts.push_back(peek()->str);
    pos_++;
    while (at(Tok::Dot)) {
      pos_++;
      if (!at(Tok::Ident)) return fail("expected identifier after '.'");
      e->parts.push_back(peek()->str);
      pos_++;
    }
    // Keeps partsLower in step with parts, with the same count and order.
    for (const auto& p : e->parts) e->partsLower.push_back(asciiLower(p));
    return e;
  }

  Result<ExprPtr> parsePrimary() {
    if (done()) return fail("unexpected end of expression");
    Token& t = toks_[pos_];
    auto e = std::make_unique<Expr>();
    switch (t.typ) {
      case Tok::LBrace:
        return parseHash();
      case Tok::LParen: {
        pos_++;
        auto inner = parseOr();
        if (!inner) return inner;
        if (!at(Tok::RParen)) return fail("expected ')' after grouped expression");
        pos_++;
        return inner;
      }
      case Tok::LBrack:
        return parseArray();
      case Tok::String:
        e->typ = ExprType::String;
        e->str = t.str;
        pos_++;
        return e;
      case Tok::InterpString:
        e->typ = ExprType::Interp;
        e->segments = cloneSegs(t.seg);  // a failed call attempt parses the tokens again
        pos_++;
        return e;
      case Tok::Int:
        e->typ = ExprType::Number;
        e->num = t.num;
        pos_++;
        return e;
      case Tok::Bool:
        e->typ = ExprType::Bool;
        e->b = t.b;
        pos_++;
        return e;
      case Tok::Nil:
        e->typ = ExprType::Nil;
        pos_++;
        return e;
      case Tok::Ident: {
        auto path = parsePath();
        if (!path) return path;
        // Tokens carry no blanks, so "f (x)" and "f(x)" read the same.
        if (!at(Tok::LParen)) return path;
        pos_++;
        std::vector<ExprPtr> args;
        std::vector<KV> kw;
        // An empty list is allowed, but a trailing comma is not: in f(1,) the next entry finds ")"
        // and fails. Arrays and hashes do accept one.
        if (!at(Tok::RParen)) {
          while (true) {
            if (auto st = entry(args, kw); !st) return fail(st.error());
            if (!at(Tok::Comma)) break;
            pos_++;
          }
        }
        if (!at(Tok::RParen)) return fail("expected ')' to close call");
        pos_++;
        return makeCall(std::move(*path), std::move(args), std::move(kw));
      }
      default:
        return fail(fmt::format("unexpected token {}", quote(t.str)));
    }
  }

  Result<ExprPtr> parseArray() {
    if (++depth_ > kMaxDepth) return fail("expression nested too deeply");
    pos_++;
    auto e = std::make_unique<Expr>();
    e->typ = ExprType::Array;
    while (true) {
      // Tested on each turn, because at() is false at the end of the tokens and an unclosed array
      // needs its own message.
      if (done()) return fail("expected ']' to close array literal");
      if (at(Tok::RBrack)) break;
      auto v = parseOr();
      if (!v) return v;
      e->elements.push_back(std::move(*v));
      // The comma is optional, so [1 2] and [1, 2,] both have two elements.
      if (at(Tok::Comma)) pos_++;
    }
    pos_++;
    depth_--;
    return e;
  }

  Result<ExprPtr> parseHash() {
    if (++depth_ > kMaxDepth) return fail("expression nested too deeply");
    pos_++;
    auto e = std::make_unique<Expr>();
    e->typ = ExprType::Hash;
    while (true) {
      if (done()) return fail("expected '}' to close hash literal");
      if (at(Tok::RBrace)) break;
      const Token* k = peek();
      if (k->typ != Tok::Ident && k->typ != Tok::String)
        return fail(fmt::format("expected key in hash literal, got {}", quote(k->str)));
      std::string key = k->str;
      pos_++;
      if (!at(Tok::Colon)) return fail(fmt::format("expected ':' after key {}", quote(key)));
      pos_++;
      auto v = parseOr();
      if (!v) return v;
      // Pairs are added as they come; a repeated key is kept twice.
      e->pairs.push_back(KV{std::move(key), std::move(*v)});
      if (at(Tok::Comma)) pos_++;
    }
    pos_++;
    depth_--;
    return e;
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_;
};

Result<ExprPtr> parseEmbedded(std::string_view text, int depth) {
  // Checked before tokenizing, because strings nested in embedded expressions recurse through
  // Tokenizer before a Parser has run.
  if (depth > kMaxDepth) return fail("expression nested too deeply");
  auto toks = Tokenizer(text, depth).run();
  if (!toks) return fail(toks.error());
  Parser p(std::move(*toks), depth);
  return p.parseOr();  // tokens left over are ignored
}

}  // namespace

Result<ExprPtr> compileExpr(std::string_view text) {
  // Blank text gives no tokens and fails with the unexpected-end error.
  auto toks = Tokenizer(trimBlanks(text), 0).run();
  if (!toks) return fail(toks.error());
  Parser p(std::move(*toks), 0);
  return p.whole();
}

Result<std::vector<Seg>> compileInterp(std::string_view text) {
  std::vector<Seg> segs;
  std::string lit;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '#' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t close = matchBrace(text, i + 1);
      // Without a closing brace, the rest of the text is taken as the expression, while inside a
      // quoted string this is an error.
      std::string_view inner =
          close == std::string_view::npos ? text.substr(i + 2) : text.substr(i + 2, close - i - 2);
      // Read in full by compileExpr, so calls without parentheses work here and leftover tokens
      // are an error.
      auto e = compileExpr(inner);
      if (!e) return fail(e.error());
      if (!lit.empty()) segs.push_back(Seg{std::move(lit), nullptr});
      lit.clear();
      segs.push_back(Seg{{}, std::move(*e)});
      // In "Hi #{name}!" the "#" is at 3 and the brace closes at 9, so reading goes on at 10 and
      // the pieces are "Hi ", name and "!".
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    lit += text[i];
    i++;
  }
  if (!lit.empty()) segs.push_back(Seg{std::move(lit), nullptr});
  // Empty text gives an empty list, not an error.
  return segs;
}

Result<std::vector<Attr>> compileAttrs(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    // The tokenizer skips newlines between tokens anyway; this matters inside quoted strings,
    // where a line break becomes a space. One character replaces one, so positions in messages
    // still hold.
    if (c == '\n') c = ' ';
  }
  auto toks = Tokenizer(flat, 0).run();
  if (!toks) return fail(toks.error());
  Parser p(std::move(*toks), 0);
  // The tokens own their text, so the result does not depend on flat after the return.
  return p.attrs();
}

}  // namespace kelvane::wev
