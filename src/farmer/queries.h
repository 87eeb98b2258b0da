// The query catalogue: every SQL statement the farmer runs is a named file
// queries/<name>.sql among the carried files, read once at start. Parameters are always bound
// ($1, $2, ...), never spliced into the text.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/embed.h"
#include "base/error.h"

namespace kelvane::farmer {

// The names of every query the farmer runs.
std::span<const std::string_view> queryNames();

// The text of queries/<name>.sql in files.
Result<std::string> sqlFile(const EmbedFS& files, std::string_view name);

// Every named query's text.
class QueryCatalog {
 public:
  // Reads every name of queryNames() from files; the first missing file is the error.
  static Result<QueryCatalog> load(const EmbedFS& files);

  // The query's text, or nullptr for a name outside the catalogue.
  const std::string* find(std::string_view name) const;
  size_t size() const { return texts_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

// Loads the process-wide catalogue from the carried files on its first call; the farmer calls
// it first thing at start. A missing file is a build fault: the process ends with a log line
// naming it.
const QueryCatalog& loadQueries(const Context& ctx);

// The text of a named query from the process-wide catalogue. A name outside the catalogue is
// a programming error and ends the process with a log line naming it.
const std::string& sql(std::string_view name);

}  // namespace kelvane::farmer
