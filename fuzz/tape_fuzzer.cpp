// Indexes arbitrary bytes with both scanners: the 64-byte block scan and the
// byte-at-a-time scan must give the same tokens, the same wide payloads and
// the same first error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tape/tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = plyfold::build_tape(text);
  auto bytes = plyfold::build_tape_bytewise(text);
  if (blocks.ok() != bytes.ok()) __builtin_trap();
  if (!bytes.ok()) {
    if (blocks.error().message != bytes.error().message) __builtin_trap();
    return 0;
  }
  const plyfold::StructuralTape& a = blocks.value();
  const plyfold::StructuralTape& b = bytes.value();
  if (a.size() != b.size()) __builtin_trap();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].offset != b[i].offset || a[i].word != b[i].word) __builtin_trap();
  }
  return 0;
}
