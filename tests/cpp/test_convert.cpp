// The conversion pipeline: trimming, first-character dispatch, token
// tables, extra tokens and their precedence, and the three modes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert.h"
#include "convert/numbers.h"
#include "convert/white_space.h"

namespace plyfold {
namespace {

// Runs texts through convert_string under two kinds of settings, a null pointer and explicit
// structs, and compares the answers with fixed tables and then with each other on random texts.
// The settings built here switch on the four categories and leave their sub-configurations at the
// defaults, so they stand for the same rules as the null pointer. The tables reach the converter
// through the convert helper, while the scratch, random and screen tests call it directly. The
// screen tests hold the cheap early refusals against the full readers: a refusal is wrong as soon
// as the reader accepts the same text.
ConversionSettings all_on() {
  ConversionSettings s;
  s.convert_nulls = true;
  s.convert_booleans = true;
  s.convert_dates = true;
  s.convert_numbers = true;
  return s;
}

// Copies the answer into an owned string because the returned view may point into scratch, which
// is destroyed on return. A missing value means the text stays as it is, which differs from a
// value equal to the input: "1" gives "1", not nullopt.
std::optional<std::string> convert(std::string_view text, const ConversionSettings* settings) {
  std::string scratch;
  std::optional<std::string_view> out = convert_string(text, settings, scratch);
  if (!out) return std::nullopt;
  return std::string(*out);
}

// Both views refer to string literals, so a row can be copied into the parameter list without
// owning any text.
struct PipelineCase {
  std::string_view text;
  std::optional<std::string_view> expected;  // nullopt: unchanged
};

// GoogleTest finds this overload through the argument's namespace and prints the text of a failing
// row instead of its raw bytes.
void PrintTo(const PipelineCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AllCategoriesOn : public testing::TestWithParam<PipelineCase> {};

// Each row runs twice, once with a null pointer and once with explicit settings that mean the
// same, so a change made to one path alone shows up as a failure here.
TEST_P(AllCategoriesOn, DefaultAndConfiguredPathsAgree) {
  const PipelineCase& c = GetParam();
  const ConversionSettings settings = all_on();
  EXPECT_EQ(convert(c.text, nullptr), c.expected);
  EXPECT_EQ(convert(c.text, &settings), c.expected);
}

// Token matching is by listed spelling, not by folding case: "Yes" converts but "yEs" does not,
// and "NA" is null while "Na" stays. The rows "TRUE2", "TRY 100" and "NOK 5" begin like tokens but
// must match as a whole, and "n" is false rather than null. The digits "1" and "0" come out as
// numbers, not as booleans. Texts made up only of white space, Unicode spaces included, stay
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    TokensAndTrimming, AllCategoriesOn,
    testing::Values(PipelineCase{"", std::nullopt}, PipelineCase{"   ", std::nullopt},
                    PipelineCase{"\u00a0\u3000\u2028", std::nullopt}, PipelineCase{" yes ", "true"},
                    PipelineCase{"Yes", "true"}, PipelineCase{"yEs", std::nullopt},
                    PipelineCase{"\tNULL\n", "null"}, PipelineCase{"None", "null"},
                    PipelineCase{"n/a", "null"}, PipelineCase{"NA", "null"},
                    PipelineCase{"nil", "null"}, PipelineCase{"Na", std::nullopt},
                    PipelineCase{"NaN", std::nullopt}, PipelineCase{"nan", std::nullopt},
                    PipelineCase{"N/a", std::nullopt}, PipelineCase{"n", "false"},
                    PipelineCase{"N", "false"}, PipelineCase{"y", "true"},
                    PipelineCase{"Y", "true"}, PipelineCase{"Off", "false"},
                    PipelineCase{"on", "true"}, PipelineCase{"\u2003FALSE\u205f", "false"},
                    PipelineCase{"1", "1"}, PipelineCase{"0", "0"},
                    PipelineCase{"TRUE2", std::nullopt}, PipelineCase{"TRY 100", std::nullopt},
                    PipelineCase{"NOK 5", std::nullopt}, PipelineCase{"Fr 10", std::nullopt},
                    PipelineCase{"ok", std::nullopt}, PipelineCase{"abc", std::nullopt},
                    PipelineCase{"#5", std::nullopt}, PipelineCase{"*", std::nullopt}));

// Dates are tried before numbers, which shows in eight-digit texts: "20240115" becomes a quoted
// date, while "20241315" has month 13, fails as a date and falls through to the number reader.
// "2024-01-15" is a date already in canonical form, so it is left alone and not read as anything
// else. Date results carry their JSON quotes and number results do not. "1e400" lies beyond the
// range of a double and stays text.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndDates, AllCategoriesOn,
    testing::Values(PipelineCase{" 42 ", "42"}, PipelineCase{"USD 100", "100"},
                    PipelineCase{"\u20ac5", "5"}, PipelineCase{"$1,234.50", "1234.5"},
                    PipelineCase{"(5)", "-5"}, PipelineCase{"[5]", "-5"}, PipelineCase{".5", "0.5"},
                    PipelineCase{"+7", "7"}, PipelineCase{"1e400", std::nullopt},
                    PipelineCase{"2024-01-15", std::nullopt},
                    PipelineCase{"2024-01-15T10:30:00Z", std::nullopt},
                    PipelineCase{"2024-01-15T10:30:00", "\"2024-01-15T10:30:00Z\""},
                    PipelineCase{"2024-01-15T10:30:00+02:00", "\"2024-01-15T08:30:00Z\""},
                    PipelineCase{" 20240115 ", "\"2024-01-15\""},
                    PipelineCase{"20241315", "20241315"}, PipelineCase{"12345678", "12345678"},
                    PipelineCase{"30000101", "30000101"}, PipelineCase{"2024-02-30", std::nullopt},
                    PipelineCase{"2024/01/15", "\"2024-01-15\""}));

// Starts from default settings and lets the callback change them in place, so that a const object
// can be set up in one expression. A callback that assigns all_on() replaces the whole struct and
// must do so before its own changes, or they are lost.
ConversionSettings with(std::function<void(ConversionSettings&)> change) {
  ConversionSettings s;
  change(s);
  return s;
}

// The settings are held by value, so the pointer that the test passes to the converter stays valid
// as long as the row does.
struct ConfiguredCase {
  std::string_view name;
  ConversionSettings settings;
  std::string_view text;
  std::optional<std::string_view> expected;
};

// Prints the name alone, since several rows share a text and differ only in their settings.
void PrintTo(const ConfiguredCase& c, std::ostream* os) { *os << c.name; }

class Configured : public testing::TestWithParam<ConfiguredCase> {};

// Uses explicit settings only; the null pointer cannot express a switch that is off or an extra
// token.
TEST_P(Configured, FollowsSwitchesAndExtraTokens) {
  const ConfiguredCase& c = GetParam();
  EXPECT_EQ(convert(c.text, &c.settings), c.expected);
}

// The other switches stay at their default, which is off, so "null" and "5" must pass through
// untouched.
const ConversionSettings kOnlyBooleans = with([](auto& s) { s.convert_booleans = true; });
const ConversionSettings kOnlyNulls = with([](auto& s) { s.convert_nulls = true; });
// Two of these tokens can't match. Text is trimmed before the comparison, so " spaced" arrives as
// "spaced" and differs from the token, and an empty token must not turn blank text into null.
const ConversionSettings kMissing = with([](auto& s) {
  s.convert_nulls = true;
  s.null_conversion_config.extra_tokens = {"missing", " spaced", ""};
});
// "si" stands in both lists to fix their order: true is looked up first. "0" can act as a false
// token here because numbers are off.
const ConversionSettings kSi = with([](auto& s) {
  s.convert_booleans = true;
  s.boolean_conversion_config.extra_true_tokens = {"si", "ja"};
  s.boolean_conversion_config.extra_false_tokens = {"si", "nein", "0"};
});
// Each token collides with another reading: "-1" with a number, "Off" with a built-in boolean, the
// date with a date that is kept, and "x" with an extra true token.
const ConversionSettings kMinusOneNumbersOn = with([](auto& s) {
  s = all_on();
  s.null_conversion_config.extra_tokens = {"-1", "Off", "2024-01-15", "x"};
  s.boolean_conversion_config.extra_true_tokens = {"x"};
});
// The same "-1" token as above, but with numbers off nothing claims the text earlier and it
// becomes null.
const ConversionSettings kMinusOneNumbersOff = with([](auto& s) {
  s.convert_nulls = true;
  s.null_conversion_config.extra_tokens = {"-1"};
});
// Without dates, "20240115" is free to be read as a plain number.
const ConversionSettings kNoDates = with([](auto& s) {
  s = all_on();
  s.convert_dates = false;
});
// A date-time without an offset is then kept as written, while one with an offset is still moved
// to UTC.
const ConversionSettings kKeepNaive = with([](auto& s) {
  s = all_on();
  s.date_conversion_config.assume_utc_for_naive = false;
});
// "USD 100" then stays text, but digits without a currency mark still convert.
const ConversionSettings kNoCurrency = with([](auto& s) {
  s = all_on();
  s.number_conversion_config.currency = false;
});

// A category that is off must not only give no answer of its own, it must also leave the text to
// the categories that are on: with dates off, "20240115" gives a number. With booleans off, "n" is
// not picked up by the null tokens either. In "1,5" the lone comma is read as the decimal mark,
// giving 1.5.
INSTANTIATE_TEST_SUITE_P(
    Switches, Configured,
    testing::Values(ConfiguredCase{"booleans_only_null", kOnlyBooleans, "null", std::nullopt},
                    ConfiguredCase{"booleans_only_no", kOnlyBooleans, "no", "false"},
                    ConfiguredCase{"booleans_only_number", kOnlyBooleans, "5", std::nullopt},
                    ConfiguredCase{"nulls_only_true", kOnlyNulls, "true", std::nullopt},
                    ConfiguredCase{"nulls_only_n", kOnlyNulls, "n", std::nullopt},
                    ConfiguredCase{"nulls_only_na", kOnlyNulls, "N/A", "null"},
                    ConfiguredCase{"no_dates_date", kNoDates, "2024-01-15", std::nullopt},
                    ConfiguredCase{"no_dates_compact", kNoDates, "20240115", "20240115"},
                    ConfiguredCase{"keep_naive", kKeepNaive, "2024-01-15T10:30:00", std::nullopt},
                    ConfiguredCase{"keep_naive_offset", kKeepNaive, "2024-01-15T10:30:00+01:00",
                                   "\"2024-01-15T09:30:00Z\""},
                    ConfiguredCase{"no_currency", kNoCurrency, "USD 100", std::nullopt},
                    ConfiguredCase{"no_currency_plain", kNoCurrency, "1,5", "1.5"}));

// Extra tokens come last: a number, a built-in token or a recognised date settles the text before
// they are looked at. That holds even when the date answer is "unchanged", so "2024-01-15" stays
// text although it is listed as a null token. Among the extra tokens null goes before true and
// true before false, and the comparison is case-sensitive, so "Missing" does not match "missing".
INSTANTIATE_TEST_SUITE_P(
    ExtraTokens, Configured,
    testing::Values(ConfiguredCase{"extra_exact", kMissing, "missing", "null"},
                    ConfiguredCase{"extra_trimmed_text", kMissing, " missing\u00a0", "null"},
                    ConfiguredCase{"extra_case", kMissing, "Missing", std::nullopt},
                    ConfiguredCase{"extra_with_space", kMissing, " spaced", std::nullopt},
                    ConfiguredCase{"extra_empty", kMissing, "", std::nullopt},
                    ConfiguredCase{"extra_blank", kMissing, "   ", std::nullopt},
                    ConfiguredCase{"true_beats_false", kSi, "si", "true"},
                    ConfiguredCase{"extra_false", kSi, "nein", "false"},
                    ConfiguredCase{"extra_digit_false", kSi, "0", "false"},
                    ConfiguredCase{"number_beats_extra", kMinusOneNumbersOn, "-1", "-1"},
                    ConfiguredCase{"extra_when_numbers_off", kMinusOneNumbersOff, "-1", "null"},
                    ConfiguredCase{"builtin_beats_extra", kMinusOneNumbersOn, "Off", "false"},
                    ConfiguredCase{"kept_date_beats_extra", kMinusOneNumbersOn, "2024-01-15",
                                   std::nullopt},
                    ConfiguredCase{"null_beats_true", kMinusOneNumbersOn, "x", "null"}));

// Off depends on the four switches alone, AllDefaults needs them all on with untouched
// sub-configurations, and anything between is Configured.
TEST(ConversionMode, SummarisesTheSettings) {
  EXPECT_EQ(conversion_mode(ConversionSettings{}), ConversionMode::Off);
  // Tokens and notation switches have no effect while their categories are off, so the mode must
  // remain Off.
  ConversionSettings off_with_tokens;
  off_with_tokens.null_conversion_config.extra_tokens = {"missing"};
  off_with_tokens.number_conversion_config.radix = false;
  EXPECT_EQ(conversion_mode(off_with_tokens), ConversionMode::Off);
  EXPECT_EQ(conversion_mode(all_on()), ConversionMode::AllDefaults);

  // Each entry moves one setting away from the defaults. A departure that was still summarised as
  // AllDefaults would stand for rules that differ from the ones set.
  const std::vector<std::function<void(ConversionSettings&)>> departures = {
      [](auto& s) { s.convert_dates = false; },
      [](auto& s) { s.date_conversion_config.normalize_to_utc = false; },
      [](auto& s) { s.date_conversion_config.assume_utc_for_naive = false; },
      [](auto& s) { s.null_conversion_config.extra_tokens = {"x"}; },
      [](auto& s) { s.boolean_conversion_config.extra_true_tokens = {"x"}; },
      [](auto& s) { s.boolean_conversion_config.extra_false_tokens = {"x"}; },
      [](auto& s) { s.number_conversion_config.fractions = false; },
  };
  for (const auto& depart : departures) {
    // Fresh settings for each round keep one departure from hiding that another goes unnoticed.
    ConversionSettings s = all_on();
    depart(s);
    EXPECT_EQ(conversion_mode(s), ConversionMode::Configured);
  }
}

// Checks where the answer lives as well as what it says: a plain integer is a view into the input,
// and a token leaves scratch untouched.
TEST(ConvertString, CommonAnswersNeedNoScratch) {
  std::string scratch;
  const std::string integer = "  -17\t";
  std::optional<std::string_view> out = convert_string(integer, nullptr, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "-17");
  // Two leading spaces are skipped, so the view must start at offset 2 of the caller's own buffer.
  EXPECT_EQ(out->data(), integer.data() + 2);

  const std::string token = " None ";
  out = convert_string(token, nullptr, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "null");
  EXPECT_TRUE(scratch.empty());
  // Equal to the capacity of a fresh string, which shows that the buffer never grew, not merely
  // that it ended up empty.
  EXPECT_EQ(scratch.capacity(), std::string().capacity());
}

// The input may be a view of the very buffer that receives the output, so the converter must
// finish reading the text before it overwrites it.
TEST(ConvertString, TextMayLieInScratch) {
  std::string scratch = "2024-01-15T10:30:00+02:00 and a tail long enough for the heap";
  // Cuts the text to the 25 characters of the date-time. Shrinking keeps the allocated buffer, so
  // the text still lies on the heap and not in the string's small inline storage.
  scratch.resize(25);
  EXPECT_EQ(convert_string(scratch, nullptr, scratch), "\"2024-01-15T08:30:00Z\"");
  scratch = "(1,234.56)";
  EXPECT_EQ(convert_string(scratch, nullptr, scratch), "-1234.56");
}

// 1 to most pieces drawn at random, joined.
std::string join_pieces(std::mt19937_64& rng, const std::vector<std::string_view>& pieces,
                        std::size_t most) {
  std::uniform_int_distribution<std::size_t> count(1, most);
  // Both bounds are inclusive, hence the minus one. An empty list would wrap to a huge index, so
  // pieces must not be empty.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
  return text;
}

// Texts built from fragments that reach every branch: tokens, signs,
// currency marks, separators, notations, date pieces and white space.
std::string random_text(std::mt19937_64& rng) {
  // Whole parts such as "2024-01-15", "T10:30:00" and "+02:00" are listed beside single
  // characters, so that three draws can form a full date-time that single digits would hardly ever
  // produce. "\xff" adds a byte that is not valid UTF-8.
  static const std::vector<std::string_view> pieces = {
      "0",      "1",      "2",      "5",      "9",    "12",  "2024",       "01",        "15",
      "-",      "+",      ".",      ",",      "'",    "_",   " ",          "/",         ":",
      "T",      "Z",      "z",      "W",      "e",    "E",   "$",          "\u20ac",    "\u00a3",
      "R$",     "USD ",   "CR",     "dr",     "(",    ")",   "[",          "]",         "%",
      "\u2030", "\u2031", "bps",    "bp",     "K",    "m",   "B",          "t",         "0x",
      "0b",     "0o",     "F",      "1/2",    "null", "N/A", "yes",        "Off",       "n",
      "y",      "\u00a0", "\u3000", "\u2212", "inf",  "nan", "2024-01-15", "T10:30:00", "+02:00",
      "+0200",  "\xff",   "\t"};
  return join_pieces(rng, pieces, 7);
}

TEST(ConvertString, AllDefaultsPathMatchesConfiguredDefaultsOnGeneratedTexts) {
  const ConversionSettings settings = all_on();
  ASSERT_EQ(conversion_mode(settings), ConversionMode::AllDefaults);
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  // One buffer per call: both answers may be views into their scratch, and a shared one would let
  // the second call overwrite the first answer before the comparison.
  std::string scratch_a;
  std::string scratch_b;
  int converted = 0;
  for (int i = 0; i < 300000; ++i) {
    const std::string text = random_text(rng);
    const std::optional<std::string_view> a = convert_string(text, nullptr, scratch_a);
    const std::optional<std::string_view> b = convert_string(text, &settings, scratch_b);
    ASSERT_EQ(a, b) << '"' << text << '"';
    converted += a.has_value();
  }
  // The generator must actually reach the converting branches.
  EXPECT_GT(converted, 10000);
}

// Texts for the screens: prose, tokens and their near misses, currency
// markers and codes, the notations' marks, and White_Space around them.
std::string screen_text(std::mt19937_64& rng) {
  // Near misses such as "Tru" and "Non" sit beside the real tokens because a screen that looks at
  // the first few bytes is most easily wrong there.
  static const std::vector<std::string_view> pieces = {
      "The", "True", "TRUE", "true", "T",   "Tru",   "Yes",  "yes",  "On",     "off",    "Off",
      "No",  "Non",  "None", "N/A",  "NA",  "nil",   "null", "n",    "y",      "F",      "False",
      "Inf", "INF",  "NaN",  "nan",  "E",   "e5",    "Sun",  "USD ", "EUR",    "AU$",    "R$",
      "C$",  "US$",  "Fr",   "Kč",   "kr",  "zł",    "$",    "£",    "€",      "¥",      "₩",
      "₹",   "₺",    "₽",  "5",    "42",  "1,000", ".5",   ",",    "%",      "‰",      "K",
      "M",   "bp",   "bps",  "/",    "1/2", "0x1F",  "CR",   "DR",   "-",      "(",      ")",
      "[",   "#",    "a",    "Q",    "é",   "日",    " ",    "\t",   "\u00a0", "\u3000", "\u2003"};
  return join_pieces(rng, pieces, 5);
}

// A text led by a letter or a non-ASCII character reads as a number only
// behind a currency marker or code: the screen must never turn away one the
// number reader would accept, under any switch of the notations.
TEST(ConversionScreens, LetterLedNumbersNeedACurrencyMarker) {
  NumberConversionConfig no_currency;
  no_currency.currency = false;
  NumberConversionConfig only_currency;
  only_currency.percent = only_currency.basis_points = only_currency.suffixes = false;
  only_currency.fractions = only_currency.radix = false;
  const NumberConversionConfig defaults;
  const std::vector<const NumberConversionConfig*> all_formats = {nullptr, &defaults, &no_currency,
                                                                  &only_currency};
  std::mt19937_64 rng(7);
  std::string scratch;
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string text = screen_text(rng);
    const std::string_view trimmed = trim_white_space(text);
    // A text of white space alone trims to nothing, and front() on an empty view is undefined.
    if (trimmed.empty()) continue;
    // Plain char may be signed, in which case UTF-8 lead bytes would be negative and the test
    // against 0x80 would miss them.
    const auto first = static_cast<unsigned char>(trimmed.front());
    // Keeps capital letters and non-ASCII leads; a text that starts with a small letter, such as
    // "kr", is skipped.
    if (!((first >= 'A' && first <= 'Z') || first >= 0x80)) continue;
    for (const NumberConversionConfig* formats : all_formats) {
      const bool read = convert_numeric_string(trimmed, formats, scratch).has_value();
      accepted += read;
      if (!may_be_letter_led_number(trimmed, formats)) {
        ASSERT_FALSE(read) << '"' << trimmed << '"';
      }
    }
  }
  EXPECT_GT(accepted, 1000);  // the generator reaches the currency forms
}

