#include "arrow/temporal.h"

#include <cstdlib>

namespace plyfold::arrow {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The unit's count per second and the digits of its fraction. A value beyond
// the four named ones reads as seconds rather than indexing past a table.
struct UnitScale {
  int64_t per_second;
  int digits;
};

constexpr UnitScale scale_of(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return {1, 0};
    case TimeUnit::Milli: return {1000, 3};
    case TimeUnit::Micro: return {1000000, 6};
    case TimeUnit::Nano: return {1000000000, 9};
  }
  return {1, 0};
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back: the
// era-of-400-years arithmetic, exact for every date of years 0000-9999 (the
// only ones called for) and far beyond. The tests hold both to Abseil's civil
// times.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // March = 0
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

// The days and local seconds that RFC 3339's years 0000-9999 span.
constexpr int64_t kMinDays = days_from_civil(0, 1, 1);
constexpr int64_t kMaxDays = days_from_civil(9999, 12, 31);
constexpr int64_t kMinLocal = kMinDays * kSecondsPerDay;
constexpr int64_t kMaxLocal = kMaxDays * kSecondsPerDay + kSecondsPerDay - 1;
static_assert(kMinDays == -719528 && kMaxDays == 2932896);
static_assert(civil_from_days(kMinDays).year == 0 && civil_from_days(kMaxDays).day == 31);

// An instant this far outside the span is outside it in every zone: no
// offset (an int of seconds) reaches back in, and a value inside the margin
// plus an offset cannot overflow.
constexpr int64_t kOffsetMargin = int64_t{1} << 31;

constexpr const char* kYearOutside = "the year is outside 0000-9999";
constexpr const char* kTimeOutside = "the time of day is outside 00:00:00 to 24:00:00";

// value units as whole seconds by floor division and the units left over,
// 0 <= fraction < per_second, so that -1 ms is one millisecond before a
// whole second and not after it. Neither step can overflow.
struct SplitSeconds {
  int64_t seconds;
  int64_t fraction;
};

constexpr SplitSeconds split_floor(int64_t value, int64_t per_second) {
  int64_t seconds = value / per_second;
  int64_t fraction = value % per_second;
  if (fraction < 0) {
    seconds -= 1;
    fraction += per_second;
  }
  return {seconds, fraction};
}

// A value's text gathered on the stack and appended to out in one piece. The
// longest text (a month-day-nano interval of three minimal parts) is 48 bytes.
class TextBuffer {
 public:
  void put(char c) { *end_++ = c; }
  void put(std::string_view text) {
    for (char c : text) *end_++ = c;
  }
  void two_digits(unsigned value) {
    end_[0] = static_cast<char>('0' + value / 10);
    end_[1] = static_cast<char>('0' + value % 10);
    end_ += 2;
  }
  void four_digits(unsigned value) {
    two_digits(value / 100);
    two_digits(value % 100);
  }
  void decimal(uint64_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) *end_++ = digits[--count];
  }
  void signed_decimal(int64_t value) {
    if (value < 0) put('-');
    decimal(magnitude(value));
  }
  // '.' and fraction's digits (of digits in all) without its trailing zeros,
  // or nothing when it is zero.
  void fraction(uint64_t fraction, int digits) {
    if (fraction == 0) return;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    put('.');
    for (int i = digits - 1; i >= 0; --i) {
      end_[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    end_ += digits;
  }
  // A seconds count of per_second units as a decimal: whole seconds, then the
  // fraction.
  void seconds(uint64_t units, const UnitScale& scale) {
    const uint64_t per_second = static_cast<uint64_t>(scale.per_second);
    decimal(units / per_second);
    fraction(units % per_second, scale.digits);
  }
  // "YYYY-MM-DD" of a day inside [kMinDays, kMaxDays].
  void date(int64_t days) {
    const CivilDate civil = civil_from_days(days);
    four_digits(static_cast<unsigned>(civil.year));
    put('-');
    two_digits(civil.month);
    put('-');
    two_digits(civil.day);
  }
  // "HH:MM:SS" of a second of the day, 0 <= second < 86400.
  void clock(int64_t second) {
    const unsigned s = static_cast<unsigned>(second);
    two_digits(s / 3600);
    put(':');
    two_digits(s / 60 % 60);
    put(':');
    two_digits(s % 60);
  }
  // "+HH:MM" / "-HH:MM" of an offset in whole minutes below 24 hours.
  void offset(int32_t seconds) {
    put(seconds < 0 ? '-' : '+');
    const unsigned minutes = static_cast<unsigned>(seconds < 0 ? -seconds : seconds) / 60;
    two_digits(minutes / 60);
    put(':');
    two_digits(minutes % 60);
  }

  static uint64_t magnitude(int64_t value) {
    return value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  }

  std::string_view view() const {
    return std::string_view(buffer_, static_cast<size_t>(end_ - buffer_));
  }
  void append_to(std::string& out) const { out.append(view()); }

 private:
  char buffer_[64];
  char* end_ = buffer_;
};

// Whether RFC 3339 can write an offset: whole minutes, below 24 hours.
constexpr bool writable_offset(int64_t seconds) {
  return seconds % 60 == 0 && seconds > -kSecondsPerDay && seconds < kSecondsPerDay;
}

// "+HH:MM", "+HHMM" or "+HH" with either sign, hours 00-23 and minutes
// 00-59, as seconds east of UTC; false for any other text.
bool parse_fixed_offset(std::string_view text, int32_t& seconds) {
  if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return false;
  std::string_view minutes_text;  // "HH" alone means minute 00
  if (text.size() == 6 && text[3] == ':') {
    minutes_text = text.substr(4);
  } else if (text.size() == 5) {
    minutes_text = text.substr(3);
  } else if (text.size() != 3) {
    return false;
  }
  const auto two_digits = [](std::string_view pair, int& value) {
    if (pair[0] < '0' || pair[0] > '9' || pair[1] < '0' || pair[1] > '9') return false;
    value = (pair[0] - '0') * 10 + (pair[1] - '0');
    return true;
  };
  int hours = 0;
  int minutes = 0;
  if (!two_digits(text.substr(1, 2), hours) || hours > 23) return false;
  if (!minutes_text.empty() && (!two_digits(minutes_text, minutes) || minutes > 59)) return false;
  const int32_t east = hours * 3600 + minutes * 60;
  seconds = text[0] == '-' ? -east : east;
  return true;
}

// Whether a name may be looked up in the zone database at all. Abseil maps a
// name to a file below the database's folder, so one that starts with '/' or
// climbs out with ".." would read some other file, a NUL would cut the name
// short, and "file:" (a prefix Abseil keeps for its tests) would take any
// path; zone names are printable ASCII without ':' ("Fixed/UTC+05:00", which
// Abseil also reads, is not an Arrow zone either).
bool could_be_zone_name(std::string_view name) {
  if (name.empty() || name[0] == '/' || name == "localtime") return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

CoreError unknown_zone_error(std::string_view name) {
  std::string message = "the time zone '";
  constexpr char kHex[] = "0123456789abcdef";
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '\\' || c == '\'') {
      message += "\\x";
      message += kHex[byte >> 4];
      message += kHex[byte & 15];
    } else {
      message += c;
    }
  }
  const char* folder = std::getenv("TZDIR");
  message += "' is unknown: the machine's time zone database (tzdata) has no such zone (looked in ";
  message += folder != nullptr && folder[0] != '\0' ? folder : "/usr/share/zoneinfo";
  message += ")";
  return input_error(std::move(message));
}

}  // namespace

