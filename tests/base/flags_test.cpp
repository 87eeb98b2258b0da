/*
 * Drives a command-line option parser: options are bound to variables, parse writes into them, and
 * the arguments left over come back from args(). Parsing stops at the first argument that is not
 * an option, or after "--". A name may be typed with one or two dashes, while messages and usage
 * text show one. parseCommand adds the usage text to a failure and gives it an ErrorKind, so a
 * caller can tell a request for help from a mistake.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The options of a typical command, bound to fresh variables.
struct Options {
  bool all = false;
  bool wait = false;
  std::string repo;
  int64_t limit = 0;
  // Member initializers run before the constructor body, so durationVar already sees 10min as the
  // default to print.
  std::chrono::nanoseconds timeout = 10min;
  // Holds the addresses of the members above once the constructor has run, so a copied Options
  // would still write into the original. The tests build a fresh one for each case, which also
  // keeps values from carrying over.
  FlagSet fs{"show"};
  Options() {
    fs.boolVar(&all, "all", "include merged and closed changes");
    fs.boolVar(&wait, "w", "wait for checks");
    fs.stringVar(&repo, "repo", "repo slug");
    fs.intVar(&limit, "n", "at most this many");
    fs.durationVar(&timeout, "timeout", "how long to wait");
  }
};

using Args = std::vector<std::string>;

TEST(FlagSet, Parses) {
  struct Case {
    Args args;
    bool all, wait;
    std::string repo;
    int64_t limit;
    std::chrono::nanoseconds timeout;
    Args rest;
  };
  // In the third row "x" ends option parsing, so "-n 3" is left over and limit stays 0. In the
  // fourth the value is split off at the first equals sign, giving "a=b". A "--" is consumed,
  // while a lone "-" is an ordinary argument and stays in the rest.
  const Case cases[] = {
      {{}, false, false, "", 0, 10min, {}},
      {{"-all", "WEB-1"}, true, false, "", 0, 10min, {"WEB-1"}},
      {{"--all", "--repo", "web", "x", "-n", "3"}, true, false, "web", 0, 10min, {"x", "-n", "3"}},
      {{"--repo=a=b", "-n=-4", "--timeout", "1m30s"}, false, false, "a=b", -4, 90s, {}},
      {{"-repo", "", "-all=false", "-w=true"}, false, true, "", 0, 10min, {}},
      // A bool option never takes the next argument.
      {{"--all", "false"}, true, false, "", 0, 10min, {"false"}},
      // A value that looks like an option is still the value.
      {{"--repo", "--all"}, false, false, "--all", 0, 10min, {}},
      {{"--", "-all"}, false, false, "", 0, 10min, {"-all"}},
      {{"-", "-all"}, false, false, "", 0, 10min, {"-", "-all"}},
  };
  for (const Case& c : cases) {
    Options o;
    auto st = o.fs.parse(c.args);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(o.all, c.all);
    EXPECT_EQ(o.wait, c.wait);
    EXPECT_EQ(o.repo, c.repo);
    EXPECT_EQ(o.limit, c.limit);
    EXPECT_EQ(o.timeout, c.timeout);
    EXPECT_EQ(o.fs.args(), c.rest);
  }
}

TEST(FlagSet, Refuses) {
  struct Case {
    Args args;
    std::string_view err;
  };
  // A value's own error follows the option's name, and text that is no number ends differently
  // from a number that does not fit. "--repo" fails because nothing follows it that could be its
  // value.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--repo"}, "flag needs an argument: -repo"},
      {{"-n", "ten"}, R"(invalid value "ten" for flag -n: invalid syntax)"},
      {{"-n", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -n: value out of range)"},
      {{"-timeout", "5"},
       R"(invalid value "5" for flag -timeout: time: missing unit in duration "5")"},
      {{"-all=maybe"}, R"(invalid value "maybe" for flag -all: parse error)"},
      {{"---all"}, "bad flag syntax: ---all"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Options o;
    auto st = o.fs.parse(c.args);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
  }
}

TEST(FlagSet, Floats) {
  struct Case {
    Args args;
    double want;
    std::string_view err;
  };
  // An empty err marks a row that must parse. Both "inf" and the overflowing "1e999" are refused,
  // with the message for bad syntax, while "-0.5" is taken as a value despite its dash.
  const Case cases[] = {
      {{"--ratio", "2.5"}, 2.5, ""},
      {{"--ratio=1e1"}, 10, ""},
      {{"--ratio", "-0.5"}, -0.5, ""},
      {{"--ratio", "x"}, 0, R"(invalid value "x" for flag -ratio: invalid syntax)"},
      {{"--ratio", "1.5x"}, 0, R"(invalid value "1.5x" for flag -ratio: invalid syntax)"},
      {{"--ratio", ""}, 0, R"(invalid value "" for flag -ratio: invalid syntax)"},
      {{"--ratio", "inf"}, 0, R"(invalid value "inf" for flag -ratio: invalid syntax)"},
      {{"--ratio", "1e999"}, 0, R"(invalid value "1e999" for flag -ratio: invalid syntax)"},
  };
  for (const Case& c : cases) {
    // No row wants 5, so a parse that succeeds without writing the variable is noticed.
    double ratio = 5;
    FlagSet fs("bench");
    fs.floatVar(&ratio, "ratio", "at most this many times the baseline");
    auto st = fs.parse(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ratio, c.want);
    } else {
      ASSERT_FALSE(st) << c.args.back();
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(FlagSet, PlainIntsRefuseWhatDoesNotFit) {
  int n = 7;
  FlagSet fs("bench");
  fs.intVar(&n, "n", "count");
  ASSERT_TRUE(fs.parse({"-n", "-2147483648"}));
  EXPECT_EQ(n, -2147483648);
  // One more than the largest 32-bit int: it has to be refused, not wrapped round to a negative
  // number.
  auto st = fs.parse({"-n", "2147483648"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(invalid value "2147483648" for flag -n: value out of range)");
}

TEST(FlagSet, HelpAndSetNames) {
  // Help is not bound as an option, yet parse recognises it and returns errHelp as a failure, so
  // callers have to test for it before treating the result as a mistake.
  for (std::string h : {"-h", "--help", "-help", "--h"}) {
    Options o;
    auto st = o.fs.parse({h});
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errHelp)) << h;
  }
  Options o;
  ASSERT_TRUE(o.fs.parse({"--repo", "web"}));
  // isSet tells an option that was given from one left at its default, which the bound variable
  // alone cannot show.
  EXPECT_TRUE(o.fs.isSet("repo"));
  EXPECT_FALSE(o.fs.isSet("all"));
}

TEST(FlagSet, Usage) {
  Options o;
  o.repo = "web";  // defaults are read when an option is bound, so this one shows none
  // Options are listed by name, not in binding order. The one-letter switch -w keeps its help on
  // the same line, while -n, which takes a value, does not. False, zero and empty defaults are
  // left out.
  EXPECT_EQ(o.fs.usage(),
            "Usage of show:\n"
            "  -all\n"
            "    \tinclude merged and closed changes\n"
            "  -n int\n"
            "    \tat most this many\n"
            "  -repo string\n"
            "    \trepo slug\n"
            "  -timeout duration\n"
            "    \thow long to wait (default 10m0s)\n"
            "  -w\twait for checks\n");
  std::string name = "x";
  FlagSet fs("list");
  fs.stringVar(&name, "name", "the name");
  EXPECT_EQ(fs.usage(), "Usage of list:\n  -name string\n    \tthe name (default \"x\")\n");
}

TEST(FlagSet, ParseCommandKinds) {
  struct Case {
    Args args;
    const ErrorKind* kind;  // nullptr: parsed
    std::string text;
  };
  // The usage text as messages carry it, without the newline that usage() ends with.
  const std::string list = "Usage of list:\n  -all\n    \tinclude merged and closed changes";
  // A usage error is the parse message followed by the option list; help puts the caller's text
  // first, then a blank line. In the last row --help comes first, so --bogus is not reported.
  const Case cases[] = {
      {{"--all", "WEB-1"}, nullptr, ""},
      {{"--bogus"}, &kUsageError, "flag provided but not defined: -bogus\n" + list},
      {{"--all=maybe"},
       &kUsageError,
       "invalid value \"maybe\" for flag -all: parse error\n" + list},
      {{"-h"}, &kHelpRequested, "usage: kelvane list [--all]\nLists changes.\n\n" + list},
      {{"--help", "--bogus"},
       &kHelpRequested,
       "usage: kelvane list [--all]\nLists changes.\n\n" + list},
  };
  for (const Case& c : cases) {
    bool all = false;
    FlagSet fs("list");
    fs.boolVar(&all, "all", "include merged and closed changes");
    auto st = fs.parseCommand(c.args, "usage: kelvane list [--all]\nLists changes.");
    SCOPED_TRACE(c.args[0]);
    if (c.kind == nullptr) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(findKind(st.error(), *c.kind), nullptr);
    EXPECT_EQ(st.error().message(), c.text);
  }
}

}  // namespace
}  // namespace kelvane
