/*
 * Feeds small view sources to render() and compares the entire result, so a stray newline or a
 * changed word in an error message fails a case. Each test fills a Map with locals, then walks a
 * table of sources and wanted texts against it. Record locals go through the wevRecord overloads,
 * which tell the engine the field names of a C++ struct. Partials are served by a small in-memory
 * store, and the last test calls stringify directly, without a view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render_fixture.h"
#include "wev/template.h"

namespace kelvane::wev {
namespace {

using testing::render;

// Its field names and their json and db names overlap on purpose: State's db name is "name", which
// Name already answers to.
struct Check {
  std::string Name;
  std::string URL;
  std::string State;
  int64_t Elapsed = 0;
};

// The pointer is unnamed and never read; it only selects the overload for this type. The static is
// built on the first call and lives until the program ends, so the returned reference stays good.
const RecordType& wevRecord(const Check*) {
  // Keep this order: a name belongs to the first field that claims it. With State ahead of Name,
  // "name" would be claimed by State's db name and row.check.name would no longer give "build".
  static const RecordType t = RecordBuilder<Check>("farmer.Check")
                                  .field<&Check::Name>("Name", {.json = "name,omitempty"})
                                  .field<&Check::URL>("URL", {.json = "link", .db = "check_url"})
                                  .field<&Check::State>("State", {.db = "name"})
                                  .field<&Check::Elapsed>("Elapsed")
                                  .build();
  return t;
}

// Holds one field of each shape a view may walk through: a nested record, a pointer that may be
// null, a list and an optional. The parent is not owned, so whatever it points at must outlive the
// row.
struct Row {
  Check check;
  const Check* parent = nullptr;
  std::vector<Check> children;
  std::optional<std::string> note;
};

// Parent is registered as a pointer field, which is why errors about it name the type as
// *farmer.Check, while errors about the nested Check say farmer.Check.
const RecordType& wevRecord(const Row*) {
  static const RecordType t = RecordBuilder<Row>("farmer.Row")
                                  .field<&Row::check>("Check")
                                  .field<&Row::parent>("Parent")
                                  .field<&Row::children>("Children")
                                  .field<&Row::note>("Note")
                                  .build();
  return t;
}

// The wanted text is the whole output with its final newline, or "ERROR: " and the message when
// parsing or rendering fails.
struct OutCase {
  std::string src;
  std::string want;
};

// The locals pair plain text with marked HTML to show where escaping happens: "= x" escapes and "=
// safe" does not, yet "#{safe}" inside a text line is escaped too.
TEST(Render, NodeOutputs) {
  Map m;
  m.set("x", "<i>");
  m.set("multi", "a\nb");
  m.set("safe", Value::safeHTML("<b>ok</b>"));
  m.set("n", 42);
  m.set("yes", true);
  m.set("no", false);
  // A lone child that yields one line stays between its tags, as in <p>hi</p>; several children,
  // or one value with a newline in it, go on lines of their own. pre adds no line breaks, since a
  // browser would show them. Children of br and img are dropped, and those of a comment are not
  // evaluated. An else or else if without an open if is an error that prints the node kind's
  // number, so renumbering the kinds changes these texts.
  const OutCase cases[] = {
      {"!!!", "<!DOCTYPE html>\n"},
      {"-# note\n  = undefined_thing", ""},
      {"hello <b> & 'x'", "hello <b> & 'x'\n"},
      {"a #{x} b #{n}", "a &lt;i&gt; b 42\n"},
      {"#{safe}", "&lt;b&gt;ok&lt;/b&gt;\n"},  // text interpolation always escapes
      {"= x", "&lt;i&gt;\n"},
      {"= safe", "<b>ok</b>\n"},
      {"= n", "42\n"},
      {"= yes", "true\n"},
      {"= nothing", "ERROR: t.wev: output eval \"nothing\": undefined variable \"nothing\""},
      {"= nil", "\n"},
      {"%p\n  hi", "<p>hi</p>\n"},
      {"%p\n  = x", "<p>&lt;i&gt;</p>\n"},
      {"%div\n  = multi", "<div>\na\nb\n</div>\n"},
      {"%p", "<p></p>\n"},
      {"%br", "<br>\n"},
      {"%img{ src: \"/a.png\" }\n  ignored", "<img src=\"/a.png\">\n"},
      {"%pre\n  = multi", "<pre>a\nb</pre>\n"},
      {"%pre\n  one", "<pre>one</pre>\n"},
      {"%pre\n  a\n  b", "<pre>a\nb</pre>\n"},
      {"%textarea\n  = x", "<textarea>&lt;i&gt;</textarea>\n"},
      {"%ul\n  %li\n    a\n  %li\n    b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"%p\n  a\n  b", "<p>\na\nb\n</p>\n"},
      {"%p\n  -# only a comment", "<p>\n</p>\n"},
      {".a#b\n  x", "<div class=\"a\" id=\"b\">x</div>\n"},
      {":javascript\n  var a = 1;\n    if (a) {}\n\n  done();",
       "<script>\nvar a = 1;\n  if (a) {}\n\ndone();\n</script>\n"},
      {"%div\n  :css\n    p { color: red }\n  %p",
       "<div>\n<style>\np { color: red }\n</style>\n<p></p>\n</div>\n"},
      {"- if yes\n  a\n- else\n  b", "a\n"},
      {"- if no\n  a\n- else if yes\n  b\n- else\n  c", "b\n"},
      {"- if no\n  a\n- else if no\n  b\n- else\n  c", "c\n"},
      {"- if no\n  a\nafter", "after\n"},
      {"- else\n  a", "ERROR: t.wev: unsupported node kind: 8"},
      {"- if yes\n  a\n- else\n  b\n- else\n  c", "ERROR: t.wev: unsupported node kind: 8"},
      {"a\n- else if yes\n  b", "ERROR: t.wev: unsupported node kind: 7"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the source printed with it tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

// The outer "i" shows that a loop without an index variable leaves that name alone, while "for i,
// x" hides it with the position, counted from 0.
TEST(Render, Loops) {
  Map m;
  m.set("xs", std::vector<Value>{"a", "<b>", 3});
  m.set("none", std::vector<Value>{});
  // A null list loops zero times, just like an empty one, but a bare nil is refused as not being a
  // slice. A body that never runs is not evaluated either, so undefined_thing inside it raises no
  // error.
  m.set("absent", Value::nullList());
  m.set("s", "text");
  m.set("i", "outer");
  const OutCase cases[] = {
      {"- for x in xs\n  = x", "a\n&lt;b&gt;\n3\n"},
      {"- for i, x in xs\n  #{i}:#{x}", "0:a\n1:&lt;b&gt;\n2:3\n"},
      {"- for x in xs\n  = i", "outer\nouter\nouter\n"},
      {"- for x in none\n  = undefined_thing", ""},
      {"- for x in absent\n  = x", ""},
      {"- for x in s\n  = x", "ERROR: t.wev: for requires a slice, got string"},
      {"- for x in nothing\n  = x",
       "ERROR: t.wev: for collection eval \"nothing\": undefined variable \"nothing\""},
      {"- for x in nil\n  = x", "ERROR: t.wev: for requires a slice, got nil"},
      {"- for x in [1, \"two\", [3]]\n  = x", "1\ntwo\n[3]\n"},
      {"- for x in xs\n  = x.y",
       "ERROR: t.wev: output eval \"x.y\": cannot access \"y\" on string"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

// Field lookup accepts the declared name in several letter cases as well as the json and db names:
// url, URL, Url and link all reach Check::URL.
TEST(Render, Records) {
  std::vector<Check> checks{{"build", "/c/1", "ok", 5}, {"lint", "/c/2", "fail", 7}};
  // row.check is a copy of the first check, but row.parent points into the vector, so checks must
  // not grow or go away before the rendering is done. That pointer makes row.parent.name "lint"
  // while row.check.name is "build".
  Row row{checks[0], &checks[1], checks, std::nullopt};
  Row orphan{checks[1], nullptr, {}, "n"};
  Map m;
  m.set("checks", list(checks));
  m.set("row", value(row));
  m.set("orphan", value(orphan));
  // A null pointer equals nil and an empty optional prints as nothing, but reading a field through
  // the null pointer is an error. Records do not compare equal, not even one with itself, hence
  // "differ".
  const OutCase cases[] = {
      {"- for c in checks\n  #{c.name} #{c.url} #{c.URL} #{c.Url} #{c.link} #{c.elapsed}",
       "build /c/1 /c/1 /c/1 /c/1 5\nlint /c/2 /c/2 /c/2 /c/2 7\n"},
      // "name" is the Name field's; State's column name came too late to claim it.
      {"= row.check.name", "build\n"},
      {"= row.check.check_url", "/c/1\n"},
      {"= row.parent.name", "lint\n"},
      {"= row.children", "[{build /c/1 ok 5} {lint /c/2 fail 7}]\n"},
      {"= orphan.note", "n\n"},
      {"= row.note", "\n"},
      {"= orphan.parent.name",
       "ERROR: t.wev: output eval \"orphan.parent.name\": cannot access \"name\" on *farmer.Check"},
      {"= row.check.nope",
       "ERROR: t.wev: output eval \"row.check.nope\": undefined field \"nope\" on struct "
       "farmer.Check"},
      {"- if orphan.parent == nil\n  none", "none\n"},
      {"- if row.parent == nil\n  none\n- else\n  some", "some\n"},
      {"- if row.check == row.check\n  same\n- else\n  differ", "differ\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

// && and || take operands of any kind and yield one of them, not a bool. Empty text and zero count
// as true here, so empty && "b" gives "b" and empty || "b" gives the empty text. The right side is
// evaluated only when needed: yes || nothing is true, while yes && nothing fails. The ! operator
// is stricter and takes a bool only.
TEST(Render, Expressions) {
  Map inner;
  inner.set("k", "v");
  // Joins its arguments as text and doubles as a check on how they arrive: literal text written in
  // the view must have lost its Authored kind before a function sees it, at the top level and
  // inside a map alike.
  Function concat{[](std::span<const Value> args, Arena& arena) -> Result<Value> {
    std::string s;
    for (const auto& a : args) {
      if (a.kind() == Kind::Authored) return fail("authored text reached a function");
      // Named arguments arrive gathered in a map, so concat("a", one, sep: "-") gets "a", 1 and a
      // map with sep, and returns "a1|-". A map without sep is printed like any other value, as in
      // map[a:y].
      if (a.kind() == Kind::Map && a.asMap()->find("sep")) {
        if (a.asMap()->find("sep")->kind() == Kind::Authored) return fail("authored in a map");
        s += "|" + stringify(*a.asMap()->find("sep"));
        continue;
      }
      s += stringify(a);
    }
    // s ends with this call, so the arena takes the string over and the returned text refers to
    // the kept one.
    return Value::text(arena.keep(std::move(s)));
  }};
  // Its message comes out behind the usual prefix that names the view and the expression.
  Function failing{[](std::span<const Value>, Arena&) -> Result<Value> { return fail("boom"); }};
  Map m;
  m.set("m", std::move(inner));
  m.set("empty", "");
  m.set("text", "t");
  m.set("zero", 0);
  m.set("one", 1);
  m.set("half", 0.5);
  m.set("yes", true);
  m.set("concat", Value(concat));
  m.set("failing", Value(failing));
  m.set("nullmap", Value::nullMap());
  // Integers and floats compare by value, so half < one holds. Equality between different kinds is
  // simply false, as in text == 1, but ordering them is an error. In a map literal the later of
  // two equal keys wins: a is 2. A nil in a list prints as nothing, which leaves the space before
  // the closing bracket.
  const OutCase cases[] = {
      {"= m.k", "v\n"},
      {"= m.z", "ERROR: t.wev: output eval \"m.z\": undefined field \"z\""},
      {"= nullmap.z", "ERROR: t.wev: output eval \"nullmap.z\": undefined field \"z\""},
      {"= empty && \"b\"", "b\n"},
      {"= empty || \"b\"", "\n"},
      {"= zero && \"b\"", "b\n"},
      {"= nil || \"b\"", "b\n"},
      {"= nullmap || \"b\"", "b\n"},
      {"= yes && nothing",
       "ERROR: t.wev: output eval \"yes && nothing\": undefined variable \"nothing\""},
      {"= !yes || nothing",
       "ERROR: t.wev: output eval \"!yes || nothing\": undefined variable \"nothing\""},
      {"= yes || nothing", "true\n"},
      {"= !yes", "false\n"},
      {"= !text", "ERROR: t.wev: output eval \"!text\": ! requires a bool, got string"},
      {"= !\"a\"", "ERROR: t.wev: output eval \"!\\\"a\\\"\": ! requires a bool, got string"},
      {"= one == 1", "true\n"},
      {"= half < one", "true\n"},
      {"= one >= half", "true\n"},
      {"= one <= 0", "false\n"},
      {"= one > -1", "true\n"},
      {"= text == \"t\"", "true\n"},
      {"= text != \"t\"", "false\n"},
      {"= text == 1", "false\n"},
      {"= nil == nullmap", "true\n"},
      {"= nil == empty", "false\n"},
      {"= yes == true", "true\n"},
      {"= text < 1", "ERROR: t.wev: output eval \"text < 1\": cannot compare t < 1"},
      {"= nil > 1", "ERROR: t.wev: output eval \"nil > 1\": cannot compare <nil> > 1"},
      {"= {a: 1, b: \"x\", a: 2}", "map[a:2 b:x]\n"},
      {"= [1, \"x\", [2, 3], nil]", "[1 x [2 3] ]\n"},
      {"= \"a#{one}b#{m.k}\"", "a1bv\n"},
      {"= concat(\"a\", one, sep: \"-\")", "a1|-\n"},
      {"= concat \"a\", one", "a1\n"},
      {"= concat([\"x\"], {a: \"y\"})", "[x]map[a:y]\n"},
      {"= concat(\"<\")", "&lt;\n"},
      {"= failing()", "ERROR: t.wev: output eval \"failing()\": boom"},
      {"= text(1)", "ERROR: t.wev: output eval \"text(1)\": cannot call string as function"},
      {"= m.k(1)", "ERROR: t.wev: output eval \"m.k(1)\": cannot call string as function"},
      {"= f(1)", "ERROR: t.wev: output eval \"f(1)\": undefined variable \"f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

TEST(Render, Conditions) {
  Map m;
  m.set("changetitle", "");
  m.set("title", "x");
  m.set("n", 3);
  m.set("more", 2);
  const OutCase cases[] = {
      {"- if changetitle != \"\"\n  shown", ""},
      {"- if title != \"\"\n  shown", "shown\n"},
      {"- if changetitle\n  x",
       "ERROR: t.wev:1: condition \"changetitle\" requires a bool, got string"},
      {"- if n\n  x", "ERROR: t.wev:1: condition \"n\" requires a bool, got int64"},
      {"- if missing\n  x",
       "ERROR: t.wev:1: condition eval \"missing\": undefined variable \"missing\""},
      {"- if more > 0\n  more", "more\n"},
      {"p\n- if false\n  a\n- else if n\n  b",
       "ERROR: t.wev:4: condition \"n\" requires a bool, got int64"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

// Transforms are handed over at parse time, not as locals. Their result is written without
// escaping: <bob> comes out as <BOB>, where an ordinary output would have turned the brackets into
// entities.
TEST(Render, Transforms) {
  Transforms tr{{"up", [](std::string_view s) {
                   std::string o(s);
                   for (char& c : o) c = static_cast<char>(std::toupper(c));
                   return o;
                 }}};
  Map row;
  row.set("name", "<bob>");
  Map m;
  m.set("row", std::move(row));
  EXPECT_EQ(render("= up(row.name)", m, nullptr, tr), "<BOB>\n");
  EXPECT_EQ(render("%b\n  = up(row.name)", m, nullptr, tr), "<b><BOB></b>\n");
  EXPECT_EQ(render("= up(row.x)", m, nullptr, tr),
            "ERROR: t.wev: transform eval \"up(row.x)\": undefined field \"x\"");
}

// An in-memory set of views and the function that renders them by name. fn captures this and hands
// out its own address, so an object must stay where it was built: a copy would still use the first
// one's views.
struct Partials {
  Partials() {
    // Renders straight into the caller's output and passes fn on, which lets a partial render
    // further partials. The error for an unknown name is returned without a view path.
    fn = [this](std::string_view name, const Context& ctx, std::string& out) -> Status {
      auto it = views.find(name);
      if (it == views.end()) return fail("no view " + std::string(name));
      return it->second.RenderContextTo(out, ctx, &fn);
    };
  }
  // The name with .wev added is the path that errors from this view show. ASSERT_TRUE needs a void
  // function and leaves only this one, so the calling test goes on after a failed parse.
  void add(std::string name, std::string_view src) {
    auto t = Parse(src, name + ".wev");
    ASSERT_TRUE(t) << t.error().message();
    views.emplace(name, std::move(*t));
  }
  // std::less<> lets find take a string_view without building a string for each lookup.
  std::map<std::string, Template, std::less<>> views;
  PartialFn fn;
};

// A partial sees its caller's locals, loop variables included, and arguments hide them: "who"
// gives "caller" alone but "local" with who: "local". Of two equal argument names the last one
// counts.
TEST(Render, Partials) {
  Partials p;
  p.add("checks", "%ul\n  - for c in checks\n    %li\n      #{c} #{who}");
  p.add("who", "= who");
  p.add("broken", "= missing");
  p.add("self", "x\n= render \"self\"");
  p.add("a", "= render \"b\"");
  p.add("b", "= render \"a\"");
  Map m;
  m.set("checks", std::vector<Value>{"build", "lint"});
  m.set("who", "caller");
  m.set("name", "who");
  m.set("extra", Map{{"who", "splat"}});
  m.set("notmap", 1);
  // The depth limit explains the last message: a is the first partial, b the second, and so on in
  // turn, so the 32nd is b, and it is b's attempt to render a that fails.
  const OutCase cases[] = {
      {"= render \"checks\"", "<ul>\n<li>build caller</li>\n<li>lint caller</li>\n</ul>\n"},
      {"= render \"who\", who: \"local\"", "local\n"},
      {"= render \"who\", who: \"one\" who: \"two\"", "two\n"},
      {"= render name", "caller\n"},
      {"= render \"#{name}\", **extra", "splat\n"},
      {"= render \"who\", **notmap",
       "ERROR: t.wev: render args eval: splat requires a map, got int64"},
      {"= render \"who\", who: nothing",
       "ERROR: t.wev: render args eval: undefined variable \"nothing\""},
      {"= render nothing", "ERROR: undefined variable \"nothing\""},
      {"= render \"#{nothing}\"", "ERROR: undefined variable \"nothing\""},
      {"= render \"broken\"",
       "ERROR: broken.wev: output eval \"missing\": undefined variable \"missing\""},
      {"= render \"gone\"", "ERROR: no view gone"},
      {"= render \"self\"", "ERROR: self.wev: render \"self\": partials nested more than 32 deep"},
      {"= render \"a\"", "ERROR: b.wev: render \"a\": partials nested more than 32 deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m, &p.fn), c.want) << c.src;
  EXPECT_EQ(render("= render \"who\"", m),
            "ERROR: t.wev: no partialFn provided for: render \"who\"");
}

// Shortest digits that read back as the same number are used, as 0.1 + 0.2 shows. Whole floats are
// written out in full, even 1e300, while fractions turn to exponent form when very small or from
// seven digits before the point. Minus zero loses its sign. The largest unsigned value does not
// fit an int64 and is printed as a float, hence the rounded tail 2000. Nothing is escaped at this
// level.
TEST(Render, TextForms) {
  struct Case {
    Value v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(int64_t{-12}), "-12"},
      {Value(2.0), "2"},
      {Value(-0.0), "0"},
      {Value(1e20), "100000000000000000000"},
      {Value(-1e21), "-1000000000000000000000"},
      {Value(0.5), "0.5"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001234), "1.234e-05"},
      {Value(123456.5), "123456.5"},
      {Value(1234567.5), "1.2345675e+06"},
      {Value(1.5e-300), "1.5e-300"},
      {Value(1e300), "1" + std::string(300, '0')},
      {Value(std::nan("")), "NaN"},
      {Value(inf), "+Inf"},
      {Value(-inf), "-Inf"},
      {Value(18446744073709551615ul), "18446744073709552000"},
      {Value::authored("a"), "a"},
      {Value::safeHTML("<b>"), "<b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringify(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace kelvane::wev
