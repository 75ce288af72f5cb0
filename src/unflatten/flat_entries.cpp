#include "unflatten/flat_entries.h"

#include <cstdint>
#include <string>

#include "tape/json_text.h"
#include "transform/rules.h"

namespace plyfold {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// True when view lies inside text, so it needs no copy to outlive a scratch buffer.
bool lies_within(std::string_view view, std::string_view text) {
  const auto start = reinterpret_cast<uintptr_t>(view.data());
  const auto text_start = reinterpret_cast<uintptr_t>(text.data());
  return start >= text_start && start + view.size() <= text_start + text.size();
}

class EntryCollector {
 public:
  EntryCollector(std::string_view text, const StructuralTape& tape, const ResolvedConfig& resolved,
                 TextArena& arena)
      : text_(text),
        tape_(tape.view()),
        resolved_(resolved),
        config_(resolved.config),
        arena_(arena),
        key_rules_(resolved, KeyOrder::LowercaseFirst),
        value_rules_(resolved, ValueStage::RewriteOnly) {}

  void collect(std::vector<FlatEntry>& entries) {
    const uint32_t end = tape_.matching(0);
    entries.reserve(end / 4);
    CancelPoll poll(resolved_.cancel);
    uint32_t i = 1;
    while (i < end) {
      if (tape_.kind(i) != TokenKind::String) {
        ++i;  // commas and whatever else cannot be a key
        continue;
      }
      if (poll.tick()) return;  // cancelled: the caller checks the flag next
      uint32_t v = i + 1;
      if (tape_.kind(v) == TokenKind::Colon) ++v;
      if (v >= end) break;  // a key without a value ends the object
      const std::string_view key = final_key(i);
      const TokenKind value_kind = tape_.kind(v);
      const uint32_t next = tape_.after_member(v, end);
      if (!config_.key_exclusions.empty() && key_rules_.excluded(key)) {
        i = next;
        continue;
      }
      entries.push_back({key, value_text(v, value_kind)});
      i = next;
    }
  }

 private:
  // The key of the String token at i: decoded, lowercased, replaced.
  std::string_view final_key(size_t i) {
    std::string_view key = tape_.string_content(text_, i);
    if (tape_.has_backslash(i)) key = decode_string_content(key, key_scratch_);
    key = key_rules_.finalise(key);
    return lies_within(key, text_) ? key : arena_.store(key);
  }

  std::string_view value_text(size_t v, TokenKind kind) {
    switch (kind) {
      case TokenKind::ObjectStart:
      case TokenKind::ArrayStart: {
        const size_t open = tape_.offset(v);
        const size_t close = tape_.offset(tape_.matching(v));
        return text_.substr(open, close - open + 1);
      }
      case TokenKind::String: return string_value(v);
      case TokenKind::Scalar: return trim_whitespace(tape_.scalar_text(text_, v));
      default: return "null";  // a key followed by a stray bracket, colon or comma
    }
  }

  // The string value rules without their filters, which run on the rebuilt
  // leaves: replacement, then conversion, else the token as written.
  std::string_view string_value(size_t v) {
    const StringVerdict verdict =
        value_rules_.clean_string(tape_.string_content(text_, v), tape_.has_backslash(v));
    switch (verdict.fate) {
      case StringVerdict::Fate::Typed:
        return lies_within(verdict.value, text_) ? verdict.value : arena_.store(verdict.value);
      case StringVerdict::Fate::Text:
        return arena_.store_quoted(escape_string_content(verdict.value, escape_scratch_));
      default: return tape_.string_token_text(text_, v);
    }
  }

  std::string_view text_;
  const TapeView tape_;
  const ResolvedConfig& resolved_;
  const Config& config_;
  TextArena& arena_;
  KeyRules key_rules_;
  ValueRules value_rules_;
  std::string key_scratch_;
  std::string escape_scratch_;
};

}  // namespace

void collect_flat_entries(std::string_view text, const StructuralTape& tape,
                          const ResolvedConfig& resolved, TextArena& arena,
                          std::vector<FlatEntry>& entries) {
  EntryCollector(text, tape, resolved, arena).collect(entries);
}

}  // namespace plyfold
