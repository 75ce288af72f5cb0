/*
 * Turns the text of a number, in plain float form or one of several human notations, into a double
 * and then into JSON text. convert_numeric_string first returns a canonical integer unchanged;
 * other texts go through parse_numeric, which tries the plain float, each enabled notation in turn
 * and finally a clean-up of signs, currency markers and separators. These readings rest on
 * parse_float, except radix integers, which are read as 64-bit integers. number_to_json_text then
 * formats the result and declines one that is not finite. For example "$1,234.50" is cleaned to
 * "1234.50" and written as 1234.5.
 */
#include "convert/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "convert/white_space.h"
#include "tape/json_text.h"

namespace plyfold {
namespace {

constexpr auto npos = std::string_view::npos;

// Every notation on: the defaults, fixed at compile time.
struct AllFormats {
  // parse_numeric is instantiated with both this type and NumberConversionConfig and reads the
  // switches by name, so a new switch needs a member in both.
  static constexpr bool currency = true;
  static constexpr bool percent = true;
  static constexpr bool basis_points = true;
  static constexpr bool suffixes = true;
  static constexpr bool fractions = true;
  static constexpr bool radix = true;
};

// Removed at the front of a text only, and at most one of them; "100 kr" therefore stays text.
constexpr std::array<std::string_view, 10> kCurrencyPrefixes = {
    "R$", "A$", "C$", "AU$", "CA$", "US$", "Fr", "kr", "z\u0142", "K\u010d"};

// No entry may be empty: strip_currency repeats until nothing matches, and an empty entry would
// match forever. An array size larger than the list would add such entries.
constexpr std::array<std::string_view, 8> kCurrencySymbols = {
    "$", "\u00a3", "\u00a5", "\u20a9", "\u20ac", "\u20b9", "\u20ba", "\u20bd"};

// Dropped without any effect on the sign: "100 CR" and "100 DR" both read as 100.
constexpr std::array<std::string_view, 4> kCreditDebitEndings = {"CR", "DR", "cr", "dr"};

constexpr std::string_view kPerMille = "\u2030";
constexpr std::string_view kPerTenThousand = "\u2031";

// Plain comparisons take any char value, including the negative ones that UTF-8 bytes have where
// char is signed; std::isdigit must not be given those.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool has_ascii_digit(std::string_view text) {
  for (char c : text) {
    if (is_ascii_digit(c)) return true;
  }
  return false;
}

// True for an empty text, so callers that need a digit check for emptiness or length themselves.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// parse_float can return infinity or NaN; this turns either into "no answer", so that the caller
// declines or goes on to another reading.
std::optional<double> finite_only(std::optional<double> value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// Text rebuilt during parsing: held inline while short, so that the usual
// cases build it without allocating.
class WorkText {
 public:
  // The 65th byte moves the text to the heap, and later bytes go there too. A view taken earlier
  // must not be used after another push_back.
  void push_back(char c) {
    if (!on_heap_) {
      if (size_ < inline_.size()) {
        inline_[size_++] = c;
        return;
      }
      heap_.assign(inline_.data(), size_);
      on_heap_ = true;
    }
    heap_.push_back(c);
  }
  void append(std::string_view text) {
    for (char c : text) push_back(c);
  }
  std::string_view view() const {
    return on_heap_ ? std::string_view(heap_) : std::string_view(inline_.data(), size_);
  }

 private:
  std::array<char, 64> inline_{};
  std::size_t size_ = 0;
  bool on_heap_ = false;
  std::string heap_;
};

// ---------------------------------------------------------------------------
// Floats

// The value of an exponent's digits (with optional sign), saturating far
// beyond the range of any double so that huge exponents cannot overflow.
long long saturating_exponent(std::string_view text) {
  // About 1.1e12: large enough to dominate the mantissa length of a realistic text, small enough
  // that one more step of value * 10 + 9 still fits in a long long.
  constexpr long long kLimit = 1LL << 40;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long long value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) break;
    value = value * 10 + (c - '0');
    if (value > kLimit) {
      value = kLimit;
      break;
    }
  }
  return negative ? -value : value;
}

