// How the tape cuts its lexemes: where a string ends, where a run of bare
// bytes ends, and which runs may be scalars. The tape's scans and the plain
// reader of flat objects (unflatten/flat_entries.cpp) both follow these, so
// that they cut every text the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plyfold {

// Position of the next '"' or '\\' at or after pos, or size when none.
inline size_t find_quote_or_backslash(const char* data, size_t pos, size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (pos + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && data[pos] != '"' && data[pos] != '\\') ++pos;
  return pos;
}

// Position of the quote that closes the string opened by the quote at
// open_quote, or size when the text ends first. A backslash escapes the byte
// after it, whatever that is; backslash tells whether the string has one.
inline size_t find_string_end(const char* data, size_t open_quote, size_t size, bool& backslash) {
  backslash = false;
  size_t i = open_quote + 1;
  while (true) {
    i = find_quote_or_backslash(data, i, size);
    if (i >= size) return size;
    if (data[i] == '"') return i;
    backslash = true;
    i += 2;  // the escaped byte can never close the string
    if (i > size) return size;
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

}  // namespace plyfold
