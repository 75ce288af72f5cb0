// Cutting flat keys into path segments and reading segments as indices.
//
// A key is cut at every occurrence of the separator, searching left to right;
// after a match the search resumes behind it, so occurrences never overlap.
// Segments may be empty (a key that starts or ends with the separator, or
// doubles it).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plyfold {

// The number of leading bytes a and b share, compared sixteen and then eight
// at a time: keys of deep documents share long prefixes.
inline size_t common_prefix_length(std::string_view a, std::string_view b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= limit; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    const unsigned differ =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFF;
    if (differ != 0) return i + static_cast<size_t>(__builtin_ctz(differ));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= limit; i += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      // The lowest differing bit lies in the first differing byte.
      if (x != y) return i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Position of the first separator occurrence at or after from, or npos.
inline size_t find_separator(std::string_view key, std::string_view separator, size_t from) {
  if (from >= key.size()) return std::string_view::npos;
  if (separator.size() == 1) {
    const void* hit = std::memchr(key.data() + from, separator[0], key.size() - from);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(hit) - key.data());
  }
  return key.find(separator, from);
}

// Walks the segments of one key without allocating.
class SegmentCursor {
 public:
  // Starts at the segment that begins at byte start (0: the first segment;
  // otherwise start must follow a separator occurrence of the cut).
  SegmentCursor(std::string_view key, std::string_view separator, size_t start = 0)
      : key_(key),
        separator_(separator),
        start_(start),
        stop_(find_separator(key, separator, start)) {}

  std::string_view segment() const {
    return key_.substr(start_, (last() ? key_.size() : stop_) - start_);
  }
  bool last() const { return stop_ == std::string_view::npos; }
  // Byte position where the current segment starts.
  size_t start() const { return start_; }
  // Byte position of the separator after the current segment (not last).
  size_t stop() const { return stop_; }

  // Moves to the next segment; only valid when the current one is not last.
  void advance() {
    start_ = stop_ + separator_.size();
    stop_ = find_separator(key_, separator_, start_);
  }

 private:
  std::string_view key_;
  std::string_view separator_;
  size_t start_ = 0;
  size_t stop_;
};

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "0", or ASCII digits that do not start with '0'. Everything else, the empty
// segment included, is name-like.
inline bool is_index_like(std::string_view segment) {
  if (segment.empty()) return false;
  if (segment[0] == '0') return segment.size() == 1;
  for (char c : segment) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// An array position: an optional '+', then one or more ASCII digits that fit
// 64 bits.
inline std::optional<uint64_t> parse_array_index(std::string_view segment) {
  if (!segment.empty() && segment[0] == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : segment) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace plyfold
