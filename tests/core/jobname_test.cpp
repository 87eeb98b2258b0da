/*
 * Covers the slash-separated text of a job: repo, commit hash, directory and name. parseJob takes
 * the text apart and jobText joins it, and a round trip shows that jobs in clean form come back
 * unchanged. Path cleaning has its own table, as do the two questions asked of a directory:
 * whether a job may carry it, and how it is shown to people.
 */
#include "core/jobname.h"

#include <gtest/gtest.h>

namespace kelvane::core {
namespace {

TEST(ParseJob, Table) {
  struct Case {
    std::string_view in;
    Job want;
    std::string_view err;
  };
  // The first two segments are repo and hash, the last is the name, and what lies between becomes
  // the directory with a leading slash, or just / when nothing does. So web/0a1b/x//test gives /x.
  // The hash needs only hex digits, of no fixed length. Text that ends after the hash is a plain
  // bad job, while a slash after it leads to the no name error.
  const Case cases[] = {
      {"web/0a1b/test", {"web", "0a1b", "/", "test"}, ""},
      {"web/0a1b/services/api/test", {"web", "0a1b", "/services/api", "test"}, ""},
      {"my_repo-2/0A1Bf/x/y", {"my_repo-2", "0A1Bf", "/x", "y"}, ""},
      {"web//test", {"web", "", "/", "test"}, ""},  // an empty hash passes
      {"web/0a1b/x//test", {"web", "0a1b", "/x", "test"}, ""},
      {"web", {}, "bad job: no repo"},
      {"", {}, "bad job: no repo"},
      {"/0a1b/test", {}, "bad job: bad repo"},
      {"we.b/0a1b/test", {}, "bad job: bad repo"},
      {"web/0a1b", {}, "bad job"},
      {"web/xyz/test", {}, "bad job: non-hex char in commit hash"},
      {"web/0a1b/services/", {}, "bad job: no name"},
      {"web/0a1b/", {}, "bad job: no name"},
  };
  for (const Case& c : cases) {
    auto got = parseJob(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(JobText, JoinsAsACleanPath) {
  struct Case {
    Job job;
    std::string_view want;
  };
  // An empty directory and / give the same text, so the text cannot tell them apart. A job with
  // all fields empty gives empty text, not the dot that cleanPath returns for an empty path.
  const Case cases[] = {
      {{"web", "0a1b", "/", "test"}, "web/0a1b/test"},
      {{"web", "0a1b", "/services/api", "test"}, "web/0a1b/services/api/test"},
      {{"web", "0a1b", "", "test"}, "web/0a1b/test"},
      {{"web", "0a1b", "//a//b/", "test"}, "web/0a1b/a/b/test"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(jobText(c.job), c.want);
}

TEST(JobText, ParsesBack) {
  // These directories already have the form parseJob produces. A job with an empty directory would
  // come back with / and so not compare equal.
  for (const Job& j : {Job{"web", "0a1b", "/", "test"}, Job{"w-1", "ff00", "/a/b/c", "x_y"},
                       Job{"web", std::string(40, 'a'), "/services/api", "lint"}}) {
    auto back = parseJob(jobText(j));
    ASSERT_TRUE(back) << jobText(j);
    EXPECT_EQ(*back, j);
  }
}

TEST(CleanPath, Table) {
  // Each .. removes the segment before it. At the root there is nothing to remove and it vanishes,
  // but a relative path keeps it. In the last row two of the first three cancel abc and def and
  // one stays, then the same happens with ghi and jkl, which leaves ../../mno.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/", "/"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// Directories a box echoes back in its polls and reports, and their printable form.
TEST(JobText, WhatABoxCanReportAndHowItIsShown) {
  struct Case {
    std::string_view in;
    bool job;
    std::string_view shown;
  };
  const Case cases[] = {
      {"/services/api", true, "/services/api"},
      {"/", true, "/"},
      {"/caf\xc3\xa9 \"x\" \\y", true, "/caf\xc3\xa9 \"x\" \\y"},
      {"/:(top)x", true, "/:(top)x"},
      {std::string_view("/a\x01"
                        "b"),
       false, "/a\\x01b"},
      {"/a\nb", false, "/a\\nb"},
      {"/a\tb", false, "/a\\tb"},
      {"/del\x7f", false, "/del\\x7f"},
      {"/\xff\xfe", false, "/\\xff\\xfe"},
      // Valid and free of C0 controls, so a box can carry it, but not printable as it is.
      {"/c1\xc2\x9b", true, "/c1\\u009b"},
      {"/q\"\x01", false, "/q\\\"\\x01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isJobText(c.in), c.job) << c.in;
    EXPECT_EQ(printableText(c.in), c.shown) << c.in;
  }
}

}  // namespace
}  // namespace kelvane::core
