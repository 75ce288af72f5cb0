// Classifying a JSON text 64 bytes at a time.
//
// The tape's block scanner sees a text as 64-byte blocks, each described by
// five bit masks (bit i for byte i of the block): quotes, backslashes, JSON
// whitespace, the six structural characters { } [ ] : , and control bytes. classify_blocks
// fills them with SIMD compares (AVX-512 or AVX2 where the CPU has it, SSE2
// otherwise, one byte at a time on other machines), chosen once per process.
// The bit arithmetic that turns masks into strings and tokens lives here
// too, so the tests can hold it against a byte-at-a-time reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plyfold {

struct ByteBlockMasks {
  uint64_t quote;
  uint64_t backslash;
  uint64_t space;       // ' ', '\t', '\n', '\r'
  uint64_t structural;  // { } [ ] : ,
  uint64_t control;     // bytes below 0x20, which a string may not hold unescaped
};

// Fills out[0..blocks) from the 64 * blocks bytes at data.
void classify_blocks(const char* data, size_t blocks, ByteBlockMasks* out);

// Every classifier this CPU can run, by name, the one classify_blocks uses
// first: the tests hold each to the byte loop.
using ClassifyFn = void (*)(const char* data, size_t blocks, ByteBlockMasks* out);
std::vector<std::pair<const char*, ClassifyFn>> available_classifiers();

// The same with the portable byte loop, whatever the CPU: the reference the
// tests compare the SIMD classifiers with.
void classify_blocks_bytewise(const char* data, size_t blocks, ByteBlockMasks* out);

// Which bytes of a block a backslash escapes. A backslash that is not itself
// escaped escapes the byte after it, so in a run of backslashes every second
// one escapes, counting from the run's start. carry is 1 when the previous
// block ended in an escaping backslash (its first byte is then escaped), and
// is updated for the next block. The run parity is found with one subtraction
// instead of a loop: subtracting the escaping candidates from the odd-bit
// pattern shifted under them lets each run's borrow stop at its end.
inline uint64_t escaped_bytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;
  if (backslash == 0) {
    const uint64_t escaped = carry;
    carry = 0;
    return escaped;
  }
  const uint64_t candidates = backslash & ~carry;  // an escaped backslash escapes nothing
  const uint64_t codes = (((candidates << 1) | kOddBits) - candidates) ^ kOddBits;
  const uint64_t escaped = codes ^ (backslash | carry);
  carry = (codes & backslash) >> 63;
  return escaped;
}

// Bit i of the result is the parity of bits 0..i of x: with x the unescaped
// quotes, the bytes from an opening quote up to (not including) its closing
// quote.
inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace plyfold
