// Indexes arbitrary bytes with both scanners: the 64-byte block scan and the
// byte-at-a-time scan must give the same tokens, the same wide payloads and
// the same first error. Both could accept the same wrong text, so the tape's
// verdict (accept or reject) must also be simdjson's on every text that the
// module can hand the core: valid UTF-8 (which it guarantees) that does not
// start with a byte order mark (which the driver strips before the tape sees
// the text). strict_reference.h leaves out what plyfold accepts on purpose.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "strict_reference.h"
#include "tape/tape.h"

namespace {

void check_verdict(std::string_view text, const plyfold::Result<plyfold::StructuralTape>& tape) {
  if (!simdjson::validate_utf8(text.data(), text.size()) || fuzzing::starts_with_bom(text)) return;
  const simdjson::error_code reference = fuzzing::strict_reference().verdict(text);
  if (tape.ok() == (reference == simdjson::SUCCESS)) return;
  std::fprintf(stderr, "build_tape: %s; simdjson: %s\n",
               tape.ok() ? "accepted" : tape.error().message.c_str(),
               simdjson::error_message(reference));
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = plyfold::build_tape(text);
  auto bytes = plyfold::build_tape_bytewise(text);
  if (blocks.ok() != bytes.ok()) __builtin_trap();
  if (!bytes.ok()) {
    if (blocks.error().message != bytes.error().message) __builtin_trap();
  } else {
    const plyfold::StructuralTape& a = blocks.value();
    const plyfold::StructuralTape& b = bytes.value();
    if (a.size() != b.size()) __builtin_trap();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].offset != b[i].offset || a[i].word != b[i].word) __builtin_trap();
    }
  }
  check_verdict(text, blocks);
  return 0;
}
