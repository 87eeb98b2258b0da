/*
 * Checks what the template parser and the expression compiler build, and the exact messages with
 * which they refuse bad input. Error tables for whole templates go through parseError, which gives
 * an empty string when parsing succeeds; expressions and attribute maps go straight to compileExpr
 * and compileAttrs. The remaining tests call Parse and inspect the nodes. Nothing is rendered
 * here, so each expected error has to arise while parsing or compiling. Results are tested for
 * success before their value or error is read, and that order must be kept.
 */
#include <gtest/gtest.h>

#include "render_fixture.h"
#include "wev/expr.h"
#include "wev/template.h"

namespace kelvane::wev {
namespace {

using testing::parseError;

// For parseError, want starts with the template name "t.wev"; for compileExpr it is the bare
// message without that prefix.
struct ErrCase {
  std::string src;
  std::string want;
};

// Indent errors carry a line number, the others here only the template name. Indentation is
// counted in characters, two per level, so a tab counts as 1 and is refused where 2 is expected.
// The space after the comma in a loop header matters too: "- for a,b in xs" fails, while
// ForHeaders accepts "- for i, c in changes".
TEST(Parse, LineAndBlockErrors) {
  const ErrCase cases[] = {
      {"%div\n    %p\n", "t.wev:2: expected indent 2, got 4"},
      {"  %p\n", "t.wev:1: expected indent 0, got 2"},
      {"%div\n\t%p\n", "t.wev:2: expected indent 2, got 1"},
      // Lines 2 and 3 join (an open brace), so the child on source line 6 is line 5.
      {"!!!\n%a{ href: \"/\",\n  title: \"x\" }\n%p\n%div\n    %b\n",
       "t.wev:5: expected indent 2, got 4"},
      {"- wat\n", "t.wev: unsupported control: - wat"},
      {"- if\n", "t.wev: unsupported control: - if"},
      {"- for a,b in xs\n", "t.wev: unsupported control: - for a,b in xs"},
      {"- for in xs\n", "t.wev: unsupported control: - for in xs"},
      {"- elsif x\n", "t.wev: unsupported control: - elsif x"},
      {"!= x\n", "t.wev: raw output (!=) is not supported; use = with a transform or SafeString"},
      {"%\n", "t.wev: invalid tag shorthand: %"},
      {"%-a\n", "t.wev: invalid tag shorthand: %-a"},
      {"%p.\n", "t.wev: invalid class shorthand: %p."},
      {".\n", "t.wev: invalid class shorthand: ."},
      {".1a\n", "t.wev: invalid class shorthand: .1a"},
      {".-\n", "t.wev: invalid class shorthand: .-"},
      {"#\n", "t.wev: invalid id shorthand: #"},
      {"%p#9\n", "t.wev: invalid id shorthand: %p#9"},
      {"%p hello\n", "t.wev: inline content on tags is not allowed: %p hello"},
      {"%p= x\n", "t.wev: inline content on tags is not allowed: %p= x"},
      {"%p{ a: 1 } x\n", "t.wev: inline content on tags is not allowed: %p{ a: 1 } x"},
      {"%p{\n", "t.wev: inline content on tags is not allowed: %p{"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.src), c.want) << c.src;
}

TEST(Parse, CompileErrors) {
  // Registering "up" is what makes "= up(a + b)" a transform, which is held to a single field
  // access. The unregistered f is read as an ordinary call, so its broken argument gives an
  // expression error instead. The function body plays no part, since nothing is rendered.
  Transforms tr{{"up", [](std::string_view s) { return std::string(s); }}};
  // Messages nest from the outside in: template name, kind of construct with its quoted source,
  // then the expression error. Conditions made of a non-bool literal are refused already at parse
  // time. In "ok && \"x\"" the operand is at fault, but the message quotes the whole condition.
  const ErrCase cases[] = {
      {"a #{+}\n", "t.wev: text \"a #{+}\": unexpected character '+' in expression"},
      {"= a +\n", "t.wev: output \"a +\": unexpected character '+' in expression"},
      {"%a{ 1: 2 }\n", "t.wev: attribute parse \" 1: 2 \": expected key, got \"1\""},
      {"%a{ href \"x\" }\n",
       "t.wev: attribute parse \" href \\\"x\\\" \": expected ':' after key \"href\""},
      {":javascript\n  x = #{a b c}\n",
       "t.wev: filter interpolation: unexpected token \"b\" after expression"},
      {"= render (x)\n", "t.wev: render \"render (x)\": unsupported render call"},
      {"= render \"\"\n", "t.wev: render \"render \\\"\\\"\": unsupported render call"},
      {"= render \"a\" b\n", "t.wev: render \"render \\\"a\\\" b\": unsupported render call"},
      {"= render \"a\", 1: 2\n",
       "t.wev: render \"render \\\"a\\\", 1: 2\": expected key, got \"1\""},
      {"= up(a + b)\n", "t.wev: transform argument must be a single field access: = up(a + b)"},
      {"= up(A.b)\n", "t.wev: transform argument must be a single field access: = up(A.b)"},
      {"= f(1 +)\n", "t.wev: call \"f(1 +)\": unexpected character '+' in expression"},
      {"- if (a\n  x\n", "t.wev: expression \"(a\": expected ')' after grouped expression"},
      {"- for x in\n", "t.wev: unsupported control: - for x in"},
      {"- for x in )\n", "t.wev: expression \")\": unexpected token \")\""},
      {"- if \"x\"\n", "t.wev:1: condition \"\\\"x\\\"\" requires a bool, got a string literal"},
      {"- if \"#{a}\"\n",
       "t.wev:1: condition \"\\\"#{a}\\\"\" requires a bool, got a string literal"},
      {"- if 3\n", "t.wev:1: condition \"3\" requires a bool, got a number literal"},
      {"- if nil\n", "t.wev:1: condition \"nil\" requires a bool, got a nil literal"},
      {"- if {a: 1}\n", "t.wev:1: condition \"{a: 1}\" requires a bool, got a hash literal"},
      {"- if [1]\n", "t.wev:1: condition \"[1]\" requires a bool, got a array literal"},
      {"- if ok && \"x\"\n",
       "t.wev:1: condition \"ok && \\\"x\\\"\" requires a bool, got a string literal"},
      {"- if 1 || ok\n", "t.wev:1: condition \"1 || ok\" requires a bool, got a number literal"},
      {"- if a\n- else if nil\n", "t.wev:2: condition \"nil\" requires a bool, got a nil literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.src, tr), c.want) << c.src;
}

// The type of a name or a call is not known until rendering, so these pass. A string inside a
// comparison is fine, because the comparison itself gives the bool.
TEST(Parse, ConditionsThatCompile) {
  for (const char* src :
       {"- if anyfiles\n", "- if a\n- else if !anyfiles\n", "- if more > 0\n", "- if a == \"x\"\n",
        "- if a && b\n", "- if true\n", "- if f(1)\n", "- if f 1\n"}) {
    EXPECT_EQ(parseError(src), "") << src;
  }
}

TEST(Parse, ExpressionErrors) {
  // Positions are zero-based offsets: in "a ' b" the quote is at 2. In "\"a#{b\"" the open #{
  // takes the last quote with it, so the outer string at 0 is the one reported. Comparisons do not
  // chain, which leaves the second == of "a == b == c" over. A two-byte character is shown whole,
  // a control character as \x01. The 20-digit number is too large for 64 bits.
  const ErrCase cases[] = {
      {"a = b", "unexpected character '=' in expression"},
      {"a - b", "unexpected character '-' in expression"},
      {"a & b", "unexpected character '&' in expression"},
      {"a | b", "unexpected character '|' in expression"},
      {"a ' b", "unterminated single-quoted string starting at position 2"},
      {"\"abc", "unterminated string starting at position 0"},
      {"f(\"ab", "unterminated string starting at position 2"},
      {"'ab\\'", "unterminated single-quoted string starting at position 0"},
      {"\"a#{b\"", "unterminated string starting at position 0"},
      {"a\tb c", "unexpected token \"b\" after expression"},
      {"a == b == c", "unexpected token \"==\" after expression"},
      {")", "unexpected token \")\""},
      {"== a", "unexpected token \"==\""},
      {"!", "unexpected end of expression"},
      {"", "unexpected end of expression"},
      {"a ==", "unexpected end of expression"},
      {"(a", "expected ')' after grouped expression"},
      {"f(a", "expected ')' to close call"},
      {"f(a b)", "expected ')' to close call"},
      {"a.", "expected identifier after '.'"},
      {"a.1", "expected identifier after '.'"},
      {"[1, 2", "expected ']' to close array literal"},
      {"{1: 2}", "expected key in hash literal, got \"1\""},
      {"{a 2}", "expected ':' after key \"a\""},
      {"{a: 1", "expected '}' to close hash literal"},
      {"\"#{}\"", "unexpected end of expression"},
      {"x $", "unexpected character '$' in expression"},
      {"x \xc3\xa9", "unexpected character '\xc3\xa9' in expression"},
      {"x \x01", "unexpected character '\\x01' in expression"},
      {"x \\", "unexpected character '\\\\' in expression"},
      {"99999999999999999999", "integer 99999999999999999999 out of range"},
  };
  for (const auto& c : cases) {
    auto e = compileExpr(c.src);
    // ASSERT is needed because error() may be read only after a failure. It leaves the whole test,
    // so the cases after one that wrongly compiles are not run.
    ASSERT_FALSE(e) << c.src;
    EXPECT_EQ(e.error().message(), c.want) << c.src;
  }
}

// Deep nesting is refused, not recursed into until the stack runs out.
TEST(Parse, DeepNestingIsAnError) {
  // Each opener nests by a different route: group, negation, array, hash and interpolation, so
  // each needs its depth bounded. The message is not compared; what counts is that the call
  // returns with an error.
  for (std::string open : {"(", "!", "[", "{a: ", "\"#{"}) {
    std::string src;
    for (int i = 0; i < 100000; i++) src += open;
    auto e = compileExpr(src);
    ASSERT_FALSE(e) << open;
  }
  std::string deep;
  for (int i = 0; i < 200; i++) deep += std::string(2 * i, ' ') + "%div\n";
  EXPECT_EQ(parseError(deep), "t.wev:102: blocks nested more than 100 deep");
}

// The reference points into t, so the template must outlive it. ASSERT works only in functions
// returning void, so a wrong count is recorded and the code goes on: t must hold at least one
// node.
const Node& only(const Template& t) {
  EXPECT_EQ(t.nodes().size(), 1u);
  return t.nodes()[0];
}

TEST(Parse, LineKinds) {
  Transforms tr{{"up", [](std::string_view s) { return std::string(s); }}};
  struct Case {
    std::string src;
    NodeKind kind;
  };
  // Near misses fall back to text: ":cs" is no known filter, and "=x" and "-x" lack the space that
  // makes them output or control. "#{a}" starts like an id but is interpolation. "= up(a.b)" is a
  // Transform only because tr holds "up".
  const Case cases[] = {
      {"!!!", NodeKind::Doctype},
      {"-# note", NodeKind::Comment},
      {":javascript", NodeKind::Filter},
      {":css", NodeKind::Filter},
      {":cs", NodeKind::Text},
      {"- if a", NodeKind::If},
      {"- for a in b", NodeKind::For},
      {"= render \"x\"", NodeKind::Render},
      {"= render(x)", NodeKind::Output},  // a call of "render"
      {"= f(a)", NodeKind::Output},
      {"= up(a.b)", NodeKind::Transform},
      {"= x", NodeKind::Output},
      {"%p", NodeKind::Tag},
      {".a", NodeKind::Tag},
      {"#a", NodeKind::Tag},
      {"#{a}", NodeKind::Text},
      {"=x", NodeKind::Text},
      {"-x", NodeKind::Text},
      {"/ x", NodeKind::Text},
      {"plain words", NodeKind::Text},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.src, "t.wev", tr);
    ASSERT_TRUE(t) << c.src << ": " << t.error().message();
    EXPECT_EQ(only(*t).kind, c.kind) << c.src;
  }
}

// A tag without % is a div. Classes keep their source order, both as a list and joined by spaces;
// of several ids the last one wins.
TEST(Parse, TagShorthand) {
  auto t = Parse(".side-section.live#commits", "t.wev");
  ASSERT_TRUE(t);
  const Node& n = only(*t);
  EXPECT_EQ(n.tag, "div");
  EXPECT_EQ(n.classes, (std::vector<std::string>{"side-section", "live"}));
  EXPECT_EQ(n.classStr, "side-section live");
  EXPECT_EQ(n.id, "commits");

  // Assigning t replaces the template that n refers to, so n must not be used from here on; the
  // checks below call only again.
  t = Parse("%a#one.-x#two{ href: \"/\" }", "t.wev");
  ASSERT_TRUE(t);
  EXPECT_EQ(only(*t).tag, "a");
  EXPECT_EQ(only(*t).id, "two");
  EXPECT_EQ(only(*t).classStr, "-x");
  // The text between the braces is kept exactly, including its outer spaces.
  EXPECT_EQ(only(*t).attrsStr, " href: \"/\" ");
}

// With two names the first is the index; a single name is the element and leaves indexVar empty.
// The expression is kept as source text.
TEST(Parse, ForHeaders) {
  auto t = Parse("- for i, c in changes\n  = c", "t.wev");
  ASSERT_TRUE(t);
  EXPECT_EQ(only(*t).indexVar, "i");
  EXPECT_EQ(only(*t).elemVar, "c");
  EXPECT_EQ(only(*t).expr, "changes");
  t = Parse("- for c in a.b", "t.wev");
  ASSERT_TRUE(t);
  EXPECT_EQ(only(*t).indexVar, "");
  EXPECT_EQ(only(*t).elemVar, "c");
  EXPECT_EQ(only(*t).expr, "a.b");
}

TEST(Parse, LinesEndingsAndBlanks) {
  auto a = Parse("%p\n  hi\n", "t.wev");
  auto b = Parse("%p\n  hi", "t.wev");
  auto c = Parse("%p\n  hi\n\n\n", "t.wev");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->nodes().size(), 1u);
  EXPECT_EQ(b->nodes().size(), 1u);
  EXPECT_EQ(c->nodes().size(), 1u);
  EXPECT_EQ(a->nodes()[0].children.size(), b->nodes()[0].children.size());
  // A carriage return stays part of its line.
  auto crlf = Parse("hi\r\n", "t.wev");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(only(*crlf).text, "hi\r");
}

TEST(Parse, ContinuationLines) {
  // An unbalanced brace in plain text swallows the next lines until the braces balance.
  auto t = Parse("function f() {\n  return 1;\n}\n%p", "t.wev");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->nodes().size(), 2u);
  EXPECT_EQ(t->nodes()[0].text, "function f() {\n  return 1;\n}");
  // The three joined source lines count as one, so %p on the fourth source line is numbered 2.
  EXPECT_EQ(t->nodes()[1].line, 2);
  // Inside a filter the same lines stay apart.
  t = Parse(":javascript\n  function f() {\n    return 1;\n  }\n%p", "t.wev");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->nodes().size(), 2u);
  EXPECT_EQ(t->nodes()[0].filterLines.size(), 3u);
  EXPECT_EQ(t->nodes()[1].line, 5);
  // An attribute map across lines.
  t = Parse("%a{ href: \"/x\",\n     title: \"y\" }\n  go", "t.wev");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(only(*t).staticAttrs, " href=\"/x\" title=\"y\"");
}

