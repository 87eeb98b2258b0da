// Static assets (stylesheet, script, image) at URLs named after their content, so a new build's
// asset never meets an old cached copy: /static/a-<first 8 hex digits of the MD5>.<ext>.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "http/router.h"

namespace kelvane::farmer {

// The dashboard's files built into the executable: views/*.wev and static/a.{css,js,png}.
const EmbedFS& webFiles();

// "/static/<name>-<first 8 hex digits of the MD5>.<ext>".
std::string staticURL(std::string_view name, std::string_view ext, std::string_view content);
// The URL of one of the farmer's assets, all named "a": staticURL("a", ext, content).
std::string assetURL(std::string_view content, std::string_view ext);

// The moment this process started: the Last-Modified of every asset.
std::chrono::system_clock::time_point processStart();

class Assets {
 public:
  // Serves content (which must outlive the Assets, as embedded files do) at its URL, which is
  // returned.
  std::string add(std::string_view ext, std::string_view content);
  // The URL of each asset added, in the order they were added by extension.
  const std::map<std::string, std::string_view, std::less<>>& byURL() const { return byURL_; }
  // One exact route per asset, with no guard: assets are public.
  void mount(http::Router& router) const;
  // Answers one asset with its content type, Last-Modified, conditional and range requests.
  static void serve(http::Request& req, http::Response& resp, std::string_view url,
                    std::string_view content);

 private:
  std::map<std::string, std::string_view, std::less<>> byURL_;
};

}  // namespace kelvane::farmer
