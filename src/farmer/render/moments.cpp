/*
 * Turns a time point into the two strings of a TimeCell. The forms without a now argument read the
 * system clock and pass it on. Calendar fields come from localParts, so the full timestamp and the
 * month shown for old moments both follow the server's time zone.
 */
#include "farmer/render/moments.h"

#include <fmt/core.h>
#include <time.h>

#include <cmath>

namespace kelvane::farmer::render {

const wev::RecordType& wevRecord(const TimeCell*) {
  static const wev::RecordType t = wev::RecordBuilder<TimeCell>("render.TimeCell")
                                       .field<&TimeCell::ISO>("ISO")
                                       .field<&TimeCell::Ago>("Ago")
                                       .build();
  return t;
}

namespace {

tm localParts(TimePoint t) {
  auto secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  tm parts{};
  localtime_r(&secs, &parts);
  return parts;
}

}  // namespace

std::string isoTime(TimePoint t) {
  tm p = localParts(t);
  // Before 1970 the remainder can be negative: -500 ms stays -500 here and becomes 500 below,
  // which matches localParts flooring the same moment to second -1.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::string zone = "Z";
  if (p.tm_gmtoff != 0) {
    // The sign is taken before the divisions, so -12600 seconds gives -03:30.
    long off = p.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", p.tm_year + 1900, p.tm_mon + 1,
                     p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, ms, zone);
}

std::string reltime(TimePoint t, TimePoint now) {
  using namespace std::chrono;
  double d = duration<double>(now - t).count();
  // Rounded to the nearest whole unit, halves away from zero.
  auto in = [d](double unit) { return static_cast<long long>(std::round(d / unit)); };
  // A moment later than now makes d negative and ends here too.
  if (d < 5) return "<5s ago";
  if (d < 120) return fmt::format("{}s ago", in(1));
  // The limits test the unrounded age, so 7199 seconds prints "120m ago", not "2h ago".
  if (d < 2 * 3600) return fmt::format("{}m ago", in(60));
  if (d < 48 * 3600) return fmt::format("{}h ago", in(3600));
  if (d < 90 * 86400) return fmt::format("{}d ago", in(86400));
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm p = localParts(t);
  return fmt::format("{} {:04}", kMonths[p.tm_mon], p.tm_year + 1900);
}

std::string reltime(TimePoint t) { return reltime(t, std::chrono::system_clock::now()); }

TimeCell at(TimePoint t, TimePoint now) { return TimeCell{isoTime(t), reltime(t, now)}; }

TimeCell at(TimePoint t) { return at(t, std::chrono::system_clock::now()); }

}  // namespace kelvane::farmer::render
