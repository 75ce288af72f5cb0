#include "cache/patterns.h"

#include <algorithm>
#include <utility>

namespace plyfold {

bool is_expression_pattern(std::string_view pattern, std::string_view* expression) {
  if (pattern.size() < 3 || pattern[0] != 'r' || pattern[1] != '\'' || pattern.back() != '\'') {
    return false;
  }
  if (expression != nullptr) *expression = pattern.substr(2, pattern.size() - 3);
  return true;
}

namespace {

// Length of the UTF-8 character at pos; 1 for a byte that does not start a
// complete character, so malformed text is still walked byte by byte.
size_t utf8_char_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 1;
  if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
  }
  if (pos + length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// The empty find: replace goes before every character and once at the end.
void insert_around_characters(std::string_view text, std::string_view replace, std::string& out) {
  out.clear();
  out.reserve(text.size() + (text.size() + 1) * replace.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = utf8_char_length(text, pos);
    out.append(replace);
    out.append(text.substr(pos, length));
    pos += length;
  }
  out.append(replace);
}

// Replaces every non-overlapping occurrence of find, left to right.
bool replace_literal(std::string_view text, std::string_view find, std::string_view replace,
                     std::string& out) {
  size_t hit = text.find(find);
  if (hit == std::string_view::npos) return false;
  out.clear();
  size_t start = 0;
  while (hit != std::string_view::npos) {
    out.append(text.substr(start, hit - start));
    out.append(replace);
    start = hit + find.size();
    hit = text.find(find, start);
  }
  out.append(text.substr(start));
  return true;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds the matches of one expression in one text: each the leftmost match
// that starts at or after a position, as the engine's unanchored search from
// there finds it, groups filled as it fills them.
//
// With the prefilter, texts where no match can start are answered at once,
// and no search starts before the first position where a match can begin
// (the engine reads the text before it as context all the same, so anchors
// and \b answer as before). When that position fits the match's first
// character, an anchored match there is tried first: it is then the leftmost
// one, found in one pass of the engine rather than a forward and a backward
// one. When the prefilter knows the matches exactly, the engine is not run.
class MatchFinder {
 public:
  MatchFinder(const CompiledExpression& expression, Screening screening, std::string_view text)
      : engine_(expression.engine),
        prefilter_(screening == Screening::Prefiltered ? &expression.prefilter : nullptr),
        text_(text),
        subject_(text.data(), text.size()) {
    if (prefilter_ != nullptr) first_start_ = prefilter_->next_start(text, 0);
  }

  // False when no match can start anywhere in the text.
  bool may_match() const { return first_start_ != Prefilter::npos; }

  bool find(size_t from, re2::StringPiece* groups, int group_count) const {
    const size_t size = text_.size();
    if (prefilter_ == nullptr) {
      return engine_.Match(subject_, from, size, re2::RE2::UNANCHORED, groups, group_count);
    }
    size_t at = from == 0 ? first_start_ : prefilter_->next_start(text_, from);
    if (at == Prefilter::npos) return false;
    if (prefilter_->knows_matches() && group_count <= 1) {
      if (group_count == 1) {
        groups[0] = re2::StringPiece(text_.data() + at, prefilter_->match_end(text_, at) - at);
      }
      return true;
    }
    if (prefilter_->screens_starts()) {
      if (engine_.Match(subject_, at, size, re2::RE2::ANCHOR_START, groups, group_count)) {
        return true;
      }
      at = prefilter_->next_start(text_, at + 1);  // at < size: the match is not empty
      if (at == Prefilter::npos) return false;
    }
    return engine_.Match(subject_, at, size, re2::RE2::UNANCHORED, groups, group_count);
  }

 private:
  const re2::RE2& engine_;
  const Prefilter* prefilter_;  // nullptr: the plain engine path
  std::string_view text_;
  re2::StringPiece subject_;
  size_t first_start_ = 0;
};

bool expression_matches(const CompiledExpression& expression, Screening screening,
                        std::string_view text) {
  if (screening == Screening::Plain) {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), expression.engine);
  }
  const MatchFinder finder(expression, screening, text);
  return finder.may_match() && finder.find(0, nullptr, 0);
}

// Replaces every non-overlapping match of expression, left to right, by the
// expansion of the template. After an empty match the search moves on by one
// character; an empty match where the previous match ended is not counted.
// A match that is already its expansion (a single space replaced by a single
// space) still counts as a replacement but is not copied piece by piece: the
// text runs on through it, and a text whose every match is such is left as
// it is (Same, out untouched).
//
// With a ChangeFinder (the expansion is then its one byte), only the matches
// that change the text are visited.
Rewrite replace_changes(const CompiledExpression& expression, const ChangeFinder& changes,
                        std::string_view replacement, std::string_view text, std::string& out) {
  size_t copied = 0;
  bool rewritten = false;
  bool saw_same = false;
  for (size_t start = changes.next(text, 0, saw_same); start != Prefilter::npos;
       start = changes.next(text, copied, saw_same)) {
    if (!rewritten) {
      out.clear();
      rewritten = true;
    }
    out.append(text.substr(copied, start - copied));
    out.append(replacement);
    copied = expression.prefilter.match_end(text, start);
  }
  if (rewritten) {
    out.append(text.substr(copied));
    return Rewrite::Changed;
  }
  // Every match, if any, is the byte alone.
  return saw_same ? Rewrite::Same : Rewrite::None;
}

Rewrite replace_expression(const CompiledExpression& expression,
                           const ReplacementTemplate& expansion, std::string_view replacement,
                           Screening screening, std::string_view text, std::string& out,
                           const ChangeFinder* changes = nullptr) {
  if (changes != nullptr) return replace_changes(expression, *changes, replacement, text, out);
  const MatchFinder finder(expression, screening, text);
  if (!finder.may_match()) return Rewrite::None;
  absl::InlinedVector<re2::StringPiece, 8> groups(static_cast<size_t>(expansion.submatch_count()));
  const int group_count = static_cast<int>(groups.size());
  const std::optional<std::string_view> literal = expansion.literal(replacement);
  const size_t size = text.size();
  bool matched = false;
  bool rewritten = false;  // out holds text[0, copied) with its matches replaced
  bool after_match = false;
  size_t copied = 0;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= size) {
    if (!finder.find(search, groups.data(), group_count)) break;
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (start == end && after_match && start == last_end) {
      if (start >= size) break;
      search = start + utf8_char_length(text, start);
      continue;
    }
    matched = true;
    if (!literal || text.substr(start, end - start) != *literal) {
      if (!rewritten) {
        out.clear();
        rewritten = true;
      }
      out.append(text.substr(copied, start - copied));
      expansion.expand(replacement, groups.data(), out);
      copied = end;
    }
    last_end = end;
    after_match = true;
    if (start != end) {
      search = end;
    } else if (end < size) {
      search = end + utf8_char_length(text, end);
    } else {
      break;
    }
  }
  if (!matched) return Rewrite::None;
  if (!rewritten) return Rewrite::Same;
  out.append(text.substr(copied));
  return Rewrite::Changed;
}

