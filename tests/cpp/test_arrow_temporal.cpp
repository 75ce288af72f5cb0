// The text of Arrow's temporal values: hand-worked cases, and the timestamp
// and date paths held to Abseil's own formatting of the same instants.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "arrow/temporal.h"

namespace plyfold::arrow {
namespace {

// Checks the texts of Arrow's temporal values in two ways: against literals worked out by hand,
// and against a second computation, Abseil's for timestamps and dates and a digit-string model for
// durations. Small helpers call the append functions on a string that already holds a prefix and
// turn a refusal into nullopt, so texts and refusals are compared alike. Tests that need a named
// zone ask database_has first and skip when the machine lacks it. The random engines have fixed
// seeds, so a failing value comes up again on the next run.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The order matters: the duration test uses one index for this table and for its table of fraction
// digits.
constexpr TimeUnit kUnits[] = {TimeUnit::Second, TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano};
// Not empty, so that an append function which clears or overwrites the string is caught.
constexpr std::string_view kPrefix = "[prefix]";

// Whether the machine's database holds the zone, asked of Abseil directly so
// that a fault of resolve_zone cannot pass for a missing zone.
bool database_has(std::string_view name) {
  absl::TimeZone zone;
  return absl::LoadTimeZone(std::string(name), &zone);
}

// An unknown zone fails the test but does not stop it, since a fatal assertion cannot be used in a
// function that returns a value. The default zone returned then is the naive one.
ColumnZone zone_of(std::string_view name) {
  Result<ColumnZone> zone = resolve_zone(name);
  EXPECT_TRUE(zone.ok()) << name << ": " << (zone.ok() ? "" : zone.error().message);
  return zone.ok() ? zone.value() : ColumnZone();
}

// The text after a prefix, or nullopt; a false must leave out as it was and
// give a reason.
template <class Append>
std::optional<std::string> text_or_nothing(Append append) {
  std::string out(kPrefix);
  // Starts as null so that a refusal which sets no reason can be told from one that does.
  const char* why = nullptr;
  if (!append(out, why)) {
    EXPECT_EQ(out, kPrefix);
    EXPECT_NE(why, nullptr);
    return std::nullopt;
  }
  EXPECT_EQ(out.substr(0, kPrefix.size()), kPrefix);
  return out.substr(kPrefix.size());
}

std::optional<std::string> timestamp_text(int64_t value, TimeUnit unit, const ColumnZone& zone) {
  return text_or_nothing([&](std::string& out, const char*& why) {
    return append_timestamp(out, value, unit, zone, why);
  });
}

// A text of nullopt means that the value must be refused. The views point at string literals,
// which live as long as the program.
struct TimestampCase {
  int64_t value;
  TimeUnit unit;
  std::string_view zone;
  std::optional<std::string_view> text;
};

// GoogleTest finds this by name and uses it to show the parameter of a failed case; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const TimestampCase& c, std::ostream* os) {
  *os << c.value << " unit " << static_cast<int>(c.unit) << " '" << c.zone << "'";
}

class TimestampText : public testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampText, IsTheWorkedText) {
  const TimestampCase& c = GetParam();
  // A slash marks the names that may need the machine's database. Fixed offsets, UTC, Z and the
  // empty zone have none, so those cases run everywhere.
  if (c.zone.find('/') != std::string_view::npos && !database_has(c.zone)) {
    GTEST_SKIP() << "the machine's zone database has no " << c.zone;
  }
  EXPECT_EQ(timestamp_text(c.value, c.unit, zone_of(c.zone)), c.text);
}

using TU = TimeUnit;
// Values before 1970 must round down to the second, not towards zero: -1500 ms is second -2 plus
// 500 ms, hence 23:59:58.5. Fractions lose their trailing zeros, so 10 microseconds end in .00001,
// and a whole second has no point at all.
INSTANTIATE_TEST_SUITE_P(
    Fractions, TimestampText,
    testing::Values(TimestampCase{0, TU::Second, "UTC", "1970-01-01T00:00:00Z"},
                    TimestampCase{0, TU::Nano, "", "1970-01-01T00:00:00"},
                    TimestampCase{1000, TU::Milli, "UTC", "1970-01-01T00:00:01Z"},
                    TimestampCase{1500, TU::Milli, "UTC", "1970-01-01T00:00:01.5Z"},
                    TimestampCase{1, TU::Micro, "UTC", "1970-01-01T00:00:00.000001Z"},
                    TimestampCase{10, TU::Micro, "UTC", "1970-01-01T00:00:00.00001Z"},
                    TimestampCase{123456789, TU::Nano, "", "1970-01-01T00:00:00.123456789"},
                    TimestampCase{-1, TU::Milli, "UTC", "1969-12-31T23:59:59.999Z"},
                    TimestampCase{-1, TU::Nano, "", "1969-12-31T23:59:59.999999999"},
                    TimestampCase{-1500, TU::Milli, "UTC", "1969-12-31T23:59:58.5Z"},
                    TimestampCase{-86400000001, TU::Micro, "", "1969-12-30T23:59:59.999999"},
                    // 1900 is no leap year, 2000 and 2024 are.
                    TimestampCase{-2203891200, TU::Second, "UTC", "1900-03-01T00:00:00Z"},
                    TimestampCase{951782400, TU::Second, "UTC", "2000-02-29T00:00:00Z"},
                    TimestampCase{1709164800000, TU::Milli, "Z", "2024-02-29T00:00:00Z"}));

