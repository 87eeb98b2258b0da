/*
 * Builds immutable error nodes and walks their cause chains. A wrapping error holds a copy of its
 * cause that shares the original node, so is() still recognises a sentinel by node address after
 * repeated wrapping. The lookups start at the error itself and move inwards, so an outer match
 * hides a deeper one.
 */
#include "base/error.h"

namespace kelvane {

Error::Error(std::string msg, const ErrorKind* kind, std::string code)
    : node_(std::make_shared<const Node>(Node{std::move(msg), nullptr, kind, std::move(code)})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(cause), nullptr, {}})) {}

Error wrap(std::string_view context, const Error& cause) {
  Error e;
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  e.node_ = std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::make_shared<const Error>(cause), nullptr, {}});
  return e;
}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

const Error* findKind(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return e;
  }
  return nullptr;
}

// The view points into a node of err's chain, so it must not outlive the errors holding that node.
std::string_view codeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->code().empty()) return e->code();
  }
  return {};
}

}  // namespace kelvane
