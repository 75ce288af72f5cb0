// What an expression's text says about where its matches can start, worked
// out once when the expression is compiled, so that most texts that cannot
// match are turned away without running the regular-expression engine.
//
// The analysis reads the expression as the engine will (its own syntax, after
// to_engine_syntax) and derives, for the whole expression:
//   - whether it can match the empty string (assertions count as empty);
//   - the characters a non-empty match can begin with;
//   - a small set of literal strings every match begins with, and one every
//     match ends with;
//   - whether every match starts at the beginning of the text (^ or \A
//     outside multi-line mode) or ends at its end ($ or \z).
// Every one of these is an over-approximation of what the engine accepts, so
// a "no" is always right; where the analysis cannot model a construct (octal
// and Perl class escapes, POSIX classes, unusual options) the prefilter
// decides nothing and the engine sees every text.
//
// Byte-level rules that the analysis follows, as the engine works on UTF-8
// bytes: a match may begin at any byte position, even inside a malformed
// sequence; a class of code points matches their exact encodings (surrogates
// included), except a class that holds all of U+0080..U+10FFFF (such as . or
// [^a]), which also matches overlong and out-of-range sequences, so any byte
// from 0x80 up is then let through. Case-insensitive letters fold to other
// scripts (k to U+212A), so under (?i) every non-ASCII byte is let through too.
#pragma once

#include <re2/re2.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plyfold {

class Prefilter {
 public:
  static constexpr size_t npos = std::string_view::npos;

  // A prefilter that decides nothing.
  Prefilter() = default;

  // The analysis of a compiled expression (engine.pattern() in the engine's
  // syntax). Decides nothing for options other than the cache's (UTF-8,
  // Perl syntax, leftmost-first, case-sensitive unless (?i)).
  static Prefilter analyse(const re2::RE2& engine);

  // Whether the analysis succeeded; an inactive prefilter decides nothing.
  bool active() const { return active_; }

  // The smallest position p >= from at which a match of the expression in
  // text might start, or npos when no match can start at or after from.
  // Every match that starts at or after from starts at or after p. When
  // screens_starts() holds, p is also a position where one could start (its
  // first character and literal prefix fit), so trying an anchored match
  // there first is worthwhile. from must not exceed text.size().
  size_t next_start(std::string_view text, size_t from) const;

  // True when next_start scans for the positions where a match can start:
  // the expression cannot match the empty string, so every match begins
  // with one of the characters the analysis found.
  bool screens_starts() const { return active_ && !nullable_; }

  // True when the analysis knows every match exactly: the expression is one
  // character class (or character) known member by member, alone or
  // repeated by + (greedy or lazy), with no group. next_start then finds
  // where the leftmost match starts and match_end where it ends, as the
  // engine would.
  bool knows_matches() const { return run_ != Run::None; }

  // The end of the match that next_start found at start (knows_matches()).
  size_t match_end(std::string_view text, size_t start) const;

  // Adds to bytes the last byte of every literal suffix and returns true
  // when every match ends at the text's end with one of them (r'_id$'): a
  // text that ends in another byte, or is empty, has no match. False, bytes
  // untouched, otherwise.
  bool add_last_bytes(std::bitset<256>& bytes) const;

  // The same at the other end: sets in bytes the bytes a match can begin
  // with and returns true when every match begins at the text's start
  // (r'^(user|admin)_') and is not empty, so a text that begins with
  // another byte, or is empty, has no match.
  bool first_bytes(std::bitset<256>& bytes) const;

 private:
  // How a byte bears on a match beginning at it.
  enum ByteRole : uint8_t {
    kNoStart = 0,  // no match can begin here
    kStart = 1,    // a match may begin here
    kVerify = 2,   // the lead byte of a character that may begin a match
  };

  // The exact forms: one character, or the longest run of them.
  enum class Run : uint8_t { None, One, Longest };

  struct Range {
    uint32_t lo;
    uint32_t hi;
  };