// For an unsigned float text that lies outside the double range: whether
// it is beyond the largest double (rather than below the smallest).
bool is_beyond_largest(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const long long exponent = e == npos ? 0 : saturating_exponent(text.substr(e + 1));
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == npos ? std::string_view() : mantissa.substr(point + 1);
  // Decimal exponent of the first significant digit of the mantissa.
  long long lead = 0;
  // "123" gives 2, and "0.004" gives -3 because two zeros precede the 4 in the fraction.
  if (std::size_t first = whole.find_first_not_of('0'); first != npos) {
    lead = static_cast<long long>(whole.size() - first) - 1;
  } else if (std::size_t first_fraction = fraction.find_first_not_of('0'); first_fraction != npos) {
    lead = -static_cast<long long>(first_fraction) - 1;
  } else {
    return false;
  }
  // The caller already knows that the value is out of range, so the sign of the total is enough:
  // "1e400" gives 400, "0.004e-400" gives -403.
  return lead + exponent > 0;
}

// parse_float's value times 10^shift, rounded once from the decimal text
// itself, so that "1.005K" reads as 1005 rather than the product
// 1.005 * 1000 = 1004.9999999999999.
std::optional<double> parse_float_scaled(std::string_view text, int shift) {
  // This first reading also validates the text. Zero and non-finite results go back unshifted, and
  // a zero keeps its sign.
  const std::optional<double> plain = parse_float(text);
  if (!plain || *plain == 0.0 || !std::isfinite(*plain)) return plain;
  // An exponent already in the text is added to the shift instead of being followed by a second
  // one: "2e3K" becomes "2e6", which reads as 2000000.
  const std::size_t e = text.find_first_of("eE");
  const long long exponent = e == npos ? 0 : saturating_exponent(text.substr(e + 1));
  WorkText scaled;
  scaled.append(text.substr(0, e));
  scaled.push_back('e');
  std::array<char, 24> digits{};
  const auto written =
      std::to_chars(digits.data(), digits.data() + digits.size(), exponent + shift);
  scaled.append(
      std::string_view(digits.data(), static_cast<std::size_t>(written.ptr - digits.data())));
  return parse_float(scaled.view());
}

// ---------------------------------------------------------------------------
// Notations

std::optional<double> parse_percent(std::string_view text) {
  if (text.back() == '%') {
    text.remove_suffix(1);
    return finite_only(parse_float(text));
  }
  if (text.ends_with(kPerMille)) {
    text.remove_suffix(kPerMille.size());
    return parse_float_scaled(text, -3);
  }
  if (text.ends_with(kPerTenThousand)) {
    text.remove_suffix(kPerTenThousand.size());
    return parse_float_scaled(text, -4);
  }
  return std::nullopt;
}

// One basis point is a ten-thousandth: "25 bps" is read as "25e-4", giving 0.0025.
std::optional<double> parse_basis_points(std::string_view text) {
  text = trim_white_space(text);
  if (text.ends_with("bps")) {
    text.remove_suffix(3);
  } else if (text.ends_with("bp")) {
    text.remove_suffix(2);
  } else {
    return std::nullopt;
  }
  return parse_float_scaled(trim_white_space(text), -4);
}

// Power of ten of a K/M/B/T magnitude letter (either case), or 0.
int magnitude_power(char letter) {
  switch (letter) {
    case 'K':
    case 'k': return 3;
    case 'M':
    case 'm': return 6;
    case 'B':
    case 'b': return 9;
    case 'T':
    case 't': return 12;
    default: return 0;
  }
}

// Expects a text ending in a letter that magnitude_power knows, which parse_numeric checks first.
// What precedes the letter must be a plain float: "1.5 M" gives 1500000, but "1,000K" is declined.
std::optional<double> parse_magnitude(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < 2) return std::nullopt;
  const int power = magnitude_power(text.back());
  text.remove_suffix(1);
  return parse_float_scaled(trim_white_space(text), power);
}

std::optional<double> parse_fraction_parts(std::string_view numerator,
                                           std::string_view denominator) {
  const std::optional<double> top = parse_float(trim_white_space(numerator));
  const std::optional<double> bottom = parse_float(trim_white_space(denominator));
  // A zero denominator gives no answer instead of an infinity or a NaN.
  if (!top || !bottom || *bottom == 0.0) return std::nullopt;
  return *top / *bottom;
}