// Whether a literal pattern occurs in text past the tested prefix: an
// occurrence inside the tested bytes would have matched before, so a new one
// ends past tested_length.
bool literal_occurs_extending(std::string_view pattern, std::string_view text,
                              size_t tested_length) {
  const size_t overlap = pattern.size() - 1;
  const size_t from = tested_length > overlap ? tested_length - overlap : 0;
  return text.find(pattern, from) != std::string_view::npos;
}

}  // namespace

ReplacementTemplate::ReplacementTemplate(std::string_view text, const re2::RE2& expression) {
  size_t literal_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '$') {
      add_literal(literal_start, i + 1 - literal_start);  // keeps one '$'
      i += 2;
      literal_start = i;
      continue;
    }
    std::string_view name;
    size_t after = i + 1;
    if (after < text.size() && text[after] == '{') {
      size_t close = text.find('}', after + 1);
      if (close != std::string_view::npos) {
        name = text.substr(after + 1, close - after - 1);
        after = close + 1;
      }
    } else {
      while (after < text.size() && is_name_char(text[after])) ++after;
      name = text.substr(i + 1, after - i - 1);
    }
    if (name.empty()) {
      ++i;  // a lone '$' stays in the literal run
      continue;
    }
    add_literal(literal_start, i - literal_start);
    add_group(resolve_group(name, expression));
    i = after;
    literal_start = i;
  }
  add_literal(literal_start, text.size() - literal_start);
}

