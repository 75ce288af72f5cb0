#include "tape/utf8_text.h"

#include <cstring>

namespace plyfold {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Decodes the sequence at text[i] (a byte of 0x80 or above); returns its
// length, or 0 when it is not well-formed.
inline size_t decode_sequence(const unsigned char* p, size_t left, uint32_t& code) {
  const unsigned char lead = p[0];
  size_t extra;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (extra >= left) return 0;
  uint32_t value = lead & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[k] & 0x3Fu);
  }
  if ((extra == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
      (extra == 3 && (value < 0x10000 || value > 0x10FFFF))) {
    return 0;
  }
  code = value;
  return extra + 1;
}

template <typename Unit>
void widen_as(std::string_view text, Unit* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load8(text.data() + i) & kHighBits) == 0) {
      for (int k = 0; k < 8; ++k) out[k] = static_cast<Unit>(p[i + k]);
      out += 8;
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      *out++ = static_cast<Unit>(p[i++]);
      continue;
    }
    uint32_t code = 0;
    i += decode_sequence(p + i, n - i, code);
    *out++ = static_cast<Unit>(code);
  }
}

}  // namespace

Utf8Measure measure_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  Utf8Measure measure;
  size_t i = 0;
  size_t sequences = 0;  // code points of two or more bytes
  size_t extra_bytes = 0;
  uint32_t widest = 0;
  while (i < n) {
    if (i + 8 <= n && (load8(text.data() + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t length = decode_sequence(p + i, n - i, code);
    if (length == 0) {
      measure.valid = false;
      return measure;
    }
    widest = widest < code ? code : widest;
    ++sequences;
    extra_bytes += length - 1;
    i += length;
  }
  // Every sequence is wider than ASCII, so the widest code point is exact
  // where there is one; otherwise 0x7F stands for any ASCII, which is all
  // a str needs to know.
  measure.code_points = n - extra_bytes;
  measure.max_code_point = sequences == 0 ? 0x7F : widest;
  return measure;
}

int utf8_unit_width(const Utf8Measure& measure) {
  return measure.max_code_point <= 0xFF ? 1 : measure.max_code_point <= 0xFFFF ? 2 : 4;
}

void widen_utf8(std::string_view text, const Utf8Measure& measure, void* out) {
  if (measure.max_code_point < 0x80) {
    std::memcpy(out, text.data(), text.size());
    return;
  }
  switch (utf8_unit_width(measure)) {
    case 1: widen_as(text, static_cast<uint8_t*>(out)); break;
    case 2: widen_as(text, static_cast<uint16_t*>(out)); break;
    default: widen_as(text, static_cast<uint32_t*>(out)); break;
  }
}

}  // namespace plyfold
