/*
 * Names a job's output file, picks the line that explains a failure, cuts the output down for the
 * report, and tracks which file is current. The readers use pread with explicit offsets, so they
 * leave the descriptor's own position alone and can run on the same descriptor in either order.
 * CurrentOutput ties a job to its path under one mutex: a reader opens by job, then asks with the
 * returned path whether that file is still current.
 */
#include "runner/output.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/strconv.h"
#include "base/system_error.h"
#include "base/text.h"

namespace kelvane::runner {

namespace {

// The search resumes after the inserted text, so replacing "~" by "~0" ends instead of finding its
// own "~" again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// Reads exactly n bytes at off (fewer only at the end of the file).
Status readAt(int fd, std::string& out, size_t n, off_t off) {
  size_t start = out.size();
  out.resize(start + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + start + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.resize(start + got);
      return fail("read: " + errnoText(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // A file that shrank ends the loop early; the resize drops the zero bytes never filled.
  out.resize(start + got);
  return ok();
}

}  // namespace

std::string outputFileName(const core::Job& job, std::string_view random) {
  std::string dir = job.Dir;
  // "~" goes first, or the "~" of each "~1" would be escaped too: "a/b~c" becomes "a~1b~0c".
  replaceAll(dir, "~", "~0");
  replaceAll(dir, "/", "~1");
  return job.SHA + "-" + dir + "-" + job.Name + "." + std::string(random) + ".output";
}

bool looksLikeError(std::string_view line) {
  if (line.size() >= 7 && line.starts_with("ERROR: ")) return true;
  size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  if (line.substr(0, first).find(' ') != std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  size_t second = rest.find(':');
  if (second == std::string_view::npos) return false;
  // For "main.c:12:5: oops" the part between the first two colons is "12", an integer, so the line
  // qualifies.
  if (!parseInt(rest.substr(0, second))) return false;
  return rest.substr(second + 1).find("warning:") == std::string_view::npos;
}

Result<std::string> findErrorLine(int fd, std::string_view jobDir, std::string_view repoDir) {
  std::string line;
  bool overlong = false;
  char buf[64 << 10];
  off_t off = 0;
  auto judge = [&]() -> std::optional<std::string> {
    std::string_view t = trimSpace(line);
    if (!looksLikeError(t)) return std::nullopt;
    std::string found(t);
    // The job's directory goes first: with /r and /r/sub, "/r/sub/x.c:3: bad" becomes "x.c:3:
    // bad", while the other order would leave "sub/x.c:3: bad".
    replaceAll(found, std::string(jobDir) + "/", "");
    replaceAll(found, std::string(repoDir) + "/", "");
    return found;
  };
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read: " + errnoText(errno));
    if (n == 0) break;
    off += n;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        // The line carries over from one chunk to the next and never exceeds the limit, so this
        // cannot underflow. Once overlong, the rest is skipped up to the newline.
        size_t room = kMaxScannedLine - line.size();
        line.append(piece.substr(0, room));
        overlong = piece.size() > room;
      }
      if (nl == std::string_view::npos) break;
      if (auto f = judge()) return *f;
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline has not been judged yet.
  if (!line.empty()) {
    if (auto f = judge()) return *f;
  }
  return std::string();
}

Result<std::string> readReportOutput(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat: " + errnoText(errno));
  const size_t size = static_cast<size_t>(st.st_size);
  std::string out;
  if (size <= kReportWhole) {
    out.reserve(size);
    if (auto s = readAt(fd, out, size, 0); !s) return fail(s.error());
    return out;
  }
  // Head and tail add up to kReportWhole, so the rest is what is lost: a 6 MiB file drops 1 MiB,
  // and its tail starts at 2 MiB.
  std::string note = fmt::format("\n[... {} bytes truncated ...]\n", size - kReportWhole);
  out.reserve(kReportHead + note.size() + kReportTail);
  if (auto s = readAt(fd, out, kReportHead, 0); !s) return fail(s.error());
  out += note;
  if (auto s = readAt(fd, out, kReportTail, static_cast<off_t>(size - kReportTail)); !s) {
    return fail(s.error());
  }
  return out;
}

void CurrentOutput::set(const core::Job& job, std::string path) {
  std::lock_guard lock(mu_);
  current_.emplace(job, std::move(path));
}

void CurrentOutput::clear() {
  std::lock_guard lock(mu_);
  current_.reset();
}

Result<std::pair<int, std::string>> CurrentOutput::open(const core::Job& job) const {
  // The lock is held across the open, so set or clear cannot change the entry between the
  // comparison and the open. The caller must close the descriptor.
  std::lock_guard lock(mu_);
  if (!current_ || current_->first != job) return fail("not found");
  int fd = ::open(current_->second.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + current_->second + ": " + errnoText(errno));
  return std::pair{fd, current_->second};
}

bool CurrentOutput::isCurrent(const core::Job& job, std::string_view path) const {
  std::lock_guard lock(mu_);
  return current_ && current_->first == job && current_->second == path;
}

}  // namespace kelvane::runner
