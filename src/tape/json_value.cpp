/*
 * Turns JSON text into a tree of values and turns such a tree back into compact text. Reading is a
 * single forward pass: one position moves through the text, read_value picks a reader from the
 * first byte, and arrays and objects recurse back into it. A step that fails records a message,
 * leaves the position at the fault and returns false, which every caller passes straight up until
 * read() builds the error from both. Writing walks the finished tree with its own stack of frames
 * and leaves quoting and float digits to the helpers of json_text.
 */
#include "tape/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tape/json_text.h"

namespace plyfold {
namespace {

// Levels of arrays and objects, counted from 1 at the outermost: 128 nested brackets are read, the
// 129th is an error. This bounds the reader's recursion, and the number is also spelled out in the
// two error messages, so all three change together.
constexpr int kMaxDepth = 128;

// Exponents are read up to this and no further: with digit counts bounded by
// the 4 GiB input limit, any larger exponent gives the same verdict.
constexpr int64_t kExponentCap = 1'000'000'000'000'000;

// Recursive-descent reader; depth is bounded by kMaxDepth.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  Result<JsonValue> read() {
    JsonValue value;
    skip_whitespace();
    if (!read_value(value, 0)) return fail();
    skip_whitespace();
    if (pos_ < text_.size()) {
      message_ = "JSON has non-whitespace trailing characters after the value";
      return fail();
    }
    return value;
  }

 private:
  // The position is read here, after the failure, so no step may move pos_ once it has called
  // error() unless the new place is the one to report.
  CoreError fail() {
    return syntax_error(ErrorKind::JsonParse, message_, text_, std::min(pos_, text_.size()));
  }

  // Returns false so that a step can record its message and fail in one return statement.
  bool error(const char* message) {
    message_ = message;
    return false;
  }