void ReplacementTemplate::expand(std::string_view text, const re2::StringPiece* groups,
                                 std::string& out) const {
  for (const Part& part : parts_) {
    if (part.group < 0) {
      out.append(text.substr(part.offset, part.length));
    } else if (groups[part.group].data() != nullptr) {
      out.append(groups[part.group].data(), groups[part.group].size());
    }
  }
}

void ReplacementTemplate::add_literal(size_t offset, size_t length) {
  if (length != 0) parts_.push_back({offset, length, kLiteral});
}

void ReplacementTemplate::add_group(int group) {
  if (group == kMissingGroup) return;
  parts_.push_back({0, 0, group});
  if (group > highest_group_) highest_group_ = group;
}

int ReplacementTemplate::resolve_group(std::string_view name, const re2::RE2& expression) {
  const int groups = expression.NumberOfCapturingGroups();
  bool digits = true;
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    long number = 0;
    for (char c : name) {
      number = number * 10 + (c - '0');
      if (number > groups) return kMissingGroup;
    }
    return static_cast<int>(number);
  }
  const auto& named = expression.NamedCapturingGroups();
  auto found = named.find(std::string(name));
  return found == named.end() ? kMissingGroup : found->second;
}

PreparedRules::PreparedRules(const RuleList& rules, Screening screening) : screening_(screening) {
  rules_.reserve(rules.size());
  for (const auto& [find, replace] : rules) {
    std::string_view expression;
    if (find.empty()) {
      rules_.push_back(
          {Kind::InsertAround, find, replace, nullptr, std::nullopt, std::nullopt, std::nullopt});
    } else if (!is_expression_pattern(find, &expression)) {
      rules_.push_back(
          {Kind::Literal, find, replace, nullptr, std::nullopt, std::nullopt, std::nullopt});
    } else if (CompiledExpressionRef compiled =
                   CompiledPatternCache::instance().get_expression(expression)) {
      Rule& rule = rules_.emplace_back(
          Rule{Kind::Expression, find, replace, nullptr, std::nullopt, std::nullopt, std::nullopt});
      rule.expansion.emplace(replace, compiled->engine);
      const std::optional<std::string_view> literal = rule.expansion->literal(rule.replace);
      std::bitset<256> first_bytes;
      if (screening == Screening::Prefiltered && compiled->prefilter.first_bytes(first_bytes)) {
        rule.first_bytes = first_bytes;
      }
      if (screening == Screening::Prefiltered && literal && literal->size() == 1) {
        rule.changes =
            ChangeFinder::make(compiled->prefilter, static_cast<unsigned char>((*literal)[0]));
      }
      rule.expression = std::move(compiled);
    }
  }
}

Rewrite PreparedRules::apply(std::string_view text, std::string& out, std::string& spare) const {
  // Each rule reads the text as the rules before it left it and writes a
  // change into whichever buffer does not hold that text.
  std::string_view current = text;
  std::string* holder = nullptr;
  bool matched = false;
  for (const Rule& rule : rules_) {
    std::string& target = holder == &out ? spare : out;
    Rewrite rewrite = Rewrite::None;
    switch (rule.kind) {
      case Kind::InsertAround:
        insert_around_characters(current, rule.replace, target);
        rewrite = Rewrite::Changed;
        break;
      case Kind::Literal:
        if (replace_literal(current, rule.find, rule.replace, target)) rewrite = Rewrite::Changed;
        break;
      case Kind::Expression:
        if (rule.first_bytes &&
            (current.empty() || !(*rule.first_bytes)[static_cast<unsigned char>(current[0])])) {
          break;  // no match can begin at the start
        }
        rewrite = replace_expression(*rule.expression, *rule.expansion, rule.replace, screening_,
                                     current, target, rule.changes ? &*rule.changes : nullptr);
        break;
    }
    matched |= rewrite != Rewrite::None;
    if (rewrite == Rewrite::Changed) {
      holder = &target;
      current = target;
    }
  }
  if (holder == nullptr) return matched ? Rewrite::Same : Rewrite::None;
  if (holder == &spare) out.swap(spare);
  return Rewrite::Changed;
}

