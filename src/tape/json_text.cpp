#include "tape/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tape/utf8_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plyfold {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape needs of each byte: 0 none, otherwise the character after the
// backslash ('u' for the \u00XX form).
struct EscapeTable {
  char engine[256] = {};  // backspace and form feed as \u00XX
  char writer[256] = {};  // backspace and form feed as \b and \f
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) engine[c] = writer[c] = 'u';
    engine[0xED] = writer[0xED] = 'S';  // lead byte of an encoded surrogate
    for (char* table : {engine, writer}) {
      set(table, '"', '"');
      set(table, '\\', '\\');
      set(table, '\t', 't');
      set(table, '\n', 'n');
      set(table, '\r', 'r');
    }
    set(writer, '\b', 'b');
    set(writer, '\f', 'f');
  }
  static constexpr void set(char* table, char byte, char escape) {
    table[static_cast<unsigned char>(byte)] = escape;
  }
};
constexpr EscapeTable kEscapes;

// A lone surrogate escape in a document decodes to the three-byte form of
// its code unit (which is not valid UTF-8); writing it back as \uXXXX keeps
// the text the document had. Bytes ED 80-9F start ordinary characters.
bool is_encoded_surrogate(std::string_view text, size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0 &&
         static_cast<unsigned char>(text[i + 1]) <= 0xBF &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

void append_surrogate_escape(std::string& out, std::string_view text, size_t i) {
  uint32_t unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                  (static_cast<unsigned char>(text[i + 2]) & 0x3F);
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// The first byte at or after i that the table marks, or text.size(). Both
// tables mark the same bytes (below 0x20, '"', '\\' and 0xED), which SSE2
// finds 16 at a time; most keys and values have none.
size_t next_marked(std::string_view text, size_t i, const char (&table)[256]) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const unsigned mask = escape_marks16(p + i);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && table[p[i]] == 0) ++i;
  return i;
}

// The digits among the 64 bytes at p, bit i for byte i.
uint64_t digit_mask64(const unsigned char* p) {
  uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  for (int part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + part * 16));
    const __m128i offset = _mm_sub_epi8(v, zero);  // a digit's value; other bytes wrap past 9
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
    mask |= uint64_t(uint32_t(_mm_movemask_epi8(digit))) << (part * 16);
  }
#else
  for (int i = 0; i < 64; ++i) {
    if (p[i] >= '0' && p[i] <= '9') mask |= uint64_t{1} << i;
  }
#endif
  return mask;
}

void append_escaped(std::string& out, std::string_view text, const char (&table)[256]) {
  size_t run_start = 0;
  for (size_t i = next_marked(text, 0, table); i < text.size();
       i = next_marked(text, i + 1, table)) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = table[c];
    if (escape == 0) continue;
    if (escape == 'S') {
      if (!is_encoded_surrogate(text, i)) continue;
      out.append(text.data() + run_start, i - run_start);
      append_surrogate_escape(out, text, i);
      i += 2;
      run_start = i + 1;
      continue;
    }
    out.append(text.data() + run_start, i - run_start);
    out += '\\';
    out += escape;
    if (escape == 'u') {
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run_start = i + 1;
  }
  out.append(text.data() + run_start, text.size() - run_start);
}

bool needs_escape(std::string_view text, const char (&table)[256]) {
  for (size_t i = next_marked(text, 0, table); i < text.size();
       i = next_marked(text, i + 1, table)) {
    char escape = table[static_cast<unsigned char>(text[i])];
    if (escape != 0 && (escape != 'S' || is_encoded_surrogate(text, i))) return true;
  }
  return false;
}

}  // namespace

std::string_view escape_string_content(std::string_view text, std::string& scratch) {
  if (!needs_escape(text, kEscapes.engine)) return text;
  scratch.clear();
  scratch.reserve(text.size() + 16);
  append_escaped(scratch, text, kEscapes.engine);
  return scratch;
}

