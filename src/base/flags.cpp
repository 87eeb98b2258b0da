/*
 * Binds named options to the caller's variables and fills them from an argument list. Binding
 * records a typed pointer and the default's text; parse then calls parseOne repeatedly, sharing an
 * index and a done flag, and whatever is left from the index on becomes the positional arguments.
 * Options must be bound before parsing, and the variables must stay alive until it ends.
 * parseCommand adds the option list to a failure and tags it with a kind the caller can tell
 * apart.
 */
#include "base/flags.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/strconv.h"
#include "base/text.h"

namespace kelvane {

const Error errHelp("flag: help requested");
const ErrorKind kUsageError{"usage"};
const ErrorKind kHelpRequested{"help"};

namespace {

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return fail("parse error");
}

// The reason after "parsing ...: " in a number parser's error.
std::string reason(const Error& err) {
  // The input is quoted inside the message and may hold ": " itself, so the last one is taken:
  // parsing "a: b": invalid syntax gives "invalid syntax".
  const std::string& m = err.message();
  size_t colon = m.rfind(": ");
  return colon == std::string::npos ? m : m.substr(colon + 2);
}

}  // namespace

void FlagSet::add(std::string name, std::string usage, Target target, std::string defaultText) {
  flags_.push_back(Flag{std::move(name), std::move(usage), target, std::move(defaultText)});
}

// The default's text is taken from the variable at binding time, so usage() still shows the
// original default after parsing has overwritten it. False gives an empty text, which usage()
// leaves out.
void FlagSet::boolVar(bool* p, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), p, *p ? "true" : "");
}

void FlagSet::stringVar(std::string* p, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), p, p->empty() ? "" : quote(*p));
}

void FlagSet::intVar(int64_t* p, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), p, *p == 0 ? "" : std::to_string(*p));
}

void FlagSet::intVar(int* p, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), p, *p == 0 ? "" : std::to_string(*p));
}

void FlagSet::durationVar(std::chrono::nanoseconds* p, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), p, p->count() == 0 ? "" : formatDuration(*p));
}

void FlagSet::floatVar(double* p, std::string name, std::string usage) {
  add(std::move(name), std::move(usage), p, *p == 0 ? "" : fmt::format("{}", *p));
}

// The pointer is into flags_, so another add() may invalidate it. With duplicate names the first
// one bound is found.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::isSet(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

// Stops at the first error. Options handled before it keep their new values and args_ stays empty.
// For -n 5 x with an int option n, parseOne moves i from 0 to 2, the next call stops at x, and
// args_ becomes {x}.
Status FlagSet::parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (auto st = parseOne(i, args, done); !st) return st;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ok();
}

Status FlagSet::parseOne(size_t& i, const std::vector<std::string>& args, bool& done) {
  std::string_view s = args[i];
  // An empty argument, a lone "-" or a word without a dash ends the options. i is not advanced, so
  // the argument stays as the first positional one.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return ok();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      i++;
      done = true;
      return ok();
    }
  }
  std::string_view name = s.substr(dashes);
  // After one or two dashes a name must follow: ---x leaves "-x" here and -=v leaves "=v", and
  // both are refused.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + std::string(s));
  }
  i++;
  bool hasValue = false;
  std::string_view value;
  // Only the first '=' splits, so --q=a=b gives q the value "a=b". hasValue tells --q= (an empty
  // value) from --q (no value yet).
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Flag* f = find(name);
  // Help is considered only after the lookup fails, so a command can define its own h or help
  // option.
  if (f == nullptr) {
    if (name == "help" || name == "h") return fail(errHelp);
    return fail("flag provided but not defined: -" + std::string(name));
  }
  auto invalid = [&](const std::string& why) {
    return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + why);
  };
  // Bool options are settled before the next argument could be taken as a value: in -all false,
  // "false" is left as a positional argument.
  if (bool** b = std::get_if<bool*>(&f->target)) {
    bool v = true;
    if (hasValue) {
      auto parsed = parseBool(value);
      if (!parsed) return invalid(parsed.error().message());
      v = *parsed;
    }
    **b = v;
    f->set = true;
    return ok();
  }
  // The next argument is taken whatever it looks like, so -n -5 gives n the value -5, and "--"
  // here is a value too.
  if (!hasValue) {
    if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
    value = args[i++];
  }
  if (std::string** str = std::get_if<std::string*>(&f->target)) {
    **str = std::string(value);
  } else if (int64_t** n = std::get_if<int64_t*>(&f->target)) {
    auto parsed = parseInt(value);
    if (!parsed) return invalid(reason(parsed.error()));
    **n = *parsed;
  } else if (int** n = std::get_if<int*>(&f->target)) {
    auto parsed = parseInt(value);
    if (!parsed) return invalid(reason(parsed.error()));
    // parseInt accepts the whole int64 range, so the narrower bounds must be checked before the
    // cast.
    if (*parsed < std::numeric_limits<int>::min() || *parsed > std::numeric_limits<int>::max()) {
      return invalid("value out of range");
    }
    **n = static_cast<int>(*parsed);
  } else if (auto** d = std::get_if<std::chrono::nanoseconds*>(&f->target)) {
    auto parsed = parseDuration(value);
    if (!parsed) return invalid(parsed.error().message());
    **d = *parsed;
  } else if (double** x = std::get_if<double*>(&f->target)) {
    // strtod needs a terminated string, which a view does not promise. The end check refuses
    // trailing text such as 1.5x, and the finite check refuses inf and nan, which strtod accepts.
    std::string text(value);
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(parsed)) {
      return invalid("invalid syntax");
    }
    **x = parsed;
  }
  f->set = true;
  return ok();
}

Status FlagSet::parseCommand(const std::vector<std::string>& args, std::string_view help) {
  auto st = parse(args);
  if (st) return st;
  std::string list = usage();
  list.pop_back();  // the dispatcher ends the text with its own newline
  if (is(st.error(), errHelp)) {
    std::string text(help);
    if (!text.empty() && text.back() != '\n') text += '\n';
    return fail(Error(text + "\n" + list, &kHelpRequested));
  }
  return fail(Error(st.error().message() + "\n" + list, &kUsageError));
}

std::string FlagSet::usage() const {
  // Sorts pointers, so flags_ itself keeps its binding order and no entry is copied.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (std::holds_alternative<std::string*>(f->target)) line += " string";
    if (std::holds_alternative<int64_t*>(f->target) || std::holds_alternative<int*>(f->target)) {
      line += " int";
    }
    if (std::holds_alternative<std::chrono::nanoseconds*>(f->target)) line += " duration";
    if (std::holds_alternative<double*>(f->target)) line += " float";
    // A one-letter bool option fits its description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Later lines of a multi-line description get the same indent as the first.
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->defaultText.empty()) line += " (default " + f->defaultText + ")";
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kelvane
