/*
 * Checks how attribute values and filter interpolations are written for the place they land in: a
 * URL, JavaScript, CSS or plain text. The safeURL test calls the function directly; the others
 * fill a Map with typed values, hand it to render with a short template and compare the whole
 * result. A refusal comes back from render in the same string, after "ERROR: ", so accepted and
 * refused input share one table. In event handler and style attributes a dynamic value is judged
 * by its type, not its text.
 */
#include "wev/attrs.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "render_fixture.h"

namespace kelvane::wev {
namespace {

using testing::render;

struct OutCase {
  std::string src;
  std::string want;
};

// A colon marks a scheme only if no slash comes before it, so "relative/path:x" passes. Letter
// case does not matter, an empty scheme as in ":x" is refused, and the refusal of ftp shows that
// merely not being a script scheme is not enough.
TEST(Attrs, SafeURL) {
  struct Case {
    std::string url;
    bool safe;
  };
  const Case cases[] = {
      {"/changes/WEB-1", true},
      {"?q=1", true},
      {"#frag", true},
      {"", true},
      {"relative/path:x", true},
      {"https://example.test/", true},
      {"HTTP://example.test/", true},
      {"MailTo:a@b", true},
      {"tel:+123", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"JAVASCRIPT:alert(1)", false},
      {"java script:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"java\nscr\x01ipt:alert(1)", false},
      {"java\x7fscript:x", false},
      {":x", false},
      {" :x", false},
      {"data:text/html,x", false},
      {"vbscript:x", false},
      {"ftp://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeURL(c.url), c.safe) << c.url;
}

TEST(Attrs, Policies) {
  Map m;
  // One value goes through many attributes: those that load or follow a URL replace it with
  // "#ZgotmplZ", while title prints it unchanged. The attribute name, in either letter case,
  // selects the check.
  m.set("url", "javascript:alert(1)");
  m.set("good", "/a?b=1&c=<2>");
  m.set("text", "alert(1)");
  // Each wrapper opens one context only: js is refused in style, and html is refused in OnClick
  // and still escaped in title.
  m.set("js", SafeJS{"go()"});
  m.set("css", SafeCSS{"color: red"});
  m.set("html", SafeString{"<b>"});
  // A literal such as "go()" is accepted in onclick, but "go(#{text})" counts as dynamic because
  // part of it comes from data. URL attributes check literals as well.
  const OutCase cases[] = {
      {"%a{ href: url }\n  x", "<a href=\"#ZgotmplZ\">x</a>\n"},
      {"%a{ HREF: url }\n  x", "<a HREF=\"#ZgotmplZ\">x</a>\n"},
      {"%a{ href: \"JavaScript:go()\" }\n  x", "<a href=\"#ZgotmplZ\">x</a>\n"},
      {"%a{ href: good }\n  x", "<a href=\"/a?b=1&amp;c=&lt;2&gt;\">x</a>\n"},
      {"%img{ src: url }", "<img src=\"#ZgotmplZ\">\n"},
      {"%form{ action: url }", "<form action=\"#ZgotmplZ\"></form>\n"},
      {"%button{ formaction: url }", "<button formaction=\"#ZgotmplZ\"></button>\n"},
      {"%video{ poster: url }", "<video poster=\"#ZgotmplZ\"></video>\n"},
      {"%q{ cite: url }", "<q cite=\"#ZgotmplZ\"></q>\n"},
      {"%td{ background: url }", "<td background=\"#ZgotmplZ\"></td>\n"},
      {"%a{ ping: url }", "<a ping=\"#ZgotmplZ\"></a>\n"},
      {"%use{ \"xlink:href\": url }", "<use xlink:href=\"#ZgotmplZ\"></use>\n"},
      {"%a{ title: url }", "<a title=\"javascript:alert(1)\"></a>\n"},
      {"%a{ onclick: text }",
       "ERROR: t.wev: attribute onclick: dynamic value in a JavaScript context requires "
       "wev.SafeJS"},
      {"%a{ OnClick: html }",
       "ERROR: t.wev: attribute OnClick: dynamic value in a JavaScript context requires "
       "wev.SafeJS"},
      {"%a{ onclick: \"go(#{text})\" }",
       "ERROR: t.wev: attribute onclick: dynamic value in a JavaScript context requires "
       "wev.SafeJS"},
      {"%a{ onclick: js }", "<a onclick=\"go()\"></a>\n"},
      {"%a{ onclick: \"go()\" }", "<a onclick=\"go()\"></a>\n"},
      {"%p{ style: text }",
       "ERROR: t.wev: attribute style: dynamic value in a CSS context requires wev.SafeCSS"},
      {"%p{ style: js }",
       "ERROR: t.wev: attribute style: dynamic value in a CSS context requires wev.SafeCSS"},
      {"%p{ style: css }", "<p style=\"color: red\"></p>\n"},
      {"%p{ style: \"color: blue\" }", "<p style=\"color: blue\"></p>\n"},
      {"%p{ title: html }", "<p title=\"&lt;b&gt;\"></p>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

TEST(Attrs, ClassesMarkersAndOrder) {
  Map c;
  c.set("class", "ok");
  Map m;
  // The map is moved into m, so c must not be read after this; the loop below declares its own c.
  m.set("c", std::move(c));
  m.set("on", true);
  m.set("off", false);
  m.set("empty", "");
  m.set("js_url", "/static/a.js");
  m.set("n", 3);
  m.set("f", 2.5);
  // Attributes are written sorted by name, not in source order: z, a, id, b comes out as a, b, id,
  // z. Classes add up, shorthand first, and an empty, nil or false one adds nothing. Elsewhere
  // true writes the bare name, and false or nil drops the attribute.
  const OutCase cases[] = {
      {"%li.check{ class: \"check-#{c.class}\" }", "<li class=\"check check-ok\"></li>\n"},
      {"%li{ class: \"x\" }", "<li class=\"x\"></li>\n"},
      {"%li.a{ class: off }", "<li class=\"a\"></li>\n"},
      {"%li.a{ class: nil }", "<li class=\"a\"></li>\n"},
      {"%li.a{ class: empty }", "<li class=\"a\"></li>\n"},
      {"%li{ class: empty }", "<li></li>\n"},
      {"%li.a{ class: \"b\", class: \"c\" }", "<li class=\"a b c\"></li>\n"},
      {"%input{ disabled: on }", "<input disabled>\n"},
      {"%input{ disabled: off }", "<input>\n"},
      {"%input{ disabled: nil, type: \"text\" }", "<input type=\"text\">\n"},
      {"%script{ src: js_url, async: true }", "<script async src=\"/static/a.js\"></script>\n"},
      {"%p#x{ z: 1, a: n, id: \"y\", b: f }",
       "<p a=\"3\" b=\"2.5\" id=\"y\" id=\"x\" z=\"1\"></p>\n"},
      {"%p{ data: [1, 2], m: {k: 1} }", "<p data=\"[1 2]\" m=\"map[k:1]\"></p>\n"},
      {"%p{ title: \"a\\\"b'c\" }", "<p title=\"a&#34;b&#39;c\"></p>\n"},
      {"%p{ title: missing }", "ERROR: t.wev: attribute eval: undefined variable \"missing\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

// Splat names are known only from the data, so the URL, script and style rules must be applied to
// them while rendering, again ignoring letter case.
TEST(Attrs, Splats) {
  Map attrs;
  attrs.set("data-copy", "checkout");
  attrs.set("href", "javascript:x");
  attrs.set("disabled", true);
  Map events;
  events.set("ONCLICK", "steal()");
  Map styles;
  styles.set("Style", "x");
  Map safeEvents;
  safeEvents.set("onclick", SafeJS{"go()"});
  // Names are written without quotes, so a bad one could change the markup: "a b" would read as
  // two attributes, and the first entry would close the tag.
  std::vector<std::string> badNames = {"x\"><script>alert(1)</script", "a b", "", "1a", "a=b", "é"};
  Map m;
  m.set("attrs", std::move(attrs));
  m.set("events", std::move(events));
  m.set("styles", std::move(styles));
  m.set("safe", std::move(safeEvents));
  m.set("n", 1);
  const OutCase cases[] = {
      {"%a{ **attrs }", "<a data-copy=\"checkout\" disabled href=\"#ZgotmplZ\"></a>\n"},
      {"%a{ **events }",
       "ERROR: t.wev: attribute ONCLICK: dynamic value in a JavaScript context requires "
       "wev.SafeJS"},
      {"%a{ **styles }",
       "ERROR: t.wev: attribute Style: dynamic value in a CSS context requires wev.SafeCSS"},
      {"%a{ **safe }", "<a onclick=\"go()\"></a>\n"},
      {"%a{ **n }", "ERROR: t.wev: attribute eval: splat requires a map, got int64"},
      {"%a{ **{\"a:b\": 1, \"_x.y-z\": 2} }", "<a _x.y-z=\"2\" a:b=\"1\"></a>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
  // Each name gets a map of its own, so one refusal cannot hide another. The message shows the
  // name through quote, so the expected text is built the same way.
  for (const auto& name : badNames) {
    Map bad;
    bad.set(name, "v");
    Map mm;
    mm.set("bad", std::move(bad));
    EXPECT_EQ(render("%a{ **bad }", mm), "ERROR: t.wev: attribute eval: splat attribute name " +
                                             quote(name) + " is not a valid name")
        << name;
  }
}

TEST(Attrs, FilterValues) {
  Map m;
  m.set("name", "</script><script>alert(1)</script>");
  m.set("n", 3);
  m.set("list", std::vector<Value>{"a", 1, true, Value()});
  // The six bytes are U+2028 and U+2029 in UTF-8, which older JavaScript treats as line ends
  // inside a string literal, hence their escaped form in the output.
  m.set("sep", "\xe2\x80\xa8\xe2\x80\xa9&");
  m.set("js", SafeJS{"go()"});
  m.set("css", SafeCSS{"red"});
  m.set("text", "red;}</style><script>");
  const OutCase cases[] = {
      {":javascript\n  var n = #{name};",
       "<script>\nvar n = "
       "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";\n</script>\n"},
      {":javascript\n  f(#{n}, #{list}, #{sep}, #{js});",
       "<script>\nf(3, [\"a\",1,true,null], \"\\u2028\\u2029\\u0026\", go());\n</script>\n"},
      {":javascript\n  var m = #{{a: \"x\"}};", "<script>\nvar m = {\"a\":\"x\"};\n</script>\n"},
      {":css\n  p { color: #{css} }", "<style>\np { color: red }\n</style>\n"},
      {":css\n  p { color: #{\"blue\"} }", "<style>\np { color: blue }\n</style>\n"},
      {":javascript\n  f(#{\"a<b\"});", "<script>\nf(\"a\\u003cb\");\n</script>\n"},
      {":css\n  p { color: #{text} }",
       "ERROR: t.wev: filter interpolation: dynamic value in a CSS context requires wev.SafeCSS, "
       "got string"},
      {":css\n  p { color: #{nothing} }",
       "ERROR: t.wev: filter interpolation: undefined variable \"nothing\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, m), c.want) << c.src;
}

}  // namespace
}  // namespace kelvane::wev
