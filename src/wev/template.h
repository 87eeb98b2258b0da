// wev: the indentation-structured HTML template language of the dashboard's views. Parse turns
// a view's text into a Template, which renders against a Context of values (wev/value.h) with
// every dynamic text escaped and every attribute passed through the URL, event-handler and
// style policies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wev/ast.h"
#include "wev/value.h"

namespace kelvane::wev {

// Names to values, searched outwards through the parents.
class Context {
 public:
  // A root context; with no vars, an empty one.
  explicit Context(const Map* vars = nullptr) : vars_(vars ? vars : &empty()) {}
  // A context whose parent is this one.
  Context Child(const Map* vars) const {
    Context c(vars);
    c.parent_ = this;
    c.depth_ = depth_;
    return c;
  }
  // The value under name here or in a parent, or nullptr when no context has it.
  const Value* lookup(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent_) {
      if (const Value* v = c->vars_->find(name)) return v;
    }
    return nullptr;
  }
  // How many partials deep this context is.
  int depth() const { return depth_; }
  void setDepth(int d) { depth_ = d; }

 private:
  static const Map& empty();
  const Map* vars_;
  const Context* parent_ = nullptr;
  int depth_ = 0;
};

inline Context NewContext(const Map* vars = nullptr) { return Context(vars); }

// Renders the partial named name into out: the caller's "= render" lines land here.
using PartialFn =
    std::function<Status(std::string_view name, const Context& ctx, std::string& out)>;

using Transforms = std::map<std::string, Transform, std::less<>>;

// Partials nested deeper than this fail instead of exhausting the stack.
inline constexpr int kMaxPartialDepth = 32;

class Template {
 public:
  const std::string& path() const { return impl_->path; }
  const std::vector<Node>& nodes() const { return impl_->nodes; }

  // Appends the rendering to out. On an error out holds what was written before it, which
  // the caller discards. partial may be null when the view renders no partials.
  Status RenderContextTo(std::string& out, const Context& ctx, const PartialFn* partial) const;

 private:
  struct Impl {
    std::string path;
    std::vector<Node> nodes;
  };
  std::shared_ptr<const Impl> impl_;
  friend Result<Template> Parse(std::string_view, std::string_view, const Transforms&);
};

// Parses and compiles one view; path names it in every message. The first error ends the
// parse.
Result<Template> Parse(std::string_view source, std::string_view path,
                       const Transforms& transforms = {});

}  // namespace kelvane::wev