// "3/4", "1.5/3", and mixed numbers "2 3/4" / "-1 1/2".
std::optional<double> parse_fraction(std::string_view text) {
  text = trim_white_space(text);
  const std::size_t slash = text.find('/');
  if (slash == npos) return std::nullopt;
  // The last space separates the whole part from the fraction: "2 3/4" splits into "2" and "3/4"
  // and gives 2.75. In "3 / 4" the part before that space is "3 /", which is no float, so the text
  // falls through to the simple division below.
  if (const std::size_t space = text.rfind(' '); space != npos) {
    const std::optional<double> whole = parse_float(trim_white_space(text.substr(0, space)));
    const std::string_view part = trim_white_space(text.substr(space + 1));
    const std::size_t part_slash = part.find('/');
    if (whole && part_slash != npos) {
      const std::optional<double> q =
          parse_fraction_parts(part.substr(0, part_slash), part.substr(part_slash + 1));
      // The fraction extends the whole part away from zero; the sign bit
      // rather than a comparison keeps "-0 1/2" negative.
      if (q) return std::signbit(*whole) ? *whole - *q : *whole + *q;
    }
  }
  // Splits at the first slash, so a second one lands in the denominator and makes it unreadable:
  // "1/2/2020" is declined.
  return parse_fraction_parts(text.substr(0, slash), text.substr(slash + 1));
}

int radix_base(char letter) {
  switch (letter) {
    case 'x':
    case 'X': return 16;
    case 'b':
    case 'B': return 2;
    case 'o':
    case 'O': return 8;
    default: return 0;
  }
}

// Screens for parse_radix, looking past one leading minus. The leading zero is required, so a text
// such as "x10" is not taken for hexadecimal.
bool looks_like_radix(std::string_view text) {
  if (text.size() > 1 && text.front() == '-') text.remove_prefix(1);
  return text.size() >= 2 && text[0] == '0' && radix_base(text[1]) != 0;
}

// "0x1F", "-0x10", "0b101", "0o17": a signed 64-bit integer in base 16, 2
// or 8 behind its prefix.
std::optional<double> parse_radix(std::string_view text) {
  text = trim_white_space(text);
  bool negated = false;
  if (!text.empty() && text.front() == '-') {
    negated = true;
    text = trim_white_space(text.substr(1));
  }
  if (text.size() < 2 || text[0] != '0') return std::nullopt;
  const int base = radix_base(text[1]);
  if (base == 0) return std::nullopt;
  std::string_view digits = text.substr(2);
  bool negative = false;
  // A sign may also follow the prefix, and two signs cancel: "0x-10" gives -16 and "-0x-10" gives
  // 16. It is removed here because from_chars accepts no sign for an unsigned type.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
  // Every character must be a digit of the base, so "0b12" is declined, as is a value that does
  // not fit in 64 bits.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  // The range is that of a signed 64-bit integer, decided by the sign after the prefix: 2^63 is
  // allowed only when that sign is a minus. The minus before the prefix does not widen it.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // A double holds every integer only up to 2^53, so larger magnitudes may be rounded here.
  double value = static_cast<double>(magnitude);
  if (negative) value = -value;
  return negated ? -value : value;
}

// ---------------------------------------------------------------------------
// General clean-up: accounting signs, currency markers, separators

bool strip_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Removes at most one entry, the first that matches, and leaves text untouched when it returns
// false. Callers that want repeated markers gone loop over it.
bool strip_any_prefix(std::string_view& text, const auto& table) {
  for (std::string_view entry : table) {
    if (strip_prefix(text, entry)) return true;
  }
  return false;
}

bool strip_any_suffix(std::string_view& text, const auto& table) {
  for (std::string_view entry : table) {
    if (strip_suffix(text, entry)) return true;
  }
  return false;
}

// Expects the sign form to be gone already. The order of steps matters: leading symbols go before
// the three-letter code, so in "USD $100" the "$" survives and the text is declined later.
std::string_view strip_currency(std::string_view text) {
  if (text.size() >= 3 && strip_any_prefix(text, kCurrencyPrefixes)) {
    text = trim_white_space(text);
  }
  while (strip_any_prefix(text, kCurrencySymbols)) {
  }
  text = trim_white_space(text);
  // A three-letter code and a space: "USD 100" (but "USD100" keeps it).
  if (text.size() > 4 && is_ascii_upper(text[0]) && is_ascii_upper(text[1]) &&
      is_ascii_upper(text[2]) && text[3] == ' ') {
    // Cuts only the letters and leaves the space to the trim, which also takes any further spaces.
    text = trim_white_space(text.substr(3));
  }
  while (strip_any_suffix(text, kCurrencySymbols)) {
  }
  for (std::string_view ending : kCreditDebitEndings) {
    while (strip_suffix(text, ending)) {
    }
  }
  return trim_white_space(text);
}

