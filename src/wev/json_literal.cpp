/*
 * Turns a template value into script text by one recursive walk over its kind: scalars are
 * appended at once, while maps, lists and records write their brackets and recurse into their
 * elements. Everything goes into the caller's string, so nested values need no buffers of their
 * own. Strings and keys pass through appendJSONString, which leaves SafeJS as the one text kind
 * copied without escaping.
 */
#include "wev/json_literal.h"

#include <cmath>

#include "base/json_text.h"

namespace kelvane::wev {

namespace {

void append(std::string& out, const Value& v, int depth) {
  // The outermost value has depth 0, so depth 16 is still written in full and depth 17 becomes
  // null. This bound is what ends the walk when a record leads back to itself.
  if (depth > 16) {
    out += "null";
    return;
  }
  switch (v.kind()) {
    case Kind::Nil:
      out += "null";
      return;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(v.asInt());
      return;
    case Kind::Float:
      if (!std::isfinite(v.asFloat())) {
        out += "null";
      } else {
        appendText(out, v);
      }
      return;
    case Kind::SafeJS:
      out += v.asText();
      return;
    case Kind::Text:
    case Kind::Authored:
    case Kind::SafeHTML:
    case Kind::SafeCSS:
      appendJSONString(out, v.asText());
      return;
    case Kind::Map: {
      if (v.isNull()) {
        out += "null";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.asMap()->entries()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k);
        out += ':';
        append(out, e, depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::List:
      if (v.isNull()) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        append(out, v.at(i), depth + 1);
      }
      out += ']';
      return;
    case Kind::Record:
    case Kind::Ref: {
      if (v.isNull()) {
        out += "null";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [name, get] : v.recordType().fields()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, name);
        out += ':';
        append(out, get(v.object()), depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::Func:
      out += "null";
      return;
  }
}

}  // namespace

void appendJSLiteral(std::string& out, const Value& v) { append(out, v, 0); }

}  // namespace kelvane::wev
