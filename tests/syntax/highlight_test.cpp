/*
 * Pins the highlighter's output at two levels: the HTML that Diff makes of whole patches, and the
 * tokens the scanners make of single lines. The scanner tests go through runCases and scanLines,
 * which carries one State from line to line so that a comment or string left open continues on the
 * next, and show, which renders tokens as short text that can be compared. Every case begins with
 * a fresh State, so cases are independent, while the lines within one depend on their order.
 */
#include "syntax/highlight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::syntax {
namespace {

// A line's tokens in short: plain text as it is, a classed token as «k:text».
std::string show(const std::vector<Token>& toks) {
  std::string out;
  for (const auto& t : toks) {
    if (t.cls == Cls::Plain) {
      out += t.text;
    } else {
      // The bytes are « and » in UTF-8. A K token "return" followed by plain " x" becomes
      // «k:return» x, so the borders of classed tokens are visible; a split between two plain
      // tokens is not.
      out += "\xc2\xab" + std::string(className(t.cls)) + ":" + t.text + "\xc2\xbb";
    }
  }
  return out;
}

// Scans lines in order with one state; returns each line's tokens, shown.
std::vector<std::string> scanLines(Scanner scan, const std::vector<std::string>& lines,
                                   State* end = nullptr) {
  State st;
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Tokens are collected anew for each line while st lives on, which is what lets a construct
    // span lines.
    std::vector<Token> toks;
    Tokens t = Tokens::collector(toks);
    // There is no flush here: writeContent must have delivered the whole line by the time it
    // returns, because toks is read next.
    writeContent(scan, st, l, t);
    out.push_back(show(toks));
  }
  // Lets a caller inspect what is still open after the last line.
  if (end) *end = st;
  return out;
}

// One entry in want for each line; the vectors are compared whole, so a missing line fails too.
struct Case {
  std::vector<std::string> lines;
  std::vector<std::string> want;
};

void runCases(Scanner scan, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The first line identifies the failing case, so a case needs at least one.
    EXPECT_EQ(scanLines(scan, c.lines), c.want) << c.lines[0];
  }
}