// Strips the accounting sign forms "(5)", "[5]", "5-", "-5"; true when the
// number they mark is negative.
bool strip_sign_form(std::string_view& text) {
  // The text must not be empty. One form is removed at most: "(-5)" becomes "-5" with a true
  // result, and the caller's extra minus makes it "--5", which parse_float refuses.
  const char first = text.front();
  const char last = text.back();
  bool negative = true;
  if (first == '[' && last == ']') {
    text = text.substr(1, text.size() - 2);
  } else if (first == '[' && last == '-') {
    text.remove_suffix(1);
  } else if (first == '-' && last == '-') {
    text.remove_suffix(1);  // "-5-" keeps its leading sign and fails
  } else if (first == '-') {
    text.remove_prefix(1);
  } else if (first == '(' && last == ')') {
    text = text.substr(1, text.size() - 2);
  } else if (last == '-') {
    text.remove_suffix(1);
  } else {
    negative = false;
  }
  text = trim_white_space(text);
  // A plus is dropped even after a stripped minus, together with white space behind it, so "+ 5"
  // leaves "5".
  if (!text.empty() && text.front() == '+') text = trim_white_space(text.substr(1));
  return negative;
}

bool is_float_alphabet(char c) {
  return is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Expects a non-empty text. A trailing minus or a leading plus is excluded because strip_sign_form
// still has to handle it, as in "5-" or "+ 5".
bool is_plain_float_shape(std::string_view text) {
  for (char c : text) {
    if (!is_float_alphabet(c)) return false;
  }
  return text.back() != '-' && text.front() != '+';
}

// Groups between commas that read as thousands: "1,234,567" (every group
// after the first three digits) or the lakh form "12,34,567".
bool comma_groups_are_thousands(std::string_view text) {
  // The western test starts at the second group. The first may hold a minus or spaces, as in "1
  // 234,567,890", and anything unreadable in it is refused later by parse_float.
  bool western = true;
  bool lakh = true;
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const bool is_last = comma == npos;
    const std::string_view group = text.substr(start, is_last ? npos : comma - start);
    const bool digits = !group.empty() && all_ascii_digits(group);
    if (index == 0) {
      lakh = digits && group.size() <= 3;
    } else {
      western = western && digits && group.size() == 3;
      // Inner lakh groups have exactly two digits and the last has two or three. "12,34,567"
      // passes with groups of 2, 2 and 3, while "1,234,567" fails here at "234" and counts as
      // western only.
      lakh =
          lakh && digits && (is_last ? group.size() == 2 || group.size() == 3 : group.size() == 2);
    }
    if (is_last) break;
    start = comma + 1;
    ++index;
  }
  return western || lakh;
}

// Checks the groups after each point, not the digits before the first one: "1.234.567" passes,
// "1.23.456" does not.
bool dot_groups_are_thousands(std::string_view text) {
  std::size_t start = text.find('.');
  while (start != npos) {
    const std::size_t next = text.find('.', start + 1);
    const std::string_view group = text.substr(start + 1, next == npos ? npos : next - start - 1);
    if (group.size() != 3 || !all_ascii_digits(group)) return false;
    start = next;
  }
  return true;
}

// Appends text without the bytes in drop, writing each comma as a point
// when comma_is_point.
void append_without(WorkText& out, std::string_view text, std::string_view drop,
                    bool comma_is_point) {
  for (char c : text) {
    if (drop.find(c) != npos) continue;
    out.push_back(comma_is_point && c == ',' ? '.' : c);
  }
}

// Digits, the float reader's signs and exponent marks, and the separators
// that clean-up removes or rewrites.
bool has_only_number_bytes(std::string_view text) {
  for (char c : text) {
    const bool number_byte = (c >= '0' && c <= '9') || c == '.' || c == ',' || c == ' ' ||
                             c == '\'' || c == '_' || c == '+' || c == '-' || c == 'e' || c == 'E';
    if (!number_byte) return false;
  }
  return true;
}

