// What reaches a terminal of the farmer's values: no control character, no escape sequence but
// a check's colours where they are wanted, however the text arrives.
#include "client/terminal_text.h"

#include <gtest/gtest.h>

namespace kelvane::client {
namespace {

using namespace std::string_literals;

// One input and what should be left of it under each of the three kinds; what labels a failure.
// The fields are std::string rather than char pointers because one input holds a NUL byte, which
// its s suffix keeps.
struct Case {
  std::string what, in, line, text, colour;
};

// A literal is split after a hex escape because the escape would swallow a following hex digit:
// "\x07" "c" is BEL and then c. A sequence that breaks off loses just its ESC and the rest stays
// as text: in ESC [ 3 ESC [ 2 J 1 m x the first ESC goes, the inner sequence goes whole, and [31mx
// is left.
const Case kCases[] = {
    {"plain text", "Fix the parser", "Fix the parser", "Fix the parser", "Fix the parser"},
    {"UTF-8 kept", "Ünïcødé ✓ 日本", "Ünïcødé ✓ 日本", "Ünïcødé ✓ 日本", "Ünïcødé ✓ 日本"},
    {"tab and newline", "a\tb\nc", "abc", "a\tb\nc", "a\tb\nc"},
    {"other C0 controls and DEL",
     "a\rb\x07"
     "c\x08"
     "d\x00"
     "e\x7f"
     "f"s,
     "abcdef", "abcdef", "abcdef"},
    {"a colour", "\x1b[31mred\x1b[0m", "red", "red", "\x1b[31mred\x1b[0m"},
    {"a colour with many parameters", "\x1b[1;38;5;196mx\x1b[m", "x", "x",
     "\x1b[1;38;5;196mx\x1b[m"},
    {"a colour with sub-parameters", "\x1b[38:2::255:0:0mx\x1b[4:3m", "x", "x",
     "\x1b[38:2::255:0:0mx\x1b[4:3m"},
    {"cursor movement and clearing", "a\x1b[2J\x1b[H\x1b[1Ab", "ab", "ab", "ab"},
    {"a private mode", "\x1b[?1049hx\x1b[?25l", "x", "x", "x"},
    {"an m with an intermediate is no colour", "\x1b[1 mx", "x", "x", "x"},
    {"a window title (OSC, BEL)", "\x1b]0;pwned\x07title", "title", "title", "title"},
    {"a hyperlink (OSC, ST)", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link", "link", "link"},
    {"a clipboard write", "\x1b]52;c;ZXZpbA==\x07ok", "ok", "ok", "ok"},
    {"a device control string", "\x1bPq#0;2;0;0;0\x1b\\x", "x", "x", "x"},
    {"two-byte escapes",
     "\x1b"
     "c\x1b"
     "7x\x1b"
     "8",
     "x", "x", "x"},
    {"a charset escape", "\x1b(0x\x1b(B", "x", "x", "x"},
    {"a lone escape at the end", "x\x1b", "x", "x", "x"},
    {"an escape before a control", "x\x1b\ny", "xy", "x\ny", "x\ny"},
    {"a CSI cut by a newline: its ESC goes", "\x1b[31\nx", "[31x", "[31\nx", "[31\nx"},
    {"an unfinished CSI", "x\x1b[31", "x", "x", "x"},
    {"an unfinished OSC", "x\x1b]0;title", "x", "x", "x"},
    {"C1 controls as characters",
     "a\xc2\x9b"
     "31mb\xc2\x85"
     "c\xc2\x9d"
     "d",
     "a31mbcd", "a31mbcd", "a31mbcd"},
    {"invalid UTF-8",
     "a\x9b"
     "b\xff"
     "c",
     "a\xef\xbf\xbd"
     "b\xef\xbf\xbd"
     "c",
     "a\xef\xbf\xbd"
     "b\xef\xbf\xbd"
     "c",
     "a\xef\xbf\xbd"
     "b\xef\xbf\xbd"
     "c"},
    {"a cut character at the end", "a\xe2\x9c", "a\xef\xbf\xbd\xef\xbf\xbd",
     "a\xef\xbf\xbd\xef\xbf\xbd", "a\xef\xbf\xbd\xef\xbf\xbd"},
    {"an escape inside a colour's parameters", "\x1b[3\x1b[2J1mx", "[31mx", "[31mx", "[31mx"},
    {"an escape inside a title", "\x1b]0;a\x1b[2Jb", "b", "b", "b"},
};

TEST(TerminalText, ShownKeepsOnlyWhatTheKindAllows) {
  for (const Case& c : kCases) {
    std::string in(c.in);
    EXPECT_EQ(shown(in, Shown::line), c.line) << c.what;
    EXPECT_EQ(shown(in, Shown::text), c.text) << c.what;
    EXPECT_EQ(shown(in, Shown::colour), c.colour) << c.what;
  }
}

// Every cut of every case, fed in two pieces and then byte by byte, cleans as the whole does.
TEST(TerminalText, AStreamCleansAsTheWholeTextWouldWhereverItIsCut) {
  for (const Case& c : kCases) {
    // The cut runs from 0 to the full size, so an empty first piece and an empty second piece are
    // tried too.
    for (size_t cut = 0; cut <= c.in.size(); cut++) {
      // A stream carries state between pieces, so each cut needs a fresh one.
      ShownStream s(Shown::colour);
      std::string got = s.feed(c.in.substr(0, cut));
      got += s.feed(c.in.substr(cut));
      // Without finish the tail could be missing: after e2 9c the stream can't tell a broken
      // character from the start of ✓ (e2 9c 93).
      got += s.finish();
      EXPECT_EQ(got, c.colour) << c.what << ", cut at " << cut;
    }
    ShownStream s(Shown::text);
    std::string got;
    // The view points at the loop variable, so the stream has to copy whatever it holds back
    // between calls.
    for (char ch : c.in) got += s.feed(std::string_view(&ch, 1));
    got += s.finish();
    EXPECT_EQ(got, c.text) << c.what << ", byte by byte";
  }
}

// A short unfinished title is dropped whole, but one that never ends must be given up as a
// sequence and let through as text.
TEST(TerminalText, AnEndlessSequenceIsNotHeldWithoutBound) {
  std::string endless = "\x1b]0;" + std::string(10000, 'a');
  ShownStream s(Shown::text);
  std::string got = s.feed(endless);
  // No finish is called, so feed itself must let go: of 10004 bytes in, 10003 come out.
  EXPECT_EQ(got.size(), endless.size() - 1) << "everything but the ESC is text by now";
  EXPECT_EQ(got.substr(0, 3), "]0;");
}

TEST(TerminalText, ColourOnlyWhereItIsWanted) {
  struct Colour {
    std::string flag;
    bool terminal;
    // Null means the variable is unset; an empty value counts the same, so auto on a terminal
    // still gives colour.
    const char* noColor;
    bool want;
  };
  // An empty flag acts as auto, and always wins over both a pipe and NO_COLOR.
  const Colour cases[] = {
      {"auto", true, nullptr, true},   {"auto", true, "", true},  {"auto", true, "1", false},
      {"auto", false, nullptr, false}, {"", true, nullptr, true}, {"always", false, "1", true},
      {"never", true, nullptr, false},
  };
  for (const Colour& c : cases) {
    auto got = keepColour(c.flag, c.terminal, c.noColor);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.flag;
    EXPECT_EQ(*got, c.want) << c.flag << " terminal=" << c.terminal
                            << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)");
  }
  auto bad = keepColour("yes", true, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--color must be always, never or auto");
}

}  // namespace
}  // namespace kelvane::client
