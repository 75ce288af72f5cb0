#include "flatten/flatten.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "engine/pool.h"
#include "flatten/collisions.h"
#include "tape/json_text.h"
#include "tape/json_value.h"
#include "tape/recycled_buffers.h"
#include "tape/screening.h"
#include "tape/tape.h"
#include "tape/text_hash.h"
#include "tape/text_writer.h"
#include "transform/rules.h"

namespace plyfold {
namespace {

// What key exclusion knows about the key of a container, for its members.
struct MatchState {
  // Length of the longest prefix of the decoded key that was tested without
  // a match: the container's own member key, or the nearest such key above
  // an array element (element keys are never tested).
  size_t tested;
  // The key as spelled equals the decoded key (no escaped segment, and no
  // escaped separator in it), so the spelled key can be matched directly.
  bool plain;
};

// One open container of the walk: where its scan stands, where it ends, and
// where its members' keys start.
struct WalkFrame {
  uint32_t next;
  uint32_t end;
  size_t key_base;    // in key_
  size_t match_base;  // in match_, when the key is not plain
  size_t tested;
  uint64_t element;  // next array position
  bool is_array;
  bool plain;
};

// The open containers of a walk. Documents rarely nest deeper than this, so
// the frames of a small document live in the walker and take no allocation.
using WalkStack = absl::InlinedVector<WalkFrame, 16>;

// The key buffer of a walk, kept per thread from walk to walk: in a batch of
// small documents a fresh one cost an allocation a document. A walker takes
// it in its constructor and gives it back in its destructor; the walkers of
// one thread that live at once (a chunked document's) find it taken and
// start their own.
std::string& kept_key_buffer() {
  thread_local std::string kept;
  return kept;
}

// The kept key buffer, emptied, or a new one.
std::string take_key_buffer() {
  std::string buffer = std::move(kept_key_buffer());
  buffer.clear();
  buffer.reserve(256);
  return buffer;
}

// One member or element directly inside the root, as the root walk meets it.
struct TopLevelEntry {
  uint32_t key_token;    // the member's key (root object only)
  uint32_t value_token;  // the member's value or the element's first token
  uint64_t position;     // the element's position (root array only)
};

// A collected entry: the final key lives in the key arena, the value either
// in the document (a slice) or in the value arena.
struct PendingEntry {
  size_t key_offset;
  size_t key_length;
  const char* value_data;  // nullptr: value_offset indexes the value arena
  size_t value_offset;
  size_t value_length;
};

// Room for a flat text: the document's text plus a key of 24 bytes for each
// token, at most four times the text. A flat text repeats each leaf's whole
// path, so it outgrows its text where leaves are many and short (3.1 times
// on a file of coordinates); growing by copying from a smaller guess cost
// more than the flatten. The room is only reserved: pages that are never
// written are never mapped. A small document (a line of a batch) keeps the
// plain guess: growing it costs little, and each of its results holds its
// room until the batch is returned.
size_t output_estimate(size_t text_size, size_t tokens) {
  if (text_size < 4096) return text_size + text_size / 2;
  return std::min(text_size + tokens * 24, text_size * 4) + 64;
}

// How a walk writes its entries.
enum class WalkOutput {
  // Each entry straight into the output, its key as spelled in the document.
  Streaming,
  // The same, each key as Collecting would write it (decoded, lowercased,
  // replaced, escaped); for a run whose keys are rewritten or whose
  // collisions are handled. Every key is remembered: a key seen before, or a
  // key segment with an escape, gives the walk up (gave_up()), and the
  // caller walks again with Collecting. Without a collision that gives the
  // text Collecting would, in one pass and without the grouping.
  StreamingUnique,
  // Entries kept and written by group_and_write, collisions grouped.
  Collecting,
};

// The keys a StreamingUnique walk has written, each kept as its 64-bit
// seeded hash (TextHash) rather than as text: a key whose hash was seen before
// gives the walk up. Two different keys of one hash, a chance of about n^2 /
// 2^65 for n keys that no document can steer, only send the document to the
// Collecting walk, which is exact; a set of hashes is half the size of one of
// (offset, length) pairs and needs no compare of the texts.
//
// The set takes each hash as its own: absl::Hash would mix the already mixed
// value once more, a tenth of the set's time.
struct OwnHash {
  size_t operator()(uint64_t hash) const { return static_cast<size_t>(hash); }
};
using WrittenKeys = absl::flat_hash_set<uint64_t, OwnHash>;

class FlattenWalker {
 public:
  FlattenWalker(std::string_view text, const StructuralTape& tape, const ResolvedConfig& resolved,
                WalkOutput output, size_t entry_capacity)
      : text_(text),
        tape_(tape.view()),
        config_(resolved.config),
        resolved_(resolved),
        key_rules_(resolved, KeyOrder::LowercaseFirst),
        value_rules_(resolved, ValueStage::RewriteAndFilter),
        collecting_(output == WalkOutput::Collecting),
        unique_keys_(output == WalkOutput::StreamingUnique),
        excluding_keys_(!config_.key_exclusions.empty()),
        separate_match_key_(excluding_keys_ && !collecting_),
        poll_(resolved.cancel) {
    // The collecting path keeps decoded keys and escapes each when it writes
    // the output; the streaming path writes key_ as it stands, with the key
    // segments as spelled in the document, so its separator goes in escaped.
    separator_ = collecting_ ? std::string_view(config_.separator)
                             : escape_string_content(config_.separator, escaped_separator_);
    plain_separator_ = separator_.size() == config_.separator.size();
    // An escaped separator is decoded in Collecting's keys, not in key_.
    gave_up_ = unique_keys_ && !plain_separator_;
    if (unique_keys_) written_keys_.reserve(entry_capacity);
    if (collecting_) {
      entries_.reserve(entry_capacity);
    } else {
      std::string room;
      try {
        room = take_text_buffer(output_estimate(text.size(), tape.size()));
      } catch (const std::bad_alloc&) {
        // A system that will not promise the whole estimate (strict
        // overcommit, a memory limit) may still hold the text: start
        // smaller and grow as it is written.
        room = take_text_buffer(text.size() + text.size() / 2);
      }
      out_.emplace(std::move(room));
      out_->append('{');
    }
  }