// Rewrites thousands and decimal separators into the plain float form.
void append_without_separators(WorkText& out, std::string_view text) {
  // Without separators there is nothing to interpret, and the text is copied as it stands.
  if (text.find_first_of(" ,.'_") == npos) {
    out.append(text);
    return;
  }
  std::size_t commas = 0;
  std::size_t dots = 0;
  std::size_t last_comma = 0;
  std::size_t last_dot = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      ++commas;
      last_comma = i;
    } else if (text[i] == '.') {
      ++dots;
      last_dot = i;
    }
  }
  // With both kinds present, the one that occurs last is the decimal mark and the other is dropped
  // without checking group sizes. If the decimal mark occurs twice, two points remain and
  // parse_float refuses the text.
  if (commas > 0 && dots > 0) {
    if (last_dot > last_comma) {
      append_without(out, text, ", '_", false);  // 1,234.56
    } else {
      append_without(out, text, ". '_", true);  // 1.234,56
    }
  } else if (commas == 1) {
    append_without(out, text, " '_", true);  // a decimal comma: 12,5
  } else if (commas >= 2) {
    if (comma_groups_are_thousands(text)) {
      append_without(out, text, ", '_", false);
    } else {
      // The commas are left in on purpose of refusal: parse_float stops at the first one, and the
      // text gets no answer.
      out.append(text);
    }
  } else if (dots >= 2) {
    if (dot_groups_are_thousands(text)) {
      append_without(out, text, ". '_", false);
    } else {
      out.append(text);
    }
  } else {
    // At most one point is left here, and it is the decimal point: "1 234.5" becomes "1234.5".
    append_without(out, text, " '_", false);
  }
}

std::optional<double> parse_after_clean_up(std::string_view text, bool currency) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // A text made of float characters alone gets this single reading and no separator clean-up.
  if (is_plain_float_shape(text)) return finite_only(parse_float(text));
  // The sign form has to go before the currency marker, since it usually encloses it: "($5)"
  // becomes "$5", then "5", and the minus is put back in front of the cleaned text. A sign behind
  // the marker, as in "$-5", is left in place for parse_float.
  const bool negative = strip_sign_form(text);
  if (currency) text = strip_currency(text);
  if (text.empty()) return std::nullopt;
  // Clean-up only drops separators and turns a decimal comma into a point:
  // any other byte would survive it for the float reader to refuse, so prose
  // is turned away here without being copied.
  if (!has_only_number_bytes(text)) return std::nullopt;
  WorkText cleaned;
  if (negative) cleaned.push_back('-');
  append_without_separators(cleaned, text);
  return finite_only(parse_float(cleaned.view()));
}

template <class Formats>
std::optional<double> parse_numeric(std::string_view text, const Formats& formats) {
  // Besides turning prose away early, this guarantees a non-empty text for the back() calls below
  // and keeps words such as "inf", which parse_float accepts, from being read as numbers.
  if (!has_ascii_digit(text)) return std::nullopt;
  if (std::optional<double> plain = finite_only(parse_float(text))) return plain;
  const char last = text.back();
  if (formats.percent) {
    if (std::optional<double> value = parse_percent(text)) return value;
  }
  if (formats.basis_points && (last == 's' || last == 'p')) {
    if (std::optional<double> value = parse_basis_points(text)) return value;
  }
  // A notation that gives no answer leaves the text to the next one. "0x1B" ends in a magnitude
  // letter, but "0x1" is no float, so it goes on to the radix step and reads as 27.
  if (formats.suffixes && magnitude_power(last) != 0) {
    if (std::optional<double> value = parse_magnitude(text)) return value;
  }
  if (formats.fractions && text.find('/') != npos) {
    if (std::optional<double> value = parse_fraction(text)) return value;
  }
  if (formats.radix && looks_like_radix(text)) {
    if (std::optional<double> value = parse_radix(text)) return value;
  }
  // Only currency markers depend on a switch here; sign forms and separators are handled under any
  // settings.
  return parse_after_clean_up(text, formats.currency);
}

}  // namespace

