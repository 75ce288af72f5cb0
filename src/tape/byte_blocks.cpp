/*
 * Sorts the bytes of a text into five 64-bit masks per 64-byte block (quotes, backslashes,
 * whitespace, structural characters, control characters), bit i standing for byte i of the block.
 * One byte loop and, on x86, three vector versions compute the same masks, so a change to what one
 * of them accepts has to be made in all. classify_blocks is the way in: on x86 it runs the first
 * entry of available_classifiers, elsewhere the byte loop. Every version reads exactly blocks * 64
 * bytes, so a shorter tail must be filled up by the caller, and carries nothing from one block to
 * the next.
 */
#include "tape/byte_blocks.h"

#include "tape/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Tested again below, so that the vector code is compiled exactly where its intrinsics header is
// included.
#define PLYFOLD_X86 1
#endif

namespace plyfold {

// The plain statement of the rules the vector versions follow, usable on every platform. With
// blocks at 0 nothing is read or written.
void classify_blocks_bytewise(const char* data, size_t blocks, ByteBlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b) {
    ByteBlockMasks masks{0, 0, 0, 0, 0};
    for (int i = 0; i < 64; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      // Without the cast, a signed char of 0x80 or above would be negative and count as a control
      // character.
      if (static_cast<uint8_t>(data[b * 64 + static_cast<size_t>(i)]) < 0x20) masks.control |= bit;
      // Separate from the control test because the classes overlap: a tab, newline or carriage
      // return sets its bit in both control and space.
      switch (data[b * 64 + static_cast<size_t>(i)]) {
        case '"': masks.quote |= bit; break;
        case '\\': masks.backslash |= bit; break;
        case ' ':
        case '\t':
        case '\n':
        case '\r': masks.space |= bit; break;
        case '{':
        case '}':
        case '[':
        case ']':
        case ':':
        case ',': masks.structural |= bit; break;
        default: break;
      }
    }
    out[b] = masks;
  }
}

#if PLYFOLD_X86
namespace {

// Brackets and braces differ only in bit 5, so '[' and '{' (and ']' and '}')
// are one compare each once that bit is set; ':' and ',' are compared as they
// are, since setting bit 5 would let control characters pass for them.

// SSE2 has no byte shuffle, so whitespace is four compares here.
void classify_sse2(const char* data, size_t blocks, ByteBlockMasks* out) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i carriage = _mm_set1_epi8('\r');
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (size_t b = 0; b < blocks; ++b) {
    ByteBlockMasks masks{0, 0, 0, 0, 0};
    for (int part = 0; part < 4; ++part) {
      const __m128i bytes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + b * 64 + part * 16));
      // '[' is 0x5B and becomes 0x7B, '{'; ']' is 0x5D and becomes 0x7D, '}'. Comparing ':' (0x3A)
      // on these folded bytes would also accept 0x1A.
      const __m128i folded = _mm_or_si128(bytes, bit5);
      const __m128i ws = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, tab)),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, carriage)));
      const __m128i op =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                       _mm_or_si128(_mm_cmpeq_epi8(bytes, colon), _mm_cmpeq_epi8(bytes, comma)));
      // Each part yields 16 bits, moved to its place in the block: byte 5 of part 2 lands on bit
      // 37.
      const int shift = part * 16;
      masks.quote |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)))) << shift;
      masks.backslash |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash))))
                         << shift;
      masks.space |= uint64_t(uint32_t(_mm_movemask_epi8(ws))) << shift;
      masks.structural |= uint64_t(uint32_t(_mm_movemask_epi8(op))) << shift;
      // SSE2 compares bytes for order only as signed, which would take 0x80 and above for small
      // values. The unsigned minimum with 0x1F leaves a byte unchanged only if it is at most 0x1F:
      // 0x0A stays 0x0A and matches, 0x80 becomes 0x1F and does not.
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
      masks.control |= uint64_t(uint32_t(_mm_movemask_epi8(control))) << shift;
    }
    out[b] = masks;
  }
}

// Whitespace is looked up by low nibble, one 16-byte row per 128-bit lane:
// the row holds each whitespace byte at its own low nibble (0 ' ', 9 '\t',
// 10 '\n', 13 '\r') and 0xFF elsewhere, and a byte is whitespace when the
// lookup gives it back. A byte with the high bit set looks up 0, which it
// never equals.
alignas(64) constexpr char kWhitespaceRows[64] = {
    ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1,  //
    ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1,  //
    ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1,  //
    ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1};