// Each hidden line would be an error elsewhere: a bare %, a != and a wrongly indented control. The
// block is skipped before such checks, leaving two nodes, the comment and %p.
TEST(Parse, CommentHidesItsBlock) {
  auto t = Parse("-# off\n  %\n  != x\n      - nonsense\n%p", "t.wev");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->nodes().size(), 2u);
}

// If all values are literals, the attribute text is built once, at parse time, and kept in
// staticAttrs. One dynamic value or splat leaves staticAttrs empty for the whole tag. The usual
// rules still hold: for the input tag, checked and value drop out and the rest is sorted to
// disabled, tabindex, type.
TEST(Parse, StaticAttributesAreHoisted) {
  struct Case {
    std::string src;
    bool isStatic;
    std::string attrs;
  };
  const Case cases[] = {
      {"%p", true, ""},
      {"%p.a#b", true, " class=\"a\" id=\"b\""},
      {"%input{ type: \"checkbox\", disabled: true, checked: false, value: nil, tabindex: 2 }",
       true, " disabled tabindex=\"2\" type=\"checkbox\""},
      {"%a{ href: \"javascript:x\" }", true, " href=\"#ZgotmplZ\""},
      {"%a.x{ class: \"y\" }", true, " class=\"x y\""},
      {"%a{ href: url }", false, ""},
      {"%a{ title: \"#{x}\" }", false, ""},
      {"%a{ **m }", false, ""},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.src, "t.wev");
    ASSERT_TRUE(t) << c.src << ": " << t.error().message();
    EXPECT_EQ(only(*t).attrsAreStatic, c.isStatic) << c.src;
    EXPECT_EQ(only(*t).staticAttrs, c.attrs) << c.src;
  }
  // A literal that is not text in an event handler is refused when the view is parsed.
  EXPECT_EQ(parseError("%a{ onclick: 1 }"),
            "t.wev: attribute onclick: dynamic value in a JavaScript context requires wev.SafeJS");
}

