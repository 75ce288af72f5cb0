#include "transform/rules.h"

#include <variant>

#include "tape/json_text.h"
#include "tape/json_value.h"
#include "tape/tape.h"  // decode_string_content
#include "transform/key_case.h"

namespace plyfold {

std::string_view KeyRules::finalise_slow(std::string_view key) {
  const bool lowercase = config_.lowercase_keys;
  const bool replacing = !replacements_.empty();
  if (order_ == KeyOrder::LowercaseFirst) {
    if (lowercase && has_ascii_upper(key)) {
      lowered_.assign(key);
      lowercase_ascii(lowered_);
      key = lowered_;
    }
    if (replacing && replacements_.apply(key, replaced_, spare_) == Rewrite::Changed) {
      key = replaced_;
    }
    return key;
  }
  if (replacing && replacements_.apply(key, replaced_, spare_) == Rewrite::Changed) key = replaced_;
  if (lowercase) key = lowercase_unicode(key, lowered_);
  return key;
}

ValueRules::ValueRules(const ResolvedConfig& resolved, ValueStage stage)
    : resolved_(resolved),
      config_(resolved.config),
      filtering_(stage == ValueStage::RewriteAndFilter),
      replacing_(!resolved.value_replacements.empty()),
      converting_(resolved.conversion_mode != ConversionMode::Off),
      excluding_(filtering_ && !resolved.value_exclusions.empty()),
      touches_strings_(replacing_ || converting_ || excluding_) {}

bool ValueRules::excluded(std::string_view value) const {
  return excluding_ && resolved_.value_exclusions.matches(value);
}

StringVerdict ValueRules::clean_string_slow(std::string_view content, bool escaped) {
  using Fate = StringVerdict::Fate;
  if (escaped && !replacing_ && !excluding_) {
    // Only conversion reads this value: when its first bytes (those before
    // any escape, which decode to themselves) rule every reading out, the
    // token stays as written and is never decoded.
    std::string_view start = content.substr(0, kConversionStartBytes);
    start = start.substr(0, start.find('\\'));
    if (!resolved_.conversion_may_accept(start)) return {Fate::AsWritten, {}};
  }
  std::string_view value = escaped ? decode_string_content(content, decoded_) : content;
  const Rewrite rewrite =
      replacing_ ? resolved_.value_replacements.apply(value, replaced_, spare_) : Rewrite::None;
  if (rewrite == Rewrite::Changed) {
    value = replaced_;
    if (value.empty() && filtering_ && config_.remove_empty_strings) return {Fate::Dropped, {}};
  }
  if (converting_) {
    if (std::optional<std::string_view> typed = resolved_.convert(value, converted_)) {
      if (filtering_ && drops_scalar(*typed)) return {Fate::Dropped, {}};
      return {Fate::Typed, *typed};
    }
  }
  if (excluding_ && excluded(value)) return {Fate::Dropped, {}};
  // A replaced value is written anew, quoted and escaped. Where every match
  // was already its replacement, that text is the token as written unless
  // the token spells an escape or holds a byte the writer escapes: the token
  // is then copied as it stands, without a copy of its content.
  if (rewrite == Rewrite::Changed ||
      (rewrite == Rewrite::Same && (escaped || content_needs_escape(value)))) {
    return {Fate::Text, value};
  }
  return {Fate::AsWritten, {}};
}

Result<StructuralTape> bare_scalar_tape(std::string_view text, const CancelFlag* cancel) {
  Result<StructuralTape> tape = build_tape(text, cancel);
  if (!tape && tape.error().place) tape.error().kind = ErrorKind::JsonParse;
  return tape;
}

Result<std::string> clean_bare_scalar(std::string_view text, const ResolvedConfig& resolved) {
  Result<StructuralTape> tape = bare_scalar_tape(text, resolved.cancel);
  if (!tape) return std::move(tape.error());
  const StructuralTape& t = tape.value();
  if (t.kind(0) != TokenKind::String) {
    // A number is read as its nearest double (an integer that 64 bits hold
    // stays one) and written in the writer's form; one beyond a double's
    // range fails here.
    Result<JsonValue> parsed = read_json_value(text);
    if (!parsed) return std::move(parsed.error());
    std::string out;
    write_json_value(out, parsed.value());
    return out;
  }
  std::string decoded;
  std::string_view value = t.string_content(text, 0);
  if (t.has_backslash(0)) value = decode_string_content(value, decoded);
  std::string replaced, spare;
  if (resolved.value_replacements.apply(value, replaced, spare) == Rewrite::Changed) {
    value = replaced;
  }
  std::string out;
  std::string scratch;
  if (auto converted = resolved.convert(value, scratch)) return std::string(*converted);
  append_json_string(out, value);
  return out;
}

}  // namespace plyfold