  void skip_whitespace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }

  // Expects pos_ on the first byte of the value, with whitespace already skipped. depth is the
  // number of containers around the value, and only a bracket adds to it, so a scalar inside 128
  // arrays is still accepted. value is assigned only on success.
  bool read_value(JsonValue& value, int depth) {
    if (at_end()) return error("EOF while parsing");
    char c = text_[pos_];
    switch (c) {
      case '{': return read_object(value, depth + 1);
      case '[': return read_array(value, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        value.data = std::move(text);
        return true;
      }
      case 't': return read_literal("true", value, JsonValue{true});
      case 'f': return read_literal("false", value, JsonValue{false});
      case 'n': return read_literal("null", value, JsonValue{JsonValue::Null{}});
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(value);
        return error("Invalid JSON value");
    }
  }

  // Only the word itself is compared, not what follows it. For "nullx" this succeeds and leaves
  // pos_ on the x, which the caller then rejects as trailing text or as a missing ',' or bracket.
  bool read_literal(std::string_view word, JsonValue& value, JsonValue literal) {
    if (text_.substr(pos_, word.size()) != word) {
      return error("Invalid literal (`true`, `false`, or a `null`) while parsing");
    }
    pos_ += word.size();
    value = std::move(literal);
    return true;
  }

  // Checks the grammar by hand first, noting where the parts lie, and only then converts the whole
  // span from start to pos_. The checks come first because from_chars would stop quietly at the
  // first byte it cannot use, and would accept forms such as 01 that JSON forbids.
  bool read_number(JsonValue& value) {
    size_t start = pos_;
    bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return error("Invalid number");
    const size_t mantissa = pos_;
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(text_[pos_])) return error("Invalid number");
    } else {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    // Leaves out the sign but counts a lone leading 0, so it is also the index of the '.' within
    // the mantissa, when there is one.
    const size_t integer_digits = pos_ - mantissa;
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return error("Invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const size_t mantissa_end = pos_;
    int64_t exponent = 0;
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      bool negative_exponent = false;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        negative_exponent = text_[pos_] == '-';
        ++pos_;
      }
      if (at_end() || !is_digit(text_[pos_])) return error("Invalid number");
      while (!at_end() && is_digit(text_[pos_])) {
        // The test comes before the multiplication, so the largest value reached is just under
        // 10^16, far from overflowing int64_t. Digits beyond the cap are still consumed, since the
        // number must be passed over whole.
        if (exponent < kExponentCap) exponent = exponent * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (negative_exponent) exponent = -exponent;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Integers without a minus sign are stored as uint64_t and those with one as int64_t, so 5 and
    // -5 hold different alternatives of the variant. One that does not fit falls through to the
    // double below: 18446744073709551616, one past the unsigned maximum, becomes
    // 18446744073709551616.0.
    if (integral) {
      if (negative) {
        int64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc()) {
          value.data = number;
          return true;
        }
      } else {
        uint64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc()) {
          value.data = number;
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits: the nearest double,
    // correctly rounded by from_chars, subnormals included. A value that
    // rounds to zero or to infinity is reported as a range error, and the
    // value from_chars leaves then is not the answer: the decimal magnitude
    // of the first significant digit tells the two apart.
    double number = 0;
    auto result = std::from_chars(first, last, number);
    if (result.ec == std::errc::result_out_of_range) {
      const std::string_view digits = text_.substr(mantissa, mantissa_end - mantissa);
      const size_t leading = digits.find_first_not_of("0.");
      // 12.5 has magnitude 1, 0.0125 has -2; all-zero digits cannot overflow.
      int64_t magnitude = -1;
      if (leading != std::string_view::npos) {
        // With 12.5 there are two integer digits and the first significant one is at index 0,
        // giving 2 - 0 - 1 = 1. With 0.0125 it is at index 3 after one integer digit, giving 1 - 3
        // = -2; the '.' takes up an index, so no further 1 is subtracted. The exponent is then
        // added: 1e400 gives 400 and is an error, 1e-400 gives -400 and reads as zero.
        magnitude = leading < integer_digits
                        ? static_cast<int64_t>(integer_digits - leading) - 1
                        : static_cast<int64_t>(integer_digits) - static_cast<int64_t>(leading);
        magnitude += exponent;
      }
      if (magnitude >= 0) return error("Number is bigger than the maximum value of its type");
      number = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || !std::isfinite(number)) {
      return error("Number is bigger than the maximum value of its type");
    }
    value.data = number;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Moves digit by digit, so that a bad digit is reported at its own position, and a text that
  // ends too early at its end.
  bool read_hex4(uint32_t& unit) {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return error("EOF while parsing");
    }
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      int digit = hex_digit(text_[pos_]);
      if (digit < 0) return error("Invalid escape chars");
      unit = (unit << 4) | static_cast<uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  bool read_unicode_escape(std::string& out) {
    uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    // A high surrogate followed by an escaped low one is one character. A
    // lone surrogate is kept as the three-byte form of its code unit, as the
    // tape's decoder keeps it, which the writers turn back into the same \u
    // escape.
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u" &&
        pos_ + 6 <= text_.size()) {
      // The qualified name is needed because the member read_hex4 hides the namespace's function.
      // That one leaves pos_ alone, so a second escape that is not a low surrogate stays unread
      // and read_string handles it as an escape of its own. The length test above guarantees its
      // four readable bytes.
      const int32_t low = plyfold::read_hex4(text_.data() + pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      }
    }
    append_utf8(out, unit);
    return true;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  size_t utf8_length() const {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text_[pos_ + k]); };
    unsigned char c = byte(0);
    // Lead bytes below 0xC2 are continuation bytes or would start an overlong two-byte form; those
    // from 0xF5 up would exceed U+10FFFF.
    size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n == 0 || pos_ + n > text_.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
      if ((byte(k) & 0xC0) != 0x80) return 0;
    }
    if (n == 3 && ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && byte(1) < 0x90) || (c == 0xF4 && byte(1) >= 0x90))) return 0;
    return n;
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) return error("EOF while parsing");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return error("Control character found while parsing a string");
      if (c == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = utf8_length();
      if (n == 0) return error("Invalid UTF-8 characters in json");
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  bool read_escape(std::string& out) {
    ++pos_;
    if (at_end()) return error("EOF while parsing");
    const char letter = text_[pos_++];
    if (const char simple = simple_escape(letter)) {
      out += simple;
      return true;
    }
    if (letter == 'u') return read_unicode_escape(out);
    // Steps back so that the error points at the letter after the backslash, not past it.
    --pos_;
    return error("Invalid escape chars");
  }

  bool read_array(JsonValue& value, int depth) {
    if (depth > kMaxDepth) {
      return error("Encountered nesting of JSON maps and arrays more than 128 layers deep");
    }
    ++pos_;
    JsonArray items;
    skip_whitespace();
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      value.data = std::move(items);
      return true;
    }
    while (true) {
      skip_whitespace();
      // An empty array has returned already, so a ']' here can only follow a comma.
      if (!at_end() && text_[pos_] == ']' && !items.empty()) {
        return error("JSON has a comma after the last value in an array or object");
      }
      // The element is read in place. Deeper calls fill vectors of their own, so the reference to
      // items.back() stays valid throughout.
      items.emplace_back();
      if (!read_value(items.back(), depth)) return false;
      skip_whitespace();
      if (at_end()) return error("EOF while parsing");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != ']') {
        return error("Expected this character to be either a ',' or a ']' while parsing");
      }
      ++pos_;
      value.data = std::move(items);
      return true;
    }
  }

  bool read_object(JsonValue& value, int depth) {
    if (depth > kMaxDepth) {
      return error("Encountered nesting of JSON maps and arrays more than 128 layers deep");
    }
    ++pos_;
    JsonObject members;
    skip_whitespace();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      value.data = std::move(members);
      return true;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return error("EOF while parsing");
      if (text_[pos_] == '}' && !members.empty()) {
        return error("JSON has a comma after the last value in an array or object");
      }
      if (text_[pos_] != '"') return error("Expected this character to be '\"' or '}'");
      std::string key;
      if (!read_string(key)) return false;
      skip_whitespace();
      if (at_end()) return error("EOF while parsing");
      if (text_[pos_] != ':') return error("Expected this character to be a ':' while parsing");
      ++pos_;
      skip_whitespace();
      JsonValue member;
      if (!read_value(member, depth)) return false;
      insert_member(members, std::move(key), std::move(member));
      skip_whitespace();
      if (at_end()) return error("EOF while parsing");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != '}') {
        return error("Expected this character to be either a ',' or a '}' while parsing");
      }
      ++pos_;
      value.data = std::move(members);
      return true;
    }
  }

  static void insert_member(JsonObject& members, std::string key, JsonValue value) {
    // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3} yields
    // a as 3, then b.
    for (auto& member : members) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  // Borrowed, so the text must outlive the reader; the values built from it own their strings.
  std::string_view text_;
  size_t pos_ = 0;
  std::string message_;
};

