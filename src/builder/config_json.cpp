#include "builder/config_json.h"

#include <bitset>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tape/json_text.h"

namespace plyfold {
namespace {

// ---------------------------------------------------------------------------
// The members of the text. Each names where its value lives in a Config, and
// the type of that pointer decides how the value is read and written. The
// reader, its field checks and the writer all work from these tables, so a
// new option is one more row.

// How a record may be written: its name in messages, its members (in the
// order they are written and listed in messages), and how many values its
// array form needs at least.
template <class Member>
struct RecordShape {
  std::string_view name;
  std::span<const Member> members;
  size_t min_array_values;
};

// A member of a nested conversion record. Null leaves the record's default.
template <class Record>
struct SettingMember {
  std::string_view name;
  std::variant<bool Record::*, TextList Record::*> field;
};

template <class Record>
using NestedShape = RecordShape<SettingMember<Record>>;

// A nested conversion record, and its category's switch, which a record
// given in the text turns off.
template <class Record>
struct Nested {
  Record ConversionSettings::*settings;
  bool ConversionSettings::*enabled;
  const NestedShape<Record>* shape;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class Record>
Nested(Record ConversionSettings::*, bool ConversionSettings::*, const NestedShape<Record>*)
    -> Nested<Record>;

// auto_convert_types: sets the four conversion switches, is not kept itself,
// and is always written as null.
struct AutoConvert {};

// A member of the whole record. A field of Config given as null keeps its
// default; of the texts and lists, only the separator may be null.
struct ConfigMember {
  std::string_view name;
  std::variant<std::optional<OperationMode> Config::*, std::string Config::*, bool Config::*,
               RuleList Config::*, TextList Config::*, uint64_t Config::*,
               std::optional<uint64_t> Config::*, AutoConvert, bool ConversionSettings::*,
               Nested<DateConversionConfig>, Nested<NullConversionConfig>,
               Nested<BooleanConversionConfig>, Nested<NumberConversionConfig>>
      field;
};

constexpr SettingMember<DateConversionConfig> kDateMembers[] = {
    {"normalize_to_utc", &DateConversionConfig::normalize_to_utc},
    {"assume_utc_for_naive", &DateConversionConfig::assume_utc_for_naive},
};
constexpr SettingMember<NullConversionConfig> kNullMembers[] = {
    {"extra_tokens", &NullConversionConfig::extra_tokens},
};
constexpr SettingMember<BooleanConversionConfig> kBooleanMembers[] = {
    {"extra_true_tokens", &BooleanConversionConfig::extra_true_tokens},
    {"extra_false_tokens", &BooleanConversionConfig::extra_false_tokens},
};
constexpr SettingMember<NumberConversionConfig> kNumberMembers[] = {
    {"currency", &NumberConversionConfig::currency},
    {"percent", &NumberConversionConfig::percent},
    {"basis_points", &NumberConversionConfig::basis_points},
    {"suffixes", &NumberConversionConfig::suffixes},
    {"fractions", &NumberConversionConfig::fractions},
    {"radix", &NumberConversionConfig::radix},
};

// The array forms of the date and number records need all their values; the
// token lists of the other two may be left out.
constexpr NestedShape<DateConversionConfig> kDateShape{"struct DateConversionConfigWire",
                                                       kDateMembers, std::size(kDateMembers)};
constexpr NestedShape<NullConversionConfig> kNullShape{"struct NullConversionConfigWire",
                                                       kNullMembers, 0};
constexpr NestedShape<BooleanConversionConfig> kBooleanShape{"struct BooleanConversionConfigWire",
                                                             kBooleanMembers, 0};
constexpr NestedShape<NumberConversionConfig> kNumberShape{
    "struct NumberConversionConfigWire", kNumberMembers, std::size(kNumberMembers)};

constexpr ConfigMember kConfigMembers[] = {
    {"mode", &Config::mode},
    {"separator", &Config::separator},
    {"lowercase_keys", &Config::lowercase_keys},
    {"key_replacements", &Config::key_replacements},
    {"value_replacements", &Config::value_replacements},
    {"key_exclusions", &Config::key_exclusions},
    {"value_exclusions", &Config::value_exclusions},
    {"remove_empty_strings", &Config::remove_empty_strings},
    {"remove_nulls", &Config::remove_nulls},
    {"remove_empty_objects", &Config::remove_empty_objects},
    {"remove_empty_arrays", &Config::remove_empty_arrays},
    {"handle_key_collision", &Config::handle_key_collision},
    {"auto_convert_types", AutoConvert{}},
    {"convert_dates", &ConversionSettings::convert_dates},
    {"date_conversion_config", Nested{&ConversionSettings::date_conversion_config,
                                      &ConversionSettings::convert_dates, &kDateShape}},
    {"convert_nulls", &ConversionSettings::convert_nulls},
    {"null_conversion_config", Nested{&ConversionSettings::null_conversion_config,
                                      &ConversionSettings::convert_nulls, &kNullShape}},
    {"convert_booleans", &ConversionSettings::convert_booleans},
    {"boolean_conversion_config", Nested{&ConversionSettings::boolean_conversion_config,
                                         &ConversionSettings::convert_booleans, &kBooleanShape}},
    {"convert_numbers", &ConversionSettings::convert_numbers},
    {"number_conversion_config", Nested{&ConversionSettings::number_conversion_config,
                                        &ConversionSettings::convert_numbers, &kNumberShape}},
    {"parallel_threshold", &Config::parallel_threshold},
    {"num_threads", &Config::num_threads},
    {"nested_parallel_threshold", &Config::nested_parallel_threshold},
    {"max_array_index", &Config::max_array_index},
};
constexpr size_t kConfigMemberCount = std::size(kConfigMembers);
constexpr RecordShape<ConfigMember> kConfigShape{"struct Config", kConfigMembers,
                                                 kConfigMemberCount};

// The unsigned machine-word integer as the reader names it in messages.
constexpr std::string_view kCountName = "usize";

// Lambdas overloaded into one visitor.
template <class... Visit>
struct Overloaded : Visit... {
  using Visit::operator()...;
};
template <class... Visit>
Overloaded(Visit...) -> Overloaded<Visit...>;

std::string_view mode_name(OperationMode mode) {
  switch (mode) {
    case OperationMode::Flatten: return "flatten";
    case OperationMode::Unflatten: return "unflatten";
    case OperationMode::Normal: return "normal";
  }
  return "flatten";
}

// ---------------------------------------------------------------------------
// Writing.

class ConfigWriter {
 public:
  void begin_object() {
    out_ += '{';
    first_ = true;
  }
  void end_object() {
    out_ += '}';
    first_ = false;
  }

  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
  }
  void null() { out_ += "null"; }

