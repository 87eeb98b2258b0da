/*
 * Feeds fixed strings to the three steps that take a commit message apart: subject from body,
 * telling a trailer line, and cutting trailers off the body.
 */
#include "git/trailers.h"

#include <gtest/gtest.h>

namespace kelvane::git {
namespace {

// The first blank line divides subject from body, and both are trimmed; a message that starts with
// blank lines has an empty subject.
TEST(Trailers, SplitMessage) {
  struct {
    std::string message;
    MessageParts want;
  } cases[] = {
      {"Subject line\n\nBody text.\n\nChange-Id: I1\n",
       {"Subject line", "Body text.\n\nChange-Id: I1"}},
      {"  Only a subject  \n", {"Only a subject", ""}},
      {"Two\nlines\n", {"Two\nlines", ""}},
      {"\n\nbody only\n", {"", "body only"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitMessage(c.message), c.want) << c.message;
}

TEST(Trailers, TrailerLine) {
  struct {
    std::string line;
    bool want;
  } cases[] = {
      {"Co-Authored-By: Ann <ann@example.com>", true},
      {"See: https://example.com/x", true},
      {"Step 2: done", false},  // a space and a digit in the key
      {"Note:", false},         // nothing after the colon
      {"Note:   ", false},
      {"Note:x", false},   // no space after the colon
      {": value", false},  // no key
      {"Reviewed_By: x", false},
      {"Clé: x", false},  // letters outside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(trailerLine(c.line), c.want) << c.line;
}

// The last paragraph goes only if each of its lines is a trailer: one plain line after Change-Id
// keeps the whole of it. A body that is nothing but trailers becomes empty.
TEST(Trailers, StripTrailers) {
  struct {
    std::string body, want;
  } cases[] = {
      {"Body text.\n\nChange-Id: I1\nCo-Authored-By: Bo <bo@x>", "Body text."},
      {"Change-Id: I1", ""},
      {"First.\n\nSecond.\n\nSee: x\n", "First.\n\nSecond."},
      {"Body text.\n\nChange-Id: I1\nnot a trailer", "Body text.\n\nChange-Id: I1\nnot a trailer"},
      {"Body text.\n\n", "Body text."},
      {"  plain  ", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTrailers(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace kelvane::git