  std::string run() {
    WalkStack stack;
    if (!gave_up_ && open_container(0, MatchState{0, true}, stack)) drain(stack);
    if (!collecting_) {
      out_->append('}');
      return out_->finish();
    }
    if (resolved_.cancelled()) return std::string();  // nothing worth grouping
    std::vector<FlatEntry> flat;
    append_entries(flat);
    std::string out;
    group_and_write(flat, config_.handle_key_collision, out);
    return out;
  }

  // Walks one top-level entry of the root as the root walk would (used by
  // the split of large roots): its segment, key exclusion, then its value.
  void walk_entry(const TopLevelEntry& entry, bool root_is_object) {
    key_.rewind(0);
    size_t tested = 0;
    if (root_is_object) {
      append_key_segment(entry.key_token);
      if (excluding_keys_) {
        if (key_rules_.excluded(key_.view())) return;
        tested = key_.size();
      }
    } else {
      append_index(key_, entry.position);
    }
    WalkStack stack;
    dispatch(entry.value_token, MatchState{tested, true}, stack);
    drain(stack);
  }

  // Adds this walker's collected entries to flat, in walk order. The views
  // stay valid as long as the walker lives.
  void append_entries(std::vector<FlatEntry>& flat) const {
    flat.reserve(flat.size() + entries_.size());
    for (const PendingEntry& e : entries_) {
      std::string_view key(key_arena_.data() + e.key_offset, e.key_length);
      const char* value = e.value_data ? e.value_data : value_arena_.data() + e.value_offset;
      flat.push_back(FlatEntry{key, std::string_view(value, e.value_length)});
    }
  }