Result<ColumnZone> resolve_zone(std::string_view arrow_timezone) {
  ColumnZone zone;
  if (arrow_timezone.empty()) return zone;
  if (arrow_timezone == "UTC" || arrow_timezone == "Etc/UTC" || arrow_timezone == "Z") {
    zone.kind_ = ColumnZone::Kind::Utc;
    return zone;
  }
  int32_t offset = 0;
  if (!parse_fixed_offset(arrow_timezone, offset)) {
    if (!could_be_zone_name(arrow_timezone)) return unknown_zone_error(arrow_timezone);
    absl::TimeZone named;
    if (!absl::LoadTimeZone(absl::string_view(arrow_timezone.data(), arrow_timezone.size()),
                            &named))
      return unknown_zone_error(arrow_timezone);
    // A zone with no transition at all ("Etc/GMT-5", "UCT") has one offset
    // for every instant, and is written as that fixed offset without a lookup.
    absl::TimeZone::CivilTransition transition;
    offset = named.At(absl::UnixEpoch()).offset;
    if (named.NextTransition(absl::InfinitePast(), &transition) || !writable_offset(offset)) {
      zone.kind_ = ColumnZone::Kind::Named;
      zone.named_ = named;
      return zone;
    }
  }
  if (offset == 0) {
    zone.kind_ = ColumnZone::Kind::Utc;
    return zone;
  }
  zone.kind_ = ColumnZone::Kind::Fixed;
  zone.offset_ = offset;
  TextBuffer text;
  text.offset(offset);
  text.view().copy(zone.offset_text_, sizeof zone.offset_text_);
  return zone;
}

