#include "transform/normal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cache/patterns.h"
#include "engine/key_groups.h"
#include "tape/json_text.h"
#include "tape/recycled_buffers.h"
#include "tape/screening.h"
#include "tape/tape.h"
#include "tape/text_hash.h"
#include "tape/text_writer.h"
#include "transform/rules.h"

namespace plyfold {
namespace {

std::string_view trim_whitespace(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && is_json_whitespace(text[first])) ++first;
  size_t last = text.size();
  while (last > first && is_json_whitespace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// A document that is neither an object nor an array is passed through: only a
// quoted string is rewritten, and only when a value rule applies to it.
std::string normal_bare_scalar(std::string_view trimmed, const ResolvedConfig& resolved) {
  const bool quoted = trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"';
  if (!quoted) return std::string(trimmed);
  ValueRules rules(resolved, ValueStage::RewriteOnly);
  const StringVerdict verdict = rules.clean_string(trimmed.substr(1, trimmed.size() - 2), true);
  switch (verdict.fate) {
    case StringVerdict::Fate::Typed: return std::string(verdict.value);
    case StringVerdict::Fate::Text: {
      std::string out;
      out.reserve(verdict.value.size() + 2);
      out += '"';
      append_escaped_content(out, verdict.value);
      out += '"';
      return out;
    }
    default: return std::string(trimmed);
  }
}

// Documents repeat the same member keys over and over; when a key rule is a
// regular expression, each distinct key's verdict is worked out once per
// document (up to this many keys) and then looked up.
constexpr size_t kRememberedKeys = 4096;

struct KeyVerdict {
  bool excluded;
  bool changed;   // the final key differs from the key as written
  size_t offset;  // of the final key in the verdict arena, when changed
  size_t length;
};

bool has_expression(const TextList& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [](const std::string& p) { return is_expression_pattern(p); });
}

bool has_expression(const RuleList& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const auto& rule) { return is_expression_pattern(rule.first); });
}

// What walking one value did to the output.
enum class Outcome : uint8_t {
  Written,    // the value's text is in the output
  Dropped,    // a filter or an exclusion removed it: it left nothing behind
  NotAValue,  // a stray closing bracket, colon or comma stood where a value belongs
  Pending,    // a container was opened; its outcome comes when its frame closes
};

// One member of an object on the general path: its final key and the tape
// position of its value. Members with equal keys are made adjacent; the first
// of such a run carries the run's length.
struct Member {
  size_t key_offset;  // into the document, or into the key arena when key_owned
  size_t key_length;
  uint32_t value;
  uint32_t group_size;  // 1 for a lone key; 0 for the later members of a group
  bool key_owned;
};

enum class FrameKind : uint8_t { Array, PlainObject, GeneralObject };

// One open container. Marks are output sizes to roll back to when what was
// written after them turns out to be dropped.
struct Frame {
  FrameKind kind;
  bool any_written = false;    // some member or element is in the output
  bool in_group = false;       // writing the values of a repeated key
  bool group_written = false;  // some value of the current group is in the output
  uint32_t end;                // tape position of the closing token
  uint32_t next;               // next tape position; next member index (general)
  uint32_t members_begin = 0;  // general: this object's range in the member list
  uint32_t members_end = 0;
  uint32_t group_end = 0;  // general: end of the group being written
  size_t member_mark = 0;  // before the current member or element (its comma)
  size_t value_mark = 0;   // before the current value of a group (its comma)
  size_t arena_mark = 0;   // key arena size when the object was opened
};

// Writes the cleaned document in one pass over the tape. Containers are kept
// on an explicit frame stack, so the nesting depth costs heap, not call stack.
class NormalWalker {
 public:
  NormalWalker(std::string_view text, const StructuralTape& tape, const ResolvedConfig& resolved)
      : text_(text),
        tape_(tape.view()),
        config_(resolved.config),
        general_(config_.lowercase_keys || !config_.key_replacements.empty() ||
                 config_.handle_key_collision),
        key_rules_(resolved, KeyOrder::ReplaceFirst),
        value_rules_(resolved, ValueStage::RewriteAndFilter),
        excluding_keys_(!config_.key_exclusions.empty()),
        remember_keys_(has_expression(config_.key_replacements) ||
                       has_expression(config_.key_exclusions)),
        poll_(resolved.cancel),
        out_(take_text_buffer(text.size())) {}

