/*
 * Holds the Checkfile parser to its rules for lines of the form name: command. The tables of
 * accepted, refused and over-long input run through parseBoth, so the overload that takes text and
 * the one that reads a stream must give the same results and messages. The overload that reports a
 * line number, and a stream that breaks while being read, have tests of their own.
 */
#include "core/checkfile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/records.h"

namespace kelvane::core {
namespace {

// Both entry points must agree, so every case runs through both.
std::vector<Result<Checkfile>> parseBoth(std::string_view text) {
  std::istringstream in{std::string(text)};
  return {parseCheckfile(text), parseCheckfile(in)};
}

TEST(ParseCheckfile, Accepts) {
  struct Case {
    std::string_view name, in;
    Checkfile want;
  };
  // Only the first colon splits a line, so a:b:c names a with the command b:c. A repeated name
  // keeps the later command, and a # after leading blanks still starts a comment.
  const Case cases[] = {
      {"empty", "", {}},
      {"comments and blanks", "# lint: off\n\n   \n\t# x: y\n", {}},
      {"one check", "lint: make lint\n", {{"lint", "make lint"}}},
      {"more colons", "a:b:c\n", {{"a", "b:c"}}},
      {"empty command", "a:\n", {{"a", ""}}},
      {"spaces around the command", "unit_1:   go test ./...  \t\n", {{"unit_1", "go test ./..."}}},
      {"crlf", "lint: make\r\ntest: make test\r\n", {{"lint", "make"}, {"test", "make test"}}},
      {"no final line feed", "lint: make", {{"lint", "make"}}},
      {"later wins", "lint: one\nlint: two\n", {{"lint", "two"}}},
      {"unicode space trimmed", "\xc2\xa0lint: make\xe3\x80\x80\n", {{"lint", "make"}}},
  };
  for (const Case& c : cases) {
    for (auto& got : parseBoth(c.in)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ParseCheckfile, RefusesWithTheLineAsRead) {
  struct Case {
    std::string_view in, err;
  };
  // The blank before the colon is what spoils the first row, since blanks around a whole line are
  // trimmed. The message still quotes the line with its leading blanks, but without the carriage
  // return. Parsing stops at the first bad line, so "also bad" is not reported.
  const Case cases[] = {
      {"  lint : make\n", "bad line:   lint : make"},
      {"unit-test: x\n", "bad line: unit-test: x"},
      {"no colon here\n", "bad line: no colon here"},
      {":make\n", "bad line: :make"},
      {"a.b: x\n", "bad line: a.b: x"},
      {"\tbad x\r\n", "bad line: \tbad x"},
      {"lint: ok\nbad\nalso bad\n", "bad line: bad"},
  };
  for (const Case& c : cases) {
    for (auto& got : parseBoth(c.in)) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
      // The kind lets a caller recognise a syntax error without comparing message text.
      EXPECT_NE(findKind(got.error(), kSyntaxError), nullptr);
    }
  }
}

// The reader tells the pusher where a Checkfile went wrong.
TEST(ParseCheckfile, TellsTheLineItStoppedAt) {
  struct Case {
    std::string_view in;
    size_t line;
  };
  const Case cases[] = {
      {"bad\n", 1},
      {"lint: ok\n# x\n\nunit-test: x\nlater: y\n", 4},
      {"lint: ok\r\nno colon", 2},
  };
  for (const Case& c : cases) {
    size_t line = 0;
    auto got = parseCheckfile(c.in, line);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(line, c.line) << c.in;
    EXPECT_EQ(got.error().message().substr(0, 10), "bad line: ");
  }
  size_t line = 0;
  // The second line holds kMaxCheckfileLine bytes before its line feed, one more than fits, so a
  // length error must set the line number just as a syntax error does.
  std::string longLine = "ok: x\n" + std::string(kMaxCheckfileLine, 'x') + "\n";
  auto tooLong = parseCheckfile(longLine, line);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(is(tooLong.error(), errLineTooLong));
  EXPECT_EQ(line, 2u);
  // A one-line file could never yield 7, so finding it afterwards shows that success does not
  // write the parameter. Its value means something only after a failure.
  line = 7;
  ASSERT_TRUE(parseCheckfile("lint: x\n", line));
  EXPECT_EQ(line, 7u);  // left alone
}

TEST(ParseCheckfile, LineLengthLimit) {
  // The longest line that fits: 65535 bytes and its line feed.
  std::string longest = "a: " + std::string(kMaxCheckfileLine - 4, 'x');
  // "a: " is 3 bytes and the filler kMaxCheckfileLine - 4, which makes one less than the limit.
  // The rows below add single bytes to this string and rely on that sum.
  ASSERT_EQ(longest.size(), kMaxCheckfileLine - 1);
  for (std::string text :
       {longest + "\n", longest, "# " + std::string(kMaxCheckfileLine - 3, 'x')}) {
    for (auto& got : parseBoth(text)) ASSERT_TRUE(got) << got.error().message();
  }
  // One byte more fails with or without a final line feed. Comments are not exempt, and a carriage
  // return counts towards the length although it is not part of the command.
  for (std::string text : {longest + "y\n", longest + "y", "ok: x\n#" + longest + "\n",
                           longest + "\r\n", std::string(1 << 20, 'z')}) {
    for (auto& got : parseBoth(text)) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), errLineTooLong)) << got.error().message();
      EXPECT_EQ(got.error().message(), "line too long");
    }
  }
}

// A stream whose device fails after some bytes.
class FailingBuf : public std::streambuf {
 protected:
  // The first call hands out the whole buffer and the next one throws. The input functions of
  // std::istream catch what a buffer throws and set badbit, so a reader sees a failed stream and
  // no exception.
  int_type underflow() override {
    if (served_) throw std::runtime_error("disk gone");
    served_ = true;
    // The end pointer leaves out the closing NUL: the array has 12 bytes, of which 11 are text.
    setg(data_, data_, data_ + sizeof data_ - 1);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[12] = "lint: make\n";
  bool served_ = false;
};

// The bytes served before the failure form a complete, valid check. A parser that took the failure
// for the end of the file would therefore return success with a possibly shortened list.
TEST(ParseCheckfile, ReadFailureIsAnError) {
  FailingBuf buf;
  std::istream in(&buf);
  auto got = parseCheckfile(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading checkfile: read error");
}

}  // namespace
}  // namespace kelvane::core
