// How the tape cuts its lexemes and what makes each one valid JSON: where a
// string ends and which of its bytes break the rules, where a run of bare
// bytes ends, and which runs are scalars (a literal, or a number by JSON's
// grammar). The tape's scans and the plain reader of flat objects
// (unflatten/flat_entries.cpp) both follow these, so that they cut and judge
// every text the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tape/json_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plyfold {

// Whether the escape whose backslash is at content[i] is one of JSON's:
// \" \\ \/ \b \f \n \r \t, or \u and four hex digits, all within content.
// A \u naming a lone surrogate is valid here: the decoder keeps it.
inline bool is_valid_escape(std::string_view content, size_t i) {
  if (i + 1 >= content.size()) return false;
  if (simple_escape(content[i + 1]) != 0) return true;
  return content[i + 1] == 'u' && i + 6 <= content.size() && read_hex4(content.data() + i + 2) >= 0;
}

// Position of the next '"', '\\' or byte below 0x20 at or after pos, or size
// when none.
inline size_t find_string_mark(const char* data, size_t pos, size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (pos + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk));
    const int mask = _mm_movemask_epi8(marks);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && data[pos] != '"' && data[pos] != '\\' &&
         static_cast<uint8_t>(data[pos]) >= 0x20) {
    ++pos;
  }
  return pos;
}

// Position of the quote that closes the string opened by the quote at
// open_quote, judging the string in the same pass: size when the text ends
// first or the string has a fault, a control byte or an invalid escape,
// whose position fault then holds (npos otherwise). A backslash takes the
// byte after it (and a valid \u its four digits), so an escaped quote never
// closes the string; backslash tells whether the string has one. The
// first fault in text order is the one every reader of strings reports.
inline size_t find_checked_string_end(const char* data, size_t open_quote, size_t size,
                                      bool& backslash, size_t& fault) {
  backslash = false;
  fault = std::string_view::npos;
  const std::string_view rest(data + open_quote + 1, size - open_quote - 1);
  size_t i = open_quote + 1;
  while (true) {
    i = find_string_mark(data, i, size);
    if (i >= size) return size;
    if (data[i] == '"') return i;
    if (data[i] != '\\' || !is_valid_escape(rest, i - open_quote - 1)) {
      fault = i;
      return size;
    }
    backslash = true;
    i += data[i + 1] == 'u' ? 6 : 2;
  }
}

// The bytes that end a run of bare bytes (a scalar, or stray bytes): JSON's
// whitespace, the brackets, ':', ',' and '"'.
struct ScalarRunEnds {
  bool at[256] = {};
  constexpr ScalarRunEnds() {
    for (const char c : {' ', '\t', '\n', '\r', '{', '}', '[', ']', ':', ',', '"'}) {
      at[static_cast<uint8_t>(c)] = true;
    }
  }
};
inline constexpr ScalarRunEnds kScalarRunEnds;

// Position of the first byte at or after i that ends a run of bare bytes,
// or size. Scalars are mostly digits, letters, signs and points: SSE2 passes
// over 16 of those at a time, and the bytes after the first other one go
// through the table.
inline size_t scalar_run_end(const char* data, size_t i, size_t size) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i letter_a = _mm_set1_epi8('a');
  const __m128i letters = _mm_set1_epi8(25);
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Unsigned ranges by wrapping subtraction: a byte is in range when the
    // difference is at most the range's width.
    const __m128i digit_offset = _mm_sub_epi8(v, zero);
    const __m128i letter_offset = _mm_sub_epi8(_mm_or_si128(v, case_bit), letter_a);
    const __m128i bare = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit_offset, nine), digit_offset),
                     _mm_cmpeq_epi8(_mm_min_epu8(letter_offset, letters), letter_offset)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('+'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(bare)) & 0xFFFF;
    if (other != 0) {
      i += static_cast<size_t>(__builtin_ctz(other));
      break;
    }
    i += 16;
  }
#endif
  while (i < size && !kScalarRunEnds.at[static_cast<uint8_t>(data[i])]) ++i;
  return i;
}