  // Walks the root container (token 0) and returns the output text. A root
  // that its filter drops is still written, as an empty container. A
  // cancelled walk stops where it stands; the driver discards its text.
  std::string run() {
    Outcome outcome = walk_value(0);
    while (!frames_.empty()) {
      if (stopped_ || poll_.tick()) return std::string();
      if (outcome != Outcome::Pending) settle(frames_.back(), outcome);
      outcome = advance(frames_.back());
    }
    if (outcome == Outcome::Dropped) {
      return tape_.kind(0) == TokenKind::ObjectStart ? std::string("{}") : std::string("[]");
    }
    return out_.finish();
  }

 private:
  Outcome walk_value(uint32_t v) {
    switch (tape_.kind(v)) {
      case TokenKind::ObjectStart: return open_object(v);
      case TokenKind::ArrayStart: return open_array(v);
      case TokenKind::String: return string_value(v);
      case TokenKind::Scalar: return scalar_value(v);
      default: return Outcome::NotAValue;
    }
  }

  // The value of the key at i follows it directly or after a colon.
  uint32_t value_position(uint32_t i) const {
    return tape_.kind(i + 1) == TokenKind::Colon ? i + 2 : i + 1;
  }

  Outcome open_array(uint32_t p) {
    const uint32_t end = tape_.matching(p);
    if (p + 1 == end) return write_empty("[]", config_.remove_empty_arrays);
    out_.append('[');
    frames_.push_back(Frame{.kind = FrameKind::Array, .end = end, .next = p + 1});
    return Outcome::Pending;
  }

  Outcome open_object(uint32_t p) {
    const uint32_t end = tape_.matching(p);
    if (p + 1 == end) return write_empty("{}", config_.remove_empty_objects);
    if (!general_) {
      out_.append('{');
      frames_.push_back(Frame{.kind = FrameKind::PlainObject, .end = end, .next = p + 1});
      return Outcome::Pending;
    }
    const size_t arena_mark = key_arena_.size();
    const uint32_t begin = static_cast<uint32_t>(members_.size());
    collect_members(p, end);
    const uint32_t members_end = static_cast<uint32_t>(members_.size());
    if (config_.handle_key_collision && members_end - begin > 1) group_members(begin, members_end);
    out_.append('{');
    frames_.push_back(Frame{.kind = FrameKind::GeneralObject,
                            .end = end,
                            .next = begin,
                            .members_begin = begin,
                            .members_end = members_end,
                            .arena_mark = arena_mark});
    return Outcome::Pending;
  }

  Outcome write_empty(std::string_view empty, bool drop) {
    if (drop) return Outcome::Dropped;
    out_.append(empty);
    return Outcome::Written;
  }

  // Starts the next value of the top frame and returns its outcome, or closes
  // the frame and returns the container's outcome. Frames may be pushed, so
  // the frame is not touched after walk_value is called.
  Outcome advance(Frame& frame) {
    switch (frame.kind) {
      case FrameKind::Array: return advance_array(frame);
      case FrameKind::PlainObject: return advance_plain_object(frame);
      case FrameKind::GeneralObject: return advance_general_object(frame);
    }
    return Outcome::NotAValue;
  }

  // Applies the outcome of the value the frame started last.
  void settle(Frame& frame, Outcome outcome) {
    if (frame.kind == FrameKind::Array) {
      // A stray token in an array leaves no trace, like a dropped element.
      if (outcome == Outcome::Written) {
        frame.any_written = true;
      } else {
        out_.rewind(frame.member_mark);
      }
    } else if (frame.in_group) {
      if (outcome == Outcome::Written) {
        frame.group_written = true;
      } else {
        out_.rewind(frame.value_mark);
      }
    } else if (outcome == Outcome::Dropped) {
      out_.rewind(frame.member_mark);  // the key goes with its value
    } else {
      frame.any_written = true;
    }
  }

  // A scalar element is written and settled here, in the loop: the
  // elements of an array of numbers cost no turn of run's loop each. (The
  // same for strings, or for the members of objects, measured slower: the
  // walk's steps no longer inline into one another.)
  Outcome advance_array(Frame& frame) {
    while (frame.next < frame.end) {
      const uint32_t i = frame.next;
      const TokenKind kind = tape_.kind(i);
      if (kind == TokenKind::Comma) {
        ++frame.next;
        continue;
      }
      frame.next = tape_.after_member(i, frame.end);
      frame.member_mark = out_.size();
      if (frame.any_written) out_.append(',');
      if (kind != TokenKind::Scalar) return walk_value(i);
      settle(frame, scalar_value(i));
      if (poll_.tick()) {
        stopped_ = true;
        return Outcome::Pending;
      }
    }
    return close_frame();
  }

