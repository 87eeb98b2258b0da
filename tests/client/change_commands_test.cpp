// The change commands run as a developer runs them, from a clone of a repo on the stand-in
// farmer: what they print, what they send, and how each kind of failure reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback port nothing listens on.
int closedPort() {
  // The port is left at zero, so bind takes a free one and getsockname tells which. The socket is
  // never put into listening state and is closed before returning, so a connection to the port is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order.
  return ntohs(a.sin_port);
}

// Gives each test a clone of app, a stored token for ann and three changes: her own APP-7 with a
// finished check, the merged APP-8, and bob's APP-9. Comments 2 and 3 exist to be refused, one for
// its author and the other for its merged change. Number 1 is left free, and the first comment a
// test posts gets it.
class ChangeCommands : public ClientFixture {
 protected:
  ChangeCommands() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    // Times are set relative to now because list prints ages such as "2 hours ago".
    auto now = std::chrono::system_clock::now();
    addChange(
        {.Num = 7,
         .Title = "Fix parser",
         .Head = fakeSHA('a'),
         .Author = "ann",
         .UpdatedAt = now - 2h,
         .Checks =
             std::vector<core::Check>{
                 {.Dir = "/", .Name = "vet", .RunID = 11, .State = "success", .ElapsedMS = 1234}},
         .HeadState = "green"});
    // Has no Head, which list shows as "= base".
    addChange({.Num = 8,
               .Title = "Old work",
               .Status = "merged",
               .Author = "bob",
               .UpdatedAt = now - 3h});
    addChange({.Num = 9,
               .Title = "Bob's",
               .Head = fakeSHA('b'),
               .Author = "bob",
               .UpdatedAt = now - 30min});
    std::lock_guard lock(farmer_.mu());
    farmer_.comments[2] = {
        .comment = {.ID = 2, .Author = "bob", .Body = "mine"}, .change = "APP-9", .author = "bob"};
    farmer_.comments[3] = {
        .comment = {.ID = 3, .Author = "ann", .Body = "late"}, .change = "APP-8", .author = "ann"};
  }

  // The last request the stand-in saw: "<METHOD> <path>[?query] <body>".
  std::string lastRequest() {
    // Kept in a local because s refers into it.
    auto seen = farmer_.seen();
    if (seen.empty()) return "";
    const Seen& s = seen.back();
    return s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query) +
           (s.body.empty() ? "" : " " + s.body);
  }

  // Path of the clone, where most commands are run so that the repo and the farmer can be found
  // from it.
  std::string clone_;
};

