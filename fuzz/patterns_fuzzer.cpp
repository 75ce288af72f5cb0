// Applies a fuzzed pattern and replacement to a fuzzed text, as an expression
// rule, a literal rule and an exclusion pattern. Input layout:
// pattern NUL replacement NUL text. Nothing may crash or print; replacing
// every match by itself must give the text back; well-formed UTF-8 in must
// give well-formed UTF-8 out; the prefiltered path must answer exactly as the
// plain engine path, match boundaries included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/patterns.h"
#include "tape/json_text.h"
#include "transform/key_case.h"

namespace {

// Splits off the part before the next NUL byte.
std::string_view take_part(std::string_view& rest) {
  size_t end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string pattern(take_part(rest));
  const std::string replacement(take_part(rest));
  const std::string_view text = rest;
  const std::string expression = "r'" + pattern + "'";
  // A malformed find may match inside a character; \C matches single bytes.
  const bool well_formed = plyfold::is_valid_utf8(text) && plyfold::is_valid_utf8(replacement) &&
                           plyfold::is_valid_utf8(pattern) &&
                           pattern.find("\\C") == std::string::npos;

  std::string out;
  if (plyfold::apply_replacement_rules({{expression, replacement}}, text, out)) {
    check(!well_formed || plyfold::is_valid_utf8(out));
  }
  out.clear();
  if (plyfold::apply_replacement_rules({{expression, "$0"}}, text, out)) check(out == text);
  out.clear();
  if (plyfold::apply_replacement_rules({{pattern, replacement}}, text, out)) {
    check(!well_formed || plyfold::is_valid_utf8(out));
  }
  if (!pattern.empty() && !plyfold::is_expression_pattern(pattern)) {
    out.clear();
    if (plyfold::apply_replacement_rules({{pattern, pattern}}, text, out)) check(out == text);
  }
  plyfold::matches_any_pattern({expression, pattern}, text);

  for (const std::string& shown : {replacement, std::string("<$0>")}) {
    const plyfold::RuleList rules = {{expression, shown}};
    std::string plain_out, plain_spare, spare;
    out.clear();
    const plyfold::Rewrite plain_rewrite = plyfold::PreparedRules(rules, plyfold::Screening::Plain)
                                               .apply(text, plain_out, plain_spare);
    const plyfold::Rewrite rewrite = plyfold::PreparedRules(rules).apply(text, out, spare);
    check(rewrite == plain_rewrite && (rewrite != plyfold::Rewrite::Changed || out == plain_out));
  }
  const plyfold::TextList patterns = {expression};
  check(plyfold::PreparedPatterns(patterns).matches(text) ==
        plyfold::PreparedPatterns(patterns, plyfold::Screening::Plain).matches(text));

  std::string scratch;
  std::string_view lowered = plyfold::lowercase_unicode(text, scratch);
  check(!plyfold::is_valid_utf8(text) || plyfold::is_valid_utf8(lowered));
  return 0;
}