  ~FlattenWalker() {
    std::string& kept = kept_key_buffer();
    std::string key = key_.finish();
    if (key.capacity() > kept.capacity() && key.capacity() <= kMaxKeptKey) kept = std::move(key);
  }

  // The set of written keys reads through out_: the walker stays in place.
  FlattenWalker(const FlattenWalker&) = delete;
  FlattenWalker& operator=(const FlattenWalker&) = delete;

  // Whether a StreamingUnique walk met what it cannot write as Collecting
  // would; its output is then to be discarded.
  bool gave_up() const { return gave_up_; }

 private:
  // Runs the walk until every open container is finished.
  // A cancelled walk stops where it stands; the driver discards its output.
  void drain(WalkStack& stack) {
    while (!stack.empty()) {
      // The innermost frame's members or elements in turn, until one opens
      // a container (the walk goes down into the frame it pushed, and the
      // reference below is stale) or the frame ends.
      WalkFrame& frame = stack.back();
      bool pushed = false;
      while (!pushed && frame.next < frame.end) {
        if (poll_.tick() || gave_up_) {
          stack.clear();
          return;
        }
        pushed = frame.is_array ? step_array(frame, stack) : step_object(frame, stack);
      }
      if (!pushed) stack.pop_back();
    }
  }

  // Emits an empty container or pushes a frame for a non-empty one. Returns
  // false when nothing was pushed.
  bool open_container(uint32_t p, MatchState match, WalkStack& stack) {
    const bool is_array = tape_.kind(p) == TokenKind::ArrayStart;
    const uint32_t end = tape_.matching(p);
    const TokenKind closing = is_array ? TokenKind::ArrayEnd : TokenKind::ObjectEnd;
    if (p + 1 < tape_.size() && tape_.kind(p + 1) == closing) {
      if (is_array ? !config_.remove_empty_arrays : !config_.remove_empty_objects) {
        emit(is_array ? std::string_view("[]") : std::string_view("{}"));
      }
      return false;
    }
    // Stored member by member where it lives: a frame built aside and
    // copied in was read back in 16-byte pieces across its narrower stores,
    // which the processor cannot forward (a seventh of a walk of
    // citm_catalog.json stalled there).
    WalkFrame& frame = stack.emplace_back();
    frame.next = p + 1;
    frame.end = end;
    frame.key_base = key_.size();
    frame.match_base = match_.size();
    frame.tested = match.tested;
    frame.element = 0;
    frame.is_array = is_array;
    frame.plain = match.plain;
    return true;
  }

  // One step of an object's or an array's walk: a member or element, or a
  // token between them. True when it pushed a frame (which may invalidate
  // frame).
  bool step_object(WalkFrame& frame, WalkStack& stack) {
    const uint32_t i = frame.next;
    if (tape_.kind(i) != TokenKind::String) {
      frame.next = i + 1;
      return false;
    }
    truncate_key(frame.key_base);
    append_separator();
    append_key_segment(i);
    uint32_t v = i + 1;
    if (v < frame.end && tape_.kind(v) == TokenKind::Colon) ++v;
    frame.next = tape_.after_member(v, frame.end);
    MatchState match{frame.tested, true};
    if (excluding_keys_) {
      std::string_view key = key_.view();
      if (separate_match_key_) {
        match.plain =
            frame.plain && !tape_.has_backslash(i) && (frame.key_base == 0 || plain_separator_);
        if (!match.plain) {
          extend_match_key(frame);
          std::string_view content = tape_.string_content(text_, i);
          if (tape_.has_backslash(i)) content = decode_string_content(content, scratch_);
          match_ += content;
          key = match_;
        }
      }
      // Only the bytes past the tested prefix can complete a new literal
      // match, which keeps deep nesting linear.
      if (key_rules_.excluded_extending(key, match.tested)) return false;
      match.tested = key.size();
    }
    return dispatch(v, match, stack);
  }

