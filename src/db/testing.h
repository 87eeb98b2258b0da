// Test support: a fresh database per test on the private cluster that CTest starts
// (scripts/pg). Built as kelvane_db_testing, linked only into tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/pool.h"

namespace kelvane::db::testing {

// The cluster's URL: $DATABASE_URL, set for tests declared with kelvane_db_test().
Result<std::string> clusterUrl();

// url with its database name replaced by name.
std::string urlWithDatabase(std::string_view url, std::string_view name);

// Fills a template database once; given that database's URL. It must close every connection
// it opened before returning.
using PrepareFn = std::function<Status(const std::string& url)>;

// A database of its own for one test, created from a template and dropped on destruction.
class TestDb {
 public:
  // An empty database.
  static Result<std::unique_ptr<TestDb>> create();
  // A copy of the template templateName, which prepare fills the first time any process on
  // the cluster asks for it. Change the name when what prepare does changes.
  static Result<std::unique_ptr<TestDb>> create(std::string_view templateName,
                                                const PrepareFn& prepare);
  ~TestDb();

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  // A pool on this database, opened on first use and closed before the drop.
  Pool& pool();

 private:
  static Result<std::unique_ptr<TestDb>> createFrom(std::string_view templateName,
                                                    const PrepareFn* prepare);
  TestDb(std::string cluster, std::string name, std::string url)
      : cluster_(std::move(cluster)), name_(std::move(name)), url_(std::move(url)) {}
  std::string cluster_;
  std::string name_;
  std::string url_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace kelvane::db::testing