PreparedPatterns::PreparedPatterns(const TextList& patterns, Screening screening)
    : screening_(screening) {
  for (const std::string& pattern : patterns) {
    std::string_view expression;
    if (pattern.empty()) {
      matches_all_ = true;
    } else if (!is_expression_pattern(pattern, &expression)) {
      literals_.push_back(pattern);
    } else if (CompiledExpressionRef compiled =
                   CompiledPatternCache::instance().get_expression(expression)) {
      expressions_.push_back(std::move(compiled));
    }
  }
  screens_last_byte_ = screening == Screening::Prefiltered && !matches_all_ && literals_.empty() &&
                       !expressions_.empty() &&
                       std::all_of(expressions_.begin(), expressions_.end(),
                                   [this](const CompiledExpressionRef& expression) {
                                     return expression->prefilter.add_last_bytes(last_bytes_);
                                   });
}

bool PreparedPatterns::matches_extending(std::string_view text, size_t tested_length) const {
  if (screens_last_byte_ &&
      (text.empty() || !last_bytes_[static_cast<unsigned char>(text.back())])) {
    return false;
  }
  if (matches_all_) return true;
  tested_length = std::min(tested_length, text.size());
  for (const std::string& literal : literals_) {
    if (literal_occurs_extending(literal, text, tested_length)) return true;
  }
  for (const CompiledExpressionRef& expression : expressions_) {
    if (expression_matches(*expression, screening_, text)) return true;
  }
  return false;
}

bool apply_replacement_rules(const RuleList& rules, std::string_view text, std::string& out) {
  bool changed = false;
  bool matched = false;
  std::string current;
  std::string next;
  for (const auto& [find, replace] : rules) {
    std::string_view input = changed ? std::string_view(current) : text;
    bool rule_changed = false;
    std::string_view expression;
    if (find.empty()) {
      insert_around_characters(input, replace, next);
      rule_changed = true;
    } else if (!is_expression_pattern(find, &expression)) {
      rule_changed = replace_literal(input, find, replace, next);
    } else if (const CompiledExpression* compiled =
                   CompiledPatternCache::instance().borrow_expression(expression)) {
      // Borrowed: valid until this thread's next lookup, after this rule.
      const ReplacementTemplate expansion(replace, compiled->engine);
      const Rewrite rewrite =
          replace_expression(*compiled, expansion, replace, Screening::Prefiltered, input, next);
      matched |= rewrite == Rewrite::Same;
      rule_changed = rewrite == Rewrite::Changed;
    }
    if (rule_changed) {
      current.swap(next);
      changed = true;
    }
  }
  if (changed) {
    out = std::move(current);
  } else if (matched) {
    out.assign(text);
  }
  return changed || matched;
}

bool matches_any_pattern(const TextList& patterns, std::string_view text) {
  return matches_any_pattern_extending(patterns, text, 0);
}

bool matches_any_pattern_extending(const TextList& patterns, std::string_view text,
                                   size_t tested_length) {
  tested_length = std::min(tested_length, text.size());
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) return true;
    std::string_view expression;
    if (is_expression_pattern(pattern, &expression)) {
      const CompiledExpression* compiled =
          CompiledPatternCache::instance().borrow_expression(expression);
      if (compiled != nullptr && expression_matches(*compiled, Screening::Prefiltered, text)) {
        return true;
      }
      continue;
    }
    if (literal_occurs_extending(pattern, text, tested_length)) return true;
  }
  return false;
}

}  // namespace plyfold
