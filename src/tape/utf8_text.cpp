#include "tape/utf8_text.h"

#include <cstring>

#include "tape/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace plyfold {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline bool ascii16(const unsigned char* p) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & kHighBits) == 0;
}

inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Past the ASCII byte at p[i], skips whole runs of 16 ASCII bytes.
inline size_t skip_ascii(const unsigned char* p, size_t i, size_t n) {
  while (i + 16 <= n && ascii16(p + i)) i += 16;
  return i;
}

// Runs of 16 ASCII code points, both ways: bytes widened into 16 units, and
// 16 units tested and, when all are ASCII, narrowed into bytes. Written with
// SSE2, which every x86-64 CPU has: the compiler does not vectorize these
// loops itself, since the byte side may alias the units.
#if defined(__SSE2__)
inline void widen16(const unsigned char* p, uint8_t* out) { std::memcpy(out, p, 16); }
inline void widen16(const unsigned char* p, uint16_t* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
}
inline void widen16(const unsigned char* p, uint32_t* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(bytes, zero);
  const __m128i high = _mm_unpackhi_epi8(bytes, zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
}

inline __m128i load16(const void* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline bool narrow_ascii16(const uint8_t* units, char* out) {
  const __m128i v = load16(units);
  if (_mm_movemask_epi8(v) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return true;
}
inline bool narrow_ascii16(const uint16_t* units, char* out) {
  const __m128i a = load16(units);
  const __m128i b = load16(units + 8);
  const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(-0x80));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  return true;
}
inline bool narrow_ascii16(const uint32_t* units, char* out) {
  const __m128i a = load16(units);
  const __m128i b = load16(units + 4);
  const __m128i c = load16(units + 8);
  const __m128i d = load16(units + 12);
  const __m128i high =
      _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), _mm_set1_epi32(-0x80));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF) return false;
  // All below 0x80, so the signed and unsigned saturations keep every value.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  return true;
}
#else
template <typename Unit>
inline void widen16(const unsigned char* p, Unit* out) {
  for (int k = 0; k < 16; ++k) out[k] = static_cast<Unit>(p[k]);
}
template <typename Unit>
inline bool narrow_ascii16(const Unit* units, char* out) {
  uint32_t any_wide = 0;
  for (int k = 0; k < 16; ++k) any_wide |= static_cast<uint32_t>(units[k]);
  if (any_wide >= 0x80) return false;
  for (int k = 0; k < 16; ++k) out[k] = static_cast<char>(units[k]);
  return true;
}
#endif

// Whole runs of ASCII, 32 code points a step with AVX2: each takes the
// 32-unit blocks at the start of what it is given while they are all ASCII,
// and returns how many units (bytes) it wrote, a multiple of 32. The loops
// below call them once a 16-unit step has found ASCII, so a text of short
// runs pays no call per code point. Without AVX2 they take nothing.
#if defined(__x86_64__)
template <typename Unit>
__attribute__((target("avx2"))) size_t widen_ascii_avx2(const unsigned char* p, size_t n,
                                                        Unit* out) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(bytes) != 0) break;
    auto* to = reinterpret_cast<__m256i*>(out + i);
    if constexpr (sizeof(Unit) == 1) {
      _mm256_storeu_si256(to, bytes);
    } else if constexpr (sizeof(Unit) == 2) {
      _mm256_storeu_si256(to, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
      _mm256_storeu_si256(to + 1, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
    } else {
      for (int k = 0; k < 4; ++k) {
        _mm256_storeu_si256(
            to + k,
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i + 8 * k))));
      }
    }
  }
  return i;
}

