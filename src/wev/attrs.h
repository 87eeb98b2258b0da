// Writing a tag's attributes: the class and id shorthand merged with the attribute map, in
// key order, each value through the URL, event-handler and style policies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wev/value.h"

namespace kelvane::wev {

// What an attribute's value stands for besides ordinary text.
enum class AttrMark : uint8_t { None, True, False, Nil };

struct AttrVal {
  std::string_view key;
  std::string_view val;
  AttrMark mark = AttrMark::None;
  bool authored = false;  // a literal of the view, or the shorthand class or id
  uint8_t trust = 0;      // 1 SafeJS, 2 SafeCSS
};

// The attribute form of a value; texts it has to make are kept in arena.
AttrVal attrValue(std::string_view key, const Value& v, Arena& arena);

// Whether a splatted name may be written as an attribute name.
bool validAttrName(std::string_view name);

// A URL with a scheme other than http, https, mailto or tel is unsafe (blanks and control
// characters are removed first, so "java script:" counts as "javascript:").
bool safeURL(std::string_view url);

// Appends " key=\"value\"" for each attribute (list is sorted in place): entries named "class"
// join the shorthand classes, a true mark writes the bare key, false and nil nothing. A policy
// refusal is "attribute <key>: ...".
Status writeAttrList(std::string& out, std::string_view classStr, std::string_view id,
                     std::vector<AttrVal>& list);

}  // namespace kelvane::wev