  bool step_array(WalkFrame& frame, WalkStack& stack) {
    const uint32_t i = frame.next;
    if (tape_.kind(i) == TokenKind::Comma) {
      frame.next = i + 1;
      return false;
    }
    truncate_key(frame.key_base);
    append_separator();
    append_index(key_, frame.element);
    // Element keys are not tested, so the tested prefix stays the array's.
    MatchState match{frame.tested, true};
    if (separate_match_key_) {
      match.plain = frame.plain && (frame.key_base == 0 || plain_separator_);
      if (!match.plain) {
        extend_match_key(frame);
        append_index(match_, frame.element);
      }
    }
    ++frame.element;
    frame.next = tape_.after_member(i, frame.end);
    return dispatch(i, match, stack);
  }

  // Walks the value at v: a leaf is written, a container's frame pushed
  // (true).
  bool dispatch(uint32_t v, MatchState match, WalkStack& stack) {
    switch (tape_.kind(v)) {
      case TokenKind::ObjectStart:
      case TokenKind::ArrayStart: return open_container(v, match, stack);
      case TokenKind::String: string_leaf(v); break;
      case TokenKind::Scalar: scalar_leaf(v); break;
      default: break;
    }
    return false;
  }

  void append_separator() {
    if (key_.empty()) return;
    if (separator_.size() == 1) {
      key_.append(separator_[0]);
    } else {
      key_.append(separator_);
    }
  }

  template <typename Text>
  static void append_index(Text& key, uint64_t position) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof(digits), position).ptr;
    key.append(std::string_view(digits, static_cast<size_t>(end - digits)));
  }

  void append_key_segment(uint32_t i) {
    std::string_view content = tape_.string_content(text_, i);
    if (tape_.has_backslash(i)) {
      if (collecting_) content = decode_string_content(content, scratch_);
      if (unique_keys_) gave_up_ = true;  // the key as spelled is not the decoded key
    } else if (unique_keys_ && escape_from_ == kClean && content_needs_escape(content)) {
      escape_from_ = key_.size();
    }
    key_.append(content);
  }

  // Key exclusion sees the decoded key joined with the separator as
  // configured. On the collecting path that is key_ itself. On the streaming
  // path it is key_ too while the key is plain; below the first escaped
  // segment (or escaped separator) it lives in match_, which the walk then
  // extends segment by segment as it does key_.
  //
  // match_ also serves the plain keys lazily: its first synced_ bytes equal
  // those of key_, so the switch from a plain prefix to match_ copies only
  // the bytes of key_ not yet there. Keys below a non-plain key are never
  // plain, so nothing shorter than synced_ changes in either buffer while
  // match_ is in use.
  void truncate_key(size_t length) {
    key_.rewind(length);
    if (escape_from_ != kClean && escape_from_ >= length) escape_from_ = kClean;
    if (synced_ > length) synced_ = length;
  }

  // Sets match_ to the decoded key of frame plus the separator, ready for the
  // decoded segment of a member or element of frame.
  void extend_match_key(const WalkFrame& frame) {
    if (frame.plain) {
      match_.resize(synced_);
      match_.append(key_.view().substr(synced_, frame.key_base - synced_));
      synced_ = frame.key_base;
    } else {
      match_.resize(frame.match_base);
    }
    if (!match_.empty()) match_ += config_.separator;
  }

  void string_leaf(uint32_t i) {
    const StringVerdict verdict =
        value_rules_.clean_string(tape_.string_content(text_, i), tape_.has_backslash(i));
    switch (verdict.fate) {
      case StringVerdict::Fate::Dropped: return;
      case StringVerdict::Fate::AsWritten: emit(tape_.string_token_text(text_, i)); return;
      case StringVerdict::Fate::Text: emit_owned(verdict.value, true); return;
      case StringVerdict::Fate::Typed: emit_owned(verdict.value, false); return;
    }
  }

  void scalar_leaf(uint32_t i) {
    const std::string_view scalar = tape_.scalar_text(text_, i);
    if (!value_rules_.drops_scalar(scalar)) emit(scalar);
  }

  // Emits a value that lives in the document or in constant text.
  void emit(std::string_view value) {
    if (!collecting_) {
      begin_member(value.size());
      out_->put(value);
      return;
    }
    add_entry(value.data(), 0, value.size());
  }