// The same 64 code points a step with AVX-512, and the ASCII bytes that
// start the first block holding a wider one as well, stored under a mask:
// a run that ends inside a block does not go back to the 16-byte steps.
// Returns how many units it wrote (any count).
template <typename Unit>
__attribute__((target("avx512f,avx512bw"))) size_t widen_ascii_avx512(const unsigned char* p,
                                                                      size_t n, Unit* out) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i bytes = _mm512_loadu_si512(p + i);
    const uint64_t wide = _mm512_movepi8_mask(bytes);
    // The units to write: all 64, or those before the first wider byte.
    const uint64_t keep = wide == 0 ? ~uint64_t{0} : (uint64_t{1} << __builtin_ctzll(wide)) - 1;
    // The wider units are made from the bytes loaded again in halves or
    // quarters, which are in cache, rather than extracted from the register
    // (g++ warns on the extracts' undefined operands).
    if constexpr (sizeof(Unit) == 1) {
      _mm512_mask_storeu_epi8(out + i, keep, bytes);
    } else if constexpr (sizeof(Unit) == 2) {
      for (int k = 0; k < 2; ++k) {
        const __m256i half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * k));
        _mm512_mask_storeu_epi16(out + i + 32 * k, static_cast<__mmask32>(keep >> (32 * k)),
                                 _mm512_cvtepu8_epi16(half));
      }
    } else {
      for (int k = 0; k < 4; ++k) {
        const __m128i quarter = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        // The zero-masked form: g++ warns on the plain one's undefined
        // pass-through operand.
        _mm512_mask_storeu_epi32(out + i + 16 * k, static_cast<__mmask16>(keep >> (16 * k)),
                                 _mm512_maskz_cvtepu8_epi32(0xFFFF, quarter));
      }
    }
    if (wide != 0) return i + static_cast<size_t>(__builtin_ctzll(wide));
  }
  return i;
}

template <typename Unit>
__attribute__((target("avx2"))) size_t narrow_ascii_avx2(const Unit* units, size_t count,
                                                         char* out) {
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const auto* from = reinterpret_cast<const __m256i*>(units + i);
    __m256i bytes;
    if constexpr (sizeof(Unit) == 1) {
      bytes = _mm256_loadu_si256(from);
      if (_mm256_movemask_epi8(bytes) != 0) break;
    } else if constexpr (sizeof(Unit) == 2) {
      const __m256i a = _mm256_loadu_si256(from);
      const __m256i b = _mm256_loadu_si256(from + 1);
      if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_set1_epi16(-0x80))) break;
      // The packs work within 128-bit lanes; the permute puts the four
      // 8-byte groups back in order.
      bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    } else {
      const __m256i a = _mm256_loadu_si256(from);
      const __m256i b = _mm256_loadu_si256(from + 1);
      const __m256i c = _mm256_loadu_si256(from + 2);
      const __m256i d = _mm256_loadu_si256(from + 3);
      const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
      if (!_mm256_testz_si256(any, _mm256_set1_epi32(-0x80))) break;
      const __m256i packed =
          _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
      bytes = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  return i;
}

#endif

template <typename Unit>
inline size_t widen_ascii_run(const unsigned char* p, size_t n, Unit* out) {
#if defined(__x86_64__)
  if (cpu_has_avx512bw()) return widen_ascii_avx512(p, n, out);
  if (cpu_has_avx2()) return widen_ascii_avx2(p, n, out);
#endif
  return 0;
}

template <typename Unit>
inline size_t narrow_ascii_run(const Unit* units, size_t count, char* out) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return narrow_ascii_avx2(units, count, out);
#endif
  return 0;
}

// Decodes text that measure_utf8 found well-formed, so the lead byte alone
// says how long each sequence is.
template <typename Unit>
Unit* widen_as(std::string_view text, Unit* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (i + 16 <= n && ascii16(p + i)) {
        widen16(p + i, out);
        const size_t run = 16 + widen_ascii_run(p + i + 16, n - i - 16, out + 16);
        out += run;
        i += run;
      } else {
        *out++ = static_cast<Unit>(c);
        ++i;
      }
      continue;
    }
    uint32_t code;
    if (c < 0xE0) {
      code = (uint32_t{c} & 0x1F) << 6 | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (c < 0xF0) {
      code = (uint32_t{c} & 0x0F) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      i += 3;
    } else {
      code = (uint32_t{c} & 0x07) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 |
             (p[i + 3] & 0x3Fu);
      i += 4;
    }
    *out++ = static_cast<Unit>(code);
  }
  return out;
}

