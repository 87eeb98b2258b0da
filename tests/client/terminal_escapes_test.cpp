// Commands that print what the farmer sent never pass its escape sequences to the terminal;
// a check's output keeps its colours where colours are wanted.
#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

// Clears the screen, sets the window title and moves the cursor: what a hostile commit
// subject, name or output would send.
const std::string kHostile = "\x1b[2J\x1b]0;pwned\x07\x1b[H\r\xc2\x9b";
const std::string kRed = "\x1b[31m", kReset = "\x1b[0m";

// Whether s holds a control character other than tab and newline, or a C1 character.
bool hasControls(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

class TerminalEscapes : public ClientFixture {
 protected:
  TerminalEscapes() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    addChange(
        {.Num = 7,
         .Title = "Fix " + kHostile + "parser",
         .Body = "line one\n" + kHostile + "line two",
         .Head = fakeSHA('a'),
         .Author = "ann" + kHostile,
         .Checks =
             std::vector<core::Check>{{.Dir = "/", .Name = "vet", .RunID = 11, .State = "success"},
                                      {.Dir = "/",
                                       .Name = "lint" + kHostile,
                                       .RunID = 12,
                                       .State = "failure",
                                       .Desc = "bad " + kHostile + "style"}},
         .HeadState = "failed"});
    std::lock_guard lock(farmer_.mu());
    farmer_.runs[11] = {.output = kRed + "red" + kReset + " plain" + kHostile + "\n"};
  }
  std::string clone_;
};

TEST_F(TerminalEscapes, ListAndShowPrintNoControlCharacters) {
  Ran r = kelvane({"list"}, clone_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(hasControls(r.out)) << quote(r.out);
  EXPECT_NE(r.out.find("Fix parser"), std::string::npos) << quote(r.out);

  r = kelvane({"show", "APP-7"}, clone_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(hasControls(r.out)) << quote(r.out);
  EXPECT_NE(r.out.find("    line one\n    line two\n"), std::string::npos) << quote(r.out);
  EXPECT_NE(r.out.find("bad style"), std::string::npos) << quote(r.out);

  // An error quoting the farmer's names is cleaned too.
  r = kelvane({"check", "APP-7", "nope"}, clone_);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(hasControls(r.err)) << quote(r.err);
  EXPECT_NE(r.err.find("no check nope; this head has vet, lint"), std::string::npos)
      << quote(r.err);
}

TEST_F(TerminalEscapes, ACheckKeepsItsColoursOnlyWhereTheyAreWanted) {
  const std::string plain = "red plain\n", coloured = kRed + "red" + kReset + " plain\n";
  struct Case {
    std::vector<std::string> args, env;
    std::string want;
  };
  const Case cases[] = {
      {{"check", "APP-7", "vet"}, {}, plain},  // standard output is a pipe
      {{"check", "--color=always", "APP-7", "vet"}, {}, coloured},
      {{"check", "--color=always", "APP-7", "vet"}, {"NO_COLOR=1"}, coloured},
      {{"check", "--color=never", "APP-7", "vet"}, {}, plain},
      {{"check", "--color=auto", "APP-7", "vet"}, {}, plain},
  };
  for (const Case& c : cases) {
    Ran r = kelvane(c.args, clone_, "", c.env);
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.args[1] << " " << (c.env.empty() ? "" : c.env[0]);
  }
  Ran bad = kelvane({"check", "--color=yes", "APP-7", "vet"}, clone_);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "--color must be always, never or auto\n");

  // On a terminal the colours stay, unless NO_COLOR says otherwise; the rest never comes.
  Ran term = onTerminal({"check", "APP-7", "vet"}, {}, clone_);
  EXPECT_EQ(term.status, 0) << term.out;
  EXPECT_NE(term.out.find(coloured.substr(0, coloured.size() - 1)), std::string::npos)
      << quote(term.out);
  EXPECT_EQ(term.out.find("pwned"), std::string::npos) << quote(term.out);
  term = onTerminal({"check", "APP-7", "vet"}, {}, clone_, {"NO_COLOR=1"});
  EXPECT_EQ(term.status, 0) << term.out;
  EXPECT_EQ(term.out.find(kRed), std::string::npos) << quote(term.out);
  EXPECT_NE(term.out.find("red plain"), std::string::npos) << quote(term.out);
}

}  // namespace
}  // namespace kelvane::client::testing
