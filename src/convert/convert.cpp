/*
 * Turns a text into the replacement a converted value needs (null, a boolean, a number or a quoted
 * date), or answers nullopt to leave it alone. convert_string trims the text and runs
 * convert_trimmed, with null settings selecting the compile-time categories. There the first byte
 * picks which readings are worth trying, and the first one to answer wins, in the order null,
 * boolean, date, number, extra tokens. conversion_may_accept_start applies the same first-byte
 * choice to the beginning of a text, so a new reading must be reflected in both. A computed answer
 * may be a view of the caller's scratch, so it lasts only until scratch next changes.
 */
#include "convert/convert.h"

#include "convert/dates.h"
#include "convert/numbers.h"
#include "convert/tokens.h"
#include "convert/white_space.h"

namespace plyfold {
namespace {

// The categories and settings as the AllDefaults path sees them: fixed at
// compile time, nothing to read.
struct DefaultCategories {
  static constexpr bool nulls() { return true; }
  static constexpr bool booleans() { return true; }
  static constexpr bool dates() { return true; }
  static constexpr bool numbers() { return true; }
  static constexpr const DateConversionConfig* date_settings() { return nullptr; }
  static constexpr const NumberConversionConfig* number_formats() { return nullptr; }
  static constexpr std::optional<std::string_view> extra_token(std::string_view) {
    return std::nullopt;
  }
};

// Offers the same member names as DefaultCategories, since convert_trimmed is compiled against
// either; a member added to one is needed in the other. It keeps a reference, so the settings must
// outlive it.
class ConfiguredCategories {
 public:
  explicit ConfiguredCategories(const ConversionSettings& settings) : settings_(settings) {}

  bool nulls() const { return settings_.convert_nulls; }
  bool booleans() const { return settings_.convert_booleans; }
  bool dates() const { return settings_.convert_dates; }
  bool numbers() const { return settings_.convert_numbers; }
  const DateConversionConfig* date_settings() const { return &settings_.date_conversion_config; }
  const NumberConversionConfig* number_formats() const {
    return &settings_.number_conversion_config;
  }

  // The extra tokens, compared byte for byte: nulls win over trues, trues
  // over falses.
  std::optional<std::string_view> extra_token(std::string_view text) const {
    // The tokens of a switched-off category are ignored: a text listed as both null and true
    // answers true when convert_nulls is off.
    if (nulls() && contains(settings_.null_conversion_config.extra_tokens, text)) {
      return kNullText;
    }
    if (booleans()) {
      const BooleanConversionConfig& extra = settings_.boolean_conversion_config;
      if (contains(extra.extra_true_tokens, text)) return kTrueText;
      if (contains(extra.extra_false_tokens, text)) return kFalseText;
    }
    return std::nullopt;
  }

 private:
  static bool contains(const TextList& tokens, std::string_view text) {
    for (const std::string& token : tokens) {
      if (token == text) return true;
    }
    return false;
  }

