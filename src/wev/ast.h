// The compiled form of a view: nodes (one per source line with its nested block) and the
// expression trees they evaluate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::wev {

// A function from text to text that a view can apply with "= name(field.path)".
using Transform = std::function<std::string(std::string_view)>;

// Expression tree types; the numbers show in "unknown AST node type: %d".
enum class ExprType : uint8_t {
  String = 0,
  Interp = 1,
  Number = 2,
  Bool = 3,
  Nil = 4,
  Path = 5,
  Compare = 6,
  And = 7,
  Or = 8,
  Not = 9,
  Hash = 10,
  Array = 11,
  Call = 12,
};

enum class CompareOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// A piece of an interpolated text: literal text, or an expression (exactly one is set).
struct Seg {
  std::string lit;
  ExprPtr expr;
};

struct KV {
  std::string key;
  ExprPtr val;
};

struct Expr {
  ExprType typ = ExprType::Nil;
  std::string str;                      // String: the text; Compare: the operator
  int64_t num = 0;                      // Number
  bool b = false;                       // Bool
  std::vector<std::string> parts;       // Path, Call: the names
  std::vector<std::string> partsLower;  // the same names in lower case
  CompareOp op = CompareOp::Eq;
  ExprPtr left, right, operand;
  std::vector<KV> pairs;          // Hash, in source order
  std::vector<ExprPtr> elements;  // Array
  std::vector<ExprPtr> args;      // Call
  std::vector<Seg> segments;      // Interp
};

// Node kinds; the numbers show in "%s: unsupported node kind: %d" and "%s: not a leaf: %d".
enum class NodeKind : uint8_t {
  Doctype = 0,
  Comment = 1,
  Text = 2,
  Output = 3,
  Tag = 4,
  Filter = 5,
  If = 6,
  ElseIf = 7,
  Else = 8,
  For = 9,
  Render = 10,
  Call = 11,
  Transform = 12,
};

struct Attr {
  bool splat = false;
  std::string key;
  ExprPtr val;
};

struct Node {
  NodeKind kind = NodeKind::Text;
  int indent = 0;
  int line = 0;
  std::string text;
  std::string expr;
  std::string callName;
  std::string tag;
  std::vector<std::string> classes;
  std::string classStr;
  std::string id;
  std::string attrsStr;
  std::string filterName;
  std::vector<std::string> filterLines;
  std::string elemVar, indexVar;
  std::vector<Node> children;

  ExprPtr exprAST;
  Transform transform;
  std::vector<Attr> attrs;
  std::string staticAttrs;
  bool attrsAreStatic = false;
  std::vector<Seg> textSegs;
  std::vector<std::vector<Seg>> filterSegs;
  std::vector<Seg> renderNameSegs;
  ExprPtr renderNameExpr;
  std::vector<Attr> renderArgs;

  // Ready-made pieces of a tag's output: "<name" (with the static attributes when there are
  // some) and "</name>\n".
  std::string open;
  std::string close;
  bool isVoid = false;
  bool isRaw = false;  // pre, textarea
};

}  // namespace kelvane::wev
