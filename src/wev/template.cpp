// The back end: evaluation of expression trees and the output of each node.
#include "wev/template.h"

#include <fmt/core.h>

#include <charconv>

#include "base/text.h"
#include "wev/attrs.h"
#include "wev/json_literal.h"

namespace kelvane::wev {

// Context takes this address when it is given no vars, so lookup can call find on vars_ without a
// null check. One map, built on the first call, serves all such contexts.
const Map& Context::empty() {
  static const Map m;
  return m;
}

namespace {

// The cause is used twice: its message is joined to text after a colon, and the Error itself is
// handed on to the new one.
Error wrapf(std::string text, const Error& cause) {
  return Error(text + ": " + cause.message(), cause);
}

void appendInt(std::string& out, int64_t i) {
  // The longest int64_t takes 20 characters, a sign and 19 digits, so to_chars has room and its
  // error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Appends the text form of v, HTML-escaped.
void appendTextEscaped(std::string& out, const Value& v) {
  // Numbers and bools go out directly because their text has no character that HTML escaping
  // changes. Maps, lists and records may contain text, so their whole printed form is escaped.
  // SafeHTML is escaped here like plain text; the branch that writes it unchanged is in
  // renderLeaf.
  switch (v.kind()) {
    case Kind::Nil:
      return;
    case Kind::Int:
      appendInt(out, v.asInt());
      return;
    case Kind::Text:
    case Kind::Authored:
    case Kind::SafeHTML:
    case Kind::SafeJS:
    case Kind::SafeCSS:
      appendHTMLEscaped(out, v.asText());
      return;
    case Kind::Bool:
    case Kind::Float:
      appendText(out, v);
      return;
    default:
      appendHTMLEscaped(out, stringify(v));
  }
}

// A value passed to a function: authored texts become plain texts, also inside maps and
// lists (copied only when they hold one).
bool holdsAuthored(const Value& v, int depth) {
  // Past 16 levels the search answers false, which also ends the walk on a value that contains
  // itself.
  if (depth > 16) return false;
  switch (v.kind()) {
    case Kind::Authored:
      return true;
    case Kind::Map:
      if (v.isNull()) return false;
      for (const auto& [k, e] : v.asMap()->entries()) {
        if (holdsAuthored(e, depth + 1)) return true;
      }
      return false;
    case Kind::List:
      for (size_t i = 0; i < v.size(); i++) {
        if (holdsAuthored(v.at(i), depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Returns v itself when holdsAuthored finds nothing, so the usual argument costs no copy.
// Otherwise one level is rebuilt and each element goes through plainArg again: for a map with an
// authored text under a and the list [1] under b, the new map gets a plain text for a and the same
// list for b. The arena must outlive the result, since it owns the rebuilt maps and lists. Records
// are not searched.
Value plainArg(const Value& v, Arena& arena, int depth) {
  if (v.kind() == Kind::Authored) return v.withKind(Kind::Text);
  if (!holdsAuthored(v, depth)) return v;
  if (v.kind() == Kind::Map) {
    Map m;
    for (const auto& [k, e] : v.asMap()->entries()) m.set(k, plainArg(e, arena, depth + 1));
    return Value(arena.keep(std::move(m)));
  }
  std::vector<Value> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) list.push_back(plainArg(v.at(i), arena, depth + 1));
  return Value::list(arena.keep(std::move(list)));
}

// Nil and null references equal each other and nothing else. Numbers compare by value across
// kinds, so 1 equals 1.0, and texts by content. Any other pair, such as two maps or a text and a
// number, is unequal, even a map compared with itself.
bool equalValues(const Value& a, const Value& b) {
  bool an = a.isNil() || a.isNull();
  bool bn = b.isNil() || b.isNull();
  if (an || bn) return an && bn;
  if (a.isNumber() && b.isNumber()) return a.asNumber() == b.asNumber();
  if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return a.asBool() == b.asBool();
  if (a.isText() && b.isText()) return a.asText() == b.asText();
  return false;
}

// Holds the state of one rendering: the path for messages, the partial callback and the arena
// behind computed values. The render methods append to out and stop at the first failed Status;
// eval and its helpers never touch out.
class Renderer {
 public:
  Renderer(const std::string& path, const PartialFn* partial) : path_(path), partial_(partial) {}

  // Writes sibling nodes in order. It takes the whole list rather than one node because an If has
  // to be handled together with the ElseIf and Else nodes that follow it.
  Status renderNodes(std::string& out, const std::vector<Node>& nodes, const Context& ctx) {
    for (size_t i = 0; i < nodes.size(); i++) {
      const Node& n = nodes[i];
      Status st;
      switch (n.kind) {
        case NodeKind::Doctype:
          out += "<!DOCTYPE html>\n";
          break;
        case NodeKind::Comment:
          break;
        case NodeKind::Text:
        case NodeKind::Output:
        case NodeKind::Transform:
          // renderLeaf leaves out the line feed because renderTag also uses it to put a leaf on
          // the tag's own line. Here the leaf stands alone, so the line is ended.
          st = renderLeaf(out, n, ctx);
          out += '\n';
          break;
        case NodeKind::Tag:
          st = renderTag(out, n, ctx);
          break;
        case NodeKind::Filter:
          st = renderFilter(out, n, ctx);
          break;
        case NodeKind::If: {
          // Finds the end of the chain, one past its last branch. With If at 2, ElseIf at 3 and
          // Else at 4, end becomes 5 and i is set to 4, so the loop's own increment goes on at 5
          // and no branch is visited twice.
          size_t end = i + 1;
          while (end < nodes.size() && nodes[end].kind == NodeKind::ElseIf) end++;
          if (end < nodes.size() && nodes[end].kind == NodeKind::Else) end++;
          st = renderConditional(out, nodes, i, end, ctx);
          i = end - 1;
          break;
        }
        case NodeKind::For:
          st = renderFor(out, n, ctx);
          break;
        case NodeKind::Render:
          st = renderPartialCall(out, n, ctx);
          break;
        // An ElseIf or Else that no If precedes also ends up here, since chains are consumed whole
        // above.
        default:
          return fail(
              fmt::format("{}: unsupported node kind: {}", path_, static_cast<int>(n.kind)));
      }
      if (!st) return st;
    }
    return ok();
  }

  // Computes an expression recursively; the first error is returned unchanged and the callers add
  // the path. Texts, maps and lists built here are kept in arena_, so such a result must not be
  // used after the Renderer is gone.
  Result<Value> eval(const Expr& e, const Context& ctx) {
    switch (e.typ) {
      case ExprType::String:
        return Value::authored(e.str);
      case ExprType::Interp: {
        std::string s;
        for (const auto& seg : e.segments) {
          if (!seg.expr) {
            s += seg.lit;
            continue;
          }
          auto v = eval(*seg.expr, ctx);
          if (!v) return v;
          appendText(s, *v);
        }
        // The result is plain Text even when each segment is a literal. A style filter therefore
        // refuses it, while it accepts a bare String literal, which is Authored.
        return Value::text(arena_.keep(std::move(s)));
      }
      case ExprType::Number:
        return Value(e.num);
      case ExprType::Bool:
        return Value(e.b);
      case ExprType::Nil:
        return Value();
      case ExprType::Path:
        return evalPath(e.parts, e.partsLower, ctx);
      case ExprType::Compare:
        return evalCompare(e, ctx);
      case ExprType::And: {
        auto l = eval(*e.left, ctx);
        // The result is the operand that decided, not a bool: nil && x gives nil, and 5 && "a"
        // gives "a". The right side is not evaluated after a falsy left one, so an undefined
        // variable there goes unnoticed.
        if (!l || !truthy(*l)) return l;
        return eval(*e.right, ctx);
      }
      case ExprType::Or: {
        auto l = eval(*e.left, ctx);
        // Mirrors And: the first truthy operand is returned as it is. Zero and empty text count as
        // truthy, so 0 || 5 gives 0.
        if (!l || truthy(*l)) return l;
        return eval(*e.right, ctx);
      }
      case ExprType::Not: {
        auto v = eval(*e.operand, ctx);
        if (!v) return v;
        // Stricter than && and ||, which go by truthy: negating nil or a number is an error.
        if (v->kind() != Kind::Bool)
          return fail(fmt::format("! requires a bool, got {}", typeName(*v)));
        return Value(!v->asBool());
      }
      case ExprType::Hash: {
        Map m;
        // For a repeated key the later value wins, because Map::set replaces. Each value is still
        // evaluated, so an error in an overridden one fails the whole hash.
        for (const auto& kv : e.pairs) {
          auto v = eval(*kv.val, ctx);
          if (!v) return v;
          m.set(kv.key, *v);
        }
        return Value(arena_.keep(std::move(m)));
      }
      case ExprType::Array: {
        std::vector<Value> list;
        list.reserve(e.elements.size());
        for (const auto& x : e.elements) {
          auto v = eval(*x, ctx);
          if (!v) return v;
          list.push_back(*v);
        }
        return Value::list(arena_.keep(std::move(list)));
      }
      case ExprType::Call:
        return evalCall(e, ctx);
    }
    return fail(fmt::format("unknown AST node type: {}", static_cast<int>(e.typ)));
  }

 private:
  // Resolves a dotted path from left to right: the first part through the contexts, each further
  // part as a field of the value reached so far. lower must run parallel to parts, as both are
  // read with the same index.
  Result<Value> evalPath(const std::vector<std::string>& parts,
                         const std::vector<std::string>& lower, const Context& ctx) {
    if (parts.empty()) return fail("empty field access");
    const Value* first = ctx.lookup(parts[0]);
    if (!first) return fail(fmt::format("undefined variable {}", quote(parts[0])));
    Value v = *first;
    for (size_t i = 1; i < parts.size(); i++) {
      const std::string& name = parts[i];
      switch (v.kind()) {
        case Kind::Map: {
          // A null map is treated as one without entries, so it gives the same error as a missing
          // key.
          const Value* f = v.isNull() ? nullptr : v.asMap()->find(name);
          if (!f) return fail(fmt::format("undefined field {}", quote(name)));
          v = *f;
          break;
        }
        case Kind::Record:
        case Kind::Ref: {
          if (v.isNull())
            return fail(fmt::format("cannot access {} on {}", quote(name), typeName(v)));
          const RecordType& t = v.recordType();
          // The exact spelling is tried first, then the lower-case one, under which
          // RecordType::add registers each field. So user.Name finds the field through "name",
          // while a tag name is matched as written. Map keys get no such second try.
          auto get = t.find(name);
          if (!get) get = t.find(lower[i]);
          if (!get)
            return fail(fmt::format("undefined field {} on struct {}", quote(name), typeName(v)));
          v = get(v.object());
          break;
        }
        default:
          return fail(fmt::format("cannot access {} on {}", quote(name), typeName(v)));
      }
    }
    return v;
  }

  Result<Value> evalCompare(const Expr& e, const Context& ctx) {
    auto l = eval(*e.left, ctx);
    if (!l) return l;
    auto r = eval(*e.right, ctx);
    if (!r) return r;
    switch (e.op) {
      case CompareOp::Eq:
        return Value(equalValues(*l, *r));
      case CompareOp::Ne:
        return Value(!equalValues(*l, *r));
      default:
        break;
    }
    // Equality takes any kinds, but ordering needs two numbers: "a" < "b" is an error here. Both
    // operands have been evaluated by now, whichever operator it is.
    if (!l->isNumber() || !r->isNumber())
      return fail(fmt::format("cannot compare {} {} {}", printed(*l), e.str, printed(*r)));
    double a = l->asNumber(), b = r->asNumber();
    switch (e.op) {
      case CompareOp::Lt:
        return Value(a < b);
      case CompareOp::Gt:
        return Value(a > b);
      case CompareOp::Le:
        return Value(a <= b);
      case CompareOp::Ge:
        return Value(a >= b);
      default:
        return fail(fmt::format("unknown operator {}", quote(e.str)));
    }
  }

  Result<Value> evalCall(const Expr& e, const Context& ctx) {
    auto callee = evalPath(e.parts, e.partsLower, ctx);
    if (!callee) return callee;
    // The order matters: asFunc is dereferenced only once the kind is right and the value is not
    // null. The last test catches a function object that has nothing to call.
    if (callee->kind() != Kind::Func || callee->isNull() || !callee->asFunc()->call)
      return fail(fmt::format("cannot call {} as function", typeName(*callee)));
    std::vector<Value> args;
    args.reserve(e.args.size());
    for (const auto& a : e.args) {
      auto v = eval(*a, ctx);
      if (!v) return v;
      // Drops the Authored mark before the function sees the value. A function that hands its text
      // argument back thus returns Text, which renderFilter does not take for a literal of the
      // view.
      args.push_back(plainArg(*v, arena_, 0));
    }
    return callee->asFunc()->call(args, arena_);
  }

  // A text, output or transform node's text, without its line feed.
  Status renderLeaf(std::string& out, const Node& n, const Context& ctx) {
    switch (n.kind) {
      case NodeKind::Text:
        for (const auto& seg : n.textSegs) {
          if (!seg.expr) {
            out += seg.lit;
            continue;
          }
          auto v = eval(*seg.expr, ctx);
          if (!v) return fail(wrapf(path_ + ": text interpolation", v.error()));
          // Inside a text line even SafeHTML is escaped. Only an Output node writes it unchanged.
          appendTextEscaped(out, *v);
        }
        return ok();
      case NodeKind::Output: {
        auto v = eval(*n.exprAST, ctx);
        if (!v)
          return fail(wrapf(fmt::format("{}: output eval {}", path_, quote(n.text)), v.error()));
        if (v->kind() == Kind::SafeHTML) {
          out += v->asText();
        } else {
          appendTextEscaped(out, *v);
        }
        return ok();
      }
      case NodeKind::Transform: {
        auto v = eval(*n.exprAST, ctx);
        if (!v)
          return fail(wrapf(fmt::format("{}: transform eval {}", path_, quote(n.text)), v.error()));
        // The transform receives the unescaped text, and its result is written without escaping.
        out += n.transform(stringify(*v));
        return ok();
      }
      default:
        return fail(fmt::format("{}: not a leaf: {}", path_, static_cast<int>(n.kind)));
    }
  }

  // Writes the opening tag up to its attributes, then picks one of five layouts: a single leaf
  // inline, a void tag, raw content, a block of children, or an empty element. With static
  // attributes nothing is evaluated, and '>' follows n.open directly.
  Status renderTag(std::string& out, const Node& n, const Context& ctx) {
    out += n.open;
    if (!n.attrsAreStatic) {
      if (auto st = writeAttrsDynamic(out, n, ctx); !st) return st;
    }
    if (!n.isVoid && !n.isRaw && n.children.size() == 1 &&
        (n.children[0].kind == NodeKind::Text || n.children[0].kind == NodeKind::Output ||
         n.children[0].kind == NodeKind::Transform)) {
      out += '>';
      // An offset, not a pointer, because appending may move the buffer of out.
      size_t start = out.size();
      if (auto st = renderLeaf(out, n.children[0], ctx); !st) return st;
      // A leaf of one line stays between the tags. If it contains a line feed, it gets lines of
      // its own: "a\nb" is turned into "\na\nb\n" before the closing tag is added.
      if (out.find('\n', start) != std::string::npos) {
        out.insert(start, 1, '\n');
        out += '\n';
      }
      out += n.close;
      return ok();
    }
    if (n.isVoid) {
      out += ">\n";
      return ok();
    }
    // Raw content starts right after '>' and loses the final line feed that renderNodes leaves, so
    // the layout adds no whitespace at either end of the content.
    if (n.isRaw && !n.children.empty()) {
      out += '>';
      if (auto st = renderNodes(out, n.children, ctx); !st) return st;
      if (!out.empty() && out.back() == '\n') out.pop_back();
      out += n.close;
      return ok();
    }
    if (!n.children.empty()) {
      out += ">\n";
      if (auto st = renderNodes(out, n.children, ctx); !st) return st;
      out += n.close;
      return ok();
    }
    out += '>';
    out += n.close;
    return ok();
  }

  // Evaluates all attributes into a list before any is written, so an evaluation error leaves out
  // at n.open. The node's class string and id are passed to writeAttrList beside the list.
  Status writeAttrsDynamic(std::string& out, const Node& n, const Context& ctx) {
    std::vector<AttrVal> list;
    list.reserve(n.attrs.size() + 2);
    for (const auto& a : n.attrs) {
      auto v = eval(*a.val, ctx);
      if (!v) return fail(wrapf(path_ + ": attribute eval", v.error()));
      if (!a.splat) {
        list.push_back(attrValue(a.key, *v, arena_));
        continue;
      }
      // A null map passes this check and adds nothing; nil has a kind of its own and is an error.
      if (v->kind() != Kind::Map)
        return fail(wrapf(path_ + ": attribute eval",
                          Error(fmt::format("splat requires a map, got {}", typeName(*v)))));
      if (v->isNull()) continue;
      for (const auto& [k, e] : v->asMap()->entries()) {
        // The keys of a splat are run-time data, unlike a.key, which comes from the view, so each
        // is checked before it can become an attribute name.
        if (!validAttrName(k))
          return fail(
              wrapf(path_ + ": attribute eval",
                    Error(fmt::format("splat attribute name {} is not a valid name", quote(k)))));
        list.push_back(attrValue(k, e, arena_));
      }
    }
    if (auto st = writeAttrList(out, n.classStr, n.id, list); !st)
      return fail(wrapf(path_, st.error()));
    return ok();
  }

  Status renderFilter(std::string& out, const Node& n, const Context& ctx) {
    // Any filter name other than "javascript" is written as a style element. Each entry of
    // filterSegs makes one line.
    bool js = n.filterName == "javascript";
    out += js ? "<script>\n" : "<style>\n";
    for (const auto& segs : n.filterSegs) {
      for (const auto& seg : segs) {
        if (!seg.expr) {
          out += seg.lit;
          continue;
        }
        auto v = eval(*seg.expr, ctx);
        if (!v) return fail(wrapf(path_ + ": filter interpolation", v.error()));
        // A value is written so that it cannot end the element: as a JavaScript literal, or in
        // a style only when marked safe CSS (or a literal of the view itself).
        if (js) {
          appendJSLiteral(out, *v);
        } else if (v->kind() == Kind::SafeCSS || v->kind() == Kind::Authored) {
          out += v->asText();
        } else {
          return fail(
              wrapf(path_ + ": filter interpolation",
                    Error(fmt::format("dynamic value in a CSS context requires wev.SafeCSS, got {}",
                                      typeName(*v)))));
        }
      }
      out += '\n';
    }
    out += js ? "</script>\n" : "</style>\n";
    return ok();
  }

  // Renders the first branch whose condition is true, in the range [from, to) that renderNodes
  // found. Later conditions are not evaluated, so their errors stay hidden. With no true condition
  // and no Else, nothing is written and the result is ok.
  Status renderConditional(std::string& out, const std::vector<Node>& nodes, size_t from, size_t to,
                           const Context& ctx) {
    for (size_t i = from; i < to; i++) {
      const Node& n = nodes[i];
      if (n.kind != NodeKind::Else) {
        auto v = eval(*n.exprAST, ctx);
        if (!v)
          return fail(wrapf(fmt::format("{}:{}: condition eval {}", path_, n.line, quote(n.expr)),
                            v.error()));
        // truthy is not used here: a number or nil as condition is an error, though && and ||
        // accept both.
        if (v->kind() != Kind::Bool)
          return fail(fmt::format("{}:{}: condition {} requires a bool, got {}", path_, n.line,
                                  quote(n.expr), typeName(*v)));
        if (!v->asBool()) continue;
      }
      return renderNodes(out, n.children, ctx);
    }
    return ok();
  }

  // Runs the body once per element in a single child context whose variable slots are overwritten
  // each round. An empty or null list writes nothing; nil is an error, as it is not a list.
  Status renderFor(std::string& out, const Node& n, const Context& ctx) {
    auto coll = eval(*n.exprAST, ctx);
    if (!coll)
      return fail(
          wrapf(fmt::format("{}: for collection eval {}", path_, quote(n.expr)), coll.error()));
    if (coll->kind() != Kind::List)
      return fail(fmt::format("{}: for requires a slice, got {}", path_, typeName(*coll)));
    size_t count = coll->size();
    if (count == 0) return ok();
    Map vars;
    // Both names are set before any pointer is taken, because adding an entry can move the ones
    // already in the map. From then on the loop writes only through the pointers.
    vars.set(n.elemVar, Value());
    if (!n.indexVar.empty()) vars.set(n.indexVar, Value());
    // The element's slot is the last one set: with an index of the same name, the element wins.
    Value* elem = const_cast<Value*>(vars.find(n.elemVar));
    Value* index = n.indexVar.empty() || n.indexVar == n.elemVar
                       ? nullptr
                       : const_cast<Value*>(vars.find(n.indexVar));
    Context child = ctx.Child(&vars);
    for (size_t i = 0; i < count; i++) {
      if (index) *index = Value(static_cast<int64_t>(i));
      *elem = coll->at(i);
      if (auto st = renderNodes(out, n.children, child); !st) return st;
    }
    return ok();
  }

  // Works out the partial's name, gathers its arguments into locals, then hands both to the
  // callback, which appends to the same out.
  Status renderPartialCall(std::string& out, const Node& n, const Context& ctx) {
    if (!partial_ || !*partial_)
      return fail(fmt::format("{}: no partialFn provided for: {}", path_, n.text));
    std::string name;
    if (n.renderNameExpr) {
      auto v = eval(*n.renderNameExpr, ctx);
      if (!v) return fail(v.error());
      appendText(name, *v);
    } else {
      for (const auto& seg : n.renderNameSegs) {
        if (!seg.expr) {
          name += seg.lit;
          continue;
        }
        auto v = eval(*seg.expr, ctx);
        if (!v) return fail(v.error());
        appendText(name, *v);
      }
    }
    // Arguments apply in order and later ones replace earlier ones: title: 1 followed by a splat
    // that holds title 2 leaves 2.
    Map locals;
    for (const auto& a : n.renderArgs) {
      auto v = eval(*a.val, ctx);
      if (!v) return fail(wrapf(path_ + ": render args eval", v.error()));
      if (!a.splat) {
        locals.set(a.key, *v);
        continue;
      }
      if (v->kind() != Kind::Map)
        return fail(wrapf(path_ + ": render args eval",
                          Error(fmt::format("splat requires a map, got {}", typeName(*v)))));
      if (v->isNull()) continue;
      for (const auto& [k, e] : v->asMap()->entries()) locals.set(k, e);
    }
    // A root context has depth 0 and each partial adds one, so a call made at depth 31 still runs
    // and one made at depth 32 fails. This also stops a partial that renders itself.
    if (ctx.depth() >= kMaxPartialDepth)
      return fail(fmt::format("{}: render {}: partials nested more than {} deep", path_,
                              quote(name), kMaxPartialDepth));
    // The parent is the caller's context, so the partial also sees the caller's variables, with
    // locals found first. child and locals live on this stack frame, so the callback must not keep
    // the context after it returns.
    Context child = ctx.Child(&locals);
    child.setDepth(ctx.depth() + 1);
    return (*partial_)(name, child, out);
  }

  const std::string& path_;
  const PartialFn* partial_;
  // Owns what eval builds. Nothing is released between loop rounds, so it grows until the
  // rendering ends.
  Arena arena_;
};

}  // namespace

// Each call gets its own Renderer, and with it its own arena, so the const Template is not changed
// by rendering. The arena is freed on return, when out already holds its own copy of the text.
Status Template::RenderContextTo(std::string& out, const Context& ctx,
                                 const PartialFn* partial) const {
  Renderer r(impl_->path, partial);
  return r.renderNodes(out, impl_->nodes, ctx);
}

}  // namespace kelvane::wev
