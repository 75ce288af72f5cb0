// The text of Arrow's temporal values in a JSON row.
//
// Each function appends one value's text, without quotes, to out. They run
// once per cell, so none allocates beyond out's own growth: the digits are
// worked out with integer arithmetic and appended in one piece, and Abseil's
// time zone lookup (TimeZone::At, which does not allocate) is asked only for
// columns whose zone is a named one. A value that has no text of its kind
// leaves out as it was, sets why to a short reason for the caller's message
// (a static string) and returns false; every int64 of every unit gives either
// the exact text or false, without overflow.
//
// The texts:
// - timestamp: RFC 3339, "YYYY-MM-DDTHH:MM:SS", then a '.' and the fraction
//   with all the unit's digits, trailing zeros trimmed (none at all when it is
//   0), then the offset: "Z" for UTC, "+HH:MM" / "-HH:MM" for a fixed offset
//   or for a named zone's offset at that instant (the wall time is the zone's),
//   nothing for a naive column. Seconds are counted by floor division, so
//   -1 ms is 1969-12-31T23:59:59.999. RFC 3339 writes years 0000-9999 only:
//   an instant whose wall time falls outside them is false. RFC 3339 offsets
//   have whole minutes below 24 hours, and some instants of named zones have
//   others (the local mean times before standard time, such as Paris's
//   +00:09:21 until 1891): their wall time has no RFC 3339 text, so the
//   instant is written in UTC with the offset "-00:00", RFC 3339's way of
//   saying that the time is UTC and the local offset is not given
//   ("1850-01-01T00:00:00-00:00"). The instant stays exact and any RFC 3339
//   reader reads it; the zone's wall time is left to whoever holds the
//   column's zone. Such an instant whose UTC year is outside 0000-9999 is
//   false.
// - date32 (days since the epoch) and date64 (milliseconds since the epoch):
//   ISO 8601 "YYYY-MM-DD", years 0000-9999, else false. A date64 whose
//   milliseconds are not a whole number of days (Arrow asks for whole days,
//   but the type does not enforce it) is written as the naive timestamp of
//   those milliseconds, "YYYY-MM-DDTHH:MM:SS.fff", so that nothing is lost.
// - time32 (s, ms) and time64 (us, ns): "HH:MM:SS" and the fraction as for a
//   timestamp; a value outside [0, 24 h) is false.
// - duration: ISO 8601 "PT<seconds>S", the seconds a decimal with the
//   fraction's digits trimmed as above: "PT1.5S", "-PT1.5S" (the sign before
//   the whole duration), "PT0S". One form for every value, with no split into
//   days or hours: ISO 8601 days are calendar days, not always 86400 s, so
//   only seconds read back exactly. INT64_MIN of every unit is written.
// - intervals, whose parts Arrow lets differ in sign (1 month less 1 day), so
//   each part keeps its own sign and no sign goes before the whole:
//   month: "P<n>M" always, "P0M", "P-3M";
//   day-time: "P<d>DT<s>S", the milliseconds as the seconds' fraction,
//   zero parts left out ("P3D", "PT-1.5S", "P-1DT0.25S"), "PT0S" when both
//   are zero;
//   month-day-nano: "P<m>M<d>DT<s>S" by the same rules, the nanoseconds as
//   the seconds' fraction ("P1M-1D", "PT0.000000001S").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "errors/core_error.h"

namespace plyfold::arrow {

enum class TimeUnit : uint8_t { Second, Milli, Micro, Nano };

// A timestamp column's zone, resolved once per column by resolve_zone and
// then shared, read-only, by every thread that writes the column's cells.
class ColumnZone {
 public:
  enum class Kind : uint8_t {
    Naive,  // no zone: the wall time, no offset written
    Utc,    // "Z"
    Fixed,  // a fixed offset in whole minutes, below 24 hours
    Named,  // a zone of the machine's database whose offset changes
  };

  // A naive column's zone.
  ColumnZone() = default;

  Kind kind() const { return kind_; }
  // Seconds east of UTC of a Fixed zone; 0 for the others.
  int32_t offset_seconds() const { return offset_; }
  // "+HH:MM" or "-HH:MM" of a Fixed zone; empty for the others.
  std::string_view offset_text() const {
    return kind_ == Kind::Fixed ? std::string_view(offset_text_, 6) : std::string_view();
  }
  // The loaded zone of a Named one (UTC for the others).
  const absl::TimeZone& named() const { return named_; }

 private:
  friend Result<ColumnZone> resolve_zone(std::string_view arrow_timezone);

  Kind kind_ = Kind::Naive;
  int32_t offset_ = 0;
  char offset_text_[6] = {};  // "+HH:MM" of a Fixed zone
  absl::TimeZone named_;
};

// The zone named by the timezone text of an Arrow timestamp format:
// - empty: naive;
// - "UTC", "Etc/UTC", "Z": UTC;
// - "+HH:MM", "-HH:MM", "+HHMM", "-HHMM", "+HH", "-HH" (hours 00-23, minutes
//   00-59): that fixed offset, UTC when it is zero ("+00:00", "-00:00");
// - anything else: an IANA name, loaded from the machine's time zone database
//   (absl::LoadTimeZone: /usr/share/zoneinfo, or the folder TZDIR names). A
//   zone whose offset never changes is its fixed offset, or UTC when that is
//   zero ("Etc/GMT", "UCT", "Etc/GMT-5"), provided the offset is whole
//   minutes below 24 hours.
// An unknown name is an input error (E007) whose message names the zone (a
// byte outside the printable ASCII, a quote or a backslash as \xNN), says
// that the machine's time zone database (tzdata) has no such zone and where
// it looked; the caller adds the column. Names the database cannot hold are
// unknown without a look: those with a byte outside the printable ASCII, a
// space or a ':' (a NUL would cut the name short, and "file:" would let
// Abseil read any path), those that start with '/' or hold a ".." part (they
// would name files outside the database), and "localtime" (the machine's own
// zone, which Abseil would give, and which would make the text depend on the
// machine).
Result<ColumnZone> resolve_zone(std::string_view arrow_timezone);

// A timestamp of value units since the epoch, in zone.
bool append_timestamp(std::string& out, int64_t value, TimeUnit unit, const ColumnZone& zone,
                      const char*& why);
// A date32: days since the epoch.
bool append_date(std::string& out, int64_t days, const char*& why);
// A date64: milliseconds since the epoch.
bool append_date_millis(std::string& out, int64_t millis, const char*& why);
// A time32 or time64: units since midnight.
bool append_time_of_day(std::string& out, int64_t value, TimeUnit unit, const char*& why);
// A duration of value units.
void append_duration(std::string& out, int64_t value, TimeUnit unit);
// The three interval types.
void append_month_interval(std::string& out, int32_t months);
void append_day_time_interval(std::string& out, int32_t days, int32_t millis);
void append_month_day_nano_interval(std::string& out, int32_t months, int32_t days, int64_t nanos);

}  // namespace plyfold::arrow
