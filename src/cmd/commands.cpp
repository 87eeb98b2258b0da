#include "cmd/dispatch.h"

namespace kelvane::cmd {

const Commands& builtinCommands() {
  static const Commands c = [] {
    Commands c;
    return c;
  }();
  return c;
}

}  // namespace kelvane::cmd
