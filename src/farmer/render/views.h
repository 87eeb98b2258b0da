// The dashboard's views: every embedded view parsed once at start, rendered by name with the
// base locals every view may read, wrapped in the "page" layout for whole pages.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "base/error.h"
#include "wev/template.h"

namespace kelvane::farmer::render {

// What every render may read (callers' locals of the same name win): css_url, js_url and
// icon_url (the static assets' URLs), wake_script (the live-update script's element, as
// markup), live_script (the element of the check page's script that follows live output, as
// markup) and live_base ("/live"). Scripts are never written inline: the pages' policy runs
// only the farmer's own files.
struct BaseLocals {
  std::string cssURL;
  std::string jsURL;
  std::string iconURL;
  std::string wakeScript;
  std::string liveScript;
};

class Views {
 public:
  // Parses every file in the directory dir of fs, each stored under its name less ".wev".
  // Errors: "reading views: <cause>", "reading <file>: <cause>", "parsing <file>: <cause>".
  static Result<std::unique_ptr<Views>> parse(const EmbedFS& fs, std::string_view dir,
                                              BaseLocals base);
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  // The view's template, or "no view \"name\"". Traces the view as used.
  Result<const wev::Template*> lookup(std::string_view name) const;
  // Renders one view with locals over the base locals; extra is how many more bytes the
  // caller expects to add (the output is reserved from the view's last size plus an eighth).
  Result<std::string> renderTo(std::string_view name, const wev::Map& locals,
                               size_t extra = 0) const;
  // Renders a view and wraps it in the "page" layout, which reads title and body.
  Result<std::string> renderPage(std::string_view name, std::string_view title,
                                 const wev::Map& locals) const;
  // The partial function: "= render "x"" renders the view x into the same output.
  const wev::PartialFn& partial() const { return partial_; }
  size_t size() const { return table_.size(); }

 private:
  Views() = default;
  Result<std::string> renderChain(std::string_view name, const wev::Context& ctx,
                                  size_t extra) const;

  struct Entry {
    wev::Template tmpl;
    // Bytes of the view's own markup the last time it rendered; last writer wins.
    mutable std::atomic<size_t> hint{0};
  };
  Result<const Entry*> find(std::string_view name) const;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> table_;  // read-only once parsed
  BaseLocals base_;
  wev::Map baseLocals_;
  wev::PartialFn partial_;
};

}  // namespace kelvane::farmer::render