bool content_needs_escape(std::string_view text) { return needs_escape(text, kEscapes.engine); }

void append_escaped_content(std::string& out, std::string_view text) {
  append_escaped(out, text, kEscapes.engine);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, kEscapes.writer);
  out += '"';
}

void append_utf8(std::string& out, uint32_t code) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(encode_utf8(code, bytes) - bytes));
}

bool is_valid_utf8(std::string_view text) { return measure_utf8(text).valid; }

std::string_view format_json_double(double value, JsonDoubleBuffer& buffer) {
  char* out = buffer.data();
  if (value == 0) {
    const std::string_view zero = std::signbit(value) ? "-0.0" : "0.0";
    return std::string_view(buffer.data(), zero.copy(out, zero.size()));
  }
  // Shortest round-trip digits in scientific form, "[-]d[.ddd]e(+|-)xx",
  // written at the far end of the buffer and rearranged from there.
  constexpr size_t kSpace = 26;  // "-d.dddddddddddddddde-308" and more
  char* const sci_begin = buffer.data() + buffer.size() - kSpace;
  const auto sci_end =
      std::to_chars(sci_begin, buffer.data() + buffer.size(), value, std::chars_format::scientific)
          .ptr;
  std::string_view sci(sci_begin, static_cast<size_t>(sci_end - sci_begin));
  if (sci.front() == '-') {
    *out++ = '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::array<char, 20> digit_buffer{};
  size_t n = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buffer[n++] = c;
  }
  const std::string_view digits(digit_buffer.data(), n);
  int exponent = 0;
  const std::string_view exponent_text = sci.substr(e_pos + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  auto put = [&out](std::string_view text) { out += text.copy(out, text.size()); };
  const int count = static_cast<int>(n);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      put("0.");
      for (int k = 0; k < -exponent - 1; ++k) *out++ = '0';
      put(digits);
    } else if (exponent <= count - 2) {
      put(digits.substr(0, static_cast<size_t>(exponent + 1)));
      *out++ = '.';
      put(digits.substr(static_cast<size_t>(exponent + 1)));
    } else {
      put(digits);
      for (int k = 0; k < exponent - count + 1; ++k) *out++ = '0';
      put(".0");
    }
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      put(digits.substr(1));
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    out =
        std::to_chars(out, buffer.data() + buffer.size(), exponent < 0 ? -exponent : exponent).ptr;
  }
  return std::string_view(buffer.data(), static_cast<size_t>(out - buffer.data()));
}

void append_json_double(std::string& out, double value) {
  JsonDoubleBuffer buffer;
  out += format_json_double(value, buffer);
}

// The text is read in 64-byte blocks of digit masks. A run of
// kLongDigitRun digits ends in some block and reaches back at most into the
// one before, so each block is tested joined to the one before it: shifting
// the 128 bits onto themselves marks the bits that end a run of 2, 4, 8, 16
// and then 19 digits. Probing a byte in nineteen instead (a run must hold
// one) was three times slower on a text dense with numbers.
bool has_long_digit_run(std::string_view text) {
  static_assert(kLongDigitRun == 16 + 3, "the shifts below make runs of 16, then 19");
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t previous = 0;
  for (size_t at = 0; at < n; at += 64) {
    uint64_t mask;
    if (at + 64 <= n) {
      mask = digit_mask64(bytes + at);
    } else {  // the last, partial block: the bytes past the end are no digits
      unsigned char padded[64];
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, bytes + at, n - at);
      mask = digit_mask64(padded);
    }
    unsigned __int128 runs = (static_cast<unsigned __int128>(mask) << 64) | previous;
    runs &= runs << 1;
    runs &= runs << 2;
    runs &= runs << 4;
    runs &= runs << 8;
    runs &= runs << 3;
    if (static_cast<uint64_t>(runs >> 64) != 0) return true;
    previous = mask;
  }
  return false;
}

}  // namespace plyfold
