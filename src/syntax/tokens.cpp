/*
 * Merges the pieces a scanner adds and writes them as HTML spans, a token list or nothing,
 * depending on which of the two targets is set. A span is opened when the class changes and closed
 * at the next change or in flush, so flush must follow the last add of a line; writeContent sees
 * to that.
 */
#include "syntax/tokens.h"

#include "base/text.h"

namespace kelvane::syntax {

namespace {

// Indexed by the value of Cls, so the order must be that of the enum, as in className.
constexpr std::string_view kOpen[] = {
    "", "<span class=k>", "<span class=n>", "<span class=s>", "<span class=m>", "<span class=c>"};

}  // namespace

std::string_view className(Cls c) {
  static constexpr std::string_view kNames[] = {"", "k", "n", "s", "m", "c"};
  return kNames[static_cast<int>(c)];
}

void Tokens::add(Cls cls, std::string_view text) {
  if (text.empty()) return;
  if (!open_ || cls != cls_) {
    if (open_ && out_ && cls_ != Cls::Plain) *out_ += "</span>";
    if (out_) *out_ += kOpen[static_cast<int>(cls)];
    // The token enters the list with no text and grows there as pieces of its class arrive.
    if (list_) list_->push_back(Token{cls, {}});
    open_ = true;
    cls_ = cls;
  }
  if (out_) appendHTMLEscaped(*out_, text);
  if (list_) list_->back().text += text;
}

std::pair<size_t, bool> Tokens::drain(Cls cls, std::string_view text, std::string_view term) {
  size_t at = text.find(term);
  if (at == std::string_view::npos) {
    add(cls, text);
    return {text.size(), false};
  }
  add(cls, text.substr(0, at + term.size()));
  return {at + term.size(), true};
}

void Tokens::flush() {
  if (open_ && out_ && cls_ != Cls::Plain) *out_ += "</span>";
  // The next add then starts a new token even for the same class, so tokens do not merge across
  // lines.
  open_ = false;
}

void writeContent(Scanner scan, State& st, std::string_view line, Tokens& out) {
  if (scan) {
    scan(st, line, out);
  } else {
    out.add(Cls::Plain, line);
  }
  out.flush();
}

}  // namespace kelvane::syntax