  const ConversionSettings& settings_;
};

// What the first byte of a trimmed text leaves possible. None rules out the built-in readings
// only; an extra token can still match.
enum class Readings { Boolean, NullThenBoolean, DateThenNumber, Number, None };

Readings readings_for(char first) {
  // These letters are picked out before the A to Z range test below, so a text led by one of them
  // is tried as a token and never as a number.
  switch (first) {
    case 'F':
    case 'O':
    case 'T':
    case 'Y':
    case 'f':
    case 'o':
    case 't':
    case 'y': return Readings::Boolean;
    case 'N':
    case 'n': return Readings::NullThenBoolean;
    case '$':
    case '(':
    case '+':
    case '-':
    case '.':
    case '[': return Readings::DateThenNumber;
    default: break;
  }
  if (first >= '0' && first <= '9') return Readings::DateThenNumber;
  // Where char is signed, bytes from 0x80 up are negative; without the cast they would fail this
  // test and end as None.
  if ((first >= 'A' && first <= 'Z') || static_cast<unsigned char>(first) >= 0x80) {
    return Readings::Number;
  }
  return Readings::None;
}

std::optional<std::string_view> boolean_text(std::string_view text) {
  const std::optional<bool> value = boolean_token(text);
  if (!value) return std::nullopt;
  return *value ? kTrueText : kFalseText;
}

// Copies a computed answer into scratch. The answer is complete before
// scratch is touched, so text that lies in scratch is never read after.
std::string_view keep_in_scratch(std::string_view answer, std::string& scratch) {
  scratch.assign(answer);
  return scratch;
}

// The text must be trimmed and not empty, as its first byte is read unchecked. A reading that
// declines falls through to the next: "No" is first tried as a null token, then as a boolean.
template <class Categories>
std::optional<std::string_view> convert_trimmed(std::string_view text, const Categories& categories,
                                                std::string& scratch) {
  const Readings readings = readings_for(text.front());
  if (readings == Readings::NullThenBoolean && categories.nulls() && is_null_token(text)) {
    return kNullText;
  }
  if ((readings == Readings::Boolean || readings == Readings::NullThenBoolean) &&
      categories.booleans()) {
    if (std::optional<std::string_view> answer = boolean_text(text)) return answer;
  }
  if (readings == Readings::DateThenNumber && categories.dates()) {
    const DateConversion date = convert_date_string(text, categories.date_settings());
    // KeepAsIs ends the whole conversion, so neither the number reading nor the extra tokens see
    // the text. A verdict other than this and Replace goes on to the number reading.
    if (date.verdict == DateVerdict::KeepAsIs) return std::nullopt;
    if (date.verdict == DateVerdict::Replace) {
      ShortText quoted;
      quoted.push_back('"');
      quoted.append(date.canonical.view());
      quoted.push_back('"');
      return keep_in_scratch(quoted.view(), scratch);
    }
  }
  // A letter or a non-ASCII character in front leaves a number only the
  // currency clean-up, so prose is declined before it is scanned.
  const bool number_possible =
      readings == Readings::DateThenNumber ||
      (readings == Readings::Number && may_be_letter_led_number(text, categories.number_formats()));
  if (number_possible && categories.numbers()) {
    // An answer here hides an extra token with the same text; only a declined number reaches the
    // extra tokens.
    std::optional<std::string_view> number =
        convert_numeric_string(text, categories.number_formats(), scratch);
    if (number) return number;
  }
  // The built-in tables were consulted above wherever a token can match
  // (every built-in token starts with F, N, O, T, Y or their lowercase), so
  // only the extra tokens remain.
  return categories.extra_token(text);
}

}  // namespace

// Off ignores the extra tokens, because extra_token consults them only while nulls or booleans are
// on.
ConversionMode conversion_mode(const ConversionSettings& s) {
  if (!s.convert_dates && !s.convert_nulls && !s.convert_booleans && !s.convert_numbers) {
    return ConversionMode::Off;
  }
  // The four switches are set explicitly, so the comparison doesn't depend on their initial
  // values; a difference in any other compared setting gives Configured.
  ConversionSettings defaults;
  defaults.convert_dates = true;
  defaults.convert_nulls = true;
  defaults.convert_booleans = true;
  defaults.convert_numbers = true;
  return s == defaults ? ConversionMode::AllDefaults : ConversionMode::Configured;
}

// False promises that convert_string would decline any text beginning with start; true only means
// it has to be asked. When in doubt the answer must be true, or convertible texts would be
// skipped.
bool conversion_may_accept_start(std::string_view start, const ConversionSettings* settings) {
  // Four bytes hold any White_Space character whole, and all that
  // may_be_letter_led_number reads.
  if (start.size() < kConversionStartBytes || leading_white_space_length(start) != 0) return true;
  // An extra token can begin with any byte, so the first byte rules nothing out once one is
  // listed.
  if (settings != nullptr && (!settings->null_conversion_config.extra_tokens.empty() ||
                              !settings->boolean_conversion_config.extra_true_tokens.empty() ||
                              !settings->boolean_conversion_config.extra_false_tokens.empty())) {
    return true;
  }
  switch (readings_for(start.front())) {
    case Readings::None: return false;
    case Readings::Number:
      return (settings == nullptr || settings->convert_numbers) &&
             may_be_letter_led_number(start,
                                      settings ? &settings->number_conversion_config : nullptr);
    case Readings::Boolean:
    case Readings::NullThenBoolean: return some_token_may_begin(start);
    case Readings::DateThenNumber: return true;
  }
  return true;
}

std::optional<std::string_view> convert_string(std::string_view text,
                                               const ConversionSettings* settings,
                                               std::string& scratch) {
  const std::string_view trimmed = trim_white_space(text);
  // White space alone is declined here, which also gives convert_trimmed the non-empty text it
  // needs.
  if (trimmed.empty()) return std::nullopt;
  if (settings == nullptr) return convert_trimmed(trimmed, DefaultCategories{}, scratch);
  return convert_trimmed(trimmed, ConfiguredCategories(*settings), scratch);
}

}  // namespace plyfold