template <typename Unit, bool kCheck>
char* encode_as(const Unit* units, size_t count, char* out) {
  size_t i = 0;
  while (i < count) {
    if (i + 16 <= count && narrow_ascii16(units + i, out)) {
      const size_t run = 16 + narrow_ascii_run(units + i + 16, count - i - 16, out + 16);
      out += run;
      i += run;
      continue;
    }
    const uint32_t code = units[i++];
    if constexpr (kCheck && sizeof(Unit) > 1) {
      if (code - 0xD800 < 0x800) return nullptr;  // a surrogate: no UTF-8 form
    }
    out = encode_utf8(code, out);
  }
  return out;
}

#if defined(__x86_64__)
// Code points below U+10000 (no surrogate) written as UTF-8 four at a time.
// Each 32-bit lane gets its code point's whole sequence, lead byte first,
// in the form its size needs; one byte shuffle then closes the gaps between
// the lanes' sequences. The shuffle for every mix of 1-, 2- and 3-byte lanes
// is in this table, indexed by which lanes need 2 or more bytes (bits 0-3)
// and which need 3 (bits 4-7).
struct BmpShuffles {
  alignas(16) uint8_t shuffle[256][16] = {};
  uint8_t length[256] = {};
  constexpr BmpShuffles() {
    for (int index = 0; index < 256; ++index) {
      int at = 0;
      for (int lane = 0; lane < 4; ++lane) {
        const int bytes = 1 + ((index >> lane) & 1) + ((index >> (lane + 4)) & 1);
        for (int k = 0; k < bytes; ++k) shuffle[index][at++] = static_cast<uint8_t>(4 * lane + k);
      }
      for (int k = at; k < 16; ++k) shuffle[index][k] = 0x80;  // a zero byte
      length[index] = static_cast<uint8_t>(at);
    }
  }
};
constexpr BmpShuffles kBmpShuffles;

// Writes the four code points of c (each below U+10000, none a surrogate)
// at out, storing 16 bytes (out must have room for them), and returns the
// end of the 4 to 12 that are the text.
__attribute__((target("sse4.1"))) inline char* encode_bmp4(__m128i c, char* out) {
  const __m128i low6 = _mm_set1_epi32(0x3F);
  const __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 6), _mm_set1_epi32(0x80C0)),
                                   _mm_slli_epi32(_mm_and_si128(c, low6), 8));
  const __m128i three =
      _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 12), _mm_set1_epi32(0x8080E0)),
                   _mm_or_si128(_mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(c, 6), low6), 8),
                                _mm_slli_epi32(_mm_and_si128(c, low6), 16)));
  const __m128i wide2 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7F));
  const __m128i wide3 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF));
  const __m128i lanes = _mm_blendv_epi8(_mm_blendv_epi8(c, two, wide2), three, wide3);
  const int index =
      _mm_movemask_ps(_mm_castsi128_ps(wide2)) | _mm_movemask_ps(_mm_castsi128_ps(wide3)) << 4;
  const __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kBmpShuffles.shuffle[index]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lanes, shuffle));
  return out + kBmpShuffles.length[index];
}

// Four units as 32-bit lanes.
__attribute__((target("sse4.1"))) inline __m128i load4(const uint16_t* units) {
  return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(units)));
}
__attribute__((target("sse4.1"))) inline __m128i load4(const uint32_t* units) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
}

// encode_as<Unit, true> for 2- and 4-byte units with SSE4.1: runs of four
// units below U+10000 go through encode_bmp4, the rest (ASCII runs, a code
// point above U+FFFF, a surrogate) as in encode_as. The 16-byte stores stay
// within utf8_capacity_of_units: at least 16 units remain whenever one is
// made, and the text so far took at most the widest form of its units.
template <typename Unit>
__attribute__((target("sse4.1"))) char* encode_checked_sse41(const Unit* units, size_t count,
                                                             char* out) {
  const __m128i bmp_last = _mm_set1_epi32(0xFFFF);
  const __m128i before_surrogates = _mm_set1_epi32(0xD7FF);
  const __m128i after_surrogates = _mm_set1_epi32(0xE000);
  size_t i = 0;
  while (i + 16 <= count) {
    if (narrow_ascii16(units + i, out)) {
      const size_t run = 16 + narrow_ascii_run(units + i + 16, count - i - 16, out + 16);
      out += run;
      i += run;
      continue;
    }
    const __m128i c = load4(units + i);
    // Code points are below 2^31, so the signed compares order them.
    const __m128i refused = _mm_or_si128(
        _mm_cmpgt_epi32(c, bmp_last),
        _mm_and_si128(_mm_cmpgt_epi32(c, before_surrogates), _mm_cmpgt_epi32(after_surrogates, c)));
    if (_mm_testz_si128(refused, refused)) {
      out = encode_bmp4(c, out);
      i += 4;
      continue;
    }
    for (size_t end = i + 4; i < end; ++i) {
      const uint32_t code = units[i];
      if (code - 0xD800 < 0x800) return nullptr;  // a surrogate: no UTF-8 form
      out = encode_utf8(code, out);
    }
  }
  for (; i < count; ++i) {
    const uint32_t code = units[i];
    if (code - 0xD800 < 0x800) return nullptr;
    out = encode_utf8(code, out);
  }
  return out;
}

