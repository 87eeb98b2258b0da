/*
 * Builds the squash commit's message and the trailers in it. mergeMessage starts from the change's
 * title and body, asks git log for co-authors and the database for commenters, drops the trailers
 * already written in the text and hands the rest to appendTrailers. People are compared by the
 * text of their git identity, in coAuthors and reviewers alike. If either list cannot be read
 * there is no message at all, rather than one with credits missing.
 */
#include "farmer/merge/message.h"

#include <set>

#include "base/text.h"
#include "farmer/queries.h"

namespace kelvane::farmer::merge {

namespace {

// The lines of text, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  // A trailing newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives
  // "a", "" and "b". The views point into text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

bool isTrailer(std::string_view line) {
  size_t sep = line.find(": ");
  // The first ": " ends the key, so "Key: a: b" has the key "Key". "Key: " with nothing after it
  // has sep + 2 equal to its size and is refused, and so is "See also: x", for the blank in its
  // key.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 == line.size()) return false;
  for (char c : line.substr(0, sep)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::string appendTrailers(std::string message, const std::vector<std::string>& trailers) {
  if (trailers.empty()) return message;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  // Trailing newlines are gone by now; with one left, the last line would be empty and never read
  // as a trailer.
  size_t nl = message.rfind('\n');
  std::string_view last = nl == std::string::npos ? std::string_view(message)
                                                  : std::string_view(message).substr(nl + 1);
  // last points into message, so it must not be used after this append, which may move the text.
  message += isTrailer(last) ? "\n" : "\n\n";
  for (size_t i = 0; i < trailers.size(); ++i) {
    if (i > 0) message += '\n';
    message += trailers[i];
  }
  return message;
}

Result<std::vector<std::string>> coAuthors(const Context& ctx, const git::Git& git,
                                           std::string_view slug, std::string_view base,
                                           std::string_view head,
                                           const std::optional<accounts::Account>& author) {
  for (std::string_view ref : {base, head}) {
    if (auto s = git::checkRef(ref); !s) return fail("reading co-authors", s.error());
  }
  // Each commit prints its author and then the values of its Co-Authored-By trailers, one to a
  // line, so that both kinds can be read by the same loop. A commit without such trailers leaves a
  // blank line, which the loop skips.
  auto out =
      git.runGit(ctx, slug,
                 {"log", "--no-color",
                  "--format=%an <%ae>%n%(trailers:key=Co-Authored-By,valueonly,separator=%x0A)",
                  std::string(base) + ".." + std::string(head)});
  if (!out) return fail("reading co-authors", out.error());
  const std::string self = accounts::gitIdentity(author).text();
  std::set<std::string, std::less<>> taken;
  std::vector<std::string> trailers;
  for (std::string_view line : lines(*out)) {
    line = trimSpace(line);
    if (line.empty() || line == self || taken.contains(line)) continue;
    taken.emplace(line);
    trailers.push_back("Co-Authored-By: " + std::string(line));
  }
  return trailers;
}

Result<std::vector<std::string>> reviewers(const Context& ctx, db::Querier& db,
                                           std::string_view slug, int64_t num,
                                           const std::optional<accounts::Account>& author) {
  auto rows = db.query(ctx, sql("fetch_reviewers"), {slug, num});
  if (!rows) return fail("reading reviewers", rows.error());
  const std::string self = accounts::gitIdentity(author).text();
  std::set<std::string, std::less<>> taken;
  std::vector<std::string> trailers;
  for (const db::Row& row : *rows) {
    accounts::Account a;
    if (auto s = row.scan(a.Name, a.Email); !s) return fail("reading reviewers", s.error());
    std::string id = accounts::gitIdentity(a).text();
    // Compared by identity and not by account: two accounts with the same name and email give one
    // trailer.
    if (id == self || taken.contains(id)) continue;
    taken.insert(id);
    trailers.push_back("Reviewed-by: " + id);
  }
  return trailers;
}

Result<std::string> mergeMessage(const Context& ctx, const git::Git& git, db::Querier& db,
                                 const core::Change& change,
                                 const std::optional<accounts::Account>& author,
                                 std::string_view base, std::string_view head) {
  std::string message = change.Title;
  if (!change.Body.empty()) message += "\n\n" + change.Body;
  auto co = coAuthors(ctx, git, change.Repo, base, head, author);
  if (!co) return fail(co.error());
  auto rev = reviewers(ctx, db, change.Repo, change.Num, author);
  if (!rev) return fail(rev.error());
  std::vector<std::string> trailers;
  for (auto* list : {&*co, &*rev}) {
    for (std::string& t : *list) {
      // The search covers the title and body alone, as nothing is appended until the loop ends.
      // Someone who both wrote commits and commented gets two trailers, since the whole line is
      // compared and the keys differ.
      if (message.find(t) == std::string::npos) trailers.push_back(std::move(t));
    }
  }
  message = appendTrailers(std::move(message), trailers);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  // With no trailers appendTrailers returns the body's own trailing newlines untouched, which is
  // why they are stripped before this one is added.
  message += '\n';
  return message;
}

}  // namespace kelvane::farmer::merge
