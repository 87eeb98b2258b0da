// The entry point of `kelvane farmer`, apart from the server object so that the command
// dispatch sees nothing else of the farmer.
#pragma once

namespace kelvane::farmer {

// `kelvane farmer`: reads the environment, connects to the database, starts the background
// tasks and serves. Never returns; a failure ends the process with one log line and status 1.
[[noreturn]] void Main();

}  // namespace kelvane::farmer
