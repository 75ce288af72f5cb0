#include "unflatten/flat_entries.h"

#include <cstdint>
#include <string>

#include "tape/json_text.h"
#include "tape/lexemes.h"
#include "tape/screening.h"
#include "transform/rules.h"

namespace plyfold {
namespace {

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_json_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// True when view lies inside text, so it needs no copy to outlive a scratch buffer.
bool lies_within(std::string_view view, std::string_view text) {
  const auto start = reinterpret_cast<uintptr_t>(view.data());
  const auto text_start = reinterpret_cast<uintptr_t>(text.data());
  return start >= text_start && start + view.size() <= text_start + text.size();
}

// One member of a flat object as the text spells it, before any rule.
struct RawMember {
  std::string_view key;  // the key's content between its quotes, escapes as written
  bool key_backslash;
  bool key_marked;  // may_need_escape(key): a byte of key may need an escape
  // String: the content between the quotes; Scalar: the run as written;
  // ObjectStart or ArrayStart: the container's whole text.
  std::string_view value;
  TokenKind value_kind;
  bool value_backslash;  // a String's content has a backslash
};

// Turns members into entries, whichever reader found them: the key decoded
// and through the key rules, excluded keys dropped, the value's text chosen.
class EntryCollector {
 public:
  // Entries go to writer when one is given, else into entries.
  EntryCollector(std::string_view text, const ResolvedConfig& resolved, TextArena& arena,
                 std::vector<FlatEntry>& entries, GroupedWriter* writer = nullptr)
      : text_(text),
        config_(resolved.config),
        arena_(arena),
        entries_(entries),
        writer_(writer),
        key_rules_(resolved, KeyOrder::LowercaseFirst),
        value_rules_(resolved, ValueStage::RewriteOnly) {}

  // False when the writer refused the entry.
  bool add(const RawMember& member) {
    const std::string_view key = final_key(member.key, member.key_backslash);
    if (!config_.key_exclusions.empty() && key_rules_.excluded(key)) return true;
    // A key as written, with no byte an escape is made for, is written back
    // by the nested writers without a look at its bytes.
    const bool plain = key.data() == member.key.data() && key.size() == member.key.size() &&
                       !member.key_backslash && !member.key_marked;
    const FlatEntry entry{key, value_text(member), plain};
    if (writer_ != nullptr) return writer_->add(entry);
    entries_.push_back(entry);
    return true;
  }

 private:
  // The key: decoded, lowercased, replaced.
  std::string_view final_key(std::string_view key, bool backslash) {
    if (backslash) key = decode_string_content(key, key_scratch_);
    key = key_rules_.finalise(key);
    return lies_within(key, text_) ? key : arena_.store(key);
  }

  std::string_view value_text(const RawMember& member) {
    switch (member.value_kind) {
      case TokenKind::String: return string_value(member.value, member.value_backslash);
      case TokenKind::Scalar: return trim_whitespace(member.value);
      default: return member.value;  // a container, verbatim
    }
  }

  // The string value rules without their filters, which run on the rebuilt
  // leaves: replacement, then conversion, else the token as written.
  std::string_view string_value(std::string_view content, bool backslash) {
    const StringVerdict verdict = value_rules_.clean_string(content, backslash);
    switch (verdict.fate) {
      case StringVerdict::Fate::Typed:
        return lies_within(verdict.value, text_) ? verdict.value : arena_.store(verdict.value);
      case StringVerdict::Fate::Text:
        return arena_.store_quoted(escape_string_content(verdict.value, escape_scratch_));
      default: return {content.data() - 1, content.size() + 2};  // quotes included
    }
  }

  std::string_view text_;
  const Config& config_;
  TextArena& arena_;
  std::vector<FlatEntry>& entries_;
  GroupedWriter* writer_;
  KeyRules key_rules_;
  ValueRules value_rules_;
  std::string key_scratch_;
  std::string escape_scratch_;
};

// The members of the root object as the tape lists them.
void collect_from_tape(std::string_view text, const TapeView tape, const ResolvedConfig& resolved,
                       EntryCollector& collector) {
  const uint32_t end = tape.matching(0);
  const char* const text_end = text.data() + text.size();
  CancelPoll poll(resolved.cancel);
  uint32_t i = 1;
  while (i < end) {
    if (tape.kind(i) != TokenKind::String) {
      ++i;  // commas and whatever else cannot be a key
      continue;
    }
    if (poll.tick()) return;  // cancelled: the caller checks the flag next
    uint32_t v = i + 1;
    if (tape.kind(v) == TokenKind::Colon) ++v;
    if (v >= end) break;  // a key without a value ends the object
    RawMember member{};
    member.key = tape.string_content(text, i);
    member.key_backslash = tape.has_backslash(i);
    member.key_marked = may_need_escape(member.key, text_end);
    member.value_kind = tape.kind(v);
    switch (member.value_kind) {
      case TokenKind::ObjectStart:
      case TokenKind::ArrayStart: {
        const size_t open = tape.offset(v);
        member.value = text.substr(open, tape.offset(tape.matching(v)) - open + 1);
        break;
      }
      case TokenKind::String:
        member.value = tape.string_content(text, v);
        member.value_backslash = tape.has_backslash(v);
        break;
      case TokenKind::Scalar: member.value = tape.scalar_text(text, v); break;
      default:  // a key followed by a stray bracket, colon or comma
        member.value_kind = TokenKind::Scalar;
        member.value = "null";
        break;
    }
    collector.add(member);
    i = tape.after_member(v, end);
  }
}

// Reads the members of a flat object written plainly, as every flatten
// writes one: '{', members '"key":value' apart by single commas, '}', and
// nothing after but whitespace, where a value is a string, a scalar run, or
// an empty "{}" or "[]". Strings and runs are cut and judged as the tape
// cuts and judges them (lexemes.h), so on such a text the tape would list
// these very members; anything else (whitespace inside, a nested container,
// a stray byte, a fault) is declined where it is met, and the tape reads the
// text instead and reports its faults.
class PlainFlatReader {
 public:
  explicit PlainFlatReader(std::string_view text) : data_(text.data()), size_(text.size()) {}

