// Test support: the log lines a test's code writes (log/testing.h).
#pragma once

#include "log/testing.h"

namespace kelvane::runner::testing {
using ::kelvane::log::testing::LogCapture;
}  // namespace kelvane::runner::testing
