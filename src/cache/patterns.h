// Applying the pattern rule lists to keys and values.
//
// A pattern written r'...' (at least 3 bytes) is a regular expression, any
// other pattern is literal text matched byte for byte. Rules never fail: an
// expression that does not compile makes its rule inert.
//
// A run prepares each list once (PreparedRules, PreparedPatterns, held by
// ResolvedConfig): expressions are looked up in the process-wide cache and
// held for the run, replacement templates parsed, and each expression's
// prefilter (cache/prefilter.h) is at hand to turn away texts that cannot
// match before the engine runs, and to start the engine where a match can
// begin. The free functions do the same work per call.
#pragma once

#include <absl/container/inlined_vector.h>
#include <re2/re2.h>

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/config.h"
#include "cache/pattern_cache.h"

namespace plyfold {

// Whether expressions consult their prefilter. Plain sends every search to
// the engine from where it stands, the reference that tests and fuzzers
// compare the prefiltered path with; both give the same answers.
enum class Screening { Prefiltered, Plain };

// What a list of replacement rules did to a text. Same: something matched,
// but every match was already its replacement (a single space for r'\s+'
// replaced by a space), so the text is as it was and nothing was written;
// it still counts as replaced. Changed: the new text is in the output.
enum class Rewrite : uint8_t { None, Same, Changed };

// A replacement template split into literal runs and group references:
// $name and ${name} name a group (digits only: a group number, 0 the whole
// match), $$ is one dollar sign, and any other dollar sign is literal. The
// literal runs are kept as places in the template text, which expand is
// given again.
class ReplacementTemplate {
 public:
  ReplacementTemplate(std::string_view text, const re2::RE2& expression);

  // Submatches to ask the engine for: the whole match and every group used.
  int submatch_count() const { return highest_group_ + 1; }

  // Appends the expansion; text is the template text this was parsed from.
  void expand(std::string_view text, const re2::StringPiece* groups, std::string& out) const;

  // The expansion when it uses no group and is one run of text (a slice of
  // text, the template text); nullopt otherwise.
  std::optional<std::string_view> literal(std::string_view text) const {
    if (parts_.empty()) return std::string_view();
    if (parts_.size() == 1 && parts_[0].group == kLiteral) {
      return text.substr(parts_[0].offset, parts_[0].length);
    }
    return std::nullopt;
  }

 private:
  // A literal run of the text (group kLiteral) or a group reference.
  // References to groups that cannot take part in a match are dropped while
  // parsing.
  struct Part {
    size_t offset = 0;
    size_t length = 0;
    int group = -1;
  };
  static constexpr int kLiteral = -1;
  static constexpr int kMissingGroup = -2;

  void add_literal(size_t offset, size_t length);
  void add_group(int group);
  static int resolve_group(std::string_view name, const re2::RE2& expression);

  absl::InlinedVector<Part, 8> parts_;
  int highest_group_ = 0;
};

// A replacement rule list made ready for a run. Read-only once built: threads
// share it.
class PreparedRules {
 public:
  PreparedRules() = default;
  explicit PreparedRules(const RuleList& rules, Screening screening = Screening::Prefiltered);

  bool empty() const { return rules_.empty(); }

  // As apply_replacement_rules, with spare as the second work buffer; neither
  // out nor spare may alias text. The new text is in out only when the
  // answer is Changed; otherwise out is untouched and text stands.
  Rewrite apply(std::string_view text, std::string& out, std::string& spare) const;

 private:
  enum class Kind : uint8_t { InsertAround, Literal, Expression };
  struct Rule {
    Kind kind;
    std::string find;
    std::string replace;
    CompiledExpressionRef expression;
    std::optional<ReplacementTemplate> expansion;  // of replace
    // Where replace is one byte that is itself a match (prefiltered only).
    std::optional<ChangeFinder> changes;
    // Where every match begins at the text's start (prefiltered only): the
    // bytes it can begin with, which turn most texts away with one lookup
    // (a key rule such as r'^(user|admin)_' is asked at every key).
    std::optional<std::bitset<256>> first_bytes;
  };

  std::vector<Rule> rules_;  // inert rules left out
  Screening screening_ = Screening::Prefiltered;
};

// A pattern list made ready for a run. Read-only once built: threads share it.
class PreparedPatterns {
 public:
  PreparedPatterns() = default;
  explicit PreparedPatterns(const TextList& patterns, Screening screening = Screening::Prefiltered);

  bool empty() const { return literals_.empty() && expressions_.empty() && !matches_all_; }

  // As matches_any_pattern and matches_any_pattern_extending.
  bool matches(std::string_view text) const { return matches_extending(text, 0); }
  bool matches_extending(std::string_view text, size_t tested_length) const;

 private:
  bool matches_all_ = false;  // the list holds the empty pattern
  absl::InlinedVector<std::string, 2> literals_;
  absl::InlinedVector<CompiledExpressionRef, 2> expressions_;  // those that compile
  Screening screening_ = Screening::Prefiltered;
  // Where the list is expressions whose matches all end at the text's end
  // with a literal suffix (key exclusions such as r'_id$'): the suffixes'
  // last bytes, which turn most texts away with one lookup, before any
  // expression is asked (a twentieth of a flatten with such an exclusion).
  bool screens_last_byte_ = false;
  std::bitset<256> last_bytes_;
};

// Applies rules in order. Returns true when any rule matched, also where
// every match was already its replacement; the rewritten text (which may
// equal text) is then in out. When nothing matched, out is untouched and
// the caller keeps using text.
bool apply_replacement_rules(const RuleList& rules, std::string_view text, std::string& out);

// True when some pattern of the list matches text.
bool matches_any_pattern(const TextList& patterns, std::string_view text);

// matches_any_pattern for a text that extends an earlier one: the caller
// vouches that the first tested_length bytes of text were tested against the
// same list without a match, so no literal pattern occurs inside them. A
// literal pattern is then searched only where a new occurrence can lie,
// starting (pattern length - 1) bytes before tested_length. An expression
// still searches the whole text: its anchors refer to the whole text and a
// match can stand anywhere. The answer equals matches_any_pattern.
bool matches_any_pattern_extending(const TextList& patterns, std::string_view text,
                                   size_t tested_length);

// True when pattern has the r'...' expression form; expression is the inner text.
bool is_expression_pattern(std::string_view pattern, std::string_view* expression = nullptr);

}  // namespace plyfold
