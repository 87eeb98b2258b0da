// completion and __complete: shell completion scripts and the candidates they ask for.
#include "client/completion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>

#include "base/flags.h"
#include "base/text.h"
#include "client/api.h"
#include "client/change_arg.h"
#include "client/commands.h"
#include "client/settings.h"
#include "client/terminal_text.h"
#include "client/worktrees.h"
#include "core/changeid.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

using Entry = CompletionEntry;
using Arg = CompletionEntry::Arg;

// Completion runs on every key press: a farmer that does not answer at once is left out.
constexpr std::chrono::seconds kFarmerWait{2};

const char kCompletionHelp[] =
    "usage: kelvane completion bash|zsh\n"
    "Prints a script that completes kelvane's commands, options, change IDs and check names in\n"
    "bash or zsh. Load it from your shell's start-up file:\n"
    "    bash (~/.bashrc): source <(kelvane completion bash)\n"
    "    zsh (~/.zshrc, after compinit): source <(kelvane completion zsh)";

// The words typed so far go to kelvane whole: bash splits "--color=al" at '=' (it is in
// COMP_WORDBREAKS), so the pieces are joined again, and what kelvane offers is cut back to the
// part bash replaces: what follows the last '=' (nothing, right after it).
const char kBashScript[] = R"(# bash completion for kelvane: source <(kelvane completion bash)
_kelvane() {
  local i line prefix words=() cur=${COMP_WORDS[COMP_CWORD]}
  [[ $cur == "=" ]] && cur=
  for ((i = 1; i <= COMP_CWORD; i++)); do
    if ((${#words[@]} > 0)) && [[ ${COMP_WORDS[i]} == "=" || ${COMP_WORDS[i-1]} == "=" ]]; then
      words[${#words[@]}-1]+=${COMP_WORDS[i]}
    else
      words+=("${COMP_WORDS[i]}")
    fi
  done
  prefix=${words[${#words[@]}-1]%"$cur"}
  COMPREPLY=()
  while IFS= read -r line; do
    [[ $line == "$prefix"* ]] && COMPREPLY+=("${line#"$prefix"}")
  done < <(command kelvane __complete "${words[@]}" 2>/dev/null)
}
complete -F _kelvane kelvane
)";

// words[2,CURRENT] drops "kelvane" itself and whatever follows the cursor. The (f) flag splits the
// answer into lines and :# removes empty ones. compadd needs -U because kelvane has already
// matched without regard to case; zsh would otherwise drop CI-1 for a typed "ci-". The last block
// serves both ways of loading: run as an autoloaded function the file completes at once, sourced
// it registers itself with compdef.
const char kZshScript[] = R"(#compdef kelvane
# zsh completion for kelvane: source <(kelvane completion zsh) after compinit, or save it as
# _kelvane in a directory of $fpath.
_kelvane() {
  local -a candidates
  candidates=("${(@f)$(command kelvane __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  candidates=(${candidates:#})
  (( ${#candidates} )) && compadd -U -- "${candidates[@]}"
}
if [[ $funcstack[1] == _kelvane ]]; then
  _kelvane "$@"
elif (( $+functions[compdef] )); then
  compdef _kelvane kelvane
fi
)";

// Matches the whole path, such as "deploy list". The pointer stays valid, as the table is static
// and never changes.
const Entry* findEntry(std::string_view path) {
  for (const Entry& s : completionEntries()) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// The pointer points into entry.options, so it lasts as long as entry does.
const Entry::Option* findOption(const Entry& entry, std::string_view name) {
  for (const auto& o : entry.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// "--repo=x" and "-repo" both name "repo".
std::string_view optionName(std::string_view word) {
  // The word must start with '-', which the callers check first. For "--color=al" two characters
  // go and the cut at '=' leaves "color"; without '=', find gives npos and substr keeps the rest.
  word.remove_prefix(word.starts_with("--") ? 2 : 1);
  return word.substr(0, word.find('='));
}

// Candidates from the farmer and the clone, each looked up only when asked for.
class FarmerSources {
 public:
  // The lambdas hold this, so the object must outlive the sources made from it.
  CompletionSources sources() {
    return {.changes = [this] { return changes(); },
            .checks = [this](const std::string& id) { return checks(id); },
            .repos = [this] { return repos(); }};
  }

 private:
  // Opens the session at first use and keeps the outcome, failure included, so one completion
  // tries only once. The outer optional tells whether it was tried, the Result inside whether it
  // worked. Null means no farmer to ask.
  Session* session() {
    if (!session_) {
      session_ = newClient("");
      if (*session_) (*session_)->client.Timeout = kFarmerWait;
    }
    return *session_ ? &**session_ : nullptr;
  }

  // discover() stands in when no session can be had, so the clone's branches can still be offered.
  // An empty string means no repo is known.
  std::string repo() {
    if (Session* s = session()) return s->repo;
    auto found = discover();
    return found ? found->repo : "";
  }

  // The farmer's open changes and the clone's change branches, less those the farmer says are
  // merged or closed: what one is likely to name. All the branches when the farmer cannot say.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    std::string r = repo();
    if (r.empty()) return out;
    std::set<std::string> finished;
    if (Session* s = session()) {
      auto known = s->client.call<std::vector<core::Change>>("GET", "/api/changes",
                                                             {{"repo", r}, {"limit", "500"}});
      // A failed call is treated as an empty list: finished then stays empty, and no local branch
      // is held back below.
      for (const core::Change& c : known ? *known : std::vector<core::Change>{}) {
        // Brought to canonical form so that the lookup by the local changes' IDs below can match;
        // what is not a change ID is skipped.
        std::string id = canonicalID(c.ID);
        if (id.empty()) continue;
        // Any status other than in progress counts as finished here and hides the local branch of
        // that ID.
        if (c.Status == core::kChangeInProgress) {
          out.push_back(id);
        } else {
          finished.insert(id);
        }
      }
    }
    // Runs with or without an answer from the farmer. A change known to both sides is added twice;
    // completeWords removes the duplicate.
    if (auto clone = mainClone(".")) {
      if (auto local = localChanges(*clone, r)) {
        for (const LocalChange& l : *local) {
          if (!finished.contains(l.id)) out.push_back(l.id);
        }
      }
    }
    return out;
  }

  std::vector<std::string> checks(const std::string& named) {
    std::vector<std::string> out;
    Session* s = session();
    if (s == nullptr) return out;
    std::string id;
    // An empty name means the current branch's change. A word that is not a change ID leaves id
    // empty, so nothing is offered rather than another change's checks.
    if (!named.empty()) {
      id = canonicalID(named);
    } else if (auto current = changeID(s->repo, {})) {
      id = *current;
    }
    if (id.empty()) return out;
    auto c = s->client.call<core::Change>("GET", "/api/changes/" + id);
    if (!c || !c->Checks) return out;
    for (const core::Check& k : *c->Checks) out.push_back(shown(k.fullName()));
    return out;
  }

  std::vector<std::string> repos() {
    std::vector<std::string> out;
    Session* s = session();
    if (s == nullptr) return out;
    if (auto rs = s->client.call<std::vector<core::Repo>>("GET", "/api/repos")) {
      for (const core::Repo& r : *rs) {
        // A slug that fails the check is left out of the list.
        if (core::isSlugText(r.Slug)) out.push_back(r.Slug);
      }
    }
    return out;
  }

  std::optional<Result<Session>> session_;
};

}  // namespace

// Built at the first call and kept, which lets findEntry hand out pointers. Each second word
// listed in .words also needs an entry of its own under the full path: completeWords looks that up
// next and offers nothing further if it is lacking.
const std::vector<CompletionEntry>& completionEntries() {
  using O = Entry::Option;
  static const std::vector<Entry> entries = {
      {.path = "list",
       .options = {O{.name = "repo", .takesValue = true, .repoValue = true}, O{.name = "all"},
                   O{.name = "json"}}},
      {.path = "show",
       .options = {O{.name = "wait"}, O{.name = "timeout", .takesValue = true}, O{.name = "json"}},
       .args = {Arg::change}},
      {.path = "check",
       .options = {O{.name = "color", .takesValue = true, .values = {"auto", "always", "never"}}},
       .args = {Arg::changeOrCheck, Arg::check}},
      {.path = "open", .args = {Arg::change}},
      {.path = "checkout", .args = {Arg::change}},
      {.path = "edit", .args = {Arg::change}},
      {.path = "comment",
       .words = {"edit", "delete"},
       .wordsOptional = true,
       .args = {Arg::change}},
      {.path = "comment edit"},
      {.path = "comment delete"},
      {.path = "close", .args = {Arg::change}},
      {.path = "merge", .args = {Arg::change}},
      {.path = "prune", .options = {O{.name = "yes"}, O{.name = "dry-run"}}},
      {.path = "repo", .words = {"add", "list"}, .help = false},
      {.path = "repo add"},
      {.path = "repo list"},
      {.path = "deploy", .words = {"list", "live"}, .help = false},
      {.path = "deploy list",
       .options = {O{.name = "repo", .takesValue = true, .repoValue = true},
                   O{.name = "service", .takesValue = true}, O{.name = "json"}}},
      {.path = "deploy live",
       .options = {O{.name = "repo", .takesValue = true, .repoValue = true}, O{.name = "json"}}},
      {.path = "login", .help = false},
      {.path = "git", .words = {"setup"}, .help = false},
      {.path = "git setup"},
      {.path = "db", .words = {"init", "migrate"}, .help = false},
      {.path = "db init", .help = false},
      {.path = "db migrate", .help = false},
      {.path = "farmer", .help = false},
      {.path = "runner", .help = false},
      {.path = "completion", .words = {"bash", "zsh"}},
      {.path = "completion bash", .help = false},
      {.path = "completion zsh", .help = false},
      {.path = "help", .help = false},
  };
  return entries;
}

// Works in stages: find the command's entry from the leading words, read the options and
// positional arguments already typed, then offer what fits at the cursor. The sources are called
// only in the branch that needs them, so completing a command or option name asks the farmer
// nothing.
std::vector<std::string> completeWords(const std::vector<std::string>& words,
                                       const CompletionSources& sources) {
  const std::string cur = words.empty() ? "" : words.back();
  // All words but the one being typed. Without any words, both cur and before are empty and the
  // commands are offered.
  const std::vector<std::string> before(words.begin(),
                                        words.empty() ? words.end() : words.end() - 1);
  std::vector<std::string> out;
  const std::string typed = asciiLower(cur);
  // Change IDs are typed in any letter case.
  auto offer = [&](std::string_view c) {
    // Only the comparison is in lower case; the candidate keeps its own spelling, so "ci-" yields
    // "CI-1".
    if (asciiLower(c).starts_with(typed)) out.emplace_back(c);
  };
  auto offerAll = [&](const std::function<std::vector<std::string>()>& from) {
    // A source may be left unset; calling an empty std::function would throw.
    if (!from) return;
    for (const auto& c : from()) offer(c);
  };
  auto done = [&] {
    // Sorting must come first, as std::unique removes only neighbours that are equal.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };

  if (before.empty()) {
    for (const Entry& s : completionEntries()) {
      // Paths with a space, such as "deploy list", are offered later, word by word.
      if (s.path.find(' ') == std::string_view::npos) offer(s.path);
    }
    if (cur.starts_with("-")) {
      offer("--help");
      offer("--version");
    }
    return done();
  }

  std::string path = before[0];
  const Entry* entry = findEntry(path);
  if (entry == nullptr) return done();
  size_t i = 1;
  // Follows second words down the table: "deploy" then "list" makes path "deploy list" and leaves
  // i at 2, the first word after the command.
  while (!entry->words.empty() && i < before.size()) {
    const std::string& w = before[i];
    if (std::find(entry->words.begin(), entry->words.end(), w) == entry->words.end()) {
      // In "comment CI-1" the second word is not in the list but may be an argument, so it is left
      // for the loop below. Where the words are required, an unknown one ends completion.
      if (entry->wordsOptional) break;
      return done();
    }
    path += " " + w;
    entry = findEntry(path);
    if (entry == nullptr) return done();
    i++;
  }
  // True when the cursor stands where a second word belongs: for "comment" and an empty last word,
  // i and before.size() are both 1.
  const bool atWords = !entry->words.empty() && i == before.size();

  // Options come first and end at the first positional argument, as FlagSet reads them.
  std::vector<std::string> positional;
  const Entry::Option* awaiting = nullptr;
  bool optionsDone = false;
  for (; i < before.size(); i++) {
    const std::string& w = before[i];
    // The word after an option that takes a value is that value, even if it starts with '-'.
    if (awaiting != nullptr) {
      awaiting = nullptr;
      continue;
    }
    // A lone "-" is a positional argument, hence the size test.
    if (!optionsDone && w.size() > 1 && w[0] == '-') {
      if (w == "--") {
        optionsDone = true;
        continue;
      }
      const Entry::Option* o = findOption(*entry, optionName(w));
      // "--repo web" has its value in the next word, "--repo=web" has it already. An unknown
      // option is taken to have none.
      if (o != nullptr && o->takesValue && w.find('=') == std::string::npos) awaiting = o;
      continue;
    }
    // From here on a word starting with '-' is positional too.
    optionsDone = true;
    positional.push_back(w);
  }
  // Offers an option's values, each with lead in front, because offer compares with the whole word
  // typed. For "--color=al" the lead is "--color=", so "--color=always" matches where "always"
  // alone would not.
  auto offerValues = [&](const Entry::Option& o, std::string_view lead) {
    std::vector<std::string> values;
    if (o.repoValue && sources.repos) {
      values = sources.repos();
    } else {
      values.assign(o.values.begin(), o.values.end());
    }
    for (const auto& v : values) offer(std::string(lead) + v);
  };
  // The cursor is on the value of the option before it, as in "check --color al", so only values
  // fit, and no lead is needed.
  if (awaiting != nullptr) {
    offerValues(*awaiting, "");
    return done();
  }
  if (!optionsDone && cur.starts_with("-")) {
    size_t eq = cur.find('=');
    if (eq != std::string::npos) {
      const Entry::Option* o = findOption(*entry, optionName(cur));
      if (o != nullptr && o->takesValue) offerValues(*o, cur.substr(0, eq + 1));
      // Returns even if nothing was offered: a word with '=' can't be an option name still being
      // typed.
      return done();
    }
    for (const auto& o : entry->options) offer("--" + std::string(o.name));
    if (entry->help) offer("--help");
    return done();
  }
  if (atWords) {
    for (const auto& w : entry->words) offer(w);
    // With optional words the argument candidates follow as well, so "comment" offers edit and
    // delete next to change IDs.
    if (!entry->wordsOptional) return done();
  }
  size_t n = positional.size();
  // Also covers commands that take no arguments; without this test args[n] would be read past its
  // end.
  if (n >= entry->args.size()) return done();
  // n is the position being typed. For "check CI-1" and an empty word, n is 1, the argument kind
  // is check, and the names come from CI-1. At n = 0 it may be either, so the current change's
  // checks and the change IDs are both offered.
  switch (entry->args[n]) {
    case Arg::change:
      offerAll(sources.changes);
      break;
    case Arg::check:
      if (sources.checks) {
        for (const auto& c : sources.checks(n > 0 ? positional[0] : "")) offer(c);
      }
      break;
    case Arg::changeOrCheck:
      if (sources.checks) {
        for (const auto& c : sources.checks("")) offer(c);
      }
      offerAll(sources.changes);
      break;
  }
  return done();
}

Result<std::string> completionScript(std::string_view shell) {
  if (shell == "bash") return std::string(kBashScript);
  if (shell == "zsh") return std::string(kZshScript);
  return fail(Error("usage: kelvane completion bash|zsh", &kUsageError));
}

Status completion(const Args& args) {
  FlagSet fs("completion");
  if (auto st = fs.parseCommand(args, kCompletionHelp); !st) return st;
  if (fs.args().size() != 1) return fail(Error("usage: kelvane completion bash|zsh", &kUsageError));
  auto script = completionScript(fs.args()[0]);
  if (!script) return fail(script.error());
  std::cout << *script << std::flush;
  return ok();
}

Status complete(const Args& args) {
  // Nothing of what goes wrong reaches the terminal the user is typing on: not this program's
  // words, not git's.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If /dev/null can't be opened, completion goes on with standard error as it was. The
  // redirection comes before any lookup, so the git processes started later inherit it.
  if (devNull >= 0) {
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);
  }
  FarmerSources farmer;
  for (const auto& c : completeWords(args, farmer.sources())) {
    // A candidate is one line; a farmer value that is not would break the shell's list.
    if (c.find_first_of("\n\r") == std::string::npos) std::cout << c << '\n';
  }
  std::cout << std::flush;
  // Having no candidates is not an error, and neither is a farmer that does not answer.
  return ok();
}

}  // namespace kelvane::client