// Writes values with an explicit stack so nesting depth never costs native stack.
struct WriteFrame {
  // Points into the tree being written, which must not change until the writing is done.
  const JsonValue* value;
  size_t next;  // next child to write
};

void write_scalar(std::string& out, const JsonValue& value) {
  const auto& data = value.data;
  if (std::holds_alternative<JsonValue::Null>(data)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&data)) {
    out += *b ? "true" : "false";
  } else if (const uint64_t* u = std::get_if<uint64_t>(&data)) {
    out += std::to_string(*u);
  } else if (const int64_t* i = std::get_if<int64_t>(&data)) {
    out += std::to_string(*i);
  } else if (const double* d = std::get_if<double>(&data)) {
    // Needs a finite value, which the reader guarantees for the numbers it produces.
    append_json_double(out, *d);
  } else if (const std::string* s = std::get_if<std::string>(&data)) {
    append_json_string(out, *s);
  }
}

}  // namespace

Result<JsonValue> read_json_value(std::string_view text) { return JsonReader(text).read(); }

void write_json_value(std::string& out, const JsonValue& root) {
  std::vector<WriteFrame> stack;
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    // This reference dies when push_back grows the stack, so next is advanced before the child is
    // pushed and frame is not used afterwards.
    WriteFrame& frame = stack.back();
    const auto& data = frame.value->data;
    if (const JsonArray* array = std::get_if<JsonArray>(&data)) {
      // The opening bracket comes before the size test, so an empty array passes through both in
      // one turn and gives "[]".
      if (frame.next == 0) out += '[';
      if (frame.next == array->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (frame.next > 0) out += ',';
      const JsonValue* child = &(*array)[frame.next++];
      stack.push_back({child, 0});
    } else if (const JsonObject* object = std::get_if<JsonObject>(&data)) {
      if (frame.next == 0) out += '{';
      if (frame.next == object->size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (frame.next > 0) out += ',';
      const auto& member = (*object)[frame.next++];
      // The key goes out as its value is pushed, so the next turn of the loop writes the value
      // right after the colon.
      append_json_string(out, member.first);
      out += ':';
      stack.push_back({&member.second, 0});
    } else {
      write_scalar(out, *frame.value);
      stack.pop_back();
    }
  }
}

}  // namespace plyfold
