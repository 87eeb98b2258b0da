/*
 * Parses a directory of templates into a table and renders them by name. Rendering goes through
 * renderChain, which finds the entry, reserves the output and hands the template the partial
 * function, so views can include one another. Contexts are layered, with the shared base locals
 * outermost and the caller's locals inside them. The table does not change after parse; what a
 * render writes to an entry is its atomic size hint.
 */
#include "farmer/render/views.h"

#include <fmt/core.h>

#include "base/text.h"
#include "wev/viewcover/trace.h"

namespace kelvane::farmer::render {

Result<std::unique_ptr<Views>> Views::parse(const EmbedFS& fs, std::string_view dir,
                                            BaseLocals base) {
  auto entries = fs.list(dir);
  if (!entries) return fail("reading views", entries.error());
  std::unique_ptr<Views> v(new Views());
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    std::string path = std::string(dir) + "/" + e.name;
    auto text = fs.read(path);
    if (!text) return fail(fmt::format("reading {}", e.name), text.error());
    auto t = wev::Parse(*text, e.name);
    if (!t) return fail(fmt::format("parsing {}", e.name), t.error());
    std::string name = e.name;
    // "page.wev" is stored as "page"; a file without the suffix keeps its full name.
    if (name.ends_with(".wev")) name.resize(name.size() - 4);
    auto entry = std::make_unique<Entry>();
    entry->tmpl = std::move(*t);
    // emplace keeps the first entry if two files come down to the same name.
    v->table_.emplace(std::move(name), std::move(entry));
  }
  v->base_ = std::move(base);
  v->baseLocals_.set("css_url", wev::Value(v->base_.cssURL));
  v->baseLocals_.set("js_url", wev::Value(v->base_.jsURL));
  v->baseLocals_.set("icon_url", wev::Value(v->base_.iconURL));
  v->baseLocals_.set("wake_script", wev::Value::safeHTML(v->base_.wakeScript));
  v->baseLocals_.set("live_script", wev::Value::safeHTML(v->base_.liveScript));
  v->baseLocals_.set("live_base", "/live");
  // The partial function holds this raw pointer. It stays valid because the object lives on the
  // heap and cannot be copied, so moving the unique_ptr does not move the Views.
  Views* self = v.get();
  v->partial_ = [self](std::string_view name, const wev::Context& ctx, std::string& out) -> Status {
    auto t = self->lookup(name);
    if (!t) return fail(t.error());
    // Passing partial_ on lets a partial render partials of its own.
    return (*t)->RenderContextTo(out, ctx, &self->partial_);
  };
  return v;
}

Result<const Views::Entry*> Views::find(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return fail(fmt::format("no view {}", quote(name)));
  if (wev::viewcover::On()) wev::viewcover::Trace(fmt::format("farmer/views/{}.wev", name));
  return it->second.get();
}

Result<const wev::Template*> Views::lookup(std::string_view name) const {
  auto e = find(name);
  if (!e) return fail(e.error());
  return &(*e)->tmpl;
}

Result<std::string> Views::renderChain(std::string_view name, const wev::Context& ctx,
                                       size_t extra) const {
  auto found = find(name);
  if (!found) return fail(found.error());
  const Entry& entry = **found;
  // Relaxed order is enough, as the hint sizes a buffer and no other data depends on it.
  size_t hint = entry.hint.load(std::memory_order_relaxed);
  std::string out;
  // With extra 2000 and a hint of 8000, 11000 bytes are reserved.
  out.reserve(extra + hint + hint / 8);
  if (auto st = entry.tmpl.RenderContextTo(out, ctx, &partial_); !st) return fail(st.error());
  // The extra bytes are taken off so that the layout's hint does not grow with the body it
  // wrapped. The comparison keeps the unsigned subtraction from wrapping when the output is
  // shorter than extra.
  entry.hint.store(out.size() > extra ? out.size() - extra : 0, std::memory_order_relaxed);
  return out;
}

Result<std::string> Views::renderTo(std::string_view name, const wev::Map& locals,
                                    size_t extra) const {
  // The caller's locals in a child of the base locals: a caller's name hides the base one.
  wev::Context base(&baseLocals_);
  wev::Context ctx = base.Child(&locals);
  return renderChain(name, ctx, extra);
}

Result<std::string> Views::renderPage(std::string_view name, std::string_view title,
                                      const wev::Map& locals) const {
  // The body is rendered first, so an error in the view returns before the layout is started.
  auto body = renderTo(name, locals, 0);
  if (!body) return body;
  wev::Map page;
  page.set("title", wev::Value(title));
  // The body is finished markup, so it is marked as such to keep the layout from escaping it
  // again.
  page.set("body", wev::Value::safeHTML(*body));
  wev::Context base(&baseLocals_);
  wev::Context caller = base.Child(&locals);
  // The page's map is innermost, so its title and body win over caller's locals of the same names,
  // while the layout can still read the others.
  wev::Context ctx = caller.Child(&page);
  return renderChain("page", ctx, body->size());
}

}  // namespace kelvane::farmer::render