// The target attribute allows AVX2 instructions in this function alone, so it may be called only
// after cpu_has_avx2() has said yes.
__attribute__((target("avx2"))) void classify_avx2(const char* data, size_t blocks,
                                                   ByteBlockMasks* out) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  // The aligned load relies on the table's alignas; it takes the first two rows, one for each
  // lane.
  const __m256i ws_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kWhitespaceRows));
  const __m256i bit5 = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i last_control = _mm256_set1_epi8(0x1F);
  for (size_t b = 0; b < blocks; ++b) {
    ByteBlockMasks masks{0, 0, 0, 0, 0};
    for (int part = 0; part < 2; ++part) {
      const __m256i bytes =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + b * 64 + part * 32));
      const __m256i folded = _mm256_or_si256(bytes, bit5);
      // '\n' (0x0A) looks up entry 10 and gets itself back; 'J' (0x4A) looks up the same entry,
      // gets 0x0A and fails the compare.
      const __m256i ws = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(ws_table, bytes), bytes);
      const __m256i op = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(folded, open), _mm256_cmpeq_epi8(folded, close)),
          _mm256_or_si256(_mm256_cmpeq_epi8(bytes, colon), _mm256_cmpeq_epi8(bytes, comma)));
      const int shift = part * 32;
      // The movemask is an int whose bit 31 stands for byte 31. Going through uint32_t keeps a set
      // bit 31 from being sign-extended over the upper half, which belongs to the other part.
      masks.quote |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, quote))))
                     << shift;
      masks.backslash |=
          uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, backslash)))) << shift;
      masks.space |= uint64_t(uint32_t(_mm256_movemask_epi8(ws))) << shift;
      masks.structural |= uint64_t(uint32_t(_mm256_movemask_epi8(op))) << shift;
      const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, last_control), bytes);
      masks.control |= uint64_t(uint32_t(_mm256_movemask_epi8(control))) << shift;
    }
    out[b] = masks;
  }
}

// A block is one register here, and each compare gives its bit mask
// directly.
__attribute__((target("avx512f,avx512bw"))) void classify_avx512(const char* data, size_t blocks,
                                                                 ByteBlockMasks* out) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i ws_table = _mm512_load_si512(kWhitespaceRows);
  const __m512i bit5 = _mm512_set1_epi8(0x20);
  const __m512i open = _mm512_set1_epi8('{');
  const __m512i close = _mm512_set1_epi8('}');
  const __m512i colon = _mm512_set1_epi8(':');
  const __m512i comma = _mm512_set1_epi8(',');
  const __m512i first_printable = _mm512_set1_epi8(0x20);
  for (size_t b = 0; b < blocks; ++b) {
    const __m512i bytes = _mm512_loadu_si512(data + b * 64);
    const __m512i folded = _mm512_or_si512(bytes, bit5);
    out[b].quote = _mm512_cmpeq_epi8_mask(bytes, quote);
    out[b].backslash = _mm512_cmpeq_epi8_mask(bytes, backslash);
    out[b].space = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(ws_table, bytes), bytes);
    out[b].structural = _mm512_cmpeq_epi8_mask(folded, open) |
                        _mm512_cmpeq_epi8_mask(folded, close) |
                        _mm512_cmpeq_epi8_mask(bytes, colon) | _mm512_cmpeq_epi8_mask(bytes, comma);
    // AVX-512BW has an unsigned byte compare, so the minimum trick of the narrower versions is not
    // needed; below 0x20 is the same set as at most 0x1F.
    out[b].control = _mm512_cmplt_epu8_mask(bytes, first_printable);
  }
}

}  // namespace

// The widest first: classify_blocks takes the front one.
std::vector<std::pair<const char*, ClassifyFn>> available_classifiers() {
  std::vector<std::pair<const char*, ClassifyFn>> all;
  if (cpu_has_avx512bw()) all.emplace_back("avx512", classify_avx512);
  if (cpu_has_avx2()) all.emplace_back("avx2", classify_avx2);
  // Added without a CPU check, so the list is never empty and front() in classify_blocks is valid.
  all.emplace_back("sse2", classify_sse2);
  return all;
}

void classify_blocks(const char* data, size_t blocks, ByteBlockMasks* out) {
  // The CPU is asked once, on the first call; C++ makes the initialisation of a local static
  // thread-safe. The function pointer is copied out, so the temporary vector may go.
  static const ClassifyFn classify = available_classifiers().front().second;
  classify(data, blocks, out);
}

#else

void classify_blocks(const char* data, size_t blocks, ByteBlockMasks* out) {
  classify_blocks_bytewise(data, blocks, out);
}

// The same interface as on x86, so a caller can run through the versions on either platform.
std::vector<std::pair<const char*, ClassifyFn>> available_classifiers() {
  return {{"bytewise", classify_blocks_bytewise}};
}

#endif

}  // namespace plyfold
