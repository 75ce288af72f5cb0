// The cleaning rules, written once for every engine: the key rules and the
// value rules, each with the order the modes apply them in.
//
// Key rules (KeyRules). The modes differ, on purpose:
//   flatten    the path key ("a.b.0") is tested against the key exclusions
//              as written, prefix by prefix while the walk goes down
//              (flatten.cpp); a kept key is then ASCII-lowercased, then
//              rewritten by the key replacements: KeyOrder::LowercaseFirst.
//   unflatten  each flat key is ASCII-lowercased, then rewritten, then
//              tested against the key exclusions: KeyOrder::LowercaseFirst.
//   normal     each member name is rewritten first, then lowercased with
//              Unicode case rules, then tested against the key exclusions:
//              KeyOrder::ReplaceFirst.
//
// A string value goes through, in this order:
//   1. remove_empty_strings: an empty string is dropped;
//   2. value replacement (on the decoded content); a value the rules leave
//      empty is dropped as in 1;
//   3. type conversion of the (replaced) content: a typed null is dropped by
//      remove_nulls, and the typed text is what the value exclusions test;
//   4. otherwise the value exclusions test the (replaced) content.
// Any other scalar (number, true, false, null) is dropped by remove_nulls
// when null, then by the value exclusions on its text.
//
// flatten and normal apply all of it where they meet the value. unflatten
// applies only 2 and 3 here (its leaves may still merge into arrays or
// objects), and its filters run on the rebuilt leaves, on their JSON text
// (unflatten_tree.cpp): ValueStage::RewriteOnly.
#pragma once

#include <string>
#include <string_view>

#include "engine/resolved_config.h"
#include "errors/core_error.h"
#include "tape/tape.h"

namespace plyfold {

enum class KeyOrder {
  LowercaseFirst,  // flatten, unflatten: ASCII lowercasing, then key replacement
  ReplaceFirst,    // normal: key replacement, then Unicode lowercasing
};

class KeyRules {
 public:
  KeyRules(const ResolvedConfig& resolved, KeyOrder order)
      : config_(resolved.config),
        replacements_(resolved.key_replacements),
        exclusions_(resolved.key_exclusions),
        order_(order),
        rewriting_(config_.lowercase_keys || !replacements_.empty()) {}

  // The key after lowercasing and key replacement, in the mode's order: the
  // key itself when nothing changes it, else a view of scratch that stays
  // valid until the next call.
  std::string_view finalise(std::string_view key) { return rewriting_ ? finalise_slow(key) : key; }

  // Whether finalise may give a key bytes to escape that its input did not
  // have: a key replacement may write any text, and Unicode lowercasing
  // rewrites whole characters. ASCII lowercasing changes letters only.
  bool may_add_escapes() const {
    return !replacements_.empty() || (config_.lowercase_keys && order_ == KeyOrder::ReplaceFirst);
  }

  // Whether the key exclusions drop key (matches_any_pattern), and the same
  // for a key whose first tested_length bytes were tested without a match
  // (matches_any_pattern_extending).
  bool excluded(std::string_view key) const { return exclusions_.matches(key); }
  bool excluded_extending(std::string_view key, size_t tested_length) const {
    return exclusions_.matches_extending(key, tested_length);
  }

 private:
  std::string_view finalise_slow(std::string_view key);

  const Config& config_;
  const PreparedRules& replacements_;
  const PreparedPatterns& exclusions_;
  const KeyOrder order_;
  const bool rewriting_;
  std::string lowered_, replaced_, spare_;
};

enum class ValueStage {
  RewriteAndFilter,  // flatten, normal
  RewriteOnly,       // unflatten: replacement and conversion, no filters
};

// What becomes of a string value.
struct StringVerdict {
  enum class Fate {
    AsWritten,  // the token as written in the input, escapes and all
    Dropped,    // the member (or element) goes
    Text,       // `value` is new content, to be written quoted and escaped
    Typed,      // `value` is the JSON text of a conversion (number, bool, null)
  };
  Fate fate;
  std::string_view value;  // for Text and Typed; valid until the next call
};

class ValueRules {
 public:
  ValueRules(const ResolvedConfig& resolved, ValueStage stage);

  // The rules for a string token's raw content (between the quotes);
  // `escaped` says whether it holds backslash escapes.
  StringVerdict clean_string(std::string_view content, bool escaped) {
    if (content.empty() && filtering_ && config_.remove_empty_strings) {
      return {StringVerdict::Fate::Dropped, {}};
    }
    if (!touches_strings_) return {StringVerdict::Fate::AsWritten, {}};
    return clean_string_slow(content, escaped);
  }

  // Whether a non-string scalar (its text as written) is dropped.
  bool drops_scalar(std::string_view scalar) const {
    return (config_.remove_nulls && scalar == "null") || (excluding_ && excluded(scalar));
  }

 private:
  StringVerdict clean_string_slow(std::string_view content, bool escaped);
  bool excluded(std::string_view value) const;

  const ResolvedConfig& resolved_;
  const Config& config_;
  const bool filtering_;
  const bool replacing_;
  const bool converting_;
  const bool excluding_;
  const bool touches_strings_;  // any rule beyond the empty-string filter
  std::string decoded_, replaced_, spare_, converted_;
};

// A document that is neither an object nor an array (a bare scalar), in
// flatten and unflatten mode: checked by the tape as every text is (its
// faults reported as E001, the kind of a bare value's faults), then a
// number or literal is read by the bare-value reader and written back in
// the writer's form, and a string goes through its rules, value
// replacement then conversion, and is written back with the writer's
// escapes. bare_scalar_tape is the check alone, which normal mode
// uses before it passes such a document through.
Result<StructuralTape> bare_scalar_tape(std::string_view text, const CancelFlag* cancel);
Result<std::string> clean_bare_scalar(std::string_view text, const ResolvedConfig& resolved);

}  // namespace plyfold
