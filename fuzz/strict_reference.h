// The strict reading the JSON harnesses hold plyfold's to: simdjson's DOM
// parser (Debian's libsimdjson-dev, linked into those harnesses only), which
// checks the whole grammar of RFC 8259, a scalar root included, and refuses
// anything but whitespace after the root value.
//
// plyfold accepts two things on purpose that simdjson 3.0.1 refuses, and
// comparable_text rewrites them, and nothing else, before simdjson reads a
// text, so that both sides answer the same question:
//
// - A lone surrogate escape: "\uD800" without a low surrogate escape right
//   after it, a low one "\uDC00" without a high one right before it, and a
//   high one followed by any other escape ("\uD800\u0041"). simdjson refuses
//   each with STRING_ERROR and accepts a proper pair ("\uD800\uDC00"); the
//   engines keep a lone one and write it back as the same escape. Its four
//   hex digits become FFFD, which changes no string's bounds.
// - A number that is grammatical but out of range: an integer (no fraction,
//   no exponent) below -2^63 or above 2^64-1, and a number whose nearest
//   double is infinite (1e400, -1.8e308). simdjson refuses each with
//   NUMBER_ERROR (3.0.1 has no separate error for big integers), while it
//   accepts one that underflows to zero (1e-400) and one of any number of
//   digits that a double holds. plyfold keeps numbers as they are written.
//   Such a token becomes 0, and only when simdjson refuses it alone with
//   NUMBER_ERROR, so a number it would accept is never hidden from it.
//
// The rewrite follows JSON's own lexing, which needs no grammar: an unescaped
// quote always opens or closes a string, and inside one a backslash always
// takes the next byte (and a \u its four hex digits). Outside strings a
// maximal run of number bytes is a whole number token in every valid text,
// and putting 0 in place of a grammatical number cannot make an invalid text
// valid, since the grammar treats all number tokens alike.
#pragma once

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzzing {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

inline bool starts_with_bom(std::string_view text) { return text.starts_with(kByteOrderMark); }

inline bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool is_blank(std::string_view text) {
  for (char c : text) {
    if (!is_json_whitespace(c)) return false;
  }
  return true;
}

namespace detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at text[at], if one is there.
inline std::optional<uint32_t> unicode_escape(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<uint32_t>(digit);
  }
  return unit;
}

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The bytes a number token is made of.
inline bool is_number_byte(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// RFC 8259's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool is_grammatical_number(std::string_view token) {
  size_t i = 0;
  const size_t n = token.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && is_digit(token[i])) ++i;
    return i > start;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// For a grammatical number: an integer outside [-2^63, 2^64-1], or a value
// whose nearest double is infinite.
inline bool is_out_of_range(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const bool negative = token[0] == '-';
    const std::string_view magnitude = negative ? token.substr(1) : token;
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return magnitude.size() > limit.size() ||
           (magnitude.size() == limit.size() && magnitude > limit);
  }
  const std::string copy(token);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

}  // namespace detail

// Reads texts with simdjson's DOM parser, its nesting limit raised to the
// length of the text (each level takes a byte), so depth never decides.
class StrictReference {
 public:
  simdjson::error_code parse(std::string_view text) {
    if (text.size() + 1 > parser_.max_depth()) {
      if (parser_.allocate(text.size(), text.size() + 1) != simdjson::SUCCESS) __builtin_trap();
    }
    const simdjson::padded_string padded(text);
    return parser_.parse(padded).error();
  }

  // The text as simdjson should read it to answer as plyfold does (see the
  // top of this file).
  std::string comparable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (in_string) {
        if (c == '"') {
          in_string = false;
        } else if (c == '\\') {
          const std::optional<uint32_t> unit = detail::unicode_escape(text, i);
          if (!unit) {  // a two-byte escape, valid or not, or a bad \u
            out.append(text.substr(i, 2));
            i += 2;
            continue;
          }
          if (detail::is_high_surrogate(*unit)) {
            const std::optional<uint32_t> low = detail::unicode_escape(text, i + 6);
            if (low && detail::is_low_surrogate(*low)) {
              out.append(text.substr(i, 12));
              i += 12;
              continue;
            }
          }
          out.append(detail::is_high_surrogate(*unit) || detail::is_low_surrogate(*unit)
                         ? std::string_view("\\uFFFD")
                         : text.substr(i, 6));
          i += 6;
          continue;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (detail::is_number_byte(c)) {
        size_t end = i;
        while (end < text.size() && detail::is_number_byte(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        const bool excluded = detail::is_grammatical_number(token) &&
                              detail::is_out_of_range(token) &&
                              parse(token) == simdjson::NUMBER_ERROR;
        out.append(excluded ? std::string_view("0") : token);
        i = end;
        continue;
      }
      out.push_back(c);
      ++i;
    }
    return out;
  }

  // simdjson's verdict on text, with the differences above left out.
  simdjson::error_code verdict(std::string_view text) { return parse(comparable_text(text)); }

 private:
  simdjson::dom::parser parser_;
};

// The harness's only parser: its buffers are kept from input to input.
inline StrictReference& strict_reference() {
  static StrictReference reference;
  return reference;
}

}  // namespace fuzzing