// A name followed by something that can start an argument becomes a call. Loose "key: value" pairs
// are gathered into one hash argument, so the first example has two arguments, the string and
// {href: y}.
TEST(Parse, ParenlessCalls) {
  auto e = compileExpr("link_to \"x\", href: y");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->typ, ExprType::Call);
  EXPECT_EQ((*e)->parts, (std::vector<std::string>{"link_to"}));
  ASSERT_EQ((*e)->args.size(), 2u);
  EXPECT_EQ((*e)->args[0]->typ, ExprType::String);
  EXPECT_EQ((*e)->args[1]->typ, ExprType::Hash);
  EXPECT_EQ((*e)->args[1]->pairs[0].key, "href");

  // An operator cannot start an argument, so this stays a comparison and does not become a call of
  // a.b.
  e = compileExpr("a.b == c");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->typ, ExprType::Compare);

  e = compileExpr("f a == 1");  // an argument may be a comparison
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->typ, ExprType::Call);
  EXPECT_EQ((*e)->args[0]->typ, ExprType::Compare);

  // Covers the different forms an argument may take, including a negative number and a bare name;
  // each counts as one argument.
  e = compileExpr("f \"#{x}\", [1], {a: 1}, -3, nil, true, g");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->typ, ExprType::Call);
  EXPECT_EQ((*e)->args.size(), 7u);
}

