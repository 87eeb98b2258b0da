/*
 * Turns values into attribute form and writes a tag's attribute list, holding back values that do
 * not suit the attribute they go into. attrValue records where a value came from (mark, authored,
 * trust), and writeAttrList later decides by those fields and by the key whether to write, replace
 * or refuse it. Values are HTML-escaped when written, but keys are not, which is why names from a
 * splat have validAttrName as their test.
 */
#include "wev/attrs.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"

namespace kelvane::wev {

namespace {

bool isURLAttr(std::string_view key) {
  static constexpr std::string_view kURLAttrs[] = {
      "href", "src", "action", "formaction", "poster", "cite", "background", "ping", "xlink:href"};
  for (auto a : kURLAttrs) {
    if (equalFold(key, a)) return true;
  }
  return false;
}

}  // namespace

AttrVal attrValue(std::string_view key, const Value& v, Arena& arena) {
  AttrVal a{key, {}, AttrMark::None, false, 0};
  switch (v.kind()) {
    case Kind::Nil:
      a.mark = AttrMark::Nil;
      break;
    case Kind::Bool:
      a.mark = v.asBool() ? AttrMark::True : AttrMark::False;
      break;
    case Kind::Authored:
      a.authored = true;
      a.val = v.asText();
      break;
    case Kind::SafeJS:
      a.trust = 1;
      a.val = v.asText();
      break;
    case Kind::SafeCSS:
      a.trust = 2;
      a.val = v.asText();
      break;
    // SafeHTML gets no trust here: in an attribute it is escaped and checked like ordinary text.
    case Kind::Text:
    case Kind::SafeHTML:
      a.val = v.asText();
      break;
    default:
      // val is only a view, so text made here needs an owner that outlives this call.
      a.val = arena.keep(stringify(v));
  }
  return a;
}

bool validAttrName(std::string_view name) {
  if (name.empty()) return false;
  auto first = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  };
  if (!first(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!first(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

bool safeURL(std::string_view url) {
  std::string scheme;
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Skipped rather than ended on, so a tab inside "java script:" does not hide the scheme.
    if (c <= 32 || c == 127) continue;
    bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
    if (schemeChar) {
      scheme += ch;
      continue;
    }
    // In "a/b:c" the slash comes before the colon, so the colon does not end a scheme and the URL
    // is relative.
    if (c != ':') return true;  // a path, query or fragment: relative
    return equalFold(scheme, "http") || equalFold(scheme, "https") || equalFold(scheme, "mailto") ||
           equalFold(scheme, "tel");
  }
  // No colon was met, as in "page.html" or an empty URL, so there is no scheme to refuse.
  return true;
}

Status writeAttrList(std::string& out, std::string_view classStr, std::string_view id,
                     std::vector<AttrVal>& list) {
  // Must live until the writing loop is done, since the class entry added to list below is a view
  // of it.
  std::string classes(classStr);
  size_t n = 0;
  for (auto& a : list) {
    if (a.key == "class") {
      if (a.mark == AttrMark::None && !a.val.empty()) {
        if (!classes.empty()) classes += ' ';
        classes += a.val;
      }
      continue;
    }
    // Moves the kept entries forward in place; n never passes the entry being read. With shorthand
    // "a" and an entry class "b", the entry is dropped here and "a b" is added after the loop.
    list[n++] = a;
  }
  list.resize(n);
  if (!classes.empty()) list.push_back(AttrVal{"class", classes, AttrMark::None, true, 0});
  if (!id.empty()) list.push_back(AttrVal{"id", id, AttrMark::None, true, 0});
  // Stable, so entries with equal keys keep the order they came in.
  std::stable_sort(list.begin(), list.end(),
                   [](const AttrVal& x, const AttrVal& y) { return x.key < y.key; });
  for (const auto& a : list) {
    switch (a.mark) {
      case AttrMark::True:
        out += ' ';
        out += a.key;
        // Goes on with the next attribute, so a bare key is not put through the policies below.
        continue;
      case AttrMark::False:
      case AttrMark::Nil:
        continue;
      case AttrMark::None:
        break;
    }
    std::string_view val = a.val;
    if (isURLAttr(a.key)) {
      // Applies to authored values as well, and replaces the URL where the next two policies
      // return an error.
      if (!safeURL(val)) val = "#ZgotmplZ";
    } else if (equalFold(a.key.substr(0, 2), "on")) {
      // Trust is tied to its context: SafeCSS does not pass here, nor SafeJS in a style. On a
      // refusal, out keeps what was already appended.
      if (!a.authored && a.trust != 1)
        return fail(fmt::format(
            "attribute {}: dynamic value in a JavaScript context requires wev.SafeJS", a.key));
    } else if (equalFold(a.key, "style")) {
      if (!a.authored && a.trust != 2)
        return fail(fmt::format("attribute {}: dynamic value in a CSS context requires wev.SafeCSS",
                                a.key));
    }
    out += ' ';
    out += a.key;
    out += "=\"";
    appendHTMLEscaped(out, val);
    out += '"';
  }
  return ok();
}

}  // namespace kelvane::wev
