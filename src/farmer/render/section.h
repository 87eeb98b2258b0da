// Live regions served alone: a section renders the view of its own name with its own locals,
// and may have an ETag of its own that answers 304 before any locals are read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/records.h"
#include "farmer/render/views.h"
#include "http/server.h"

namespace kelvane::farmer::render {

struct Section {
  // The region's locals for the request (and the change, on a change page; else nullptr).
  std::function<Result<wev::Map>(http::Request& req, const core::Change* change)> locals;
  // The region's own ETag for a change; may be empty.
  std::function<std::string(const core::Change& change)> etag;
};

using SectionTable = std::map<std::string, Section, std::less<>>;

// Serves one section as a fragment: its own ETag first (304 without reading anything), then
// its locals (an error answers 500 with the error's text), then the fragment.
void writeSection(const Views& views, http::Response& resp, http::Request& req,
                  std::string_view name, const Section& section, const core::Change* change);

// The handler for paths under "/live/": the rest of the path names a section of the table;
// anything else answers 404. Views and table must outlive the handler.
http::Handler liveHandler(const Views& views, const SectionTable& table);

}  // namespace kelvane::farmer::render
