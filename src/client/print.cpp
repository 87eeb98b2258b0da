/*
 * Lays out changes, checks and JSON answers for the terminal. printChange writes the parts in
 * order and leaves the check table to showChecks, while label() lines up the short fields. Titles,
 * names and bodies from the farmer pass through shown() on their way out, and JSON through
 * shownJSON(). Widths count characters rather than bytes, so names outside ASCII do not shift the
 * columns by their extra bytes.
 */
#include "client/print.h"

#include <fmt/core.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "base/unicode.h"
#include "client/terminal_text.h"

namespace kelvane::client {

namespace {

// Pads s with spaces to width characters (as %-*s does, counting characters, not bytes).
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out = n < width ? std::string(width - n, ' ') : "";
  out += s;
  return out;
}

// value is the farmer's: shown as one line.
void label(std::ostream& out, std::string_view name, std::string_view value) {
  // 8 is one more than "checks:", the longest of the names used here, so a space always follows.
  out << padRight(name, 8) << shown(value) << '\n';
}

std::string plural(int64_t n, std::string_view unit) {
  return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
}

void showChecks(std::ostream& out, const core::Change& c, const FarmerURL& base) {
  // An unset Checks is not the same as an empty one: the first is unknown, the second is a head
  // without checks.
  if (!c.Checks) {
    label(out, "checks:", "(unknown; is the farmer up to date?)");
    return;
  }
  if (c.Checks->empty()) {
    label(out, "checks:", "(none)");
    return;
  }
  // A first pass measures the columns and a second prints them. Names are kept after shown(), so
  // the width measured is that of the text printed.
  size_t verdictWidth = 0, nameWidth = 0;
  std::vector<std::string> names;
  for (const core::Check& k : *c.Checks) {
    names.push_back(shown(k.fullName()));
    verdictWidth = std::max(verdictWidth, runeCount(k.verdict()));
    nameWidth = std::max(nameWidth, runeCount(names.back()));
  }
  out << '\n';
  for (size_t i = 0; i < c.Checks->size(); i++) {
    const core::Check& k = (*c.Checks)[i];
    std::string_view verdict = k.verdict();
    // A pending check gets no run time; six blanks keep its link in the column.
    std::string elapsed = verdict == "pending" ? "" : seconds(k.ElapsedMS);
    out << "    " << padRight(verdict, verdictWidth) << "  " << padRight(names[i], nameWidth)
        << "  " << padLeft(elapsed, 6) << "  " << base.url("/checks/" + std::to_string(k.RunID))
        << '\n';
    if (verdict == "fail" && !k.Desc.empty()) {
      out << "    " << padRight("", verdictWidth) << "  " << shown(k.Desc) << '\n';
    }
  }
}

}  // namespace

std::string ago(TimePoint t, TimePoint now) {
  if (t == TimePoint{}) return "";
  using namespace std::chrono;
  // Rounds down by integer division: 47 hours is 47 / 24 = 1, "1 day ago". A time later than now
  // gives a negative d and reads "just now".
  auto d = now - t;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return plural(duration_cast<minutes>(d).count(), "minute");
  if (d < hours(24)) return plural(duration_cast<hours>(d).count(), "hour");
  return plural(duration_cast<hours>(d).count() / 24, "day");
}

std::string shortHead(std::string_view sha) {
  if (sha.empty()) return "= base";
  return std::string(sha.substr(0, 7));
}

std::string indent(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  // "a\n\nb\n" becomes three lines, the middle one four spaces, with no newline at the end; the
  // caller adds it. Empty text gives four spaces.
  for (;;) {
    size_t nl = text.find('\n');
    out += "    ";
    out += text.substr(0, nl);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string seconds(int64_t elapsedMS) {
  return fmt::format("{:.1f}s", static_cast<double>(elapsedMS) / 1000);
}

void printChange(std::ostream& out, const core::Change& c, const FarmerURL& base, TimePoint now) {
  out << "change: " << shown(c.ID) << '\n';
  if (!c.Title.empty()) out << "\n    " << shown(c.Title) << '\n';
  if (!c.Body.empty()) out << '\n' << indent(shown(c.Body, Shown::text)) << '\n';
  out << '\n';
  if (c.Conflicts) {
    label(out, "merge:", "conflicts with " + c.Conflicts->Base);
    for (const auto& p : c.Conflicts->Paths) out << "    " << shown(p) << '\n';
    if (c.Conflicts->More >= 1) out << "    and " << c.Conflicts->More << " more\n";
  }
  label(out, "status:", c.Status);
  label(out, "author:", c.Author);
  label(out, "head:", shortHead(c.Head));
  // An empty head is printed as "= base" above and has no commit whose checks could be listed.
  if (!c.Head.empty()) showChecks(out, c, base);
  for (const core::Comment& m : c.Comments) {
    out << "\ncomment " << m.ID << ": " << shown(m.Author) << ", " << ago(m.CreatedAt, now)
        << (m.Relation.empty() ? "" : ", " + shown(m.Relation)) << (m.EditedAt ? ", edited" : "")
        << '\n'
        << indent(shown(m.Body, Shown::text)) << '\n';
  }
}

template <class T>
Status printJSON(std::ostream& out, const Client& client, std::string_view path,
                 const Query& query) {
  auto text = client.json("GET", path, query);
  if (!text) return fail(text.error());
  // An answer the table would refuse is refused here too: scripts get the same errors.
  if (auto v = decodeAnswer<T>(path, *text); !v) return fail(v.error());
  // What is printed comes from the answer's text, not from the decoded T.
  out << shownJSON(*text) << std::flush;
  return ok();
}

// The template body is in this file alone, so each record type a command prints as JSON needs an
// instantiation here; without it the program does not link.
template Status printJSON<core::Change>(std::ostream&, const Client&, std::string_view,
                                        const Query&);
template Status printJSON<std::vector<core::Change>>(std::ostream&, const Client&, std::string_view,
                                                     const Query&);
template Status printJSON<std::vector<core::Deploy>>(std::ostream&, const Client&, std::string_view,
                                                     const Query&);
template Status printJSON<std::vector<core::Service>>(std::ostream&, const Client&,
                                                      std::string_view, const Query&);

}  // namespace kelvane::client
