// Holds the vector text codecs to their one-at-a-time references on arbitrary
// bytes: measuring (well-formed or not, code points, width class), widening a
// well-formed text into units of every width, and encoding those units back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tape/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plyfold::Utf8Measure vector = plyfold::measure_utf8(text);
  const plyfold::Utf8Measure reference = plyfold::measure_utf8_bytewise(text);
  if (vector.valid != reference.valid) __builtin_trap();
  if (!reference.valid) return 0;
  if (vector.code_points != reference.code_points) __builtin_trap();
  if (vector.max_code_point != reference.max_code_point) __builtin_trap();

  // Widened at the measured width, then encoded back: the text again.
  const int width = plyfold::utf8_unit_width(reference);
  std::vector<unsigned char> units(reference.code_points * static_cast<size_t>(width) + 1);
  plyfold::widen_utf8(text, reference, units.data());
  std::string back(plyfold::utf8_capacity_of_units(width, reference.code_points), '\0');
  const char* end =
      plyfold::units_to_utf8_checked(units.data(), width, reference.code_points, back.data());
  // A well-formed text holds no surrogate, so every unit has a UTF-8 form.
  if (end == nullptr ||
      std::string_view(back.data(), static_cast<size_t>(end - back.data())) != text) {
    __builtin_trap();
  }
  return 0;
}