TEST(ScannerFor, ByExtensionOrName) {
  struct C {
    std::string name;
    Scanner want;
  };
  // Letter case is ignored, as .H and .MJS show, and only the last extension counts: a.tar.gz is a
  // gz file and has no scanner. A dot in a directory name is no extension, so dir.d/file gets
  // nullptr.
  const C cases[] = {
      {"main.c", scanC},           {"x/y.H", scanC},      {"a.go", scanGo},
      {"app.MJS", scanJS},         {"t.ts", scanJS},      {"p.jsonc", scanJSON},
      {"s.css", scanCSS},          {"i.htm", scanHTML},   {"v/change.wev", scanWEV},
      {"README.md", scanMarkdown}, {"x.rb", scanRuby},    {"init.lua", scanLua},
      {"q.sql", scanSQL},          {"run.SH", scanShell}, {"bash", scanShell},
      {"dir/zsh", nullptr},        {"Makefile", nullptr}, {"a.tar.gz", nullptr},
      {"dir.d/file", nullptr},     {"x.py", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(scannerFor(c.name), c.want) << c.name;
}

TEST(Diff, LineClasses) {
  EXPECT_EQ(Diff("a.go", ""), "<span class=diff></span>");
  // The first character picks the class: "@" and "\" give gu, "-" gives gd, "+" gives gi and the
  // rest gc, even for "plain" without a leading space. The empty line leaves no span.
  EXPECT_EQ(Diff("notes", "@@ -1 +1 @@\n-a<b\n+b & c\n ctx\n\\ No newline at end of file\n\nplain"),
            "<span class=diff><span class=gu>@@ -1 +1 @@</span><span class=gd>-a&lt;b</span>"
            "<span class=gi>+b &amp; c</span><span class=gc> ctx</span>"
            "<span class=gu>\\ No newline at end of file</span><span class=gc>plain</span></span>");
  // Markup is escaped inside and outside tokens; a zero byte becomes U+FFFD.
  EXPECT_EQ(Diff("x.go", std::string("+a<b \"<c>\" '&'\0", 15)),
            "<span class=diff><span class=gi>+a&lt;b <span class=s>&#34;&lt;c&gt;&#34;</span> "
            "<span class=s>&#39;&amp;&#39;</span>\xef\xbf\xbd</span></span>");
  // The name "x" has no scanner, so the quotes are escaped but not coloured.
  EXPECT_EQ(Diff("x", std::string("+\0\"'", 4)),
            "<span class=diff><span class=gi>+\xef\xbf\xbd&#34;&#39;</span></span>");
}

TEST(Diff, SidesKeepTheirOwnState) {
  // A comment opened on a removed line does not colour the added lines; the context line
  // after both advances both sides.
  EXPECT_EQ(Diff("a.go", "@@ -1,3 +1,3 @@\n-/* old\n+x := 1\n+y := 2\n end */ z\n+w\n-v\n"),
            "<span class=diff><span class=gu>@@ -1,3 +1,3 @@</span>"
            "<span class=gd>-<span class=c>/* old</span></span>"
            "<span class=gi>+x := <span class=m>1</span></span>"
            "<span class=gi>+y := <span class=m>2</span></span>"
            "<span class=gc> end */ z</span>"
            "<span class=gi>+w</span><span class=gd>-v</span></span>");
  // Opened on both sides, a context line continues the comment on both.
  EXPECT_EQ(Diff("a.c", " /* both\n in */ x\n-y\n"),
            "<span class=diff><span class=gc> <span class=c>/* both</span></span>"
            "<span class=gc> <span class=c>in */</span> x</span><span class=gd>-y</span></span>");
  // A hunk header resets both sides.
  EXPECT_EQ(Diff("a.js", "@@ -1 +1 @@\n+/* open\n@@ -9 +9 @@\n+x\n"),
            "<span class=diff><span class=gu>@@ -1 +1 @@</span>"
            "<span class=gi>+<span class=c>/* open</span></span><span class=gu>@@ -9 +9 @@</span>"
            "<span class=gi>+x</span></span>");
}

TEST(Tokens, MergingAndDraining) {
  std::vector<Token> toks;
  Tokens t = Tokens::collector(toks);
  // Neighbours of one class merge, so "a" and "b" become "ab", and empty text leaves no token. The
  // two K tokens stay apart because a plain space lies between them.
  t.add(Cls::K, "return");
  t.add(Cls::Plain, " ");
  t.add(Cls::K, "nil");
  t.add(Cls::Plain, "");
  t.add(Cls::Plain, "a");
  t.add(Cls::Plain, "b");
  auto [n, found] = t.drain(Cls::C, "x */ y", "*/");
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(found);
  // Without the mark all the text is taken and false is returned, so a caller can tell that the
  // construct is still open.
  auto [m, found2] = t.drain(Cls::C, "zz", "*/");
  EXPECT_EQ(m, 2u);
  EXPECT_FALSE(found2);
  t.flush();
  EXPECT_EQ(toks, (std::vector<Token>{{Cls::K, "return"},
                                      {Cls::Plain, " "},
                                      {Cls::K, "nil"},
                                      {Cls::Plain, "ab"},
                                      {Cls::C, "x */zz"}}));
}

// A name before "(" gets class n, also when it holds UTF-8 bytes beyond ASCII; len and string are
// n as well. A signed exponent and the trailing i belong to the number. An unclosed quote runs to
// the end of its line, while a raw string and a block comment go on into the next.
TEST(Scan, Go) {
  runCases(scanGo, {
                       {{"x := 0x1F + 1e-9 + 2.5p+3i"}, {"x := «m:0x1F» + «m:1e-9» + «m:2.5p+3i»"}},
                       {{"f(a) // note"}, {"«n:f»(a) «c:// note»"}},
                       {{"return nil"}, {"«k:return» «k:nil»"}},
                       {{"const x = iota"}, {"«k:const» x = «k:iota»"}},
                       {{"n := len(s) + string"}, {"n := «n:len»(s) + «n:string»"}},
                       {{"a /* b */ c"}, {"a «c:/* b */» c"}},
                       {{"'x' \"y\\\"z\" \"open"}, {"«s:'x'» «s:\"y\\\"z\"» «s:\"open»"}},
                       {{"v := .5"}, {"v := «m:.5»"}},
                       {{"s := `raw", "more` + 1"}, {"s := «s:`raw»", "«s:more`» + «m:1»"}},
                       {{"/* a", "b", "c */ d"}, {"«c:/* a»", "«c:b»", "«c:c */» d"}},
                       {{"caf\xc3\xa9(x)"}, {"«n:caf\xc3\xa9»(x)"}},
                   });
}

// The "#", the spaces after it and the directive's name form one token. After #include even an
// unclosed "<x" is a string. After #error the rest stays plain, so the apostrophe in "don't" opens
// nothing. Inside an open comment, #define is only comment text.
TEST(Scan, C) {
  runCases(scanC, {
                      {{"#include <stdio.h>"}, {"«k:#include» «s:<stdio.h>»"}},
                      {{"#include \"a.h\""}, {"«k:#include» «s:\"a.h\"»"}},
                      {{"#include_next <x"}, {"«k:#include_next» «s:<x»"}},
                      {{"  #  define X 1"}, {"  «k:#  define» X «m:1»"}},
                      {{"#error don't \"x\" 1"}, {"«k:#error» don't \"x\" 1"}},
                      {{"int main(void) {"}, {"«k:int» «n:main»(«k:void») {"}},
                      {{"_Bool b = true; // x"}, {"«k:_Bool» b = «k:true»; «c:// x»"}},
                      {{"/* open", "#define in comment */ y"},
                       {"«c:/* open»", "«c:#define in comment */» y"}},
                      {{"x = 0xFFu + 1.5e+3f"}, {"x = «m:0xFFu» + «m:1.5e+3f»"}},
                  });
}

// A slash is either a division or the start of a regular expression, depending on what precedes
// it: after "=", "(" or at the start of a line it opens an expression, after a name, ")" or a
// number it divides. After return it is left plain, as is one with no closing slash on the line. A
// slash in brackets or after a backslash does not end the expression, and flags such as gi belong
// to it.
TEST(Scan, JavaScript) {
  runCases(scanJS, {
                       {{"const re = /a[/]b\\//gi;"}, {"«k:const» re = «s:/a[/]b\\//gi»;"}},
                       {{"x = a / b / c"}, {"x = a / b / c"}},
                       {{"y = (a) / 2 / 1"}, {"y = (a) / «m:2» / «m:1»"}},
                       {{"/^a/.test(s)"}, {"«s:/^a/».«n:test»(s)"}},
                       {{"return /x/"}, {"«k:return» /x/"}},
                       {{"f(/x/)"}, {"«n:f»(«s:/x/»)"}},
                       {{"a = 1 /"}, {"a = «m:1» /"}},
                       {{"s = /unclosed"}, {"s = /unclosed"}},
                       {{"let t = `a", "b${x}` + 1"}, {"«k:let» t = «s:`a»", "«s:b${x}`» + «m:1»"}},
                       {{"console.log($el, _x$)"}, {"«n:console».«n:log»($el, _x$)"}},
                       {{"await fetch(url) // c"}, {"«k:await» «n:fetch»(url) «c:// c»"}},
                       {{"/* a", "*/ window"}, {"«c:/* a»", "«c:*/» «n:window»"}},
                   });
}

// A string followed by a colon, even with a space between, is a key and gets n; other strings get
// s. The minus sign is part of the number, and comments are accepted.
TEST(Scan, JSON) {
  runCases(
      scanJSON,
      {
          {{"{\"a\": -1.5e3, \"b\" : [true, null], \"c\": \"d\"}"},
           {"{«n:\"a\"»: «m:-1.5e3», «n:\"b\"» : [«k:true», «k:null»], «n:\"c\"»: «s:\"d\"»}"}},
          {{"// c", "/* x", "*/ false"}, {"«c:// c»", "«c:/* x»", "«c:*/» «k:false»"}},
      });
}

// Long strings and long comments continue over lines until "]]". A name directly before a quote
// counts as a call, as in foo'y', just like one before "(".
TEST(Scan, Lua) {
  runCases(scanLua,
           {
               {{"local s = [[long", "x]] .. y"}, {"«k:local» s = «s:[[long»", "«s:x]]» .. y"}},
               {{"--[[ c", "]] print 'x'"}, {"«c:--[[ c»", "«c:]]» «n:print» «s:'x'»"}},
               {{"x = 1 -- c"}, {"x = «m:1» «c:-- c»"}},
               {{"require\"x\" foo'y' bar(1) .5"},
                {"«n:require»«s:\"x\"» «n:foo»«s:'y'» «n:bar»(«m:1») «m:.5»"}},
               {{"if a then return end"}, {"«k:if» a «k:then» «k:return» «k:end»"}},
           });
}

// Both #fff and #abc consist of hex digits and get m, even #abc in front of a brace; #main does
// not and is a selector. A name such as --bg is k where it is declared and n inside var(). Units
// belong to their number, as in 800px.
TEST(Scan, CSS) {
  runCases(
      scanCSS,
      {
          {{"a:hover, .x #main::before {"}, {"«n:a:hover», «n:.x» «n:#main::before» {"}},
          {{"  color: #fff; margin: -0.5em .5em;"},
           {"  «k:color»: «m:#fff»; «k:margin»: «m:-0.5em» «m:.5em»;"}},
          {{"@media (max-width: 800px) {"}, {"«k:@media» («k:max-width»: «m:800px») {"}},
          {{"  background: var(--bg) no-repeat;"}, {"  «k:background»: var(«n:--bg») no-repeat;"}},
          {{"  --bg: red;"}, {"  «k:--bg»: red;"}},
          {{"/* c */ p {", "#abc { x: 'a' }"},
           {"«c:/* c */» «n:p» {", "«m:#abc» { «k:x»: «s:'a'» }"}},
          {{"/* open", "still */ b"}, {"«c:/* open»", "«c:still */» «n:b»"}},
      });
}

// The brackets themselves stay plain and only the names and values are classed. An open tag
// carries over, so id on the second line is still an attribute, while the "<" in "a < b" opens no
// tag because a space follows.
TEST(Scan, HTML) {
  runCases(scanHTML, {
                         {{"<a href=\"/x\" class='y'>t</a>"},
                          {"<«k:a» «n:href»=«s:\"/x\"» «n:class»=«s:'y'»>t</«k:a»>"}},
                         {{"<!-- c", "still --> <br/>"}, {"«c:<!-- c»", "«c:still -->» <«k:br»/>"}},
                         {{"<div", "  id=\"x\">a < b"}, {"<«k:div»", "  «n:id»=«s:\"x\"»>a < b"}},
                         {{"<!DOCTYPE html>"}, {"<!«k:DOCTYPE» «n:html»>"}},
                     });
}

// The mark at the start of the line decides how the rest is read: after "%p=" it is code, so f and
// 1 are coloured, but after "%li" it is text, where a quote and a digit stay plain. A leading
// "#{x}" is an interpolation, unlike the "#commits" in a tag shorthand.
TEST(Scan, WEV) {
  runCases(scanWEV, {
                        {{"%a.x#y{ href: url }"}, {"«k:%a»«n:.x#y»{ href: url }"}},
                        {{"%p= f(1)"}, {"«k:%p=» «n:f»(«m:1»)"}},
                        {{"  - if a == \"x\""}, {"  «k:-» «k:if» a == «s:\"x\"»"}},
                        {{"-# note"}, {"«c:-# note»"}},
                        {{"  :javascript"}, {"  «k::javascript»"}},
                        {{"Hello #{name}!"}, {"Hello «n:#{name}»!"}},
                        {{"= x2 + 3"}, {"«k:=» x2 + «m:3»"}},
                        {{".live#commits"}, {"«n:.live#commits»"}},
                        {{"#{x} text"}, {"«n:#{x}» text"}},
                        {{"%li text 'q' 1"}, {"«k:%li» text 'q' 1"}},
                    });
}

// Between the fences even backticks stay plain, and after the closing one they mark code again. A
// list mark may be indented but needs a space after it, so "+x" is ordinary text.
TEST(Scan, Markdown) {
  runCases(
      scanMarkdown,
      {
          {{"# Title"}, {"«k:# Title»"}},
          {{"```go", "x := `1`", "```", "`a`"}, {"«c:```go»", "x := `1`", "«c:```»", "«s:`a`»"}},
          {{"> quote"}, {"«c:> quote»"}},
          {{"- item `code` [link](u)"}, {"«k:-» item «s:`code`» «n:[link]»(u)"}},
          {{"12. step", "1) x", "  * y", "+x"}, {"«k:12.» step", "«k:1)» x", "  «k:*» y", "+x"}},
      });
}

// Two heredocs opened on one line are read in that order: the body runs to EOS, which "<<~" allows
// to be indented, then "more" belongs to EOT, and only y is code again. A slash after a name
// divides, after "=~" it opens an expression. The "::" in Foo::Bar starts no symbol, and the "?"
// in foo? is part of the name.
TEST(Scan, Ruby) {
  runCases(scanRuby,
           {
               {{"def foo?(x) # c"}, {"«k:def» «n:foo?»(x) «c:# c»"}},
               {{"x = :sym, :\"q\", @a, @@b, $c, Foo::Bar"},
                {"x = «n::sym», «n::\"q\"», «n:@a», «n:@@b», «n:$c», «n:Foo»::«n:Bar»"}},
               {{"f(key: 1) defined?(x)"}, {"«n:f»(«n:key»: «m:1») «k:defined?»(x)"}},
               {{"a = %w(x y", "z) + 1"}, {"a = «s:%w(x y»", "«s:z)» + «m:1»"}},
               {{"%q{a} %r!b!"}, {"«s:%q{a}» «s:%r!b!»"}},
               {{"x = <<~EOS + <<-'EOT'", "body # not a comment", "  EOS", "more", "EOT", "y"},
                {"x = «s:<<~EOS» + «s:<<-'EOT'»", "«s:body # not a comment»", "«s:  EOS»",
                 "«s:more»", "«s:EOT»", "y"}},
               {{"if x =~ /re/"}, {"«k:if» x =~ «s:/re/»"}},
               {{"a / b / c"}, {"a / b / c"}},
               {{"a.save! x != y"}, {"a.save! x != y"}},
               {{"'a' \"b\" `c`"}, {"«s:'a'» «s:\"b\"» «s:`c`»"}},
           });
}

// A "#" opens a comment only at the start of a word, so a#b stays whole. For "${x}" and "$(pwd)"
// just the opening is coloured. Quoted strings of both kinds continue over lines, and an escaped
// quote does not close a double-quoted one.
TEST(Scan, Shell) {
  runCases(scanShell,
           {
               {{"echo $HOME ${x} $(pwd) # c"}, {"echo «n:$HOME» «n:${»x} «n:$(»pwd) «c:# c»"}},
               {{"a#b"}, {"a#b"}},
               {{"x='multi", "line' done"}, {"x=«s:'multi»", "«s:line'» «k:done»"}},
               {{"echo \"a \\\" b", "c\" 2"}, {"echo «s:\"a \\\" b»", "«s:c\"» «m:2»"}},
               {{"file2 3"}, {"file2 «m:3»"}},
               {{"if [ -f x ]; then"}, {"«k:if» [ -f x ]; «k:then»"}},
               {{"my-func() {"}, {"my-func() {"}},
               {{"#!/bin/sh"}, {"«c:#!/bin/sh»"}},
           });
}

// Keywords match in upper, lower or mixed case. Double quotes enclose a name and get n, single
// quotes a string, which may span lines. The digits in t1 and x2 belong to the names.
TEST(Scan, SQL) {
  runCases(scanSQL,
           {
               {{"SELECT \"id\", 'a' FROM t WHERE x = 1 -- c"},
                {"«k:SELECT» «n:\"id\"», «s:'a'» «k:FROM» t «k:WHERE» x = «m:1» «c:-- c»"}},
               {{"/* a", "b */ select"}, {"«c:/* a»", "«c:b */» «k:select»"}},
               {{"'multi", "line' on"}, {"«s:'multi»", "«s:line'» «k:on»"}},
               {{"t1 = x2 Timestamptz"}, {"t1 = x2 «k:Timestamptz»"}},
           });
}

TEST(Scan, StatesAtTheEnd) {
  State st;
  // The state is checked directly, as tokens do not show what is left open. scanLines starts from
  // a fresh State and overwrites st, so no check depends on the one before.
  scanLines(scanRuby, {"a = <<A + <<B"}, &st);
  // Both end marks are kept in the order they were opened, A being the one awaited first.
  EXPECT_EQ(st, (State{State::Heredoc, "A", "B"}));
  scanLines(scanShell, {"echo \"open"}, &st);
  EXPECT_EQ(st.kind, State::DoubleQuoted);
  scanLines(scanHTML, {"<p class=x"}, &st);
  EXPECT_EQ(st.kind, State::InTag);
  scanLines(scanMarkdown, {"~~~"}, &st);
  EXPECT_EQ(st.kind, State::Fenced);
}

}  // namespace
}  // namespace kelvane::syntax
