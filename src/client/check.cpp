// check: one check's stored output; fails unless the check succeeded.
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <streambuf>

#include "base/flags.h"
#include "client/api.h"
#include "client/change_arg.h"
#include "client/commands.h"
#include "client/terminal_text.h"
#include "client/wait.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

const char kCheckHelp[] =
    "usage: kelvane check [--color=auto|always|never] [ID] <name>\n"
    "Prints the output of one check of a change's head, as `kelvane show` names it (vet,\n"
    "web/lint), and exits nonzero unless the check succeeded. Without ID, the change of the\n"
    "checked-out branch; a single argument that is a change ID is taken as one. The output\n"
    "keeps its colours on a terminal unless NO_COLOR is set; it never keeps other escapes.";

// Writes what goes through it to out, cleaned as it comes.
class ShownBuf : public std::streambuf {
 public:
  // The cleaner keeps its state between writes, so an escape sequence split over two pieces of the
  // download is still handled as one.
  ShownBuf(std::ostream& out, Shown kind) : out_(out), clean_(kind) {}

  // Writes what was held back for a sequence that never ended.
  void finish() { out_ << clean_.finish() << std::flush; }

 protected:
  // Reports n raw bytes as taken, though cleaning may write fewer: a smaller count would look like
  // a failed write to the ostream above and set its badbit. The 0 returned once out_ has failed
  // sets it on purpose.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_ << clean_.feed(std::string_view(s, static_cast<size_t>(n)));
    return out_ ? n : 0;
  }
  // No put area is ever set, so single characters arrive here and must pass through the same
  // cleaner. Eof carries no character; the 0 returned for it means success.
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // Flushes out_ only. What clean_ holds back stays there until finish(), as a flush can fall in
  // the middle of a sequence.
  int sync() override {
    out_.flush();
    return out_ ? 0 : -1;
  }

 private:
  std::ostream& out_;
  ShownStream clean_;
};

// The pointer returned points into c.Checks, so c must outlive it. Checks that is absent and
// Checks that is empty get different errors.
Result<const core::Check*> findCheck(const core::Change& c, const std::string& name) {
  if (!c.Checks) return fail("this farmer sends no checks; is it up to date?");
  if (c.Checks->empty()) return fail("no check " + name + "; this head has none");
  std::string names;
  for (const core::Check& k : *c.Checks) {
    if (k.fullName() == name) return &k;
    // Collected for the error message in case nothing matches: "" becomes "vet", then "vet,
    // web/lint".
    names += (names.empty() ? "" : ", ") + k.fullName();
  }
  return fail("no check " + name + "; this head has " + names);
}

}  // namespace

Status check(const Args& args) {
  FlagSet fs("check");
  std::string color = "auto";
  fs.stringVar(&color, "color", "keep the output's colours: auto (on a terminal), always or never");
  if (auto st = fs.parseCommand(args, kCheckHelp); !st) return st;
  auto colour = keepColour(color, ::isatty(STDOUT_FILENO) == 1, ::getenv("NO_COLOR"));
  if (!colour) return fail(Error(colour.error().message(), &kUsageError));
  const Args& pos = fs.args();
  // One argument is normally a check name; if it is a change ID, the check is what is lacking, and
  // that is told before any session is opened.
  if (pos.size() == 1 && isChangeID(pos[0])) {
    return fail("name a check too, as in `kelvane check " + pos[0] +
                " vet`; `kelvane show` prints the names");
  }
  if (pos.empty() || pos.size() > 2) {
    return fail(
        "name a check, as in `kelvane check vet` or `kelvane check CI-1 vet`; `kelvane show` "
        "prints the names");
  }
  auto s = newClient("");
  if (!s) return fail(s.error());
  // Only the two-argument form passes an ID on; with empty Args, changeID goes by the checked-out
  // branch. The check name is the last argument in both forms.
  auto id = changeID(s->repo, pos.size() == 2 ? Args{pos[0]} : Args{});
  if (!id) return fail(id.error());
  const std::string& name = pos.back();
  auto c = s->client.call<core::Change>("GET", "/api/changes/" + *id);
  if (!c) return fail(c.error());
  if (c->Head.empty()) return fail(*id + " has nothing pushed, so no checks have run");
  auto k = findCheck(*c, name);
  if (!k) return fail(k.error());
  ShownBuf cleaned(std::cout, *colour ? Shown::colour : Shown::text);
  std::ostream out(&cleaned);
  auto copied =
      s->client.getText("/api/checks/" + std::to_string((*k)->RunID) + "/output", {}, out);
  // Comes before the error return, so text held back is printed even when the download broke off
  // midway.
  cleaned.finish();
  if (!copied) return fail(copied.error());
  // Goes to standard error, which keeps standard output empty for an empty output.
  if (*copied == 0) std::cerr << (*k)->fullName() << " stored no output\n";
  // The exit status follows the check's state, not the download: any state but success is an
  // error, after the output has been printed.
  if ((*k)->State == core::kStateSuccess) return ok();
  return fail((*k)->fullName() + " " + finishedWord((*k)->State));
}

}  // namespace kelvane::client
