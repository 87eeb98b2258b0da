// The two text forms of a moment that every table row carries.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "wev/value.h"

namespace kelvane::farmer::render {

// One moment for a view: ISO for a time element's datetime, Ago for its text.
struct TimeCell {
  std::string ISO;
  std::string Ago;
};
const wev::RecordType& wevRecord(const TimeCell*);

// t in the server's local time zone: 2026-12-15T10:04:05.123Z, or with +01:00 for an offset.
std::string isoTime(TimePoint t);

// How long ago t was: "<5s ago", "17s ago", "5m ago", "3h ago", "12d ago", then "Mar 2026";
// each count rounded to the nearest unit.
std::string reltime(TimePoint t, TimePoint now);
std::string reltime(TimePoint t);

TimeCell at(TimePoint t);
TimeCell at(TimePoint t, TimePoint now);

}  // namespace kelvane::farmer::render