  // Emits a value built by a rule; quoted strings are escaped on the way.
  void emit_owned(std::string_view value, bool as_string) {
    if (!collecting_) {
      if (!as_string) {
        begin_member(value.size());
        out_->put(value);
        return;
      }
      const std::string_view escaped = escape_string_content(value, value_scratch_);
      begin_member(escaped.size() + 2);
      out_->put('"');
      out_->put(escaped);
      out_->put('"');
      return;
    }
    size_t offset = value_arena_.size();
    append_value(value_arena_, value, as_string);
    add_entry(nullptr, offset, value_arena_.size() - offset);
  }

  static void append_value(std::string& out, std::string_view value, bool as_string) {
    if (!as_string) {
      out += value;
      return;
    }
    out += '"';
    append_escaped_content(out, value);
    out += '"';
  }

  // Writes the separating comma and the current key with its colon, and
  // makes room for a value of value_size bytes after them.
  void begin_member(size_t value_size) {
    std::string_view key = key_.view();
    if (unique_keys_) {
      // A key needs escaping where one of its segments holds a raw byte to
      // escape, or where the rules changed it and may have written one.
      const std::string_view final_key = key_rules_.finalise(key);
      const bool changed = final_key.data() != key.data() || final_key.size() != key.size();
      key = final_key;
      if (escape_from_ != kClean || (changed && key_rules_.may_add_escapes())) {
        key = escape_string_content(final_key, key_scratch_);
      }
      if (!written_keys_.insert(TextHash{}(key)).second) gave_up_ = true;
    }
    TextWriter& out = *out_;
    out.room(key.size() + value_size + 4);
    if (out.size() > 1) out.put(',');
    out.put('"');
    out.put(key);
    out.put('"');
    out.put(':');
  }

  // Finalises the current key (lowercasing, then key replacement) into the
  // key arena and records the entry.
  void add_entry(const char* value_data, size_t value_offset, size_t value_length) {
    const std::string_view key = key_rules_.finalise(key_.view());
    size_t key_offset = key_arena_.size();
    key_arena_ += key;
    entries_.push_back(
        PendingEntry{key_offset, key.size(), value_data, value_offset, value_length});
  }

  std::string_view text_;
  const TapeView tape_;
  const Config& config_;
  const ResolvedConfig& resolved_;
  KeyRules key_rules_;
  ValueRules value_rules_;
  const bool collecting_;
  const bool unique_keys_;  // StreamingUnique
  bool gave_up_ = false;
  const bool excluding_keys_;
  // Streaming with key exclusions: the decoded key lives apart from key_.
  const bool separate_match_key_;
  CancelPoll poll_;

  // A key buffer that grew past this (a pathological key) is not kept.
  static constexpr size_t kMaxKeptKey = size_t{64} << 10;

  std::string_view separator_;  // as written into key_
  std::string escaped_separator_;
  bool plain_separator_;  // separator_ needs no escaping
  TextWriter key_{take_key_buffer()};
  std::string match_;
  size_t synced_ = 0;  // match_ and key_ agree on this many leading bytes
  // StreamingUnique: where in key_ the first segment that needs an escape
  // (a raw control byte) begins, kClean while none does. Separators and
  // indices never need one, and an escaped segment gives the walk up.
  static constexpr size_t kClean = SIZE_MAX;
  size_t escape_from_ = kClean;
  std::optional<TextWriter> out_;  // the streaming walks' output
  std::string scratch_;
  std::string key_scratch_, value_scratch_;  // escaped keys and values
  std::vector<PendingEntry> entries_;
  std::string key_arena_, value_arena_;
  WrittenKeys written_keys_;
};

