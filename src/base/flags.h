// Command options: -x or --x, with a value as --x=v or --x v, before the positional arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kelvane {

// Returned by FlagSet::parse for -h, -help, --h and --help when no such option is defined.
extern const Error errHelp;

// Kinds of the errors FlagSet::parseCommand returns, read by the command dispatcher: a mistake
// on the command line (exit status 2) and help that was asked for (exit status 0). Their text
// is written to standard error as it is.
extern const ErrorKind kUsageError;
extern const ErrorKind kHelpRequested;

// A named set of options bound to the caller's variables; a variable's value when it is bound
// is the option's default.
//   FlagSet fs("list");
//   bool all = false;
//   fs.boolVar(&all, "all", "include merged and closed changes");
//   if (auto st = fs.parse(args); !st) ...; fs.args() holds the positional arguments.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void boolVar(bool* p, std::string name, std::string usage);
  void stringVar(std::string* p, std::string name, std::string usage);
  void intVar(int64_t* p, std::string name, std::string usage);
  void intVar(int* p, std::string name, std::string usage);
  void durationVar(std::chrono::nanoseconds* p, std::string name, std::string usage);
  void floatVar(double* p, std::string name, std::string usage);

  // Sets options from args until the first positional argument, "-" or "--" (which is
  // dropped). A bool option takes a value only as -x=v. Errors: "flag provided but not
  // defined: -x", "flag needs an argument: -x", "invalid value \"v\" for flag -x: <why>",
  // "bad flag syntax: ---x", or errHelp.
  Status parse(const std::vector<std::string>& args);

  // parse() for a command: a mistake gives a kUsageError reading the parser's error and the
  // option list; -h or --help a kHelpRequested reading help (the command's forms and what it
  // does), a blank line and the option list.
  Status parseCommand(const std::vector<std::string>& args, std::string_view help);

  // The arguments after the options.
  const std::vector<std::string>& args() const { return args_; }
  // Whether the option was given on the command line.
  bool isSet(std::string_view name) const;

  // "Usage of <name>:" and one entry per option, sorted by name:
  //   "  -repo string\n    \trepo slug\n", with " (default ...)" when the default is not zero.
  std::string usage() const;

 private:
  using Target =
      std::variant<bool*, std::string*, int64_t*, int*, std::chrono::nanoseconds*, double*>;
  struct Flag {
    std::string name;
    std::string usage;
    Target target;
    std::string defaultText;  // empty when the default is the zero value
    bool set = false;
  };
  void add(std::string name, std::string usage, Target target, std::string defaultText);
  Flag* find(std::string_view name);
  Status parseOne(size_t& i, const std::vector<std::string>& args, bool& done);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace kelvane
