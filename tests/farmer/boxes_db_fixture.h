// The box side of the farmer against PostgreSQL: a served farmer with a pool on a fresh schema,
// and the box requests and run reports the tests send it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "farmer_fixture.h"
#include "log_capture.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {

using Clock = std::chrono::steady_clock;

class BoxesDb : public SchemaTest {
 protected:
  Config config() {
    Config c = testConfig();
    c.dbURL = url();
    return c;
  }
  std::unique_ptr<db::Pool> newPool() {
    auto p = db::Pool::open(url());
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  std::string sha(char c) { return std::string(40, c); }
  core::Job job(const std::string& sha, std::string name = "test") {
    return core::Job{.Repo = "web", .SHA = sha, .Dir = "/", .Name = std::move(name)};
  }
  std::string report(const core::Job& j, std::string_view status, std::string_view output64) {
    return "{\"Job\":" + jobJSON(j) + ",\"Status\":\"" + std::string(status) +
           "\",\"Desc\":\"1.2s\",\"URL\":\"\",\"Output\":\"" + std::string(output64) +
           "\",\"Elapsed\":1234567890}";
  }
  std::optional<RawResponse> post(ServedFarmer& s, std::string_view path, std::string_view body,
                                  std::chrono::milliseconds wait = 5s) {
    Conn c(s.port());
    c.send(boxRequest(path, body));
    return c.read(wait);
  }
};

}  // namespace kelvane::farmer::testing