#endif

// The bound of the str width class a code point needs: all a str is made
// with (ASCII, Latin-1, UCS-2, UCS-4).
inline uint32_t widest_of_class(uint32_t code) {
  return code < 0x80 ? 0x7F : code <= 0xFF ? 0xFF : code <= 0xFFFF ? 0xFFFF : 0x10FFFF;
}

#if defined(__x86_64__)
// Validation 32 bytes at a time by table lookups, after Keiser and Lemire
// ("Validating UTF-8 in less than one instruction per byte", 2021). Each byte
// is judged with the byte before it: three 16-entry tables, indexed by the
// previous byte's high nibble, its low nibble and this byte's high nibble,
// each give the set of faults that nibble allows, and a fault is in all three
// only when the pair shows it. The one fault a pair cannot show, a missing or
// extra third or fourth byte, is found by comparing "two continuations in a
// row" with "two or three bytes after a 3- or 4-byte lead".
namespace fault {
constexpr uint8_t kTooShort = 1 << 0;      // a lead or ASCII where a continuation must be
constexpr uint8_t kTooLong = 1 << 1;       // a continuation after ASCII
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 followed by 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // past U+10FFFF: F4 90.., F5.. and up
constexpr uint8_t kSurrogate = 1 << 4;     // ED followed by A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0 or C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5.. and up followed by 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 followed by 80..8F (shares the bit)
constexpr uint8_t kTwoContinuations = 1 << 7;
// Faults decided by the previous byte's high nibble alone.
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;
}  // namespace fault

__attribute__((target("avx2"))) inline __m256i table16(uint8_t e0, uint8_t e1, uint8_t e2,
                                                       uint8_t e3, uint8_t e4, uint8_t e5,
                                                       uint8_t e6, uint8_t e7, uint8_t e8,
                                                       uint8_t e9, uint8_t e10, uint8_t e11,
                                                       uint8_t e12, uint8_t e13, uint8_t e14,
                                                       uint8_t e15) {
  return _mm256_setr_epi8(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e0,
                          e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15);
}

