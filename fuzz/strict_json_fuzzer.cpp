// Runs flatten, unflatten and normal through the driver on arbitrary text
// (after a first byte of switches) and holds each verdict to simdjson's
// strict reading of the same text: a run fails with a syntax error (a
// CoreError with a place in its text) if and only if simdjson refuses the
// text, and a run that succeeds returns JSON that simdjson reads. Other
// failures (E007 for empty input, unflatten's conflicting keys) may happen
// on valid texts. A syntax error must also tell its place after what was
// wrong, and carry the code callers match.
//
// The texts are those the module can hand the core: valid UTF-8, where a
// leading byte order mark is the driver's to skip, so it is stripped before
// simdjson reads the text. strict_reference.h leaves out what plyfold
// accepts on purpose. A text that is empty or only whitespace is no JSON,
// yet each mode keeps what it always did with one (E007, "{}", the text
// back), so it must only not fail as a syntax error.
//
// The seeds named y_*, n_* and i_* are JSONTestSuite files with a switch
// byte put before them, under the licence in fuzz/corpus/strict_json/LICENSE.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "batch/driver.h"
#include "fuzz_switches.h"
#include "strict_reference.h"

namespace {

// Run the text as the second document of a batch, after a valid one.
constexpr uint8_t kBatch = 64;
constexpr uint8_t kValueRules = 128;

plyfold::Config config_from(uint8_t switches, plyfold::OperationMode mode) {
  plyfold::Config config = plyfold::default_config();
  config.mode = mode;
  config.num_threads = 2;
  fuzzing::apply_cleaning_switches(config, switches);
  if (switches & kValueRules) {
    fuzzing::convert_every_category(config);
    config.value_replacements.push_back({"a", "\"b\\"});
  }
  return config;
}

const char* mode_name(plyfold::OperationMode mode) {
  switch (mode) {
    case plyfold::OperationMode::Flatten: return "flatten";
    case plyfold::OperationMode::Unflatten: return "unflatten";
    case plyfold::OperationMode::Normal: return "normal";
  }
  return "?";
}

[[noreturn]] void mismatch(plyfold::OperationMode mode, const char* plyfold_side,
                           const char* reference_side) {
  std::fprintf(stderr, "%s: %s; simdjson: %s\n", mode_name(mode), plyfold_side, reference_side);
  __builtin_trap();
}

// The first byte that is not whitespace, or 0 for a blank text.
char first_significant(std::string_view text) {
  for (char c : text) {
    if (!fuzzing::is_json_whitespace(c)) return c;
  }
  return 0;
}

// A syntax error names its place within the text, in words that follow what
// was wrong (so that a caller can tell the place in a larger text), and has
// the code callers match: E004 for a text that opens an object or an array,
// E001 for a bare value.
void check_syntax_error(plyfold::OperationMode mode, const plyfold::CoreError& fault,
                        std::string_view text) {
  if (fault.place->offset > text.size()) {
    mismatch(mode, ("a place past the text: " + fault.display()).c_str(), "-");
  }
  if (fault.place->what_length > fault.message.size() ||
      !std::string_view(fault.message).substr(fault.place->what_length).starts_with(" at line ")) {
    mismatch(mode, ("a place not told after what was wrong: " + fault.display()).c_str(), "-");
  }
  std::string_view unmarked = text;
  if (fuzzing::starts_with_bom(unmarked)) unmarked.remove_prefix(fuzzing::kByteOrderMark.size());
  const char first = first_significant(unmarked);
  const plyfold::ErrorKind expected = first == '{' || first == '['
                                          ? plyfold::ErrorKind::InvalidStructure
                                          : plyfold::ErrorKind::JsonParse;
  if (fault.kind != expected) mismatch(mode, ("the wrong code: " + fault.display()).c_str(), "-");
}

void check_mode(std::string_view text, uint8_t switches, plyfold::OperationMode mode,
                simdjson::error_code verdict, bool blank) {
  const plyfold::Config config = config_from(switches, mode);
  const bool batch = switches & kBatch;
  const std::vector<std::string_view> documents = {"{\"k\":[1,{\"m\":null}]}", text};
  auto run = batch ? plyfold::validate_and_run(config, documents)
                   : plyfold::validate_and_run(config, text);
  fuzzing::StrictReference& reference = fuzzing::strict_reference();
  if (!run.ok()) {
    const plyfold::CoreError* fault = &run.error();
    if (batch) {
      // The batch names the failing document and carries its own error.
      if (fault->kind != plyfold::ErrorKind::BatchItemFailed || fault->index != 1 ||
          fault->source == nullptr) {
        mismatch(mode, ("batch failed as " + fault->display()).c_str(), "-");
      }
      fault = fault->source.get();
    }
    const bool syntax = fault->place.has_value();
    // flatten and unflatten read a bare number document as its nearest
    // double, and refuse one beyond a double's range (1e400), which the
    // grammar allows: not a syntax fault, though it is told with its place.
    const bool out_of_range =
        syntax && mode != plyfold::OperationMode::Normal &&
        fault->kind == plyfold::ErrorKind::JsonParse &&
        fault->message.starts_with("Number is bigger than the maximum value of its type");
    if (out_of_range) return;
    if (syntax && (blank || verdict == simdjson::SUCCESS)) {
      mismatch(mode, fault->display().c_str(),
               blank ? "no value (kept as empty input)" : "accepted");
    }
    if (!syntax && !blank && verdict != simdjson::SUCCESS) {
      mismatch(mode, ("failed without a place: " + fault->display()).c_str(),
               simdjson::error_message(verdict));
    }
    if (syntax) check_syntax_error(mode, *fault, text);
    return;
  }
  if (!blank && verdict != simdjson::SUCCESS) {
    mismatch(mode, "accepted", simdjson::error_message(verdict));
  }
  if (blank) return;  // normal mode gives the whitespace back
  const plyfold::JsonOutput& output = run.value();
  if (output.is_single() == batch) mismatch(mode, "output of the wrong shape", "-");
  const std::string& result = batch ? std::get<1>(output.texts).at(1) : std::get<0>(output.texts);
  const simdjson::error_code reread = reference.verdict(result);
  if (reread != simdjson::SUCCESS) {
    mismatch(mode, ("returned " + result).c_str(),
             (std::string("the result: ") + simdjson::error_message(reread)).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!simdjson::validate_utf8(text.data(), text.size())) return 0;
  std::string_view unmarked = text;
  if (fuzzing::starts_with_bom(unmarked)) unmarked.remove_prefix(fuzzing::kByteOrderMark.size());
  const bool blank = fuzzing::is_blank(unmarked);
  const simdjson::error_code verdict = fuzzing::strict_reference().verdict(unmarked);
  for (plyfold::OperationMode mode :
       {plyfold::OperationMode::Flatten, plyfold::OperationMode::Unflatten,
        plyfold::OperationMode::Normal}) {
    check_mode(text, switches, mode, verdict, blank);
  }
  return 0;
}