bool append_timestamp(std::string& out, int64_t value, TimeUnit unit, const ColumnZone& zone,
                      const char*& why) {
  const UnitScale scale = scale_of(unit);
  const SplitSeconds split = split_floor(value, scale.per_second);
  int64_t local = split.seconds;
  TextBuffer text;
  int32_t offset = 0;
  bool utc_unknown_offset = false;
  if (zone.kind() == ColumnZone::Kind::Fixed || zone.kind() == ColumnZone::Kind::Named) {
    if (local < kMinLocal - kOffsetMargin || local > kMaxLocal + kOffsetMargin) {
      why = kYearOutside;
      return false;
    }
    if (zone.kind() == ColumnZone::Kind::Fixed) {
      offset = zone.offset_seconds();
    } else {
      offset = zone.named().At(absl::FromUnixSeconds(split.seconds)).offset;
      utc_unknown_offset = !writable_offset(offset);
    }
    if (!utc_unknown_offset) local += offset;
  }
  if (local < kMinLocal || local > kMaxLocal) {
    why = kYearOutside;
    return false;
  }
  const SplitSeconds day = split_floor(local, kSecondsPerDay);
  text.date(day.seconds);
  text.put('T');
  text.clock(day.fraction);
  text.fraction(static_cast<uint64_t>(split.fraction), scale.digits);
  switch (zone.kind()) {
    case ColumnZone::Kind::Naive: break;
    case ColumnZone::Kind::Utc: text.put('Z'); break;
    case ColumnZone::Kind::Fixed: text.put(zone.offset_text()); break;
    case ColumnZone::Kind::Named:
      if (utc_unknown_offset) {
        text.put("-00:00");
      } else {
        text.offset(offset);
      }
      break;
  }
  text.append_to(out);
  return true;
}

bool append_date(std::string& out, int64_t days, const char*& why) {
  if (days < kMinDays || days > kMaxDays) {
    why = kYearOutside;
    return false;
  }
  TextBuffer text;
  text.date(days);
  text.append_to(out);
  return true;
}

bool append_date_millis(std::string& out, int64_t millis, const char*& why) {
  const SplitSeconds day = split_floor(millis, kSecondsPerDay * 1000);
  if (day.fraction != 0) return append_timestamp(out, millis, TimeUnit::Milli, ColumnZone(), why);
  return append_date(out, day.seconds, why);
}

bool append_time_of_day(std::string& out, int64_t value, TimeUnit unit, const char*& why) {
  const UnitScale scale = scale_of(unit);
  if (value < 0 || value >= kSecondsPerDay * scale.per_second) {
    why = kTimeOutside;
    return false;
  }
  TextBuffer text;
  text.clock(value / scale.per_second);
  text.fraction(static_cast<uint64_t>(value % scale.per_second), scale.digits);
  text.append_to(out);
  return true;
}

void append_duration(std::string& out, int64_t value, TimeUnit unit) {
  TextBuffer text;
  if (value < 0) text.put('-');
  text.put("PT");
  text.seconds(TextBuffer::magnitude(value), scale_of(unit));
  text.put('S');
  text.append_to(out);
}

void append_month_interval(std::string& out, int32_t months) {
  TextBuffer text;
  text.put('P');
  text.signed_decimal(months);
  text.put('M');
  text.append_to(out);
}

namespace {

// "P<m>M<d>DT<s>S" with the zero parts left out, "PT0S" when all are zero;
// the seconds part is units of scale, written with its own sign.
void write_interval(TextBuffer& text, int64_t months, int64_t days, int64_t units,
                    const UnitScale& scale) {
  text.put('P');
  if (months != 0) {
    text.signed_decimal(months);
    text.put('M');
  }
  if (days != 0) {
    text.signed_decimal(days);
    text.put('D');
  }
  if (units != 0 || (months == 0 && days == 0)) {
    text.put('T');
    if (units < 0) text.put('-');
    text.seconds(TextBuffer::magnitude(units), scale);
    text.put('S');
  }
}

}  // namespace

void append_day_time_interval(std::string& out, int32_t days, int32_t millis) {
  TextBuffer text;
  write_interval(text, 0, days, millis, scale_of(TimeUnit::Milli));
  text.append_to(out);
}

void append_month_day_nano_interval(std::string& out, int32_t months, int32_t days, int64_t nanos) {
  TextBuffer text;
  write_interval(text, months, days, nanos, scale_of(TimeUnit::Nano));
  text.append_to(out);
}

}  // namespace plyfold::arrow