  void value(bool on) { out_ += on ? "true" : "false"; }
  void value(uint64_t count) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    out_.append(digits, end);
  }
  void value(const std::optional<uint64_t>& count) {
    if (count) {
      value(*count);
    } else {
      null();
    }
  }
  void value(const std::optional<OperationMode>& mode) {
    if (mode) {
      append_json_string(out_, mode_name(*mode));
    } else {
      null();
    }
  }
  void value(const std::string& text) { append_json_string(out_, text); }
  void value(const TextList& values) {
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      append_json_string(out_, values[i]);
    }
    out_ += ']';
  }
  void value(const RuleList& rules) {
    out_ += '[';
    for (size_t i = 0; i < rules.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += '[';
      append_json_string(out_, rules[i].first);
      out_ += ',';
      append_json_string(out_, rules[i].second);
      out_ += ']';
    }
    out_ += ']';
  }
  template <class Record>
  void value(const Record& record, const NestedShape<Record>& shape) {
    begin_object();
    for (const SettingMember<Record>& member : shape.members) {
      key(member.name);
      std::visit([&](auto field) { value(record.*field); }, member.field);
    }
    end_object();
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Reading.

// What the reader keeps aside until the whole text has been read (see
// settle()).
struct Deferred {
  std::optional<std::string> mode;
  std::optional<bool> auto_convert_types;
  std::vector<bool ConversionSettings::*> switched_off;               // by the nested records given
  std::vector<std::pair<bool ConversionSettings::*, bool>> switches;  // as given
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Member>
std::string expected_names(const RecordShape<Member>& shape) {
  auto quoted = [&](size_t i) { return "`" + std::string(shape.members[i].name) + "`"; };
  if (shape.members.size() == 1) return quoted(0);
  if (shape.members.size() == 2) return quoted(0) + " or " + quoted(1);
  std::string text = "one of ";
  for (size_t i = 0; i < shape.members.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(i);
  }
  return text;
}

struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double float_value = 0;
};

std::string float_text(double value) {
  char digits[64];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string text(digits, end);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A string as it is shown inside "invalid type" messages.
std::string quoted_found_string(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (char c : value) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (byte < 0x20) {
          text += "\\u{";
          if (byte >= 0x10) text += kHex[byte >> 4];
          text += kHex[byte & 0xF];
          text += '}';
        } else {
          text += c;
        }
    }
  }
  text += '"';
  return text;
}

// The configuration reader. Every read_* function returns false once a fault
// has been recorded; the fault's message then carries its position. The
// format's nesting is fixed (at most three levels), and a value of the wrong
// kind is reported at its first token, so the reader never descends into
// arbitrary nested values.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  // Reads the members into `config`, keeping aside what settle() finishes.
  bool read(Config& config, Deferred& deferred) {
    bool present = false;
    if (!read_record(kConfigShape, false, present, [&](size_t index) {
          return read_config_member(kConfigMembers[index], config, deferred);
        })) {
      return false;
    }
    skip_whitespace();
    if (pos_ < text_.size()) return fail_at_char("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // --- faults -------------------------------------------------------------

  // Records `message` with the position after the first `consumed` bytes.
  bool fail_with_position(std::string_view message, size_t consumed) {
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < consumed && i < text_.size(); ++i) {
      unsigned char byte = static_cast<unsigned char>(text_[i]);
      if (byte == '\n') {
        ++line;
        column = 0;
      } else if ((byte & 0xC0) != 0x80) {
        ++column;
      }
    }
    error_ = std::string(message) + " at line " + std::to_string(line) + " column " +
             std::to_string(column);
    return false;
  }
  // A fault found after what has been consumed (end of text, wrong kinds).
  bool fail(std::string_view message) { return fail_with_position(message, pos_); }
  // A fault at the character under the cursor.
  bool fail_at_char(std::string_view message) {
    return fail_with_position(message, pos_ < text_.size() ? pos_ + 1 : pos_);
  }

  // --- characters ---------------------------------------------------------

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Skips whitespace before a value; false at the end of the text.
  bool begin_value() {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    return true;
  }

  // --- scalars ------------------------------------------------------------

  bool read_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != expected) return fail_at_char("expected ident");
      ++pos_;
    }
    return true;
  }

  // Reads the four hex digits after "\u".
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const int digit = hex_digit(peek());
      if (digit < 0) return fail_at_char("unexpected end of hex escape");
      out = out * 16 + static_cast<uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // Reads a \u escape (the cursor is after the "u"), pairing surrogates.
  bool read_unicode_escape(std::string& out) {
    uint32_t code = 0;
    if (!read_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("invalid unicode code point");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        bool cut_short = pos_ + 2 > text_.size() && (at_end() || peek() == '\\');
        return fail(cut_short ? "EOF while parsing a string"
                              : "lone leading surrogate in hex escape");
      }
      pos_ += 2;
      uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // Reads a string; the cursor is on its opening quote.
  bool read_string_token(std::string& out) {
    ++pos_;
    out.clear();
    size_t run = pos_;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_.data() + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail_at_char("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char escape = peek();
      ++pos_;
      if (const char simple = simple_escape(escape)) {
        out += simple;
      } else if (escape == 'u') {
        if (!read_unicode_escape(out)) return false;
      } else {
        return fail("invalid escape");
      }
      run = pos_;
    }
  }

  bool read_digits() {
    if (at_end() || !is_digit(peek())) return fail_at_char("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  // Reads a number; the cursor is on "-" or a digit.
  bool read_number_token(Number& out) {
    size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(peek())) return fail_at_char("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      read_digits();
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!read_digits()) return false;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!read_digits()) return false;
      is_float = true;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    if (!is_float) {
      if (!negative) {
        auto [end, ec] =
            std::from_chars(token.data(), token.data() + token.size(), out.unsigned_value);
        if (ec == std::errc()) {
          out.kind = Number::Kind::Unsigned;
          return true;
        }
      } else {
        auto [end, ec] =
            std::from_chars(token.data(), token.data() + token.size(), out.negative_value);
        if (ec == std::errc()) {
          out.kind = Number::Kind::Negative;
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are read as doubles.
    std::string copy(token);
    errno = 0;
    double value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return fail("number out of range");
    out.kind = Number::Kind::Float;
    out.float_value = value;
    return true;
  }

  // Describes (and consumes) the value under the cursor for an "invalid
  // type" message. Arrays and objects are described by their first token.
  bool describe_found(std::string& found) {
    char c = peek();
    switch (c) {
      case '{':
        ++pos_;
        found = "map";
        return true;
      case '[':
        ++pos_;
        found = "sequence";
        return true;
      case 'n': found = "null"; return read_literal("null");
      case 't': found = "boolean `true`"; return read_literal("true");
      case 'f': found = "boolean `false`"; return read_literal("false");
      case '"': {
        std::string value;
        if (!read_string_token(value)) return false;
        found = "string " + quoted_found_string(value);
        return true;
      }
      default: break;
    }
    if (c == '-' || is_digit(c)) {
      Number number;
      if (!read_number_token(number)) return false;
      switch (number.kind) {
        case Number::Kind::Unsigned:
          found = "integer `" + std::to_string(number.unsigned_value) + "`";
          break;
        case Number::Kind::Negative:
          found = "integer `" + std::to_string(number.negative_value) + "`";
          break;
        case Number::Kind::Float: found = "floating point `" + float_text(number.float_value) + "`";
      }
      return true;
    }
    return fail_at_char("expected value");
  }

  bool type_error(std::string_view expected) {
    std::string found;
    if (!describe_found(found)) return false;
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  // --- typed values -------------------------------------------------------
  // A null accepted as a value leaves `out` (a plain value or an optional)
  // as it is.

  template <class Bool>
  bool read_bool(Bool& out) {
    if (!begin_value()) return false;
    char c = peek();
    if (c == 't' || c == 'f') {
      out = c == 't';
      return read_literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return read_literal("null");
    return type_error("a boolean");
  }

  template <class String>
  bool read_string(String& out, bool null_allowed) {
    if (!begin_value()) return false;
    char c = peek();
    if (c == '"') {
      std::string value;
      if (!read_string_token(value)) return false;
      out = std::move(value);
      return true;
    }
    if (c == 'n' && null_allowed) return read_literal("null");
    return type_error("a string");
  }

  template <class Count>
  bool read_count(Count& out) {
    if (!begin_value()) return false;
    char c = peek();
    if (c == 'n') return read_literal("null");
    if (c != '-' && !is_digit(c)) return type_error(kCountName);
    Number number;
    if (!read_number_token(number)) return false;
    switch (number.kind) {
      case Number::Kind::Unsigned: out = number.unsigned_value; return true;
      case Number::Kind::Negative:
        if (number.negative_value == 0) {
          out = 0;
          return true;
        }
        return fail("invalid value: integer `" + std::to_string(number.negative_value) +
                    "`, expected " + std::string(kCountName));
      case Number::Kind::Float:
        return fail("invalid type: floating point `" + float_text(number.float_value) +
                    "`, expected " + std::string(kCountName));
    }
    return true;
  }

  // Reads the elements of an array whose "[" has been consumed. At most
  // `max_values` elements (more are trailing characters), at least
  // `min_values` (fewer fail with "invalid length N, expected <expected>").
  template <class Element>
  bool read_elements(size_t min_values, size_t max_values, std::string_view expected,
                     Element&& element) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a list");
    size_t count = 0;
    if (peek() != ']') {
      while (true) {
        if (count == max_values) return fail_at_char("trailing characters");
        if (!element(count)) return false;
        ++count;
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') break;
        if (peek() != ',') return fail_at_char("expected `,` or `]`");
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') return fail_at_char("trailing comma");
      }
    }
    ++pos_;  // the closing bracket
    if (count < min_values) {
      return fail("invalid length " + std::to_string(count) + ", expected " +
                  std::string(expected));
    }
    return true;
  }

  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  bool read_text_list(TextList& out) {
    if (!begin_value()) return false;
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    out.clear();
    return read_elements(0, kUnbounded, "",
                         [&](size_t) { return read_string(out.emplace_back(), false); });
  }

  bool read_rule(std::pair<std::string, std::string>& rule) {
    if (!begin_value()) return false;
    if (peek() != '[') return type_error("a tuple of size 2");
    ++pos_;
    return read_elements(2, 2, "a tuple of size 2", [&](size_t index) {
      return read_string(index == 0 ? rule.first : rule.second, false);
    });
  }

  bool read_rule_list(RuleList& out) {
    if (!begin_value()) return false;
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    out.clear();
    return read_elements(0, kUnbounded, "", [&](size_t) { return read_rule(out.emplace_back()); });
  }

  // The value of a member, by the type of its field.
  bool read_value(bool& out) { return read_bool(out); }
  bool read_value(std::string& out) { return read_string(out, true); }
  bool read_value(uint64_t& out) { return read_count(out); }
  bool read_value(std::optional<uint64_t>& out) { return read_count(out); }
  bool read_value(TextList& out) { return read_text_list(out); }
  bool read_value(RuleList& out) { return read_rule_list(out); }

  // --- records ------------------------------------------------------------

  // Reads the members of an object whose "{" has been consumed.
  template <class Member, class ReadMember>
  bool read_members(const RecordShape<Member>& shape, ReadMember&& member) {
    std::bitset<kConfigMemberCount> seen;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail_at_char("key must be a string");
      std::string name;
      if (!read_string_token(name)) return false;
      size_t index = 0;
      while (index < shape.members.size() && shape.members[index].name != name) ++index;
      if (index == shape.members.size()) {
        return fail("unknown field `" + name + "`, expected " + expected_names(shape));
      }
      if (seen[index]) return fail("duplicate field `" + name + "`");
      seen[index] = true;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail_at_char("expected `:`");
      ++pos_;
      if (!member(index)) return false;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_at_char("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == '}') return fail_at_char("trailing comma");
    }
  }

  // Reads a record as an object or in its array form. `present` tells
  // whether a record was given (false for an accepted null).
  template <class Member, class ReadMember>
  bool read_record(const RecordShape<Member>& shape, bool null_allowed, bool& present,
                   ReadMember&& member) {
    present = false;
    if (!begin_value()) return false;
    char c = peek();
    if (c == '{') {
      ++pos_;
      present = true;
      return read_members(shape, member);
    }
    if (c == '[') {
      ++pos_;
      present = true;
      std::string expected =
          std::string(shape.name) + " with " + std::to_string(shape.members.size()) + " elements";
      return read_elements(shape.min_array_values, shape.members.size(), expected, member);
    }
    if (c == 'n' && null_allowed) return read_literal("null");
    return type_error(shape.name);
  }

  // A nested record given in the text replaces `out` whole: the members it
  // leaves out take the record's defaults.
  template <class Record>
  bool read_nested(const NestedShape<Record>& shape, Record& out, bool& present) {
    Record record;
    if (!read_record(shape, true, present, [&](size_t index) {
          return std::visit([&](auto field) { return read_value(record.*field); },
                            shape.members[index].field);
        })) {
      return false;
    }
    if (present) out = std::move(record);
    return true;
  }

  bool read_config_member(const ConfigMember& member, Config& config, Deferred& deferred) {
    return std::visit(
        Overloaded{
            [&](std::optional<OperationMode> Config::*) {
              return read_string(deferred.mode, true);
            },
            [&](AutoConvert) { return read_bool(deferred.auto_convert_types); },
            [&](bool ConversionSettings::*field) {
              std::optional<bool> on;
              if (!read_bool(on)) return false;
              if (on) deferred.switches.emplace_back(field, *on);
              return true;
            },
            [&]<class Record>(const Nested<Record>& nested) {
              bool present = false;
              if (!read_nested(*nested.shape, config.conversion.*nested.settings, present)) {
                return false;
              }
              if (present) deferred.switched_off.push_back(nested.enabled);
              return true;
            },
            [&](auto field) { return read_value(config.*field); },
        },
        member.field);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

// Finishes a Config read from text. A mode name is checked only here, once
// the text is known to be well-formed. The conversion switches come out the
// same whatever the order of their members: auto_convert_types sets all
// four, a nested record given in the text then switches its category off,
// and the category's switch, when given, decides.
Result<Config> settle(Config config, const Deferred& deferred) {
  if (deferred.mode) {
    const std::string& mode = *deferred.mode;
    if (mode == "flatten") {
      config.mode = OperationMode::Flatten;
    } else if (mode == "unflatten") {
      config.mode = OperationMode::Unflatten;
    } else if (mode == "normal") {
      config.mode = OperationMode::Normal;
    } else {
      return config_error("unknown mode '" + mode +
                          "': expected 'flatten', 'unflatten', or 'normal'");
    }
  }
  ConversionSettings& c = config.conversion;
  if (deferred.auto_convert_types) {
    for (const ConfigMember& member : kConfigMembers) {
      if (auto* field = std::get_if<bool ConversionSettings::*>(&member.field)) {
        c.*(*field) = *deferred.auto_convert_types;
      }
    }
  }
  for (bool ConversionSettings::*field : deferred.switched_off) c.*field = false;
  for (auto [field, on] : deferred.switches) c.*field = on;
  return config;
}

}  // namespace

std::string write_config_json(const Config& config) {
  ConfigWriter w;
  w.begin_object();
  for (const ConfigMember& member : kConfigMembers) {
    w.key(member.name);
    std::visit(Overloaded{
                   [&](AutoConvert) { w.null(); },
                   [&](bool ConversionSettings::*field) { w.value(config.conversion.*field); },
                   [&]<class Record>(const Nested<Record>& nested) {
                     w.value(config.conversion.*nested.settings, *nested.shape);
                   },
                   [&](auto field) { w.value(config.*field); },
               },
               member.field);
  }
  w.end_object();
  return w.take();
}

Result<Config> read_config_json(std::string_view text) {
  Config config = default_config();
  Deferred deferred;
  ConfigReader reader(text);
  if (!reader.read(config, deferred)) return input_error("invalid config JSON: " + reader.error());
  return settle(std::move(config), deferred);
}

}  // namespace plyfold
