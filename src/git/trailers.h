// Commit messages as the farmer reads them: the subject and body of a message, and the trailer
// block ("Co-Authored-By: …", "Change-Id: …") at the end of a body.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::git {

struct MessageParts {
  std::string subject{};
  std::string body{};
  bool operator==(const MessageParts&) const = default;
};

// The message cut at its first blank line: the subject before it and the body after it, both
// trimmed. Without a blank line the whole message (trimmed) is the subject.
MessageParts splitMessage(std::string_view message);

// Whether a line has the form of a trailer: a key of ASCII letters and '-', then ": ", then
// some text that is not blank.
bool trailerLine(std::string_view line);

// The body without its last paragraph when every line of that paragraph is a trailer line;
// otherwise the whole body. Trimmed either way.
std::string stripTrailers(std::string_view body);

}  // namespace kelvane::git