// The screen on undecoded text: four exact bytes that rule out every
// reading, whatever follows them.
TEST(ConversionScreens, StartScreenNeverDeclinesAConvertibleText) {
  ConversionSettings numbers_only;
  numbers_only.convert_numbers = true;
  numbers_only.number_conversion_config.currency = false;
  ConversionSettings tokens_only;
  tokens_only.convert_nulls = tokens_only.convert_booleans = true;
  const ConversionSettings all = all_on();
  const std::vector<const ConversionSettings*> all_settings = {nullptr, &all, &numbers_only,
                                                               &tokens_only};
  std::mt19937_64 rng(11);
  std::string scratch;
  int declined = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string text = screen_text(rng);
    for (const ConversionSettings* settings : all_settings) {
      const bool converts = convert_string(text, settings, scratch).has_value();
      // The longer prefixes must not lead to a wrong refusal either. substr stops at the end of a
      // shorter text, so such a text is passed whole, and a cut may fall inside a multi-byte
      // character.
      for (std::size_t length : {4, 5, 9}) {
        if (conversion_may_accept_start(std::string_view(text).substr(0, length), settings)) {
          continue;
        }
        ++declined;
        ASSERT_FALSE(converts) << '"' << text << "\" from " << length << " bytes";
      }
    }
  }
  EXPECT_GT(declined, 100000);  // the screen does decide most prose
}

