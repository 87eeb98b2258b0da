/*
 * Checks how the runner handles a job's output: naming its file, finding the line that explains a
 * failure, cutting it down for the report, and keeping track of which job's output is current. The
 * functions that read output take an open descriptor, which TempFile provides, filled with the
 * case's text. Expected sizes are built from the limits in the header, so head, note and tail must
 * fit together exactly.
 */
#include "runner/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kelvane::runner {
namespace {

// A temporary file holding text, open for reading; removed with the object.
class TempFile {
 public:
  // Leaves the file offset at the end of the text, so a function given fd() cannot just read on
  // from the current position. The object keeps the descriptor and closes it; callers only borrow
  // it.
  explicit TempFile(std::string_view text) {
    char tmpl[] = "/tmp/kelvane-output-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    // mkstemp has replaced the X's in place, so the real name can be copied only now.
    path_ = tmpl;
    size_t off = 0;
    // write() may take fewer bytes than asked, so go on from where it stopped.
    while (off < text.size()) {
      ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += n;
    }
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(Output, LooksLikeError) {
  struct Case {
    std::string_view line;
    bool want;
  } cases[] = {
      {"src/a.c:12: bad thing", true},
      {"main.go:3:7: undefined: x", true},
      {"ERROR: something broke", true},
      {"ERROR: ", true},
      {"ERROR:", false},
      {"src/a.c:12: warning: unused variable", false},
      {"src/a.c:12:5: warning: unused", false},
      {"src/a.c:+12: signed line numbers count", true},
      {"src/a.c:-1: so do negative ones", true},
      {"src/a.c:12x: not a number", false},
      {"src/a.c:: empty number", false},
      {"src/a.c: 12: space before the number", false},
      {"my file.c:12: space in the first part", false},
      {"src/a.c:12 no second colon", false},
      {"no colon at all", false},
      {"http://host:8080/x: not a location", false},
      {"a.c:99999999999999999999: out of range", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeError(c.line), c.want) << c.line;
}

// "~" becomes "~0" and "/" becomes "~1", so a directory stays one path component. The tilde must
// not be escaped after the slash: "/~1" gives "~1~01", while the wrong order would turn its slash
// into "~01".
TEST(Output, OutputFileName) {
  struct Case {
    core::Job job;
    std::string want;
  } cases[] = {
      {{"web", "abc", "/", "test"}, "abc-~1-test.r.output"},
      {{"web", "abc", "/a~b/c", "lint"}, "abc-~1a~0b~1c-lint.r.output"},
      {{"web", "abc", "/~1", "x"}, "abc-~1~01-x.r.output"},
  };
  for (const auto& c : cases) EXPECT_EQ(outputFileName(c.job, "r"), c.want) << c.job.Dir;
}

TEST(Output, FindErrorLine) {
  const std::string repo = "/home/r/runner/s/ws/src/web";
  // Lies inside repo, so the longer prefix has to be removed first; otherwise the first case would
  // give "services/api/src/a.c:12: bad thing".
  const std::string job = repo + "/services/api";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"job directory removed", "building\n" + job + "/src/a.c:12: bad thing\nexit status 1\n",
       "src/a.c:12: bad thing"},
      {"repo directory removed", "  " + repo + "/lib/b.go:3: undefined: x  \n",
       "lib/b.go:3: undefined: x"},
      {"every occurrence", job + "/a.c:1: see " + job + "/b.h\n", "a.c:1: see b.h"},
      {"warnings are passed over", "a.c:1: warning: meh\nERROR: real\n", "ERROR: real"},
      {"the first one wins", "a.c:1: first\nb.c:2: second\n", "a.c:1: first"},
      {"last line without a line feed", "ok\nz.c:9: tail", "z.c:9: tail"},
      {"carriage returns are white space", "a.c:1: dos\r\n", "a.c:1: dos"},
      {"none", "all good\nat 12:30: not a file\n", ""},
      {"empty", "", ""},
      // A line past the scanned length is judged by its beginning, and the next line is still
      // read.
      {"overlong line", std::string(kMaxScannedLine + 10, 'x') + "\nc.c:3: after\n",
       "c.c:3: after"},
  };
  for (const auto& c : cases) {
    TempFile f(c.text);
    auto got = findErrorLine(f.fd(), job, repo);
    // Finding no error line is a success with an empty string, not a failure.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Output, ReportOutputIsWholeUpToFiveMiB) {
  for (size_t size : {size_t(0), size_t(1), kReportWhole}) {
    std::string text(size, 'a');
    // A distinct last byte shows that the end of the text came through.
    if (size > 0) text.back() = 'z';
    TempFile f(text);
    auto got = readReportOutput(f.fd());
    ASSERT_TRUE(got) << got.error().message();
    // Compared as a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(*got == text) << size;
  }
}

TEST(Output, LargerOutputKeepsHeadAndTail) {
  struct Case {
    size_t size;
    std::string note;
  } cases[] = {
      {kReportWhole + 1, "\n[... 1 bytes truncated ...]\n"},
      {6 << 20, "\n[... 1048576 bytes truncated ...]\n"},
  };
  for (const auto& c : cases) {
    // Every byte tells its position, so a misplaced cut shows.
    std::string text(c.size, '\0');
    // i * 7 alone repeats every 26 bytes; the i / 251 term shifts the pattern so that a cut off by
    // 26 shows too.
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    TempFile f(text);
    auto got = readReportOutput(f.fd());
    ASSERT_TRUE(got) << got.error().message();
    // Head and tail together are kReportWhole, so 6 MiB loses 6291456 - 5242880 = 1048576 bytes.
    // The size is asserted first because substr() and compare() throw when they start past the
    // end.
    ASSERT_EQ(got->size(), kReportHead + c.note.size() + kReportTail);
    EXPECT_TRUE(got->compare(0, kReportHead, text, 0, kReportHead) == 0);
    EXPECT_EQ(got->substr(kReportHead, c.note.size()), c.note);
    EXPECT_TRUE(got->compare(kReportHead + c.note.size(), kReportTail, text, c.size - kReportTail,
                             kReportTail) == 0);
  }
}

TEST(Output, CurrentOutput) {
  TempFile f("x");
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", f.fd());
  char target[4096] = {};
  // The link gives the temporary file's path. readlink() adds no terminating zero; the zeroed
  // buffer and the byte held back supply it.
  ASSERT_GT(::readlink(path, target, sizeof target - 1), 0);
  const core::Job a{"web", "aaa", "/", "test"}, b{"web", "aaa", "/", "lint"};

  CurrentOutput cur;
  EXPECT_EQ(cur.open(a).error().message(), "not found");
  cur.set(a, target);
  auto opened = cur.open(a);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->second, target);
  ::close(opened->first);
  // b differs from a in its name alone, and that is enough to make it another job.
  EXPECT_EQ(cur.open(b).error().message(), "not found");
  EXPECT_TRUE(cur.isCurrent(a, target));
  EXPECT_FALSE(cur.isCurrent(a, "/other"));
  cur.clear();
  EXPECT_FALSE(cur.isCurrent(a, target));
}

}  // namespace
}  // namespace kelvane::runner