// A cheap screen that may say yes to a text that later proves to be no number. The text must not
// be empty. It uses the same tables as strip_currency, so a marker added there is recognised here
// too. Table entries have at most three bytes and a code with its space has four, so four leading
// bytes settle the answer.
bool may_be_letter_led_number(std::string_view text, const NumberConversionConfig* formats) {
  if (formats != nullptr && !formats->currency) return false;
  const auto leads = [text](std::string_view marker) {
    return text.front() == marker.front() && text.starts_with(marker);
  };
  if (std::any_of(kCurrencyPrefixes.begin(), kCurrencyPrefixes.end(), leads) ||
      std::any_of(kCurrencySymbols.begin(), kCurrencySymbols.end(), leads)) {
    return true;
  }
  return text.size() >= 4 && is_ascii_upper(text[0]) && is_ascii_upper(text[1]) &&
         is_ascii_upper(text[2]) && text[3] == ' ';
}

// True for integers from -2^63 to 2^64 - 1 written in the one form JSON output would use: no plus,
// no leading zeros and no "-0".
bool is_canonical_integer(std::string_view text) {
  constexpr std::string_view kMostNegative = "9223372036854775808";
  constexpr std::string_view kMostPositive = "18446744073709551615";
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > kMostPositive.size() || !all_ascii_digits(digits)) {
    return false;
  }
  if (digits.front() == '0') return digits.size() == 1 && !negative;
  const std::string_view limit = negative ? kMostNegative : kMostPositive;
  // With leading zeros ruled out, a shorter text is a smaller number, and texts of equal length
  // compare as strings just as their values do.
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// Reads the whole text or nothing, without skipping white space. The result may be infinite or
// NaN, from words such as "inf" or from an overflow, so callers have to filter it.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign at most; and the "nan(...)" payload form is not accepted.
  if (text.empty() || text.front() == '+' || text.front() == '-' || text.back() == ')') {
    return std::nullopt;
  }
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Checked before the range error, because from_chars reports the end of the matched number in
  // that case too: "1e999x" is refused, not taken as infinity.
  if (ptr != end) return std::nullopt;
  // from_chars leaves value unchanged on a range error, so the result is chosen from the text:
  // infinity for "1e999", zero for "1e-999".
  if (ec == std::errc::result_out_of_range) {
    value = is_beyond_largest(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> parse_numeric_string(std::string_view text,
                                           const NumberConversionConfig* formats) {
  return formats != nullptr ? parse_numeric(text, *formats) : parse_numeric(text, AllFormats{});
}

std::optional<std::string_view> convert_numeric_string(std::string_view text,
                                                       const NumberConversionConfig* formats,
                                                       std::string& scratch) {
  // Returning the text itself keeps every digit: 9007199254740993 would become 9007199254740992 on
  // its way through a double.
  if (is_canonical_integer(text)) return text;
  const std::optional<double> value = parse_numeric_string(text, formats);
  if (!value) return std::nullopt;
  // Suffixes and fractions can still yield an infinity, as "1e308K" does; it is declined here.
  const std::optional<ShortText> json = number_to_json_text(*value);
  if (!json) return std::nullopt;
  // text may lie in scratch, so scratch is overwritten only after the last read of text.
  scratch.assign(json->view());
  return std::string_view(scratch);
}

std::optional<ShortText> number_to_json_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  ShortText out;
  if (value == std::trunc(value)) {
    // The upper bound is exclusive because 2^63 itself does not fit in an int64_t and casting it
    // would be undefined. Integral values lose their float spelling here: "1e3" is written as 1000
    // and a negative zero as 0.
    if (value >= -kTwoTo63 && value < kTwoTo63) {
      out.commit(
          std::to_chars(out.tail(), out.end_of_storage(), static_cast<std::int64_t>(value)).ptr);
      return out;
    }
    if (value >= kTwoTo63 && value < kTwoTo64) {
      out.commit(
          std::to_chars(out.tail(), out.end_of_storage(), static_cast<std::uint64_t>(value)).ptr);
      return out;
    }
  }
  // Not an integer in 64-bit range, so never written with the ".0" of an
  // integral float: a fraction, or an exponent past 15.
  JsonDoubleBuffer buffer;
  out.append(format_json_double(value, buffer));
  return out;
}

}  // namespace plyfold
