// Measuring and widening UTF-8 text: what building a Python str of the right
// width in one go needs.
//
// A str stores one unit per code point, of 1, 2 or 4 bytes by its widest code
// point (Latin-1, UCS-2, UCS-4). measure_utf8 finds, in one pass, whether the
// text is well-formed, how many code points it holds and the width class of
// its widest; widen_utf8 then writes the units. Runs of ASCII go 16 bytes at
// a time in both, 32 where the CPU has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plyfold {

struct Utf8Measure {
  // Well-formed: no overlong form, no surrogate, nothing above U+10FFFF, no
  // cut sequence. The other two fields are meaningful only then.
  bool valid = true;
  size_t code_points = 0;
  // The largest code point of the widest code point's class: 0x7F (ASCII),
  // 0xFF, 0xFFFF or 0x10FFFF. A str is made from this, and needs no more.
  uint32_t max_code_point = 0;
};

// 32 bytes at a time with AVX2 where the CPU has it (a table-lookup
// validator), else one code point at a time as measure_utf8_bytewise, the
// reference the tests hold it to.
Utf8Measure measure_utf8(std::string_view text);
Utf8Measure measure_utf8_bytewise(std::string_view text);

// The offset of the first byte of text that does not begin a well-formed
// sequence (by the rules above), or text.size() when there is none: where a
// text that measure_utf8 finds invalid goes wrong.
size_t utf8_fault_offset(std::string_view text);

// Writes the UTF-8 form of one code point (at most U+10FFFF; a surrogate gets
// its three-byte form) at out and returns the end: 1 to 4 bytes.
inline char* encode_utf8(uint32_t code, char* out) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Bytes per unit of a str holding the measured text: 1, 2 or 4.
int utf8_unit_width(const Utf8Measure& measure);

// Writes the code points of text, as measured (and found valid) by
// measure_utf8, into out as units of utf8_unit_width bytes; out has room for
// measure.code_points units.
void widen_utf8(std::string_view text, const Utf8Measure& measure, void* out);

// The same a piece at a time, for a caller that frees the text behind it: a
// piece of a measured, well-formed text, cut where utf8_piece_end says, is
// written as units of `width` bytes (utf8_unit_width of the whole text's
// measure) at out; returns the number of units written.
size_t widen_utf8_piece(std::string_view piece, int width, void* out);
// The largest cut at or before limit that starts a code point (text.size()
// when limit is past the end). A cut 4 or more bytes past the previous one
// always moves forward, since no sequence is longer.
size_t utf8_piece_end(std::string_view text, size_t limit);

// The other way: code points stored as units of width bytes (1, 2 or 4), as
// a str keeps them. utf8_length_of_units gives their UTF-8 length, or false
// when a unit is a surrogate, which has no UTF-8 form; units_to_utf8 then
// writes that many bytes (every unit must have a UTF-8 form).
bool utf8_length_of_units(const void* units, int width, size_t count, size_t& length);
void units_to_utf8(const void* units, int width, size_t count, char* out);

// The same in one pass, for units read once: out has room for
// utf8_capacity_of_units bytes (every unit at its widest form); returns the
// end of what was written, or nullptr at a surrogate.
size_t utf8_capacity_of_units(int width, size_t count);
char* units_to_utf8_checked(const void* units, int width, size_t count, char* out);

}  // namespace plyfold
