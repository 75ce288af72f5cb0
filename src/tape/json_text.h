// Reading and writing JSON text: the two string escapers, the escape
// primitives every reader shares, and the float form.
//
// escape_string_content is the engines' escaper (backspace and form feed as
// \u0008 / \u000c); append_json_string is the writer's (\b and \f). Both
// leave "/", 0x7F and non-ASCII bytes as they are. format_json_double writes
// the shortest round-trip digits, with a point or an exponent.
// has_long_digit_run tells a decoder of 64-bit integers the texts it cannot
// read.
//
// The three readers of escapes (the tape's lenient decoder, the strict
// reader of bare values and the configuration text's reader) differ in what
// they do with a bad escape, so each keeps its loop; what an escape means is
// decided here once: simple_escape for the one-letter escapes, hex_digit and
// read_hex4 for \u.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plyfold {

// Returns text when nothing needs escaping, else the escaped copy in scratch.
std::string_view escape_string_content(std::string_view text, std::string& scratch);

// True when escape_string_content would change text.
bool content_needs_escape(std::string_view text);

#if defined(__SSE2__)
// The bytes among the 16 at p that the escapers mark (below 0x20, '"', '\\'
// and 0xED, the lead byte of a lone surrogate's form), bit i for byte i.
inline unsigned escape_marks16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned c < 0x20 as a signed compare, both sides with the top bit flipped.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below_space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i marked =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, flip), below_space),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED)))));
  return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

// False when escape_string_content surely leaves text as it is: no byte
// below 0x20, no '"', '\\' or 0xED (which starts the form of a lone
// surrogate); true otherwise, also for an 0xED that starts an ordinary
// character. The bytes from text's start to readable_end (at or past its
// end) may be read: a text with 16 of them costs one load and no loop.
inline bool may_need_escape(std::string_view text, const char* readable_end) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
#if defined(__SSE2__)
  while (reinterpret_cast<const char*>(p) + 16 <= readable_end) {
    const unsigned mask = escape_marks16(p);
    if (end - p <= 16) return (mask & ((1u << (end - p)) - 1)) != 0;
    if (mask != 0) return true;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p < 0x20 || *p == '"' || *p == '\\' || *p == 0xED) return true;
  }
  return false;
}

// Appends the escaped content (no quotes) with the engines' escapes.
void append_escaped_content(std::string& out, std::string_view text);

// Appends text as a quoted JSON string with the writer's escapes.
void append_json_string(std::string& out, std::string_view text);

// True when text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// The shortest run of digits that has_long_digit_run reports: 19 digits is
// the shortest integer that may not fit 64 bits.
constexpr size_t kLongDigitRun = 19;

// True when text holds kLongDigitRun or more consecutive ASCII digits.
bool has_long_digit_run(std::string_view text);

// The value of a hex digit, or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte's hex digit value, or -1.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
  std::array<int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) values[c] = static_cast<int8_t>(hex_digit(static_cast<char>(c)));
  return values;
}();

// The code unit spelled by the four hex digits at p (four bytes must be
// readable there), or -1 when they are not all hex digits. Inline and by
// table: a text of escaped non-ASCII characters calls it for each of them.
inline int32_t read_hex4(const char* p) {
  auto at = [p](int k) {
    return static_cast<int32_t>(kHexDigitValues[static_cast<uint8_t>(p[k])]);
  };
  // A -1 shifted left stays negative, and the OR with it too.
  const int32_t value = (at(0) << 12) | (at(1) << 8) | (at(2) << 4) | at(3);
  return value < 0 ? -1 : value;
}

// The character a one-letter escape stands for (the letter after the
// backslash: " \ / b f n r t), or 0 when the letter is not one of them
// (\u included).
constexpr char simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t code);

// The form of a finite double: its shortest round-trip digits, positional
// for decimal exponents -5..15 and scientific beyond, an integral value with
// ".0" so that it reads back as a float: 1.0, 0.5, 1e+16, 1e-6, -0.0.
// Written into buffer, which the returned view points into.
using JsonDoubleBuffer = std::array<char, 40>;
std::string_view format_json_double(double value, JsonDoubleBuffer& buffer);

// Appends format_json_double(value).
void append_json_double(std::string& out, double value);

}  // namespace plyfold
