// Unflattens arbitrary bytes under configurations chosen by the first two
// bytes. Any input must give a result or a CoreError; a result must be valid
// JSON, an object unless the document was a bare scalar; and the text written
// straight from grouped keys must be the tree's, or the same error. Where the
// plain reader of flat objects takes the text, its entries are the tape's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/resolved_config.h"
#include "fuzz_switches.h"
#include "tape/json_value.h"
#include "tape/tape.h"
#include "unflatten/flat_entries.h"
#include "unflatten/unflatten.h"

namespace {

plyfold::Config config_from(uint8_t switches, uint8_t more) {
  plyfold::Config config = plyfold::default_config();
  config.mode = plyfold::OperationMode::Unflatten;
  fuzzing::apply_cleaning_switches(config, switches);
  if (switches & 64) {
    config.value_replacements.push_back({"a", "\"b\\"});
    config.key_exclusions.push_back("x");
  }
  if (switches & 128) {
    fuzzing::convert_every_category(config);
    config.value_exclusions.push_back("1");
  }
  switch (more & 3) {
    case 0: break;
    case 1: config.separator = "::"; break;
    case 2: config.separator = "aa"; break;
    case 3: config.separator = "_"; break;
  }
  if (more & 4) config.key_replacements.push_back({"-", "."});
  if (more & 8) config.key_replacements.push_back({"r'([a-z])([0-9])'", "$1.$2"});
  config.max_array_index = (more & 16) ? 3 : 1000;
  return config;
}

bool starts_with_object(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return true;
}

// Traps when the plain reader takes text and reads other entries than the
// tape does (or the tape finds a fault).
void check_plain_reader(std::string_view text, const plyfold::ResolvedConfig& resolved) {
  plyfold::TextArena plain_arena;
  std::vector<plyfold::FlatEntry> plain;
  if (!plyfold::collect_plain_flat_entries(text, resolved, plain_arena, plain)) return;
  auto tape = plyfold::build_tape(text);
  if (!tape.ok() || tape.value().kind(0) != plyfold::TokenKind::ObjectStart) __builtin_trap();
  plyfold::TextArena tape_arena;
  std::vector<plyfold::FlatEntry> taped;
  plyfold::collect_flat_entries(text, tape.value(), resolved, tape_arena, taped);
  if (plain.size() != taped.size()) __builtin_trap();
  for (size_t i = 0; i < plain.size(); ++i) {
    if (plain[i].key != taped[i].key || plain[i].value != taped[i].value) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  plyfold::Config config = config_from(data[0], data[1]);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  plyfold::ResolvedConfig resolved(config);
  check_plain_reader(text, resolved);
  auto result = plyfold::unflatten_document(text, resolved);
  auto tree = plyfold::unflatten_document(text, resolved, plyfold::NestedWriter::Tree);
  if (result.ok() != tree.ok()) __builtin_trap();
  if (result.ok() ? result.value() != tree.value()
                  : result.error().message != tree.error().message) {
    __builtin_trap();
  }
  if (!result.ok()) return 0;
  // Embedded containers and strings are copied verbatim, so only a valid
  // document (valid UTF-8 too, which the module guarantees and the tape
  // takes for granted) promises a valid result.
  if (!plyfold::read_json_value(text).ok()) return 0;
  auto reread = plyfold::read_json_value(result.value());
  if (!reread.ok()) {
    // Keys build deeper documents than the reader's nesting limit allows.
    if (reread.error().message.rfind("Encountered nesting", 0) == 0) return 0;
    __builtin_trap();
  }
  if (starts_with_object(text) &&
      !std::holds_alternative<plyfold::JsonObject>(reread.value().data)) {
    __builtin_trap();
  }
  return 0;
}