// The limit is on the year that would be written, not on the instant. 253402300800 is the first
// second of year 10000 in UTC and is refused there, but at -01 the clock still shows 23:00 on the
// last day of 9999.
INSTANTIATE_TEST_SUITE_P(
    YearLimits, TimestampText,
    testing::Values(TimestampCase{253402300799, TU::Second, "UTC", "9999-12-31T23:59:59Z"},
                    TimestampCase{253402300799999, TU::Milli, "", "9999-12-31T23:59:59.999"},
                    TimestampCase{253402300800, TU::Second, "UTC", std::nullopt},
                    TimestampCase{-62167219200, TU::Second, "UTC", "0000-01-01T00:00:00Z"},
                    TimestampCase{-62167219201, TU::Second, "", std::nullopt},
                    TimestampCase{-62167219200001, TU::Milli, "UTC", std::nullopt},
                    // The offset moves the wall time across the limit.
                    TimestampCase{-62167219200, TU::Second, "+01:00", "0000-01-01T01:00:00+01:00"},
                    TimestampCase{-62167219200, TU::Second, "-00:01", std::nullopt},
                    TimestampCase{253402300799, TU::Second, "+00:01", std::nullopt},
                    TimestampCase{253402300799, TU::Second, "-0001", "9999-12-31T23:58:59-00:01"},
                    TimestampCase{253402300800, TU::Second, "-01", "9999-12-31T23:00:00-01:00"}));

// Each offset form comes out as sign, hours, colon and minutes, and a zero offset of either sign
// as Z. The names under Etc/GMT count the other way round, so Etc/GMT-5 lies five hours ahead of
// UTC.
INSTANTIATE_TEST_SUITE_P(
    Offsets, TimestampText,
    testing::Values(TimestampCase{0, TU::Second, "+05:30", "1970-01-01T05:30:00+05:30"},
                    TimestampCase{0, TU::Second, "-0800", "1969-12-31T16:00:00-08:00"},
                    TimestampCase{0, TU::Second, "+05", "1970-01-01T05:00:00+05:00"},
                    TimestampCase{0, TU::Second, "+00:00", "1970-01-01T00:00:00Z"},
                    TimestampCase{0, TU::Second, "-00:00", "1970-01-01T00:00:00Z"},
                    TimestampCase{0, TU::Second, "Etc/UTC", "1970-01-01T00:00:00Z"},
                    TimestampCase{-1, TU::Milli, "-23:59", "1969-12-31T00:00:59.999-23:59"},
                    TimestampCase{0, TU::Second, "Etc/GMT-5", "1970-01-01T05:00:00+05:00"},
                    TimestampCase{0, TU::Second, "Etc/GMT", "1970-01-01T00:00:00Z"}));

// Daylight saving's changes at the second they happen; Lord Howe's moves by
// half an hour. New York's 01:30 of 2024-11-03 happens twice.
INSTANTIATE_TEST_SUITE_P(
    NamedZones, TimestampText,
    testing::Values(
        TimestampCase{1711846799, TU::Second, "Europe/Paris", "2024-03-31T01:59:59+01:00"},
        TimestampCase{1711846800, TU::Second, "Europe/Paris", "2024-03-31T03:00:00+02:00"},
        TimestampCase{1730611800, TU::Second, "America/New_York", "2024-11-03T01:30:00-04:00"},
        TimestampCase{1730615400, TU::Second, "America/New_York", "2024-11-03T01:30:00-05:00"},
        TimestampCase{-1, TU::Nano, "Asia/Kolkata", "1970-01-01T05:29:59.999999999+05:30"},
        TimestampCase{1712415599, TU::Second, "Australia/Lord_Howe", "2024-04-07T01:59:59+11:00"},
        TimestampCase{1712415600, TU::Second, "Australia/Lord_Howe", "2024-04-07T01:30:00+10:30"},
        // London's winter offset is zero but it is the zone's, not UTC.
        TimestampCase{1704067200, TU::Second, "Europe/London", "2024-01-01T00:00:00+00:00"},
        // Paris kept its mean time, +00:09:21, until 1891: no RFC 3339
        // offset, so the instant in UTC with the unknown offset's -00:00.
        TimestampCase{-3786825600, TU::Second, "Europe/Paris", "1850-01-01T00:00:00-00:00"},
        TimestampCase{-3786825600500, TU::Milli, "Europe/Paris", "1849-12-31T23:59:59.5-00:00"},
        TimestampCase{-62167219201, TU::Second, "Europe/Paris", std::nullopt},
        TimestampCase{253402300799, TU::Second, "Europe/Paris", std::nullopt}));