// "The quick" is ruled out by "The ", whereas "True" and "On  " could still be a token followed by
// white space. Leading white space hides the deciding bytes, so " The" must pass, and so must
// "Tru", which has fewer than four bytes to judge.
TEST(ConversionScreens, StartScreenDecidesFromTheFirstFourBytes) {
  struct Case {
    std::string_view start;
    bool may_accept;
  };
  const std::vector<Case> cases = {
      {"The quick", false},  {"Sun Aug 31", false}, {"#tag", false},     {"/path", false},
      {"Non-profit", false}, {"Infinity 1", false}, {"True", true},      {"True\t", true},
      {"On  ", true},        {"On\u00a0", true},    {"N/A ", true},      {"Tru", true},
      {"USD 100", true},     {"\u20ac100", true},   {"K\u010d 5", true}, {" The", true},
      {"\u00a0The", true},   {"2024-01-01", true},  {"-5 and", true},    {"(12)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conversion_may_accept_start(c.start, nullptr), c.may_accept) << '"' << c.start << '"';
  }
  // Extra tokens are compared with the whole text, so nothing is ruled out.
  ConversionSettings extra = all_on();
  extra.null_conversion_config.extra_tokens.push_back("The end");
  EXPECT_TRUE(conversion_may_accept_start("The quick", &extra));
}

}  // namespace
}  // namespace plyfold