// The rows run in order against the same farmer, and later rows depend on earlier ones. Comment 1
// is posted, edited, found unchanged and then deleted. APP-7 first gets the title T and body B;
// the same text without its last newline then counts as unchanged, because input is trimmed before
// it is compared. APP-7 is merged last, since a change that is not open refuses edits.
TEST_F(ChangeCommands, EachCommandsMainPath) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string out, err;
    std::string request;  // the last one sent
  };
  const std::string base = farmer_.url();
  // list puts the latest update first. Without --all it asks for changes in progress and drops the
  // Status column, which would say the same on each line. Heads are cut to seven characters, and
  // the check's 1234 ms show as 1.2s.
  const Case cases[] = {
      {{"list"},
       "",
       "ID     Title       Head     Updated         Author\n"
       "APP-9  Bob's       bbbbbbb  30 minutes ago  bob\n"
       "APP-7  Fix parser  aaaaaaa  2 hours ago     ann\n",
       "",
       "GET /api/changes?repo=app&status=in+progress"},
      {{"list", "--all"},
       "",
       "ID     Status       Title       Head     Updated         Author\n"
       "APP-9  in progress  Bob's       bbbbbbb  30 minutes ago  bob\n"
       "APP-7  in progress  Fix parser  aaaaaaa  2 hours ago     ann\n"
       "APP-8  merged       Old work    = base   3 hours ago     bob\n",
       "",
       "GET /api/changes?repo=app"},
      {{"show", "app-7"},
       "",
       "change: APP-7\n\n    Fix parser\n\nstatus: in progress\nauthor: ann\nhead:   aaaaaaa\n\n"
       "    ok  vet    1.2s  " +
           base + "/checks/11\n",
       "",
       "GET /api/changes/APP-7"},
      {{"edit", "APP-7"},
       "T\n\nB\n",
       "",
       "updated APP-7\n",
       R"(PATCH /api/changes/APP-7 {"Title":"T","Body":"B"})"},
      {{"edit", "APP-7"}, "T\n\nB", "", "unchanged\n", "GET /api/changes/APP-7"},
      {{"edit", "APP-7"},
       "  Fix parser  \n",
       "",
       "updated APP-7\n",
       R"(PATCH /api/changes/APP-7 {"Title":"Fix parser","Body":""})"},
      {{"comment", "APP-7"},
       "LGTM\n",
       "",
       "posted comment 1 to APP-7\n",
       "POST /api/changes/APP-7/comments {\"Body\":\"LGTM\\n\"}"},
      {{"comment", "edit", "1"},
       "Better\n",
       "",
       "edited comment 1\n",
       "PATCH /api/comments/1 {\"Body\":\"Better\\n\"}"},
      {{"comment", "edit", "1"}, " Better ", "", "unchanged\n", "GET /api/comments/1"},
      {{"comment", "delete", "1"}, "", "", "deleted comment 1\n", "DELETE /api/comments/1"},
      {{"close", "APP-9"},
       "",
       "",
       "closed APP-9\n",
       R"(PATCH /api/changes/APP-9 {"Status":"closed"})"},
      {{"merge", "APP-7"},
       "",
       "",
       "merged APP-7 as abcdef0\n",
       "POST /api/changes/APP-7/merge null"},
  };
  for (const Case& c : cases) {
    // The bare list row has no second word to name.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Ran r = kelvane(c.args, clone_, c.stdinData);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // For the "unchanged" rows this is the GET that fetched the old text, which proves that no
    // PATCH followed it.
    EXPECT_EQ(lastRequest(), c.request);
  }
  // Every request carried the stored token.
  for (const Seen& s : farmer_.seen()) EXPECT_EQ(s.authorization, "Bearer tok-ann") << s.path;
  // The printed text could claim a success that never happened, so the farmer's records are
  // checked too.
  std::lock_guard lock(farmer_.mu());
  EXPECT_EQ(farmer_.find("APP-9")->Status, "closed");
  EXPECT_EQ(farmer_.find("APP-7")->Status, "merged");
  EXPECT_EQ(farmer_.comments.count(1), 0u);
}