TEST(Parse, Tokens) {
  auto e = compileExpr("-12");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->typ, ExprType::Number);
  EXPECT_EQ((*e)->num, -12);
  // The digits alone are one more than the largest int64_t, so the sign has to be taken into
  // account when the range is checked.
  e = compileExpr("-9223372036854775808");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->num, INT64_MIN);
  // In double quotes \", \#, \n and \t are decoded, while an unknown escape such as \q keeps its
  // backslash. The escaped # prevents interpolation, so the type is String and not Interp.
  e = compileExpr("\"a\\\"b\\#{c}\\n\\t\\q\"");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->typ, ExprType::String);
  EXPECT_EQ((*e)->str, "a\"b#{c}\n\t\\q");
  // Single quotes decode only the escaped quote and backslash here; \n stays as two characters.
  e = compileExpr("'a\\'b\\\\c\\n'");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->str, "a'b\\c\\n");
  // Literal text and expressions alternate: "x", a.b, "y", c. No empty segment is added after the
  // last expression, hence four.
  e = compileExpr("\"x#{a.b}y#{c}\"");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->typ, ExprType::Interp);
  ASSERT_EQ((*e)->segments.size(), 4u);
  EXPECT_EQ((*e)->segments[0].lit, "x");
  EXPECT_EQ((*e)->segments[1].expr->parts, (std::vector<std::string>{"a", "b"}));
  // Tokens left over in an embedded expression are ignored.
  e = compileExpr("\"#{a b}\"");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->segments.size(), 1u);
}

// Commas between entries are optional, and a splat takes a place in the list like a key. Entries
// stay in source order at this stage.
TEST(Parse, AttributeMaps) {
  auto a = compileAttrs(" a: 1 \"data-copy\": x, **m  b: \"y\"");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[1].key, "data-copy");
  EXPECT_TRUE((*a)[2].splat);
  EXPECT_EQ((*a)[3].key, "b");
  auto bad = compileAttrs("a 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected ':' after key \"a\"");
  // Input that ends right after the key gives the same message as a key followed by a wrong token.
  bad = compileAttrs("a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected ':' after key \"a\"");
}

}  // namespace
}  // namespace kelvane::wev