// The extremes of every unit in every kind of zone: a text or false, never
// an overflow (the sanitizer build runs this too).
TEST(TimestampText, ExtremesOfEveryUnit) {
  // The offsets on both sides of UTC make an extreme value move further out as well as back in, so
  // adding the offset is tried in both directions.
  const ColumnZone zones[] = {
      ColumnZone(), zone_of("UTC"), zone_of("+14:00"), zone_of("-12:00"),
      database_has("Europe/Paris") ? zone_of("Europe/Paris") : zone_of("UTC")};
  for (const ColumnZone& zone : zones) {
    // Nanoseconds are left out because all of int64 then falls between the years 1677 and 2262.
    // Even in microseconds the extremes lie about 292,000 years away, far outside four digits.
    for (TimeUnit unit : {TU::Second, TU::Milli, TU::Micro}) {
      EXPECT_EQ(timestamp_text(kMin, unit, zone), std::nullopt);
      EXPECT_EQ(timestamp_text(kMax, unit, zone), std::nullopt);
    }
  }
  EXPECT_EQ(timestamp_text(kMin, TU::Nano, ColumnZone()), "1677-09-21T00:12:43.145224192");
  EXPECT_EQ(timestamp_text(kMax, TU::Nano, zone_of("UTC")), "2262-04-11T23:47:16.854775807Z");
  // Twelve hours back from 23:47:16 gives 11:47:16 on the same day, with the fraction untouched.
  EXPECT_EQ(timestamp_text(kMax, TU::Nano, zone_of("-12:00")),
            "2262-04-11T11:47:16.854775807-12:00");
  if (database_has("Europe/Paris")) {
    // In 1677 the zone is still on its mean time with odd seconds, so the UTC text with -00:00 is
    // expected.
    EXPECT_EQ(timestamp_text(kMin, TU::Nano, zone_of("Europe/Paris")),
              "1677-09-21T00:12:43.145224192-00:00");
  }
}

// What Abseil writes for the instant in the zone, by the rules of the
// header: "Z" for a UTC column, the UTC time with "-00:00" where the zone's
// offset has no RFC 3339 text, nothing for a naive column, nullopt when the
// wall time's year is outside 0000-9999.
std::optional<std::string> reference_text(absl::Time instant, std::string_view zone_name) {
  const bool naive = zone_name.empty();
  absl::TimeZone zone = absl::UTCTimeZone();
  // Takes only the six-character form: for "-09:45" the hours are at 1 and the minutes at 4,
  // giving 585 minutes and an offset of -35100 seconds. Other spellings of an offset would reach
  // LoadTimeZone and fail there.
  if (zone_name.size() == 6 && (zone_name[0] == '+' || zone_name[0] == '-')) {
    const int minutes = std::stoi(std::string(zone_name.substr(1, 2))) * 60 +
                        std::stoi(std::string(zone_name.substr(4, 2)));
    zone = absl::FixedTimeZone((zone_name[0] == '-' ? -60 : 60) * minutes);
  } else if (!naive) {
    EXPECT_TRUE(absl::LoadTimeZone(std::string(zone_name), &zone)) << zone_name;
  }
  const absl::TimeZone::CivilInfo info = zone.At(instant);
  // An RFC 3339 offset has whole minutes only. Paris mean time is 561 seconds, which leaves 21. A
  // negative offset gives a negative remainder, so the test is against zero and not for more than
  // zero.
  const bool unwritable_offset = info.offset % 60 != 0;
  // Has to come before the year is taken, because the limit applies to the time that is written,
  // which from here on is UTC.
  if (unwritable_offset) zone = absl::UTCTimeZone();
  const int64_t year = zone.At(instant).cs.year();
  if (year < 0 || year > 9999) return std::nullopt;
  // %E4Y pads the year to four digits, %ET is the letter T, and %E*S writes as many fraction
  // digits as the value needs, with no trailing zeros.
  std::string text = absl::FormatTime("%E4Y-%m-%d%ET%H:%M:%E*S", instant, zone);
  if (naive) return text;
  if (unwritable_offset) return text + "-00:00";
  std::string offset = absl::FormatTime("%Ez", instant, zone);
  // Decided by the zone's name and not by its offset, since a named zone that happens to be at
  // zero keeps its +00:00.
  const bool utc_column = zone_name == "UTC" || zone_name == "+00:00";
  return text + (utc_column ? "Z" : offset);
}