__attribute__((target("avx2"))) Utf8Measure measure_avx2(std::string_view text) {
  using namespace fault;
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i by_first_high =
      table16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
              kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
              kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
              kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i by_first_low =
      table16(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
              kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
              kLarge | kSurrogate, kLarge, kLarge);
  constexpr uint8_t k80 =
      kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr uint8_t k90 = kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge;
  constexpr uint8_t kA0 = kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge;
  const __m256i by_second_high =
      table16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
              kTooShort, k80, k90, kA0, kA0, kTooShort, kTooShort, kTooShort, kTooShort);
  // A lead byte in the last three places that its sequence cannot fit: the
  // text must go on with its continuations.
  const __m256i incomplete_above =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                       static_cast<char>(0xDF), static_cast<char>(0xBF));

  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  __m256i previous = _mm256_setzero_si256();
  __m256i incomplete = _mm256_setzero_si256();
  __m256i faults = _mm256_setzero_si256();
  __m256i widest = _mm256_setzero_si256();
  size_t continuations = 0;
  auto step = [&](__m256i input) __attribute__((target("avx2"))) {
    if (_mm256_movemask_epi8(input) == 0) {  // ASCII: only a cut sequence before it can fail
      faults = _mm256_or_si256(faults, incomplete);
      incomplete = _mm256_setzero_si256();
      previous = input;
      return;
    }
    widest = _mm256_max_epu8(widest, input);
    // Continuation bytes are 80..BF, the signed bytes below -64.
    continuations += static_cast<size_t>(__builtin_popcount(static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), input)))));
    // The bytes 1, 2 and 3 places back, across the 16-byte lanes and the
    // previous block.
    const __m256i joined = _mm256_permute2x128_si256(previous, input, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(input, joined, 15);
    const __m256i prev2 = _mm256_alignr_epi8(input, joined, 14);
    const __m256i prev3 = _mm256_alignr_epi8(input, joined, 13);
    const __m256i first_high = _mm256_shuffle_epi8(
        by_first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    const __m256i first_low =
        _mm256_shuffle_epi8(by_first_low, _mm256_and_si256(prev1, low_nibble));
    const __m256i second_high = _mm256_shuffle_epi8(
        by_second_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    const __m256i pair_faults =
        _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
    // 0x80 where the byte must be the third or fourth of a sequence: two
    // places after E0..FF, or three after F0..FF.
    const __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                        _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)))),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    faults = _mm256_or_si256(faults, _mm256_xor_si256(must_continue, pair_faults));
    incomplete = _mm256_subs_epu8(input, incomplete_above);
    previous = input;
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i < n) {
    // The tail, padded with zero bytes: ASCII, which counts nothing and
    // fails a cut sequence before it as the end of the text does.
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    step(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  faults = _mm256_or_si256(faults, incomplete);
  if (!_mm256_testz_si256(faults, faults)) return Utf8Measure{false, 0, 0};
  // In well-formed text the largest byte tells the widest class: a lead
  // below C4 starts at most U+00FF, below F0 at most U+FFFF. Each bound is
  // tested on all 32 lanes at once (a byte at or above it survives the
  // saturating subtraction of one less): a scalar search for the largest
  // byte cost as much as measuring a short text.
  auto reaches = [&widest](uint8_t bound) __attribute__((target("avx2"))) {
    const __m256i above = _mm256_subs_epu8(widest, _mm256_set1_epi8(static_cast<char>(bound - 1)));
    return !_mm256_testz_si256(above, above);
  };
  Utf8Measure measure;
  measure.code_points = n - continuations;
  measure.max_code_point = !reaches(0x80)   ? 0x7F
                           : !reaches(0xC4) ? 0xFF
                           : !reaches(0xF0) ? 0xFFFF
                                            : 0x10FFFF;
  return measure;
}
#endif

// Branch-free, so that the compiler counts many units per instruction.
template <typename Unit>
bool length_as(const Unit* units, size_t count, size_t& length) {
  size_t total = count;  // a byte per unit, plus what wider units add
  uint32_t surrogates = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t code = units[i];
    total += (code >= 0x80) + (code >= 0x800) + (code >= 0x10000);
    surrogates |= static_cast<uint32_t>(code - 0xD800 < 0x800);
  }
  length = total;
  return surrogates == 0;
}

}  // namespace

namespace {

// Reads text's sequences from i on, one code point at a time, handing each
// non-ASCII one to each(code, length); returns where it stops: n, or the
// first byte of a sequence that is not well-formed.
template <class Each>
size_t walk_utf8(const unsigned char* p, size_t i, size_t n, Each each) {
  i = skip_ascii(p, i, n);
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      i = skip_ascii(p, i + 1, n);
      continue;
    }
    uint32_t code;
    size_t length;
    if (c < 0xE0) {
      if (c < 0xC2 || i + 1 >= n || !continuation(p[i + 1])) return i;
      code = (uint32_t{c} & 0x1F) << 6 | (p[i + 1] & 0x3Fu);
      length = 2;
    } else if (c < 0xF0) {
      if (i + 2 >= n || !continuation(p[i + 1]) || !continuation(p[i + 2])) return i;
      code = (uint32_t{c} & 0x0F) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      // Overlong forms and surrogates.
      if (code < 0x800 || code - 0xD800 < 0x800) return i;
      length = 3;
    } else {
      if (c > 0xF4 || i + 3 >= n || !continuation(p[i + 1]) || !continuation(p[i + 2]) ||
          !continuation(p[i + 3])) {
        return i;
      }
      code = (uint32_t{c} & 0x07) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 |
             (p[i + 3] & 0x3Fu);
      if (code < 0x10000 || code > 0x10FFFF) return i;
      length = 4;
    }
    each(code, length);
    i += length;
  }
  return n;
}

}  // namespace

