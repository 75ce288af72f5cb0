// The structural tape: a one-pass index of a JSON text.
//
// build_tape records every bracket, colon, comma, string and bare scalar as an
// 8-byte token (32-bit offset + 32-bit word: kind in the low byte, payload in
// the high 24 bits) and pairs each opening bracket with its closing one. The
// walkers read keys and values straight from the text at those offsets.
// Payloads that do not fit 24 bits (more than 16,777,215 tokens, strings over
// 8 MB) are kept in a side table, so any text below 4 GiB walks correctly.
// decode_string_content resolves the escapes of one string's content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "errors/cancellation.h"
#include "errors/core_error.h"

namespace plyfold {

enum class TokenKind : uint8_t {
  ObjectStart = 0,
  ObjectEnd = 1,
  ArrayStart = 2,
  ArrayEnd = 3,
  String = 4,
  Colon = 5,
  Comma = 6,
  Scalar = 7,
};

struct Token {
  uint32_t offset;
  uint32_t word;
};

using WidePayloads = absl::flat_hash_map<uint32_t, uint32_t>;  // token index -> payload

// A tape's tokens and what they say, read through a view held by value. A
// walker that keeps a view rather than a reference to the tape reaches a
// token in one load from itself instead of two: it writes its output through
// char pointers, which may alias anything, so the compiler loads the token
// array's address again before each token, and each load waits on the one
// before (4% of a flatten of twitter.json). A view lives no longer than its
// tape.
class TapeView {
 public:
  // Payload values that mean "look the real value up in the side table".
  static constexpr uint32_t kWideIndex = 0xFFFFFF;
  static constexpr uint32_t kWideStringLength = 0x7FFFFF;
  static constexpr uint32_t kWideScalarLength = 0xFFFFFF;

  TapeView(const Token* tokens, size_t size, const WidePayloads* wide)
      : tokens_(tokens), size_(size), wide_(wide) {}

  size_t size() const { return size_; }
  const Token& operator[](size_t i) const { return tokens_[i]; }
  TokenKind kind(size_t i) const { return static_cast<TokenKind>(tokens_[i].word & 0xFF); }
  uint32_t offset(size_t i) const { return tokens_[i].offset; }

  // Index of the token paired with the container token at i.
  uint32_t matching(size_t i) const {
    const uint32_t payload = tokens_[i].word >> 8;
    return payload == kWideIndex ? wide_->at(static_cast<uint32_t>(i)) : payload;
  }
  // Content length (escapes as written) of the String token at i.
  uint32_t string_length(size_t i) const {
    const uint32_t payload = (tokens_[i].word >> 8) & 0x7FFFFF;
    return payload == kWideStringLength ? wide_->at(static_cast<uint32_t>(i)) : payload;
  }
  bool has_backslash(size_t i) const { return (tokens_[i].word >> 31) != 0; }
  // Length of the Scalar token at i.
  uint32_t scalar_length(size_t i) const {
    const uint32_t payload = tokens_[i].word >> 8;
    return payload == kWideScalarLength ? wide_->at(static_cast<uint32_t>(i)) : payload;
  }

  // The token after the value that starts at v: past its closing bracket
  // when it is a container.
  uint32_t after_value(uint32_t v) const {
    const TokenKind k = kind(v);
    return k == TokenKind::ObjectStart || k == TokenKind::ArrayStart ? matching(v) + 1 : v + 1;
  }
  // The same, and past the comma that follows the value inside a container
  // whose closing token is at end. A walker then takes one turn of its loop
  // for a member or an element instead of two (one more for the comma): a
  // normal of the number arrays of canada.json or mesh.json 7-10% faster,
  // a flatten of them 2-4%.
  uint32_t after_member(uint32_t v, uint32_t end) const {
    const uint32_t next = after_value(v);
    return next < end && kind(next) == TokenKind::Comma ? next + 1 : next;
  }

  // The content between the quotes of the String token at i.
  std::string_view string_content(std::string_view text, size_t i) const {
    return text.substr(offset(i) + 1, string_length(i));
  }
  // The whole text of the String token at i, quotes included.
  std::string_view string_token_text(std::string_view text, size_t i) const {
    return text.substr(offset(i), string_length(i) + 2);
  }
  std::string_view scalar_text(std::string_view text, size_t i) const {
    return text.substr(offset(i), scalar_length(i));
  }

 private:
  const Token* tokens_;
  size_t size_;
  const WidePayloads* wide_;
};

// The tape itself: it owns the tokens and the side table, and answers what
// its view answers.
class StructuralTape {
 public:
  StructuralTape() = default;
  StructuralTape(StructuralTape&&) noexcept = default;
  StructuralTape& operator=(StructuralTape&&) noexcept = default;
  // Hands the tokens' buffer to this thread's next tape (recycled_buffers.h).
  ~StructuralTape();

  static constexpr uint32_t kWideIndex = TapeView::kWideIndex;
  static constexpr uint32_t kWideStringLength = TapeView::kWideStringLength;
  static constexpr uint32_t kWideScalarLength = TapeView::kWideScalarLength;

  // Valid until the tape is changed, moved or destroyed.
  TapeView view() const { return TapeView(tokens_.data(), tokens_.size(), &wide_); }

  size_t size() const { return tokens_.size(); }
  const Token& operator[](size_t i) const { return tokens_[i]; }
  TokenKind kind(size_t i) const { return view().kind(i); }
  uint32_t offset(size_t i) const { return tokens_[i].offset; }
  uint32_t matching(size_t i) const { return view().matching(i); }
  uint32_t after_value(uint32_t v) const { return view().after_value(v); }
  uint32_t string_length(size_t i) const { return view().string_length(i); }
  bool has_backslash(size_t i) const { return view().has_backslash(i); }
  uint32_t scalar_length(size_t i) const { return view().scalar_length(i); }
  std::string_view string_content(std::string_view text, size_t i) const {
    return view().string_content(text, i);
  }
  std::string_view string_token_text(std::string_view text, size_t i) const {
    return view().string_token_text(text, i);
  }
  std::string_view scalar_text(std::string_view text, size_t i) const {
    return view().scalar_text(text, i);
  }

 private:
  friend class TapeBuilder;
  std::vector<Token> tokens_;
  WidePayloads wide_;
};

// Indexes text (shorter than 4 GiB, UTF-8: the module checks every text that
// does not come from a str) and holds it to JSON's grammar: one value, of any
// kind, with only whitespace around it; separators between members and
// elements, a string before every colon, each bracket closed by its own kind,
// numbers by the grammar, strings without control bytes and with valid
// escapes (a \u naming a lone surrogate is one). The first fault in text
// order is an E004 with its place (CoreError::place) and a message saying
// what was expected or found there. A raised cancel flag stops the scan
// within about a megabyte of text and returns cancelled_error().
//
// build_tape reads 64-byte blocks with SIMD compares (byte_blocks.h);
// build_tape_bytewise reads a byte at a time. Both give the same tape and the
// same error for every text: build_tape falls back on the other for the rare
// text with a backslash outside a string, and the tests hold the two against
// each other.
Result<StructuralTape> build_tape(std::string_view text, const CancelFlag* cancel = nullptr);
Result<StructuralTape> build_tape_bytewise(std::string_view text,
                                           const CancelFlag* cancel = nullptr);

// Resolves the escapes of a string's content. Returns content itself when it
// holds no backslash; otherwise writes the decoded text into scratch and
// returns a view of it.
std::string_view decode_string_content(std::string_view content, std::string& scratch);

}  // namespace plyfold