// The members (root object) or elements (root array) directly inside the
// root, found by the same scan as the root walk.
std::vector<TopLevelEntry> list_top_level_entries(const StructuralTape& tape) {
  const bool is_object = tape.kind(0) == TokenKind::ObjectStart;
  const uint32_t end = tape.matching(0);
  std::vector<TopLevelEntry> entries;
  uint64_t position = 0;
  uint32_t i = 1;
  while (i < end) {
    const TokenKind kind = tape.kind(i);
    if (is_object ? kind != TokenKind::String : kind == TokenKind::Comma) {
      ++i;
      continue;
    }
    if (is_object) {
      uint32_t v = i + 1;
      if (v < end && tape.kind(v) == TokenKind::Colon) ++v;
      entries.push_back(TopLevelEntry{i, v, 0});
      i = tape.after_value(v);
    } else {
      entries.push_back(TopLevelEntry{0, i, position++});
      i = tape.after_value(i);
    }
  }
  return entries;
}

// Flattens a large root in consecutive chunks of top-level entries on the
// pool, then groups the joined entries exactly as the sequential walk would.
Result<std::string> flatten_in_chunks(std::string_view text, const StructuralTape& tape,
                                      const ResolvedConfig& resolved,
                                      const std::vector<TopLevelEntry>& entries) {
  const Config& config = resolved.config;
  const size_t n = entries.size();
  const size_t threads = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(pool_thread_count(config.num_threads), 1), n));
  const size_t chunk_size = (n + threads - 1) / threads;
  const size_t chunks = (n + chunk_size - 1) / chunk_size;
  const bool root_is_object = tape.kind(0) == TokenKind::ObjectStart;
  std::vector<std::unique_ptr<FlattenWalker>> walkers(chunks);
  auto work = [&] {
    tbb::parallel_for(size_t{0}, chunks, [&](size_t k) {
      walkers[k] = std::make_unique<FlattenWalker>(text, tape, resolved, WalkOutput::Collecting,
                                                   tape.size() / 4 / chunks);
      const size_t last = std::min(n, (k + 1) * chunk_size);
      for (size_t j = k * chunk_size; j < last; ++j) {
        walkers[k]->walk_entry(entries[j], root_is_object);
      }
    });
  };
  if (auto pool_error = run_in_pool(config.num_threads, work)) return std::move(*pool_error);
  if (resolved.cancelled()) return cancelled_error();
  std::vector<FlatEntry> flat;
  for (const auto& walker : walkers) walker->append_entries(flat);
  std::string out;
  group_and_write(flat, config.handle_key_collision, out);
  return out;
}

}  // namespace

Result<std::string> flatten_document(std::string_view text, const ResolvedConfig& resolved) {
  if (text.size() >= kMaxDocumentSize) return input_error("Input exceeds 4 GiB limit");
  size_t first = skip_json_whitespace(text, 0);
  if (first == text.size()) return input_error("Empty JSON input");
  char open = text[first];
  if (open != '{' && open != '[') return clean_bare_scalar(text, resolved);
  if (is_lone_empty_container(text, first)) return std::string("{}");

  Result<StructuralTape> tape = build_tape(text, resolved.cancel);
  if (!tape) return std::move(tape.error());
  const Config& config = resolved.config;
  const bool collecting =
      config.lowercase_keys || !config.key_replacements.empty() || config.handle_key_collision;
  if (!collecting) {
    return FlattenWalker(text, tape.value(), resolved, WalkOutput::Streaming, 0).run();
  }
  std::vector<TopLevelEntry> entries = list_top_level_entries(tape.value());
  if (entries.size() > config.nested_parallel_threshold) {
    return flatten_in_chunks(text, tape.value(), resolved, entries);
  }
  // Keys mostly stay distinct: one streaming pass, and the collecting walk
  // only for a document where two keys meet (or a key has an escape).
  {
    FlattenWalker unique(text, tape.value(), resolved, WalkOutput::StreamingUnique,
                         tape.value().size() / 4);
    std::string out = unique.run();
    if (!unique.gave_up()) return out;
    recycle_text_buffer(out);
  }
  return FlattenWalker(text, tape.value(), resolved, WalkOutput::Collecting,
                       tape.value().size() / 4)
      .run();
}

}  // namespace plyfold
