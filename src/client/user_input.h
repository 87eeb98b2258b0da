// Text from the person at the keyboard: piped on standard input, typed in their editor, or
// typed at a prompt (secrets with echo off).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::client {

// Whether standard input is a terminal. Error: "stat stdin: <why>" when it cannot be examined.
Result<bool> stdinIsTerminal();

// All of standard input.
Result<std::string> readAllStdin();

// The text to send: standard input when it is not a terminal (whitespace only is "empty body on
// stdin"), else what the editor leaves of initial. A pipe from /dev/null or a file is input, not
// a terminal, so scripts never start an editor.
Result<std::string> editedBody(std::string_view initial);

// Opens $EDITOR (vi when unset) on a temporary kelvane-*.md holding initial and returns what is
// saved; the file is removed on every way out. The editor shares the terminal: it runs in this
// process's group, and an interrupt typed there is the editor's alone.
Result<std::string> editInEditor(std::string_view initial);

// One line read from the terminal on standard input (without its line end), after writing
// prompt to the descriptor outFd. With hidden, echo is off while it is typed, so a secret never
// shows on the screen or in the scrollback; the terminal's settings come back afterwards, also
// when a signal ends the process. Errors: "<what>: <why>" ("reading token: EOF").
Result<std::string> promptLine(std::string_view prompt, int outFd, bool hidden,
                               std::string_view what);

}  // namespace kelvane::client