  PlainRead read(const ResolvedConfig& resolved, EntryCollector& collector) {
    size_t i = skip_json_whitespace({data_, size_}, 0);
    if (i >= size_ || data_[i] != '{') return PlainRead::Declined;
    ++i;
    if (i < size_ && data_[i] == '}') return end_at(i + 1);
    CancelPoll poll(resolved.cancel);
    while (true) {
      if (poll.tick()) return PlainRead::Read;  // cancelled: the caller checks the flag next
      RawMember member{};
      if (!read_key(i, member)) return PlainRead::Declined;
      if (i >= size_ || data_[i] != ':') return PlainRead::Declined;
      ++i;
      if (!read_value(i, member)) return PlainRead::Declined;
      if (!collector.add(member)) return PlainRead::Refused;
      if (i >= size_) return PlainRead::Declined;
      if (data_[i] == ',') {
        ++i;
        continue;
      }
      if (data_[i] != '}') return PlainRead::Declined;
      return end_at(i + 1);
    }
  }

 private:
  // Read when nothing but whitespace follows the root's closing brace.
  PlainRead end_at(size_t i) const {
    return skip_json_whitespace({data_, size_}, i) == size_ ? PlainRead::Read : PlainRead::Declined;
  }

  // A key: cut as read_string cuts it, and marked as may_need_escape marks
  // it. Most keys are found in one pass for both: the escapers' marks of 16
  // bytes at a time include the quote and the backslash, so when the first
  // mark is a quote, that quote closes the key and no byte before it is
  // marked (reading each key twice took a tenth of the instructions of an
  // unflatten of twitter.json). A key whose first mark is another byte, or
  // that ends within 16 bytes of the text's end, is read the general way.
  bool read_key(size_t& i, RawMember& member) {
    if (i >= size_ || data_[i] != '"') return false;
#if defined(__SSE2__)
    for (size_t p = i + 1; p + 16 <= size_; p += 16) {
      const unsigned marks = escape_marks16(reinterpret_cast<const unsigned char*>(data_ + p));
      if (marks == 0) continue;
      const size_t at = p + static_cast<size_t>(__builtin_ctz(marks));
      if (data_[at] != '"') break;
      member.key = {data_ + i + 1, at - i - 1};
      member.key_backslash = false;
      member.key_marked = false;
      i = at + 1;
      return true;
    }
#endif
    if (!read_string(i, member.key, member.key_backslash)) return false;
    member.key_marked = may_need_escape(member.key, data_ + size_);
    return true;
  }

  // The string whose opening quote is at i; i moves past its closing quote.
  // A string with a fault (a control byte, an invalid escape) is declined,
  // for the tape to report.
  bool read_string(size_t& i, std::string_view& content, bool& backslash) {
    if (i >= size_ || data_[i] != '"') return false;
    size_t fault = 0;
    const size_t close = find_checked_string_end(data_, i, size_, backslash, fault);
    if (close >= size_) return false;
    content = {data_ + i + 1, close - i - 1};
    i = close + 1;
    return true;
  }

  bool read_value(size_t& i, RawMember& member) {
    if (i >= size_) return false;
    switch (data_[i]) {
      case '"':
        member.value_kind = TokenKind::String;
        return read_string(i, member.value, member.value_backslash);
      case '{':
      case '[': {
        const bool object = data_[i] == '{';
        if (i + 1 >= size_ || data_[i + 1] != (object ? '}' : ']')) return false;
        member.value_kind = object ? TokenKind::ObjectStart : TokenKind::ArrayStart;
        member.value = {data_ + i, 2};
        i += 2;
        return true;
      }
      default: {
        const size_t end = scalar_run_end(data_, i, size_);
        if (end == i) return false;
        member.value_kind = TokenKind::Scalar;
        member.value = {data_ + i, end - i};
        if (starts_number(member.value.front())) {
          size_t at = 0;
          if (!is_plain_number_read(member.value, size_ - i) &&
              number_fault(member.value, at) != nullptr) {
            return false;
          }
        } else if (!is_scalar_run(member.value)) {
          return false;
        }
        i = end;
        return true;
      }
    }
  }

  const char* data_;
  size_t size_;
};

}  // namespace

void collect_flat_entries(std::string_view text, const StructuralTape& tape,
                          const ResolvedConfig& resolved, TextArena& arena,
                          std::vector<FlatEntry>& entries) {
  EntryCollector collector(text, resolved, arena, entries);
  entries.reserve(tape.matching(0) / 4);
  collect_from_tape(text, tape.view(), resolved, collector);
}

bool collect_plain_flat_entries(std::string_view text, const ResolvedConfig& resolved,
                                TextArena& arena, std::vector<FlatEntry>& entries) {
  EntryCollector collector(text, resolved, arena, entries);
  return PlainFlatReader(text).read(resolved, collector) == PlainRead::Read;
}

PlainRead write_plain_flat_object(std::string_view text, const ResolvedConfig& resolved,
                                  TextArena& arena, GroupedWriter& writer) {
  std::vector<FlatEntry> unused;
  EntryCollector collector(text, resolved, arena, unused, &writer);
  return PlainFlatReader(text).read(resolved, collector);
}

}  // namespace plyfold