absl::Time instant_of(int64_t value, TimeUnit unit) {
  switch (unit) {
    case TU::Second: return absl::FromUnixSeconds(value);
    case TU::Milli: return absl::FromUnixMillis(value);
    case TU::Micro: return absl::FromUnixMicros(value);
    case TU::Nano: return absl::FromUnixNanos(value);
  }
  return absl::UnixEpoch();
}

int64_t per_second(TimeUnit unit) {
  switch (unit) {
    case TU::Second: return 1;
    case TU::Milli: return 1000;
    case TU::Micro: return 1000000;
    case TU::Nano: return 1000000000;
  }
  return 1;
}

class TimestampAgainstAbseil : public testing::TestWithParam<std::string_view> {};

// Pseudo-random instants of every unit (a fixed seed): a quarter over all of
// int64, half over years 0000-9999, a quarter over 1800-1920, where the named
// zones' mean times with odd seconds lie. Fractions come in every length.
TEST_P(TimestampAgainstAbseil, AgreesOnRandomInstants) {
  const std::string_view name = GetParam();
  if (name.find('/') != std::string_view::npos && !database_has(name)) {
    GTEST_SKIP() << "the machine's zone database has no " << name;
  }
  const ColumnZone zone = zone_of(name);
  // The engine runs on across the units, so each unit gets different raw numbers.
  std::mt19937_64 random(20240331);
  constexpr int64_t kYear0 = -62167219200;
  constexpr int64_t kYear10000 = 253402300800;
  constexpr int64_t kYear1800 = -5364662400;
  constexpr int64_t kYear1920 = -1577923200;
  for (TimeUnit unit : kUnits) {
    const int64_t per = per_second(unit);
    for (int i = 0; i < 20000; ++i) {
      // The raw number, spread over all of int64, is kept when i is a multiple of 4, and also when
      // the range chosen below does not fit the unit.
      int64_t value = static_cast<int64_t>(random());
      const int64_t lo = i % 4 == 1 ? kYear1800 : kYear0;
      const int64_t hi = i % 4 == 1 ? kYear1920 : kYear10000;
      // The bounds are divided here so that the products on the next line cannot overflow. In
      // nanoseconds the smallest second is -9223372036: year 1800 fits, but year 0 does not, and
      // those rounds keep the raw number.
      if (i % 4 != 0 && lo >= kMin / per && hi <= kMax / per) {
        // The distribution includes both its ends, so the -1 keeps out the first instant after the
        // range.
        value = std::uniform_int_distribution<int64_t>(lo * per, hi * per - 1)(random);
      }
      // The remainder has the sign of the value, so the value moves towards zero and cannot
      // overflow, even near the ends of int64.
      if (i % 3 == 0) value -= value % per;             // whole seconds
      if (i % 7 == 0) value -= value % (per / 10 + 1);  // trailing zeros
      const std::optional<std::string> expected = reference_text(instant_of(value, unit), name);
      ASSERT_EQ(timestamp_text(value, unit, zone), expected)
          << value << " unit " << static_cast<int>(unit) << " in '" << name << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, TimestampAgainstAbseil,
                         testing::Values("", "UTC", "+00:00", "+05:30", "-09:45", "+14:00",
                                         "Europe/Paris", "America/New_York", "Asia/Kolkata",
                                         "Australia/Lord_Howe", "Africa/Monrovia",
                                         "America/St_Johns", "Pacific/Apia"));

// Every second of the hours around a zone's changes of 2024 and of its
// first change from mean time.
TEST(TimestampAgainstAbseil, AgreesAroundEveryTransition) {
  // A zone that the machine lacks ends the whole test at that point, not only its own round.
  for (std::string_view name : {"Europe/Paris", "America/New_York", "Australia/Lord_Howe"}) {
    if (!database_has(name)) GTEST_SKIP() << "the machine's zone database has no " << name;
    absl::TimeZone tz;
    ASSERT_TRUE(absl::LoadTimeZone(std::string(name), &tz));
    const ColumnZone zone = zone_of(name);
    absl::TimeZone::CivilTransition transition;
    // Starts before these zones left their mean time, so the first change found is the one away
    // from it.
    absl::Time at = absl::FromCivil(absl::CivilSecond(1800, 1, 1, 0, 0, 0), absl::UTCTimeZone());
    int seen = 0;
    int checked = 0;
    while (tz.NextTransition(at, &transition) && transition.from.year() <= 2024) {
      // A transition is given as two wall times. Looking up the later one gives the instant of the
      // change, whether the clock jumped forward or back, and the next search starts from there.
      at = tz.At(transition.to).trans;
      // Keeps the first change and those of 2024. The increment is in the condition so that
      // skipped changes are counted as well.
      if (seen++ > 0 && transition.from.year() < 2024) continue;
      ++checked;
      const int64_t second = absl::ToUnixSeconds(at);
      // Quarter seconds over an hour each side, 28801 values for each change, so both whole
      // seconds and fractions cross it.
      for (int64_t value = (second - 3600) * 1000; value <= (second + 3600) * 1000; value += 250) {
        ASSERT_EQ(timestamp_text(value, TU::Milli, zone),
                  reference_text(absl::FromUnixMillis(value), name))
            << value << " in " << name;
      }
    }
    // Guards the loop itself: if no change were found, nothing would have been compared and the
    // test would pass.
    EXPECT_EQ(checked, 3) << name;  // the first change and 2024's two
  }
}

TEST(ResolveZone, Kinds) {
  struct Case {
    std::string_view text;
    ColumnZone::Kind kind;
    int32_t offset;
    std::string_view offset_text;
    // Set for the zones that need the machine's database. It cannot be read off the name, since
    // UCT has no slash and Etc/UTC is expected to resolve without one.
    bool from_database = false;
  };
  using K = ColumnZone::Kind;
  for (const Case& c :
       {Case{"", K::Naive, 0, ""}, Case{"UTC", K::Utc, 0, ""}, Case{"Etc/UTC", K::Utc, 0, ""},
        Case{"Z", K::Utc, 0, ""}, Case{"+00:00", K::Utc, 0, ""}, Case{"-0000", K::Utc, 0, ""},
        Case{"+00", K::Utc, 0, ""}, Case{"+05:30", K::Fixed, 19800, "+05:30"},
        Case{"-0330", K::Fixed, -12600, "-03:30"}, Case{"+23:59", K::Fixed, 86340, "+23:59"},
        Case{"-09", K::Fixed, -32400, "-09:00"},
        Case{"Etc/GMT+5", K::Fixed, -18000, "-05:00", true}, Case{"UCT", K::Utc, 0, "", true},
        Case{"Europe/Paris", K::Named, 0, "", true}}) {
    if (c.from_database && !database_has(c.text)) {
      // Ends the test with the rows checked so far, which is why the rows that need the database
      // stand last in the table.
      GTEST_SKIP() << "the machine's zone database has no " << c.text;
    }
    Result<ColumnZone> zone = resolve_zone(c.text);
    ASSERT_TRUE(zone.ok()) << c.text;
    EXPECT_EQ(zone.value().kind(), c.kind) << c.text;
    // A fixed offset is in seconds with the sign on the whole: +05:30 is 5 * 3600 + 30 * 60 =
    // 19800, and -0330 is -12600. A named zone reports 0, as its offset depends on the instant.
    EXPECT_EQ(zone.value().offset_seconds(), c.offset) << c.text;
    EXPECT_EQ(zone.value().offset_text(), c.offset_text) << c.text;
  }
}

// Unknown names, offsets out of range, and names that would read files
// outside the database (a path, "..", "file:", a NUL that cuts the name).
TEST(ResolveZone, UnknownZonesAreErrorsThatNameThem) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the literal that holds a NUL; a view made from a plain
  // pointer would end at the NUL and name a real zone.
  for (std::string_view text :
       {"Mars/Olympus"sv, "utc"sv, "+24:00"sv, "+05:60"sv, "+5:30"sv, "05:30"sv, "+05:3"sv,
        "+05-30"sv, " UTC"sv, "Europe/Paris "sv, "Europe"sv, "zone.tab"sv,
        "/usr/share/zoneinfo/UTC"sv, "../zoneinfo/Europe/Paris"sv, "Europe/../Europe/Paris"sv,
        "file:/usr/share/zoneinfo/Europe/Paris"sv, "Europe/Paris\0junk"sv, "localtime"sv,
        "Fixed/UTC+05:00:00"sv}) {
    Result<ColumnZone> zone = resolve_zone(text);
    ASSERT_FALSE(zone.ok()) << text;
    EXPECT_EQ(zone.error().kind, ErrorKind::InputValidation);
    const std::string& message = zone.error().message;
    EXPECT_NE(message.find("time zone database (tzdata)"), std::string::npos) << message;
    EXPECT_NE(message.find("has no such zone"), std::string::npos) << message;
    // A name is repeated in the message as given, between single quotes. The one with a NUL is
    // expected with \x00 in its place, so it is compared with a spelled-out text.
    if (text.find('\0') == std::string_view::npos) {
      std::string quoted(1, '\'');
      quoted.append(text).push_back('\'');
      EXPECT_NE(message.find(quoted), std::string::npos) << message;
    } else {
      EXPECT_NE(message.find("'Europe/Paris\\x00junk'"), std::string::npos) << message;
    }
  }
}

// The database is read from the folder TZDIR names, when it names one.
TEST(ResolveZone, HonoursTzdir) {
  const std::filesystem::path source = "/usr/share/zoneinfo/America/Sao_Paulo";
  if (!std::filesystem::exists(source)) GTEST_SKIP() << "no " << source << " to copy";
  const std::filesystem::path folder =
      std::filesystem::path(testing::TempDir()) / "plyfold_tzdir_test";
  std::filesystem::create_directories(folder / "Test");
  // The copy gets a name that the system's database does not have, so finding it proves that the
  // folder was read.
  std::filesystem::copy_file(source, folder / "Test" / "Own_Zone",
                             std::filesystem::copy_options::overwrite_existing);
  const char* before = std::getenv("TZDIR");
  // Copied into a string because the pointer from getenv may no longer be good once setenv has
  // run.
  const std::string saved = before != nullptr ? before : "";
  setenv("TZDIR", folder.c_str(), 1);
  Result<ColumnZone> zone = resolve_zone("Test/Own_Zone");
  Result<ColumnZone> missing = resolve_zone("Test/Other_Zone");
  // The environment is restored and the folder removed before any assertion. A failed ASSERT
  // leaves the function at once and would let later tests run with TZDIR pointing at this folder.
  if (before != nullptr) {
    setenv("TZDIR", saved.c_str(), 1);
  } else {
    unsetenv("TZDIR");
  }
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(zone.ok()) << zone.error().message;
  // The folder is gone by now, so the zone must work from what it loaded. The instant is midnight
  // UTC at the start of 2024, three hours earlier on the local clock.
  EXPECT_EQ(timestamp_text(1704067200, TU::Second, zone.value()), "2023-12-31T21:00:00-03:00");
  ASSERT_FALSE(missing.ok());
  // The message must say which folder was searched, and that has to be the one from TZDIR.
  EXPECT_NE(missing.error().message.find(folder.string()), std::string::npos)
      << missing.error().message;
}

std::optional<std::string> date_text(int64_t days) {
  return text_or_nothing(
      [&](std::string& out, const char*& why) { return append_date(out, days, why); });
}

std::optional<std::string> date64_text(int64_t millis) {
  return text_or_nothing(
      [&](std::string& out, const char*& why) { return append_date_millis(out, millis, why); });
}

TEST(DateText, WorkedCases) {
  EXPECT_EQ(date_text(0), "1970-01-01");
  EXPECT_EQ(date_text(-1), "1969-12-31");
  EXPECT_EQ(date_text(19782), "2024-02-29");
  EXPECT_EQ(date_text(-25508), "1900-03-01");
  // Day -719528 times 86400 is -62167219200, the same first second of year 0 that the timestamp
  // limits use.
  EXPECT_EQ(date_text(-719528), "0000-01-01");
  EXPECT_EQ(date_text(-719529), std::nullopt);
  EXPECT_EQ(date_text(2932896), "9999-12-31");
  EXPECT_EQ(date_text(2932897), std::nullopt);
  // The ends of int32, the widest values that a 32-bit day column can hold.
  EXPECT_EQ(date_text(std::numeric_limits<int32_t>::min()), std::nullopt);
  EXPECT_EQ(date_text(std::numeric_limits<int32_t>::max()), std::nullopt);
  // Such a count must be refused before it is scaled, since multiplying it by the seconds of a day
  // would overflow.
  EXPECT_EQ(date_text(kMin), std::nullopt);
  EXPECT_EQ(date_text(kMax), std::nullopt);

  EXPECT_EQ(date64_text(0), "1970-01-01");
  EXPECT_EQ(date64_text(86400000), "1970-01-02");
  EXPECT_EQ(date64_text(-86400000), "1969-12-31");
  EXPECT_EQ(date64_text(-62167219200000), "0000-01-01");
  // A whole day before year 0, refused on the date path; the extremes further down are not whole
  // days and take the timestamp path.
  EXPECT_EQ(date64_text(-62167219200000 - 86400000), std::nullopt);
  // Not whole days: the naive timestamp, milliseconds and all.
  EXPECT_EQ(date64_text(1), "1970-01-01T00:00:00.001");
  EXPECT_EQ(date64_text(-1), "1969-12-31T23:59:59.999");
  // One day and 3661 seconds, so a time is written, but with no fraction because the milliseconds
  // are a whole number of seconds.
  EXPECT_EQ(date64_text(90061000), "1970-01-02T01:01:01");
  EXPECT_EQ(date64_text(kMin), std::nullopt);
  EXPECT_EQ(date64_text(kMax), std::nullopt);
}

// Every day of years 0000-9999 and a margin each side, against Abseil's
// civil days.
TEST(DateText, AgreesWithAbseilOnEveryDay) {
  const absl::CivilDay epoch(1970, 1, 1);
  // The margin of 400 days is more than a year, so years -1 and 10000 are both tried and must give
  // nullopt.
  for (int64_t days = -719528 - 400; days <= 2932896 + 400; ++days) {
    const absl::CivilDay day = epoch + days;
    std::optional<std::string> expected;
    if (day.year() >= 0 && day.year() <= 9999) {
      expected = absl::FormatCivilTime(day);
      // FormatCivilTime does not pad the year. For year 33 the first hyphen is at 2, so two zeros
      // go in front and the text starts with 0033.
      if (day.year() < 1000) expected = std::string(4 - expected->find('-'), '0') + *expected;
    }
    ASSERT_EQ(date_text(days), expected) << days;
    // A whole number of days in milliseconds must give the same text as the day count, refusals
    // included. The largest product is about 2.5e14, well inside int64.
    ASSERT_EQ(date64_text(days * 86400000), expected) << days;
  }
}

std::optional<std::string> time_text(int64_t value, TimeUnit unit) {
  return text_or_nothing([&](std::string& out, const char*& why) {
    return append_time_of_day(out, value, unit, why);
  });
}

TEST(TimeOfDayText, WorkedCases) {
  EXPECT_EQ(time_text(0, TU::Second), "00:00:00");
  EXPECT_EQ(time_text(86399, TU::Second), "23:59:59");
  // A time of day runs from 0 up to, but not including, 24 hours, so 86400 is refused and there is
  // no 23:59:60.
  EXPECT_EQ(time_text(86400, TU::Second), std::nullopt);
  EXPECT_EQ(time_text(-1, TU::Second), std::nullopt);
  EXPECT_EQ(time_text(45296789, TU::Milli), "12:34:56.789");
  EXPECT_EQ(time_text(45296780, TU::Milli), "12:34:56.78");
  EXPECT_EQ(time_text(45296000, TU::Milli), "12:34:56");
  EXPECT_EQ(time_text(86399999999, TU::Micro), "23:59:59.999999");
  EXPECT_EQ(time_text(86399999999999, TU::Nano), "23:59:59.999999999");
  EXPECT_EQ(time_text(86400000000000, TU::Nano), std::nullopt);
  EXPECT_EQ(time_text(1, TU::Nano), "00:00:00.000000001");
  for (TimeUnit unit : kUnits) {
    EXPECT_EQ(time_text(kMin, unit), std::nullopt);
    EXPECT_EQ(time_text(kMax, unit), std::nullopt);
  }
}

// The decimal of |value| / 10^digits, written from value's own digits: a
// model of the seconds part that shares nothing with the division the code
// does.
std::string decimal_model(int64_t value, int digits) {
  // The sign is dropped from the text and not from the number, because the smallest int64 has no
  // positive counterpart.
  std::string text = std::to_string(value);
  if (text[0] == '-') text.erase(0, 1);
  // Pads until at least one digit is left before the point. The value 5 with 3 digits becomes
  // 0005, which splits into 0 and 005 and gives 0.005.
  if (static_cast<int>(text.size()) <= digits) text.insert(0, digits + 1 - text.size(), '0');
  std::string fraction = text.substr(text.size() - digits);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Leaves the whole part. It uses digits and not the length of fraction, which has just lost its
  // trailing zeros.
  text.resize(text.size() - digits);
  if (!fraction.empty()) text.append(1, '.').append(fraction);
  return text;
}

// append_duration reports no failure, so the result is a plain string: every int64 has a duration
// text.
std::string duration_text(int64_t value, TimeUnit unit) {
  std::string out(kPrefix);
  append_duration(out, value, unit);
  return out.substr(kPrefix.size());
}

TEST(DurationText, WorkedCases) {
  EXPECT_EQ(duration_text(0, TU::Nano), "PT0S");
  EXPECT_EQ(duration_text(1500, TU::Milli), "PT1.5S");
  EXPECT_EQ(duration_text(-1500, TU::Milli), "-PT1.5S");
  EXPECT_EQ(duration_text(-1, TU::Nano), "-PT0.000000001S");
  EXPECT_EQ(duration_text(100, TU::Micro), "PT0.0001S");
  // Seconds are not carried into minutes, hours or days, although this is more than a day.
  EXPECT_EQ(duration_text(90061, TU::Second), "PT90061S");
  EXPECT_EQ(duration_text(kMin, TU::Nano), "-PT9223372036.854775808S");
  EXPECT_EQ(duration_text(kMax, TU::Nano), "PT9223372036.854775807S");
  // The size of this value is one more than the largest int64, so it can be written only if the
  // code does not negate it as a signed number.
  EXPECT_EQ(duration_text(kMin, TU::Second), "-PT9223372036854775808S");
  EXPECT_EQ(duration_text(kMin, TU::Milli), "-PT9223372036854775.808S");
  EXPECT_EQ(duration_text(kMin, TU::Micro), "-PT9223372036854.775808S");
}

TEST(DurationText, AgreesWithTheDecimalModel) {
  std::mt19937_64 random(7);
  // Fraction digits by unit, in the order of kUnits: a millisecond has 3, a nanosecond 9.
  const int digits[] = {0, 3, 6, 9};
  for (int i = 0; i < 40000; ++i) {
    int64_t value = static_cast<int64_t>(random());
    // Shifts by 0 to 62 bits. The shift keeps the sign, so negative values stay negative, down to
    // -1 at the shortest.
    if (i % 2 == 1) value >>= random() % 63;  // every length
    const TimeUnit unit = kUnits[i % 4];
    // A duration has one sign, in front of the P. The intervals tested below put a sign on each
    // part instead.
    std::string model = value < 0 ? "-PT" : "PT";
    model.append(decimal_model(value, digits[i % 4])).push_back('S');
    ASSERT_EQ(duration_text(value, unit), model) << value;
  }
}

TEST(IntervalText, WorkedCases) {
  const auto month = [](int32_t months) {
    std::string out;
    append_month_interval(out, months);
    return out;
  };
  const auto day_time = [](int32_t days, int32_t millis) {
    std::string out;
    append_day_time_interval(out, days, millis);
    return out;
  };
  const auto month_day_nano = [](int32_t months, int32_t days, int64_t nanos) {
    std::string out;
    append_month_day_nano_interval(out, months, days, nanos);
    return out;
  };
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
  // A month interval keeps its unit at zero, while the two other kinds fall back to PT0S when
  // every part is zero.
  EXPECT_EQ(month(0), "P0M");
  EXPECT_EQ(month(14), "P14M");
  EXPECT_EQ(month(-3), "P-3M");
  // The smallest int32 cannot be negated within its type, so this fails if the sign is split off
  // in 32 bits.
  EXPECT_EQ(month(kMin32), "P-2147483648M");

  EXPECT_EQ(day_time(0, 0), "PT0S");
  EXPECT_EQ(day_time(3, 0), "P3D");
  EXPECT_EQ(day_time(0, 1500), "PT1.5S");
  EXPECT_EQ(day_time(0, -1500), "PT-1.5S");
  EXPECT_EQ(day_time(-1, 250), "P-1DT0.25S");
  // The parts keep their own signs and are not balanced against each other: one day less a
  // millisecond stays as it is and does not become 23:59:59.999.
  EXPECT_EQ(day_time(1, -1), "P1DT-0.001S");
  EXPECT_EQ(day_time(kMin32, kMin32), "P-2147483648DT-2147483.648S");
  EXPECT_EQ(day_time(kMax32, kMax32), "P2147483647DT2147483.647S");

  EXPECT_EQ(month_day_nano(0, 0, 0), "PT0S");
  EXPECT_EQ(month_day_nano(1, -1, 0), "P1M-1D");
  EXPECT_EQ(month_day_nano(0, 0, 1), "PT0.000000001S");
  // Three thousand million nanoseconds do not fit int32, so this case fails if the nanoseconds are
  // narrowed on the way. The zero days are left out of the text.
  EXPECT_EQ(month_day_nano(2, 0, 3000000000), "P2MT3S");
  EXPECT_EQ(month_day_nano(0, 5, -1500000000), "P5DT-1.5S");
  // All three parts at their smallest value at once, to show that each is written in full with its
  // own sign.
  EXPECT_EQ(month_day_nano(kMin32, kMin32, kMin),
            "P-2147483648M-2147483648DT-9223372036.854775808S");
  EXPECT_EQ(month_day_nano(kMax32, kMax32, kMax), "P2147483647M2147483647DT9223372036.854775807S");
}

}  // namespace
}  // namespace plyfold::arrow
