// Shell completion. The bash and zsh scripts only hand the words typed so far to
// `kelvane __complete`; which words, options and values fit where is decided here, once for
// both shells, from one table of the commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane::client {

// A command as completion knows it: its words, the second words under it, its options and its
// positional arguments.
struct CompletionEntry {
  // A change ID; a check name of the change named before it (else the current branch's); or
  // either, where one argument may be a change or a check (`kelvane check`).
  enum class Arg { change, check, changeOrCheck };
  struct Option {
    std::string_view name;
    bool takesValue = false;
    std::vector<std::string_view> values{};  // fixed values; none: free text
    bool repoValue = false;                  // the farmer's repo slugs
  };
  std::string_view path;                  // "deploy list"
  std::vector<std::string_view> words{};  // second words ("list", "live")
  bool wordsOptional = false;             // positional arguments may take their place
  std::vector<Option> options{};          // -h and --help aside
  std::vector<Arg> args{};                // the positional arguments in order
  bool help = true;                       // takes -h/--help (options parsed by FlagSet)
};

// Every command completion offers, deprecated words left out.
const std::vector<CompletionEntry>& completionEntries();

// Where the candidates that depend on the farmer and the clone come from.
struct CompletionSources {
  std::function<std::vector<std::string>()> changes;  // change IDs of the current repo
  // Full check names of the change id names ("" for the current branch's change).
  std::function<std::vector<std::string>(const std::string& id)> checks;
  std::function<std::vector<std::string>()> repos;  // repo slugs
};

// The candidates for the last of words (the words after "kelvane"; the last one is being
// typed, maybe empty), starting with it (case-insensitively), sorted and without duplicates.
std::vector<std::string> completeWords(const std::vector<std::string>& words,
                                       const CompletionSources& sources);

// The completion script for shell ("bash" or "zsh").
Result<std::string> completionScript(std::string_view shell);

}  // namespace kelvane::client