  Outcome advance_plain_object(Frame& frame) {
    while (frame.next < frame.end) {
      const uint32_t i = frame.next;
      if (tape_.kind(i) != TokenKind::String) {
        ++frame.next;
        continue;
      }
      const uint32_t v = value_position(i);
      frame.next = tape_.after_member(v, frame.end);
      if (excluding_keys_ && key_excluded_as_written(i)) continue;
      frame.member_mark = out_.size();
      const std::string_view key = tape_.string_token_text(text_, i);
      out_.room(key.size() + 2);
      if (frame.any_written) out_.put(',');
      out_.put(key);
      out_.put(':');
      return walk_value(v);
    }
    return close_frame();
  }

  bool key_excluded_as_written(uint32_t i) {
    bool excluded = false;
    member_key(i, tape_.string_content(text_, i), excluded);
    return excluded;
  }

  // The final key of the member whose key token is i: decoded, replaced,
  // then lowercased; excluded tells whether key exclusion drops it. The view
  // is valid until the next call.
  std::string_view member_key(uint32_t i, std::string_view content, bool& excluded) {
    if (!remember_keys_) return compute_member_key(i, content, excluded);
    if (auto hit = verdicts_.find(content); hit != verdicts_.end()) {
      const KeyVerdict& verdict = hit->second;
      excluded = verdict.excluded;
      if (!verdict.changed) return content;
      return std::string_view(verdict_keys_).substr(verdict.offset, verdict.length);
    }
    std::string_view key = compute_member_key(i, content, excluded);
    const bool changed = key.data() != content.data() || key.size() != content.size();
    if (verdicts_.size() < kRememberedKeys) {
      verdicts_.emplace(content, KeyVerdict{excluded, changed, verdict_keys_.size(), key.size()});
      if (changed) verdict_keys_ += key;
    }
    return key;
  }

  std::string_view compute_member_key(uint32_t i, std::string_view content, bool& excluded) {
    std::string_view key = content;
    if (tape_.has_backslash(i)) key = decode_string_content(content, key_decoded_);
    key = key_rules_.finalise(key);
    excluded = excluding_keys_ && key_rules_.excluded(key);
    return key;
  }

  Outcome advance_general_object(Frame& frame) {
    while (true) {
      if (frame.in_group) {
        if (frame.next < frame.group_end) {
          frame.value_mark = out_.size();
          if (frame.group_written) out_.append(',');
          return walk_value(members_[frame.next++].value);
        }
        // A group whose values were all dropped leaves no trace at all.
        frame.in_group = false;
        if (frame.group_written) {
          out_.append(']');
          frame.any_written = true;
        } else {
          out_.rewind(frame.member_mark);
        }
        continue;
      }
      if (frame.next >= frame.members_end) return close_frame();
      const Member& member = members_[frame.next];
      frame.member_mark = out_.size();
      if (frame.any_written) out_.append(',');
      const std::string_view key = escape_string_content(key_of(member), escaped_);
      out_.room(key.size() + 3);
      out_.put('"');
      out_.put(key);
      out_.put('"');
      out_.put(':');
      if (member.group_size > 1) {
        out_.append('[');
        frame.in_group = true;
        frame.group_written = false;
        frame.group_end = frame.next + member.group_size;
        continue;
      }
      return walk_value(members_[frame.next++].value);
    }
  }

  // Pops the top frame and returns the outcome of its container.
  Outcome close_frame() {
    const Frame& frame = frames_.back();
    const bool is_array = frame.kind == FrameKind::Array;
    const bool written = frame.any_written;
    if (frame.kind == FrameKind::GeneralObject) {
      members_.resize(frame.members_begin);
      key_arena_.resize(frame.arena_mark);
    }
    frames_.pop_back();
    if (!written && (is_array ? config_.remove_empty_arrays : config_.remove_empty_objects)) {
      return Outcome::Dropped;
    }
    out_.append(is_array ? ']' : '}');
    return Outcome::Written;
  }

  // Records the members of the object p..end that survive key exclusion, with
  // their final keys: decoded, replaced, then lowercased.
  void collect_members(uint32_t p, uint32_t end) {
    uint32_t i = p + 1;
    while (i < end) {
      if (tape_.kind(i) != TokenKind::String) {
        ++i;
        continue;
      }
      // A huge object is collected before any of it is walked; a cancelled
      // collection ends short, and the walk's own poll then stops the run.
      if (poll_.tick()) return;
      const uint32_t v = value_position(i);
      const std::string_view content = tape_.string_content(text_, i);
      bool excluded = false;
      std::string_view key = member_key(i, content, excluded);
      i = tape_.after_member(v, end);
      if (!excluded) add_member(content, key, v);
    }
  }

