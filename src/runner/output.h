// A job's output file: its name, the one that is current (for live senders), the line that
// explains a failure, and the part of it that goes into the report.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/records.h"

namespace kelvane::runner {

// Outputs up to this size are reported whole; larger ones keep their first kReportHead and
// last kReportTail bytes.
inline constexpr size_t kReportWhole = 5 << 20;
inline constexpr size_t kReportHead = 1 << 20;
inline constexpr size_t kReportTail = 4 << 20;

// <sha>-<dir with ~ as ~0 and / as ~1>-<name>.<random>.output
std::string outputFileName(const core::Job& job, std::string_view random);

// Whether a line explains a failure: "ERROR: ..." or compiler style "file:12: message" (a
// first part without spaces, an integer, and no "warning:" after it).
bool looksLikeError(std::string_view line);

// The first line of the file (white space trimmed) that looks like an error, with every
// "<dir>/" of the given directories removed; "" when there is none. Lines are judged by their
// first kMaxScannedLine bytes.
inline constexpr size_t kMaxScannedLine = 64 << 10;
Result<std::string> findErrorLine(int fd, std::string_view jobDir, std::string_view repoDir);

// The output as the report carries it: whole up to kReportWhole, else the head, the note
// "\n[... N bytes truncated ...]\n" and the tail. Reads only what it keeps.
Result<std::string> readReportOutput(int fd);

// The running job's output file, shared between the job and the live senders.
class CurrentOutput {
 public:
  void set(const core::Job& job, std::string path);
  void clear();
  // Opens the job's output for reading if it is the current one ("not found" otherwise):
  // the descriptor and the file's path.
  Result<std::pair<int, std::string>> open(const core::Job& job) const;
  virtual ~CurrentOutput() = default;
  // Whether this file is still the current output. (Virtual so that tests can step in between
  // a sender's end of file and this question.)
  virtual bool isCurrent(const core::Job& job, std::string_view path) const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<std::pair<core::Job, std::string>> current_;
};

}  // namespace kelvane::runner
