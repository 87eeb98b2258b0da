/*
 * Hands the command line to dispatch, whose result becomes the exit status.
 */
#include <iostream>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  kelvane::cmd::Args args(argv, argv + argc);
  return kelvane::cmd::dispatch(args, kelvane::cmd::builtinCommands(), std::cout, std::cerr);
}