  void add_member(std::string_view content, std::string_view key, uint32_t v) {
    if (key.data() == content.data() && key.size() == content.size()) {
      const size_t offset = static_cast<size_t>(content.data() - text_.data());
      members_.push_back(Member{offset, key.size(), v, 1, false});
      return;
    }
    members_.push_back(Member{key_arena_.size(), key.size(), v, 1, true});
    key_arena_ += key;
  }

  std::string_view key_of(const Member& member) const {
    std::string_view storage = member.key_owned ? std::string_view(key_arena_) : text_;
    return storage.substr(member.key_offset, member.key_length);
  }

  // Reorders members_[begin, end) so that members with equal keys are
  // adjacent, groups in order of first occurrence, members in document order
  // within a group.
  void group_members(uint32_t begin, uint32_t end) {
    const uint32_t count = end - begin;
    groups_.group_by_text(count, [this, begin](uint32_t k) { return key_of(members_[begin + k]); });
    if (!groups_.repeated()) return;
    reordered_.clear();
    for (uint32_t first = 0; first < count; ++first) {
      if (groups_.first(first) != first) continue;
      const size_t head = reordered_.size();
      for (uint32_t k = first; k != KeyGroups::kNone; k = groups_.next(k)) {
        reordered_.push_back(members_[begin + k]);
        reordered_.back().group_size = 0;
      }
      reordered_[head].group_size = static_cast<uint32_t>(reordered_.size() - head);
    }
    std::copy(reordered_.begin(), reordered_.end(), members_.begin() + begin);
  }

  Outcome string_value(uint32_t i) {
    const StringVerdict verdict =
        value_rules_.clean_string(tape_.string_content(text_, i), tape_.has_backslash(i));
    switch (verdict.fate) {
      case StringVerdict::Fate::Dropped: return Outcome::Dropped;
      case StringVerdict::Fate::AsWritten: out_.append(tape_.string_token_text(text_, i)); break;
      case StringVerdict::Fate::Text: {
        const std::string_view escaped = escape_string_content(verdict.value, escaped_);
        out_.room(escaped.size() + 2);
        out_.put('"');
        out_.put(escaped);
        out_.put('"');
        break;
      }
      case StringVerdict::Fate::Typed: out_.append(verdict.value); break;
    }
    return Outcome::Written;
  }

  Outcome scalar_value(uint32_t i) {
    const std::string_view scalar = tape_.scalar_text(text_, i);
    if (value_rules_.drops_scalar(scalar)) return Outcome::Dropped;
    out_.append(scalar);
    return Outcome::Written;
  }

  const std::string_view text_;
  const TapeView tape_;
  const Config& config_;
  const bool general_;
  KeyRules key_rules_;
  ValueRules value_rules_;
  const bool excluding_keys_;
  const bool remember_keys_;
  TextMap<KeyVerdict> verdicts_;
  std::string verdict_keys_;
  CancelPoll poll_;
  bool stopped_ = false;  // cancelled inside a loop over a container's elements

  TextWriter out_;
  std::vector<Frame> frames_;

  // Members of the general objects currently open, innermost last, and the
  // keys that rules changed.
  std::vector<Member> members_;
  std::string key_arena_;

  // Grouping work space, reused for every object.
  KeyGroups groups_;
  std::vector<Member> reordered_;

  std::string key_decoded_;
  std::string escaped_;  // a key or value with its escapes
};

}  // namespace

Result<std::string> normal_document(std::string_view text, const ResolvedConfig& resolved) {
  if (text.size() >= kMaxDocumentSize) return input_error("Input exceeds 4 GiB limit");
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::string(text);
  if (trimmed.front() != '{' && trimmed.front() != '[') {
    // Passed through as written, once the tape has found it to be one JSON
    // value.
    Result<StructuralTape> checked = bare_scalar_tape(text, resolved.cancel);
    if (!checked) return std::move(checked.error());
    return normal_bare_scalar(trimmed, resolved);
  }

  Result<StructuralTape> tape = build_tape(text, resolved.cancel);
  if (!tape) return std::move(tape.error());
  return NormalWalker(text, tape.value(), resolved).run();
}

}  // namespace plyfold