  size_t scan(std::string_view text, size_t from) const;
  bool has_prefix_at(std::string_view text, size_t pos) const;
  size_t member_length(const unsigned char* bytes, size_t size, size_t pos) const;
  // Whether second can follow the kVerify lead byte in a member: false for
  // any byte that is not a continuation byte.
  bool second_byte_fits(unsigned char lead, unsigned char second) const {
    return (second & 0xC0) == 0x80 && ((second_bytes_[lead - 0xC0] >> (second & 0x3F)) & 1) != 0;
  }
  bool fits_a_suffix(std::string_view text, size_t from) const;

  friend class ChangeFinder;

  bool active_ = false;
  bool nullable_ = true;
  bool at_text_start_ = false;
  Run run_ = Run::None;
  std::array<uint8_t, 256> roles_{};
  // For a kVerify lead byte (0xC0 + index), the second bytes (low six bits)
  // that can follow it in a member: most non-members fail on this alone.
  std::array<uint64_t, 64> second_bytes_{};
  std::vector<Range> wide_;  // the members above ASCII when lead bytes say kVerify
  std::vector<std::string> prefixes_;
  std::vector<std::string> suffixes_;  // kept only when every match ends at the text's end

  friend class PrefilterBuilder;
};

// For a rule that replaces every match by one byte, `same`, that is itself
// a match on its own (runs of whitespace replaced by a space): a match that
// is `same` alone is left as it is, and ChangeFinder finds the matches that
// are not. In text most matches are single spaces, so a search that stops at
// every match stops every few bytes; this one stops only where the text
// changes, and reads 32 bytes at a time with AVX2 where the CPU has it.
class ChangeFinder {
 public:
  // A finder for the prefilter of a compiled expression (which must outlive
  // it), or nullopt unless the prefilter knows its matches exactly, with no
  // literal prefix, suffix or anchor, and `same` is a one-byte member.
  static std::optional<ChangeFinder> make(const Prefilter& prefilter, unsigned char same);

  // The start of the first match at or after from that is not `same` alone,
  // or npos. from is 0 or the end of a match, so no match straddles it.
  // saw_same is set when the bytes read before the answer hold `same` (where
  // the answer is npos: whether the text holds a match at all).
  size_t next(std::string_view text, size_t from, bool& saw_same) const;

 private:
  ChangeFinder(const Prefilter& prefilter, unsigned char same);
  size_t next_bytewise(const unsigned char* bytes, size_t size, size_t from, bool& saw_same) const;
  size_t next_avx2(const unsigned char* bytes, size_t size, size_t from, bool& saw_same) const;
  bool changes_at(const unsigned char* bytes, size_t size, size_t pos) const;

  const Prefilter* prefilter_;
  unsigned char same_;
  bool runs_;  // matches are runs of members (Run::Longest), not single ones
  // Nibble tables for the block test, each byte's answer being the AND of
  // its low nibble's entry and its high nibble's. starts_: bit h of the low
  // nibble's entry for the ASCII members other than `same` with high nibble
  // h, exact. leads_: bit j for the j-th lead byte of a wider member (mod 8),
  // exact up to eight leads. seconds_: bit j where a byte's nibbles each
  // occur in a second byte that can follow lead j, which takes in every
  // such byte and few others.
  alignas(16) uint8_t starts_lo_[16] = {}, starts_hi_[16] = {};
  alignas(16) uint8_t leads_lo_[16] = {}, leads_hi_[16] = {};
  alignas(16) uint8_t seconds_lo_[16] = {}, seconds_hi_[16] = {};
};

inline size_t Prefilter::next_start(std::string_view text, size_t from) const {
  if (!active_) return from;
  if (at_text_start_ && from > 0) return npos;
  if (!suffixes_.empty() && !fits_a_suffix(text, from)) return npos;
  if (nullable_) return from;
  return scan(text, from);
}

}  // namespace plyfold