Utf8Measure measure_utf8_bytewise(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t extra_bytes = 0;  // bytes past the first of every sequence
  uint32_t widest = 0x7F;  // stands for any ASCII, all a str needs to know
  const size_t end = walk_utf8(p, 0, n, [&](uint32_t code, size_t length) {
    widest = widest < code ? code : widest;
    extra_bytes += length - 1;
  });
  if (end < n) return Utf8Measure{false, 0, 0};
  Utf8Measure measure;
  measure.code_points = n - extra_bytes;
  measure.max_code_point = widest_of_class(widest);
  return measure;
}

size_t utf8_fault_offset(std::string_view text) {
  return walk_utf8(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size(),
                   [](uint32_t, size_t) {});
}

Utf8Measure measure_utf8(std::string_view text) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return measure_avx2(text);
#endif
  return measure_utf8_bytewise(text);
}

int utf8_unit_width(const Utf8Measure& measure) {
  return measure.max_code_point <= 0xFF ? 1 : measure.max_code_point <= 0xFFFF ? 2 : 4;
}

void widen_utf8(std::string_view text, const Utf8Measure& measure, void* out) {
  if (text.empty()) return;  // out may be null: room for no units
  if (measure.max_code_point < 0x80) {
    std::memcpy(out, text.data(), text.size());
    return;
  }
  widen_utf8_piece(text, utf8_unit_width(measure), out);
}

size_t widen_utf8_piece(std::string_view piece, int width, void* out) {
  switch (width) {
    case 1: return widen_as(piece, static_cast<uint8_t*>(out)) - static_cast<uint8_t*>(out);
    case 2: return widen_as(piece, static_cast<uint16_t*>(out)) - static_cast<uint16_t*>(out);
    default: return widen_as(piece, static_cast<uint32_t*>(out)) - static_cast<uint32_t*>(out);
  }
}

size_t utf8_piece_end(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  // A well-formed sequence is at most 4 bytes, so at most 3 continuation
  // bytes stand before the lead byte that starts the next code point.
  while (limit > 0 && continuation(static_cast<unsigned char>(text[limit]))) --limit;
  return limit;
}

bool utf8_length_of_units(const void* units, int width, size_t count, size_t& length) {
  switch (width) {
    case 1: return length_as(static_cast<const uint8_t*>(units), count, length);
    case 2: return length_as(static_cast<const uint16_t*>(units), count, length);
    default: return length_as(static_cast<const uint32_t*>(units), count, length);
  }
}

void units_to_utf8(const void* units, int width, size_t count, char* out) {
  switch (width) {
    case 1: encode_as<uint8_t, false>(static_cast<const uint8_t*>(units), count, out); break;
    case 2: encode_as<uint16_t, false>(static_cast<const uint16_t*>(units), count, out); break;
    default: encode_as<uint32_t, false>(static_cast<const uint32_t*>(units), count, out); break;
  }
}

size_t utf8_capacity_of_units(int width, size_t count) {
  return count * (width == 1 ? 2 : width == 2 ? 3 : 4);
}

char* units_to_utf8_checked(const void* units, int width, size_t count, char* out) {
#if defined(__x86_64__)
  if (width != 1 && cpu_has_sse41()) {
    return width == 2 ? encode_checked_sse41(static_cast<const uint16_t*>(units), count, out)
                      : encode_checked_sse41(static_cast<const uint32_t*>(units), count, out);
  }
#endif
  switch (width) {
    case 1: return encode_as<uint8_t, true>(static_cast<const uint8_t*>(units), count, out);
    case 2: return encode_as<uint16_t, true>(static_cast<const uint16_t*>(units), count, out);
    default: return encode_as<uint32_t, true>(static_cast<const uint32_t*>(units), count, out);
  }
}

}  // namespace plyfold