// Whether a run of bare bytes (non-empty) may be a JSON scalar: a number's
// first byte (starts_number), or a literal. The run is kept as written; the
// engines read numbers later.
inline bool starts_number(char first) { return first == '-' || (first >= '0' && first <= '9'); }
inline bool is_scalar_run(std::string_view run) {
  return starts_number(run.front()) || run == "true" || run == "false" || run == "null";
}

// True when run is a number of the common forms, -?digits or
// -?digits.digits without a leading zero, given digits: bit i set when
// run[i] is an ASCII digit (bits past the run ignored). A few bit tests
// instead of a loop per byte; false says nothing: number_fault decides then.
inline bool is_plain_number(std::string_view run, uint64_t digits) {
  const size_t n = run.size();
  if (n > 64) return false;
  const uint64_t in_run = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  const size_t start = run[0] == '-' ? 1 : 0;
  const uint64_t others = ~digits & in_run & ~uint64_t{start};
  size_t integer_end = n;  // where the integer part ends
  if (others != 0) {
    // Only a single '.' with digits on both sides.
    if ((others & (others - 1)) != 0) return false;
    integer_end = static_cast<size_t>(__builtin_ctzll(others));
    if (run[integer_end] != '.' || integer_end + 1 >= n) return false;
  }
  const size_t integer_digits = integer_end - start;
  return integer_digits >= 1 && (run[start] != '0' || integer_digits == 1);
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is an ASCII digit.
inline uint64_t digit_mask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset)));
}
#endif

// Bit i set when byte i of the 64 at p is an ASCII digit.
inline uint64_t digit_mask64(const char* p) {
#if defined(__SSE2__)
  return digit_mask16(p) | digit_mask16(p + 16) << 16 | digit_mask16(p + 32) << 32 |
         digit_mask16(p + 48) << 48;
#else
  uint64_t digits = 0;
  for (int i = 0; i < 64; ++i) {
    if (static_cast<unsigned>(p[i] - '0') <= 9) digits |= uint64_t{1} << i;
  }
  return digits;
#endif
}

// The same for a run whose digits are not known yet, of which readable
// bytes (from its start) may be read.
inline bool is_plain_number_read(std::string_view run, size_t readable) {
#if defined(__SSE2__)
  if (run.size() <= 16 && readable >= 16) return is_plain_number(run, digit_mask16(run.data()));
  if (run.size() <= 32 && readable >= 32) {
    return is_plain_number(run, digit_mask16(run.data()) | digit_mask16(run.data() + 16) << 16);
  }
#endif
  (void)run;
  (void)readable;
  return false;
}

// What is wrong with a run that starts like a number, by JSON's grammar
//   -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
// or nullptr when it is one; at is then the position of the first byte that
// breaks it. Any number of digits is valid: the engines keep numbers as
// written. Short: a number's bytes are mostly digits, taken in tight loops.
inline const char* number_fault(std::string_view run, size_t& at) {
  const char* const p = run.data();
  const size_t n = run.size();
  auto digits = [p, n](size_t i) {
    while (i < n && static_cast<unsigned>(p[i] - '0') <= 9) ++i;
    return i;
  };
  size_t i = p[0] == '-' ? 1 : 0;
  if (i == n || static_cast<unsigned>(p[i] - '0') > 9) {
    at = i;
    return "expected a digit after '-'";
  }
  if (p[i] == '0') {
    ++i;
    if (i < n && static_cast<unsigned>(p[i] - '0') <= 9) {
      at = i;
      return "a number may not start with a 0 followed by more digits";
    }
  } else {
    i = digits(i);
  }
  if (i < n && p[i] == '.') {
    const size_t fraction = ++i;
    i = digits(i);
    if (i == fraction) {
      at = i;
      return "expected a digit after the decimal point";
    }
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    const size_t exponent = i;
    i = digits(i);
    if (i == exponent) {
      at = i;
      return "expected a digit in the exponent";
    }
  }
  if (i < n) {
    at = i;
    return "unexpected byte in a number";
  }
  return nullptr;
}

}  // namespace plyfold
