/*
 * Turns a block of bytes already in memory into an HTTP response, sending all of it, one slice of
 * it or just a status. serveContent drives the rest: it checks the request's preconditions against
 * the ETag and modification time, decides whether a Range header still counts, then sets headers,
 * status and body in that order. The ETag comes from the response headers, so a handler must set
 * it before the call. The parsing helpers keep no state and work on views into the caller's
 * strings.
 */
#include "http/serve_content.h"

#include <fmt/core.h>
#include <time.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace kelvane::http {

using SysClock = std::chrono::system_clock;

std::string contentTypeByName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Only the last path segment is searched for a dot, so "v1.2/readme" has no extension.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (auto& [e, t] : kTypes) {
      if (equalFold(e, ext)) return std::string(t);
    }
  }
  return "application/octet-stream";
}

std::string formatHTTPDate(SysClock::time_point t) {
  time_t secs = SysClock::to_time_t(t);
  // The day and month names come from fixed tables rather than strftime, whose names follow the
  // process locale.
  struct tm tm;
  gmtime_r(&secs, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysClock::time_point> parseHTTPDate(std::string_view s) {
  std::string str(s);
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (const char* f :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, so fields filled by a failed attempt don't leak into the next.
    struct tm tm {};
    const char* end = strptime(str.c_str(), f, &tm);
    // The format must consume the whole string; trailing text counts as a mismatch. timegm reads
    // the fields as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return SysClock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

// parseRange only stores ranges with length at least 1 and start + length within the content, so
// they can be cut without further checks.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a minus sign, so signs are rejected first: "bytes=--5" is an error, not a
  // negative count. Overflow and trailing characters fail below.
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// These two pointers double as error codes: serveContent compares err with kNoOverlap by address,
// so parseRange must assign these constants and not copies of the text.
const char* kInvalidRange = "invalid range";
const char* kNoOverlap = "invalid range: failed to overlap";

// Parses a Range header against content of the given size; on failure err names why.
std::vector<ByteRange> parseRange(std::string_view s, int64_t size, const char*& err) {
  std::vector<ByteRange> out;
  err = nullptr;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) {
    err = kInvalidRange;
    return {};
  }
  bool noOverlap = false;
  s.remove_prefix(kPrefix.size());
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    // Empty list items are skipped, so "bytes=0-1,,4-5" holds two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        err = kInvalidRange;
        return {};
      }
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-N": the last N bytes.
        int64_t n;
        if (!parseInt(end, n)) {
          err = kInvalidRange;
          return {};
        }
        // Asking for more than there is gives everything. With size 10, "-3" becomes start 7,
        // length 3, and "-50" becomes start 0, length 10. "-0", or any suffix of empty content,
        // overlaps nothing.
        if (n > size) n = size;
        if (n == 0) {
          noOverlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        int64_t i;
        if (!parseInt(start, i)) {
          err = kInvalidRange;
          return {};
        }
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e;
            if (!parseInt(end, e) || r.start > e) {
              err = kInvalidRange;
              return {};
            }
            // The end is inclusive and may lie past the content: with size 10, "2-20" is cut to
            // 2-9, length 8.
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Ranges beyond the end are an error only when no other range could be met; otherwise they are
  // dropped.
  if (noOverlap && out.empty()) err = kNoOverlap;
  return out;
}

// Entity tags: "xyzzy" or W/"xyzzy".
bool etagMatches(std::string_view list, std::string_view etag, bool weak) {
  // Without an ETag nothing matches, so If-Match then fails and If-None-Match never stops the
  // request.
  if (etag.empty()) return false;
  auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (t == "*") return true;
    // Weak comparison ignores the W/ prefix, so W/"a" matches "a"; strong comparison refuses a
    // weak tag on either side.
    if (weak ? opaque(t) == opaque(etag)
             : (!t.starts_with("W/") && !etag.starts_with("W/") && t == etag)) {
      return true;
    }
  }
  return false;
}

// A 304 carries no body, so the headers describing one go; Last-Modified is dropped too when an
// ETag already identifies the version.
void notModified(Response& resp) {
  Headers& h = resp.headers();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("Etag")) h.del("Last-Modified");
  resp.writeHeader(304);
}

}  // namespace

void serveContent(Request& req, Response& resp, std::string_view name, SysClock::time_point modtime,
                  std::string_view content) {
  Headers& h = resp.headers();
  // HTTP dates carry whole seconds. Keeping the fraction would make a file modified at 10.7 s look
  // newer than the 10 s its own Last-Modified reported, and it would never get a 304.
  auto mod = std::chrono::time_point_cast<std::chrono::seconds>(modtime);
  // A time at or before the epoch means the modification time is unknown: date conditions are
  // skipped and no Last-Modified is sent.
  bool hasMod = mod.time_since_epoch().count() > 0;
  std::string etag = h.get("Etag");
  bool getOrHead = req.method() == "GET" || req.method() == "HEAD";

  // Preconditions, in the order RFC 7232 gives them.
  std::string im = req.header("If-Match");
  if (!im.empty()) {
    if (!etagMatches(im, etag, false)) return resp.writeHeader(412);
  } else if (std::string ius = req.header("If-Unmodified-Since"); !ius.empty() && hasMod) {
    // A date that doesn't parse is ignored, as if the header were absent.
    if (auto t = parseHTTPDate(ius); t && mod > *t) return resp.writeHeader(412);
  }
  std::string inm = req.header("If-None-Match");
  // If-None-Match, when present, rules out If-Modified-Since even if no tag matches.
  if (!inm.empty()) {
    if (etagMatches(inm, etag, true)) {
      if (getOrHead) return notModified(resp);
      return resp.writeHeader(412);
    }
  } else if (std::string ims = req.header("If-Modified-Since");
             !ims.empty() && getOrHead && hasMod) {
    if (auto t = parseHTTPDate(ims); t && mod <= *t) return notModified(resp);
  }

  std::string range = getOrHead ? req.header("Range") : std::string();
  if (std::string ir = req.header("If-Range"); !range.empty() && !ir.empty()) {
    bool same;
    if (ir.starts_with("\"") || ir.starts_with("W/")) {
      same = etagMatches(ir, etag, false);
    } else {
      auto t = parseHTTPDate(ir);
      // The date must be equal, not merely later, since the client wants to extend a copy of
      // exactly this version.
      same = t && hasMod && *t == mod;
    }
    // Dropping the range sends the whole content with 200, so the client doesn't join pieces of
    // two versions.
    if (!same) range.clear();
  }

  if (hasMod) h.set("Last-Modified", formatHTTPDate(mod));
  if (!h.has("Content-Type")) h.set("Content-Type", contentTypeByName(name));
  h.set("Accept-Ranges", "bytes");

  auto size = int64_t(content.size());
  int status = 200;
  std::string_view body = content;
  if (!range.empty()) {
    const char* err;
    auto ranges = parseRange(range, size, err);
    if (err) {
      // Tells the client the real size, so that it can ask again within it.
      if (err == kNoOverlap) h.set("Content-Range", fmt::format("bytes */{}", size));
      return httpError(resp, 416, err);
    }
    // Several ranges are answered with everything.
    if (ranges.size() == 1) {
      auto r = ranges[0];
      status = 206;
      body = content.substr(size_t(r.start), size_t(r.length));
      h.set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    }
  }
  // Taken from the chosen slice, and set for HEAD as well, though its body is not written.
  h.set("Content-Length", std::to_string(body.size()));
  resp.writeHeader(status);
  if (req.method() != "HEAD") (void)resp.write(body);
}

}  // namespace kelvane::http