TEST_F(ChangeCommands, OpenPrintsTheAddressWhateverTheBrowserDoes) {
  const std::string url = farmer_.url() + "/change/APP-7";
  // BROWSER holds a command with arguments, quotes included. What it prints lands on stderr, so
  // stdout carries the address alone and can be piped.
  Ran r = kelvane({"open", "app-7"}, clone_, "", {"BROWSER=printf 'browse %s\\n'"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, url + "\n");
  EXPECT_EQ(r.err, "browse " + url + "\n");

  // Opening the browser is a convenience: when it cannot be run, that is reported but the address
  // is still printed and the exit status stays 0. 127 is the status a shell gives for a command it
  // cannot find.
  r = kelvane({"open", "APP-7"}, clone_, "", {"BROWSER=/nonexistent/browser"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, url + "\n");
  EXPECT_NE(r.err.find("kelvane: running /nonexistent/browser: exit status 127\n"),
            std::string::npos)
      << r.err;

  // open needs no token and sends nothing.
  fs::remove(home_ + "/.creds");
  // With the stored token removed, a command that asked for one would fail here.
  r = kelvane({"open", "APP-7"}, clone_, "", {"BROWSER=true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(farmer_.seen().empty());
}

// These requests are well formed as far as the client can tell, and the farmer turns them down.
// The client prefixes the farmer's message with the path, without the query, leaves stdout empty
// and exits with 1. Change ids are put in capitals before they are sent, so web-3 is asked for as
// WEB-3.
TEST_F(ChangeCommands, FarmerRefusalsReadAsPathAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string err;
  };
  {
    std::lock_guard lock(farmer_.mu());
    // Merging would succeed otherwise, as the main path test shows.
    farmer_.mergeRefusal = "checks are not green";
  }
  const Case cases[] = {
      {{"show", "APP-Z"}, "", "/api/changes/APP-Z: no change APP-Z\n"},
      {{"show", "web-3"}, "", "/api/changes/WEB-3: no change WEB-3\n"},
      {{"close", "APP-8"}, "", "/api/changes/APP-8: change is not open\n"},
      {{"merge", "APP-7"}, "", "/api/changes/APP-7/merge: checks are not green\n"},
      {{"comment", "edit", "2"}, "mine too\n", "/api/comments/2: comment 2 is not yours\n"},
      {{"comment", "delete", "3"}, "", "/api/comments/3: APP-8 is merged\n"},
      {{"comment", "delete", "99"}, "", "/api/comments/99: no comment 99\n"},
      {{"list", "--repo", "a.b"}, "", "/api/changes: bad repo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = kelvane(c.args, clone_, c.stdinData);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Covers input the client can reject by itself: a word that is no change id, a comment number that
// is zero or not a number, a missing or surplus number, and text that is empty once trimmed.
TEST_F(ChangeCommands, MistakesCaughtBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string err;
  };
  const Case cases[] = {
      {{"show", "xyz"}, "", "xyz is not a change id; name one, as in `kelvane show CI-1`\n"},
      {{"show"}, "", "branch main is not a change id; name one, as in `kelvane show CI-1`\n"},
      {{"edit", "APP-7"}, "\n  \n", "empty body on stdin\n"},
      {{"comment", "APP-7"}, "", "empty body on stdin\n"},
      {{"comment", "edit", "0"}, "x", "0 is not a comment number\n"},
      {{"comment", "edit", "x"}, "x", "x is not a comment number\n"},
      {{"comment", "edit"},
       "x",
       "name a comment, as in `kelvane comment edit 42`; `kelvane show` prints the numbers\n"},
      {{"comment", "delete", "1", "2"},
       "",
       "name a comment, as in `kelvane comment edit 42`; `kelvane show` prints the numbers\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Remembers where this row's requests start, so a failure is blamed on the right row.
    size_t before = farmer_.seen().size();
    Ran r = kelvane(c.args, clone_, c.stdinData);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    for (size_t i = before; i < farmer_.seen().size(); i++) {
      // Reading is allowed, since a command may fetch the old text before it looks at the new one.
      // What may not happen is a request that changes something.
      EXPECT_EQ(farmer_.seen()[i].method, "GET") << "a mistake changed something";
    }
  }
}

// Without an argument, show takes the id from the current branch, ignoring case and leading zeros.
// A branch counts only if its prefix belongs to this repo: web-3 is refused here, although `show
// web-3` sends a request when the id is typed out.
TEST_F(ChangeCommands, TheBranchNamesTheChange) {
  struct Case {
    std::string branch;  // "" for a detached head
    std::string err;     // "" when APP-7 is shown
  };
  const Case cases[] = {
      {"app-7", ""},
      {"APP-07", ""},
      {"web-3", "branch web-3 is not a change id; name one, as in `kelvane show CI-1`\n"},
      {"feature", "branch feature is not a change id; name one, as in `kelvane show CI-1`\n"},
      {"", "no change id given and no current branch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    if (c.branch.empty()) {
      git(clone_, {"checkout", "-q", "--detach"});
    } else {
      // -B creates the branch or moves an existing one, so a row need not care which branches are
      // there already.
      git(clone_, {"checkout", "-q", "-B", c.branch});
    }
    Ran r = kelvane({"show"}, clone_);
    EXPECT_EQ(r.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.out.starts_with("change: APP-7\n")) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
    }
  }
  // `show APP-7 --wait`: the option after the ID is not read as one.
  Ran r = kelvane({"show", "APP-7", "--wait"}, clone_);
  // The last row left the head detached, so the id can have come only from the argument.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastRequest(), "GET /api/changes/APP-7");
}

// When the farmer refuses a comment, the text is saved to a file and the error ends with the
// command to retry it. The advice before that depends on how the commit under the reader relates
// to the change's head: no worktree at all, a commit off the head's history, or one that the head
// has moved on from.
TEST_F(ChangeCommands, ARefusedCommentIsKeptWithAdvice) {
  // Bob's change APP-9 is at bbbb...; ann reviews it from three places.
  git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
  // old is the common ancestor: mine follows it on APP-9 and later follows it on main, so neither
  // of those two contains the other.
  std::string old = commit(clone_, "a.txt", "a\n");
  git(clone_, {"checkout", "-q", "-b", "APP-9"});
  std::string mine = commit(clone_, "b.txt", "b\n");  // ann's own commit, not on bob's head
  git(clone_, {"checkout", "-q", "main"});
  std::string later = commit(clone_, "c.txt", "c\n");  // a descendant of old
  (void)mine;

  struct Case {
    std::string where;  // "home" or a branch of the clone to stand on
    std::string head;   // bob's head the farmer reports
    std::string want;   // the message before the retry note
  };
  // In the second row the clone has both commits, so git can tell that mine is not an ancestor of
  // later. A pull would not bring the reader to the head, and the message says so.
  const Case cases[] = {
      {"home", fakeSHA('b'),
       "APP-9 is at bbbbbbb, and this is not its worktree; `kelvane checkout APP-9` and read it "
       "there"},
      {"APP-9", later,
       "APP-9 is at " + later.substr(0, 7) + " and your " + mine.substr(0, 7) +
           " is not on it, so pulling will not help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    {
      std::lock_guard lock(farmer_.mu());
      farmer_.find("APP-9")->Head = c.head;
    }
    std::string dir = home_;
    if (c.where != "home") {
      dir = clone_;
      git(clone_, {"checkout", "-q", c.where});
    }
    Ran r = kelvane({"comment", "APP-9"}, dir, "Please rename x.\n");
    EXPECT_EQ(r.status, 1);
    const std::string note = "\n\tretry: kelvane comment APP-9 < ";
    // ASSERT, because the next line cuts the message at this length and would throw if it were
    // shorter.
    ASSERT_TRUE(r.err.starts_with(c.want + note)) << r.err;
    // What remains after the note is the path of the saved file and a line feed.
    std::string kept(trimSpace(r.err.substr(c.want.size() + note.size())));
    EXPECT_TRUE(fs::path(kept).filename().string().starts_with("kelvane-comment-")) << kept;
    // The saved text must be exactly what was typed, or the retry would post something else.
    EXPECT_EQ(readFile(kept), "Please rename x.\n");
  }

  // From the change's worktree after bob pushed on top of what ann read.
  git(clone_, {"checkout", "-q", "-B", "APP-9", old});
  {
    // The branch now stands on old, which is an ancestor of later, so pulling does help and the
    // advice changes accordingly.
    std::lock_guard lock(farmer_.mu());
    farmer_.find("APP-9")->Head = later;
  }
  Ran r = kelvane({"comment"}, clone_, "Looks right.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("APP-9 has moved to " + later.substr(0, 7) + " since you read " +
                                old.substr(0, 7) +
                                "; pull, then decide whether it changes your review\n\tretry: "))
      << r.err;
  // The comment was sent with the commit the worktree stands on, which records what was actually
  // read. No id was given, so APP-9 came from the branch.
  EXPECT_EQ(farmer_.seen().back().body, R"({"Body":"Looks right.\n","SHA":")" + old + R"("})");

  // Reading the current head is accepted, and says which commit was read.
  git(clone_, {"checkout", "-q", "-B", "APP-9", later});
  r = kelvane({"comment"}, clone_, "Fine now.\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::lock_guard lock(farmer_.mu());
  // The number is 1 because the refused attempts before it left no comment behind; at() would
  // throw if there were none.
  EXPECT_EQ(farmer_.comments.at(1).comment.ReviewedSHA, later);
}

// Bob's head is a made-up id with no commit behind it in this clone, so the ancestry question has
// three outcomes and not two. A failure of git must be reported as such: advice that pulling will
// not help would be wrong if it was drawn from an error.
TEST_F(ChangeCommands, AnUnknownHeadIsNotReadAsNotOnIt) {
  // The farmer's head is a commit this clone has never fetched: git cannot tell, which is not
  // the same as "your commit is not on it".
  git(clone_, {"checkout", "-q", "-b", "APP-9"});
  std::string mine = commit(clone_, "b.txt", "b\n");
  Ran r = kelvane({"comment"}, clone_, "Hm.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("APP-9 is at bbbbbbb; could not tell whether your " +
                                mine.substr(0, 7) + " is on it ("))
      << r.err;
  EXPECT_NE(r.err.find("\n\tretry: kelvane comment APP-9 < "), std::string::npos);
}

TEST_F(ChangeCommands, EditorOnATerminal) {
  // The editor gets the title, a blank line and the body; what it saves is sent.
  Ran r = onTerminal({"edit", "APP-7"}, {}, clone_,
                     {"EDITOR=sed -i -e 's/parser/lexer/' -e '$a more words'"});
  // APP-7 has no body, so the buffer starts with just its title. The first sed command changes
  // that line and the second appends after the last one, which becomes the body.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lastRequest(), R"(PATCH /api/changes/APP-7 {"Title":"Fix lexer","Body":"more words"})");

  // An editor that empties the buffer sends nothing.
  r = onTerminal({"comment", "APP-7"}, {}, clone_, {"EDITOR=truncate -s 0"});
  // An empty buffer is how a user backs out, so it ends in an error and not in an empty comment.
  // For edit the same buffer is reported as an empty title.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("aborting: empty body"), std::string::npos) << r.out;
  r = onTerminal({"edit", "APP-7"}, {}, clone_, {"EDITOR=truncate -s 0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("aborting: empty title"), std::string::npos) << r.out;

  // A failing editor is named; the buffer is gone either way.
  r = onTerminal({"comment", "APP-7"}, {}, clone_, {"EDITOR=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("running false: exit status 1"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(home_ + "/tmp"));
  // Neither the emptied comment nor the one whose editor failed may have reached the farmer.
  for (const Seen& s : farmer_.seen()) EXPECT_NE(s.method, "POST");
}

// Every command that talks to the farmer, with where it is run from and its input.
struct Invocation {
  std::vector<std::string> args;
  std::string stdinData;
  std::string firstRequest;  // "<METHOD> <path>"
};

// FarmerDown and NoTokenOrAWrongOne run all these rows, so a new command that talks to the farmer
// belongs here. A row needs at least two words, since both tests use the second in their trace.
// list names its repo because FarmerDown runs outside any clone. firstRequest is the one that
// fails: for edit it is the GET of the old text, while a new comment starts with its POST.
std::vector<Invocation> everyRequestingCommand() {
  return {
      {{"list", "--repo", "app"}, "", "GET /api/changes"},
      {{"show", "APP-7"}, "", "GET /api/changes/APP-7"},
      {{"show", "--wait", "APP-7"}, "", "GET /api/changes/APP-7"},
      {{"check", "APP-7", "vet"}, "", "GET /api/changes/APP-7"},
      {{"checkout", "APP-7"}, "", "GET /api/changes/APP-7"},
      {{"edit", "APP-7"}, "T\n", "GET /api/changes/APP-7"},
      {{"comment", "APP-7"}, "x\n", "POST /api/changes/APP-7/comments"},
      {{"comment", "edit", "2"}, "x\n", "GET /api/comments/2"},
      {{"comment", "delete", "2"}, "", "DELETE /api/comments/2"},
      {{"close", "APP-7"}, "", "PATCH /api/changes/APP-7"},
      {{"merge", "APP-7"}, "", "POST /api/changes/APP-7/merge"},
      {{"repo", "list"}, "", "GET /api/repos"},
      {{"deploy", "list"}, "", "GET /api/deploys"},
      {{"deploy", "live"}, "", "GET /api/deploys"},
  };
}

TEST_F(ChangeCommands, FarmerDown) {
  const std::string down = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const Invocation& c : everyRequestingCommand()) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The address and the token both come from the environment, so nothing but the connection can
    // fail.
    Ran r = kelvane(c.args, home_, c.stdinData, {"KELVANE_URL=" + down, "KELVANE_TOKEN=t"});
    EXPECT_EQ(r.status, 1);
    // Splits at the space: "GET /api/repos" gives the method GET and the path /api/repos.
    std::string method = c.firstRequest.substr(0, c.firstRequest.find(' '));
    std::string path = c.firstRequest.substr(c.firstRequest.find(' ') + 1);
    EXPECT_TRUE(r.err.starts_with(method + " " + down + path)) << r.err;
    // Matches both "Connect" and "connect", without depending on the rest of the transport's
    // wording.
    EXPECT_NE(r.err.find("onnect"), std::string::npos) << r.err;
    // A comment that could not be sent is kept, and the note says where.
    size_t lines = c.args == std::vector<std::string>{"comment", "APP-7"} ? 2 : 1;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), lines) << r.err;
  }
}

TEST_F(ChangeCommands, NoTokenOrAWrongOne) {
  // Removing the stored token and the helper leaves git with nobody to ask but the user, and
  // prompting is turned off. So `git credential fill` fails with status 128 instead of hanging on
  // a terminal.
  fs::remove(home_ + "/.creds");
  git(home_, {"config", "--global", "--unset", "credential.helper"});
  const std::string hint = "\nrun `kelvane git setup` or set KELVANE_TOKEN\n";
  for (const Invocation& c : everyRequestingCommand()) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = kelvane(c.args, clone_, c.stdinData);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("git credential fill: exit status 128" + hint)) << r.err;
    EXPECT_NE(r.err.find("terminal prompts disabled"), std::string::npos) << r.err;

    // A token in the environment is used without asking git, so this run gets as far as the
    // farmer.
    r = kelvane(c.args, clone_, c.stdinData, {"KELVANE_TOKEN=tok-revoked"});
    EXPECT_EQ(r.status, 1);
    std::string path = c.firstRequest.substr(c.firstRequest.find(' ') + 1);
    // A new comment is the one case where typed text would be lost, so its error also carries the
    // retry note.
    if (c.args == std::vector<std::string>{"comment", "APP-7"}) {
      EXPECT_TRUE(r.err.starts_with(path + ": unauthorized\n\tretry: kelvane comment APP-7 < "))
          << r.err;
    } else {
      EXPECT_EQ(r.err, path + ": unauthorized\n");
    }
  }
  // One request per command: the runs without a token sent nothing, and those with the wrong one
  // stopped after the first refusal.
  EXPECT_TRUE(farmer_.seen().size() == everyRequestingCommand().size());
}

// An unknown option exits with 2 and asking for help exits with 0, yet both print to stderr and
// leave stdout empty for whatever reads the command's output. Options are typed with two dashes
// here but reported with one.
TEST_F(ChangeCommands, BadOptionsAndHelp) {
  struct Case {
    std::vector<std::string> words;  // the command's words
    std::string set;                 // its option set's name
  };
  const Case cases[] = {
      {{"list"}, "list"},
      {{"show"}, "show"},
      {{"check"}, "check"},
      {{"open"}, "open"},
      {{"checkout"}, "checkout"},
      {{"edit"}, "edit"},
      {{"comment"}, "comment"},
      {{"comment", "edit"}, "comment edit"},
      {{"comment", "delete"}, "comment delete"},
      {{"close"}, "close"},
      {{"merge"}, "merge"},
      {{"repo", "add"}, "repo add"},
      {{"repo", "list"}, "repo list"},
      {{"deploy", "list"}, "deploy list"},
      {{"deploy", "live"}, "deploy live"},
      {{"git", "setup"}, "git setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::vector<std::string> args = c.words;
    args.push_back("--bogus");
    Ran r = kelvane(args, clone_);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        r.err.starts_with("flag provided but not defined: -bogus\nUsage of " + c.set + ":\n"))
        << r.err;
    EXPECT_EQ(r.out, "");

    for (std::string h : {"-h", "--help"}) {
      args = c.words;
      args.push_back(h);
      r = kelvane(args, clone_);
      EXPECT_EQ(r.status, 0) << h;
      std::string form = "usage: kelvane " + c.set;
      EXPECT_TRUE(r.err.starts_with(form)) << r.err;
      // Help has two parts, the forms of the command and then its options, with a blank line
      // between them.
      EXPECT_NE(r.err.find("\n\nUsage of " + c.set + ":\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Options are parsed before anything is sent, so none of these runs reached the farmer.
  EXPECT_TRUE(farmer_.seen().empty());

  Ran r = kelvane({"list", "--bogus"}, clone_);
  EXPECT_EQ(r.err,
            "flag provided but not defined: -bogus\n"
            "Usage of list:\n"
            "  -all\n"
            "    \tinclude merged and closed changes\n"
            "  -json\n"
            "    \tprint the farmer's JSON\n"
            "  -repo string\n"
            "    \trepo slug (default: the cwd clone's)\n");
  // A value that does not parse is a usage error like an unknown option, and the message names the
  // option and the value.
  r = kelvane({"show", "--timeout", "soon", "--wait"}, clone_);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("invalid value \"soon\" for flag -timeout: ")) << r.err;
  r = kelvane({"list", "--repo"}, clone_);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag needs an argument: -repo\n")) << r.err;
  r = kelvane({"repo", "--help"}, clone_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "usage: kelvane repo add <slug>\n       kelvane repo list\n");
  // The same text as for --help, but leaving out the subcommand is a mistake and exits with 1.
  r = kelvane({"repo"}, clone_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: kelvane repo add <slug>\n       kelvane repo list\n");
}

// The address can come from KELVANE_URL, from the clone or from the saved kelvane.url. The repo is
// settled separately, by --repo or the clone, which is why a command can find the farmer and still
// fail for want of a repo.
TEST_F(ChangeCommands, WhereTheFarmerIsFound) {
  // Outside any clone, with nothing configured.
  Ran r = kelvane({"list", "--repo", "app"}, home_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "no farmer url: not in a kelvane clone, KELVANE_URL is unset, and gitconfig has no "
            "kelvane.url; run `kelvane git setup`\n");

  // With a saved farmer: found, but no repo is meant.
  git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
  r = kelvane({"list"}, home_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no repo; use --repo\n");
  // The same command as at the start of the test, which now succeeds because of the saved address.
  r = kelvane({"list", "--repo", "app"}, home_);
  EXPECT_EQ(r.status, 0) << r.err;

  // A clone of some other server whose path happens to start with /git/ is not the farmer's:
  // the saved farmer is asked, with no repo, and the token never goes to the other host.
  std::string other = home_ + "/other";
  fs::create_directories(other);
  git(other, {"init", "-q"});
  git(other, {"remote", "add", "origin", "https://git.example.org/git/app.git"});
  r = kelvane({"list"}, other);
  EXPECT_EQ(r.err, "no repo; use --repo\n");
  // A change id is enough to find the change, so show works where list needs a repo.
  r = kelvane({"show", "APP-7"}, other);
  EXPECT_EQ(r.status, 0) << r.err;

  // KELVANE_URL wins; a repo named in it is not used, the clone's is.
  r = kelvane({"list"}, clone_, "", {"KELVANE_URL=" + farmer_.url() + "/git/web.git"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastRequest(), "GET /api/changes?repo=app&status=in+progress");
  r = kelvane({"list"}, clone_, "", {"KELVANE_URL=farmer.example"});
  EXPECT_EQ(r.status, 1);
  // The message names the setting the bad value came from, since the same complaint can arise from
  // kelvane.url, as below.
  EXPECT_EQ(r.err, "bad KELVANE_URL: \"farmer.example\" is not a farmer url: want scheme://host\n");

  // A bad kelvane.url.
  git(home_, {"config", "--global", "kelvane.url", "nowhere"});
  r = kelvane({"show", "APP-7"}, home_);
  EXPECT_EQ(r.err, "kelvane.url: \"nowhere\" is not a farmer url: want scheme://host\n");
}

}  // namespace
}  // namespace kelvane::client::testing
