#include "tape/tape.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "tape/byte_blocks.h"
#include "tape/json_text.h"
#include "tape/lexemes.h"
#include "tape/recycled_buffers.h"
#include "tape/utf8_text.h"

namespace plyfold {
namespace {

enum ByteClass : uint8_t {
  kOther = 0,
  kWhitespace = 1,
  kOpenBrace,
  kCloseBrace,
  kOpenBracket,
  kCloseBracket,
  kColon,
  kComma,
  kQuote,
};

struct ByteTable {
  uint8_t cls[256] = {};
  constexpr ByteTable() {
    cls[uint8_t(' ')] = cls[uint8_t('\t')] = cls[uint8_t('\n')] = cls[uint8_t('\r')] = kWhitespace;
    cls[uint8_t('{')] = kOpenBrace;
    cls[uint8_t('}')] = kCloseBrace;
    cls[uint8_t('[')] = kOpenBracket;
    cls[uint8_t(']')] = kCloseBracket;
    cls[uint8_t(':')] = kColon;
    cls[uint8_t(',')] = kComma;
    cls[uint8_t('"')] = kQuote;
  }
};
constexpr ByteTable kTable;

}  // namespace

StructuralTape::~StructuralTape() { recycle_token_buffer(tokens_); }

// Appends tokens while reading the text once; owns the open-container stack.
class TapeBuilder {
 public:
  TapeBuilder(std::string_view text, const CancelFlag* cancel) : text_(text), cancel_(cancel) {
    tape_.tokens_ = take_token_buffer(text.size() / 3);
  }

  // The byte-at-a-time scan: every byte through the class table, strings
  // searched 16 bytes at a time. It defines the tape; scan_blocks must give
  // the same tokens and the same first error for every text.
  Result<StructuralTape> scan_bytes() {
    const size_t size = text_.size();
    size_t pos = 0;
    // The text is read in slices of kCancelSlice bytes with a look at the
    // cancel flag between them; a step may run past a slice's end (a long
    // string), which only delays the next look.
    size_t slice_end = 0;
    while (pos < size) {
      if (pos >= slice_end) {
        if (cancel_requested(cancel_)) return cancelled_error();
        slice_end = pos + kCancelSlice;
      }
      switch (kTable.cls[static_cast<uint8_t>(text_[pos])]) {
        case kOpenBrace:
          open(pos, TokenKind::ObjectStart);
          ++pos;
          break;
        case kOpenBracket:
          open(pos, TokenKind::ArrayStart);
          if (!find_scalar(++pos)) return std::move(*error_);
          break;
        case kCloseBrace:
          if (!close(pos, TokenKind::ObjectEnd)) return unexpected_close(TokenKind::ObjectEnd);
          ++pos;
          break;
        case kCloseBracket:
          if (!close(pos, TokenKind::ArrayEnd)) return unexpected_close(TokenKind::ArrayEnd);
          ++pos;
          break;
        case kColon:
          append(pos, TokenKind::Colon, 0);
          if (!find_scalar(++pos)) return std::move(*error_);
          break;
        case kComma:
          append(pos, TokenKind::Comma, 0);
          if (!find_scalar(++pos)) return std::move(*error_);
          break;
        case kQuote:
          if (!read_string(pos)) return unterminated_string();
          break;
        default: ++pos; break;
      }
    }
    if (!open_.empty()) return unclosed();
    return std::move(tape_);
  }

  // The same scan over 64-byte blocks. Each block's masks (byte_blocks.h)
  // give the bytes inside strings; the events are then the structural bytes
  // outside strings, every unescaped quote, and the first byte of every run
  // of other bytes outside strings, visited in text order with the state
  // scan_bytes keeps in its position: whether a scalar may start (after '[',
  // ':' or ',' and only whitespace since), and the open string.
  //
  // A backslash outside a string is the one thing the masks read differently
  // from scan_bytes (they would take it to escape a quote that opens a
  // string). Valid JSON never has one; where a block does, the scan hands the
  // text back (nullopt) before acting on that block, and scan_bytes reads it
  // from the start. Up to that block both agree: a disagreement needs such a
  // backslash before it.
  //
  // Each event is one turn of a branch on its byte. A scan without that
  // branch was measured and is slower: every event written with its kind
  // from a table and its length picked by masks, scalars placed by carrying
  // the bits after '[', ':' and ',' over the whitespace mask, brackets paired
  // in a loop of their own. It saved the branch's wrong guesses but cost
  // more per block and per event: the tape of twitter.json 18% slower, of
  // citm_catalog.json 44% (mesh.json, all short numbers, 20% faster).
  std::optional<Result<StructuralTape>> scan_blocks() {
    constexpr size_t kChunkBlocks = 16;
    const char* data = text_.data();
    const size_t size = text_.size();
    const size_t whole_blocks = size / 64;
    ByteBlockMasks masks[kChunkBlocks];

    uint64_t escape_carry = 0;     // the next block's first byte is escaped
    uint64_t in_string_carry = 0;  // all ones: the previous block ended inside a string
    uint64_t other_carry = 0;      // 1: the previous block ended in a run of other bytes
    bool scalar_may_start = false;
    bool in_string = false;
    size_t string_open = 0;
    bool string_backslash = false;  // a backslash in the open string's earlier blocks

    size_t slice_end = 0;
    for (size_t first = 0; first * 64 < size; first += kChunkBlocks) {
      if (first * 64 >= slice_end) {
        if (cancel_requested(cancel_)) return cancelled_error();
        slice_end = first * 64 + kCancelSlice;
      }
      size_t blocks = std::min(kChunkBlocks, whole_blocks > first ? whole_blocks - first : 0);
      classify_blocks(data + first * 64, blocks, masks);
      if (blocks < kChunkBlocks && (first + blocks) * 64 < size) {
        // The last, partial block, padded with spaces: whitespace ends a
        // scalar as the end of the text does, and changes nothing else.
        char padded[64];
        const size_t tail = size - (first + blocks) * 64;
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, data + (first + blocks) * 64, tail);
        classify_blocks(padded, 1, masks + blocks);
        ++blocks;
      }
      for (size_t b = 0; b < blocks; ++b) {
        const ByteBlockMasks& m = masks[b];
        // The middle of a long string: no quote, no escape, nothing to do.
        if (in_string_carry != 0 && (m.quote | m.backslash | escape_carry) == 0) continue;
        const size_t base = (first + b) * 64;
        const uint64_t quotes = m.quote & ~escaped_bytes(m.backslash, escape_carry);
        const uint64_t inside = prefix_xor(quotes) ^ in_string_carry;
        in_string_carry = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
        if ((m.backslash & ~inside) != 0) return std::nullopt;
        const uint64_t other = ~(m.space | m.structural | m.quote);
        const uint64_t other_outside = other & ~inside;
        const uint64_t run_starts = other_outside & ~((other_outside << 1) | other_carry);
        other_carry = other_outside >> 63;
        uint64_t events = (m.structural & ~inside) | quotes | run_starts;
        if (in_string) {
          // A string from an earlier block: its closing quote is the first
          // event here, if any (nothing inside a string is an event).
          if (events == 0) {
            string_backslash |= m.backslash != 0;
            continue;
          }
          const int bit = __builtin_ctzll(events);
          events &= events - 1;
          const uint64_t before = (uint64_t{1} << bit) - 1;
          append_string(string_open, base + static_cast<size_t>(bit),
                        string_backslash || (m.backslash & before) != 0);
          in_string = false;
        }
        while (events != 0) {
          const int bit = __builtin_ctzll(events);
          events &= events - 1;
          const size_t pos = base + static_cast<size_t>(bit);
          // Switched on the byte itself, not its class: no table load before
          // the branch, and g++ lays the cases out as a few compares, which
          // predict better here than one indirect jump (9% of the scan on
          // twitter.json).
          switch (data[pos]) {
            case '"': {
              scalar_may_start = false;
              // Every backslash lies inside a string (or the text went back
              // to scan_bytes), so those between the quotes are its own.
              const uint64_t after_open = ~uint64_t{0} << bit;
              if (events == 0) {  // the string goes on into the next block
                in_string = true;
                string_open = pos;
                string_backslash = (m.backslash & after_open) != 0;
                break;
              }
              const int close_bit = __builtin_ctzll(events);
              events &= events - 1;
              const uint64_t before_close = (uint64_t{1} << close_bit) - 1;
              append_string(pos, base + static_cast<size_t>(close_bit),
                            (m.backslash & after_open & before_close) != 0);
              // A key's colon mostly follows its closing quote at once: taken
              // here, it costs no turn of the switch, whose branch on the
              // byte is the loop's least predictable. (Events up to close_bit
              // are gone from events, and no scalar may start after a
              // string, so the colon is valid.) The same for the comma after
              // a string value measured slower: what follows a value varies.
              if (close_bit < 63 && (events >> (close_bit + 1) & 1) != 0 &&
                  data[base + static_cast<size_t>(close_bit) + 1] == ':') {
                events &= events - 1;
                append(base + static_cast<size_t>(close_bit) + 1, TokenKind::Colon, 0);
                scalar_may_start = true;
              }
              break;
            }
            case ':':
            case ',':
              if (scalar_may_start) return structure_error("Empty scalar value");
              append(pos, data[pos] == ':' ? TokenKind::Colon : TokenKind::Comma, 0);
              scalar_may_start = true;
              break;
            case '{':
              open(pos, TokenKind::ObjectStart);
              scalar_may_start = false;
              break;
            case '[':
              open(pos, TokenKind::ArrayStart);
              scalar_may_start = true;
              break;
            case '}':
              if (!close(pos, TokenKind::ObjectEnd)) return unexpected_close(TokenKind::ObjectEnd);
              scalar_may_start = false;
              break;
            case ']':
              if (!close(pos, TokenKind::ArrayEnd)) return unexpected_close(TokenKind::ArrayEnd);
              scalar_may_start = false;
              break;
            default: {                       // the start of a run of other bytes
              if (!scalar_may_start) break;  // stray bytes are passed over, as scan_bytes does
              scalar_may_start = false;
              const uint64_t ends = ~other & (~uint64_t{0} << bit);
              size_t end = base + 64;
              if (ends != 0) {
                end = base + static_cast<size_t>(__builtin_ctzll(ends));
                // A number that ends in this block is a scalar by its first
                // byte, and short: appended here without the general call.
                if (starts_number(data[pos])) {
                  append(pos, TokenKind::Scalar, static_cast<uint32_t>(end - pos));
                  break;
                }
              } else {  // the run goes on past this block
                while (end < size && !kScalarRunEnds.at[static_cast<uint8_t>(data[end])]) ++end;
              }
              if (!append_scalar(pos, std::min(end, size))) return std::move(*error_);
              break;
            }
          }
        }
      }
    }
    if (in_string) return unterminated_string();
    if (!open_.empty()) return unclosed();
    return std::move(tape_);
  }

 private:
  void append(size_t offset, TokenKind kind, uint32_t payload) {
    tape_.tokens_.push_back(
        Token{static_cast<uint32_t>(offset), (payload << 8) | static_cast<uint32_t>(kind)});
  }

  // Appends a token whose payload may exceed 24 bits: such payloads go to the
  // side table behind the sentinel.
  void append_wide(size_t offset, TokenKind kind, uint32_t payload, uint32_t sentinel) {
    if (payload >= sentinel) {
      tape_.wide_[static_cast<uint32_t>(tape_.tokens_.size())] = payload;
      payload = sentinel;
    }
    append(offset, kind, payload);
  }

  void open(size_t pos, TokenKind kind) {
    open_.push_back(static_cast<uint32_t>(tape_.tokens_.size()));
    append(pos, kind, 0);
  }

  bool close(size_t pos, TokenKind kind) {
    if (open_.empty()) return false;
    uint32_t opening = open_.back();
    open_.pop_back();
    uint32_t closing = static_cast<uint32_t>(tape_.tokens_.size());
    append_wide(pos, kind, opening, StructuralTape::kWideIndex);
    set_link(opening, closing);
    return true;
  }

  void set_link(uint32_t index, uint32_t target) {
    Token& token = tape_.tokens_[index];
    uint32_t payload = target;
    if (target >= StructuralTape::kWideIndex) {
      tape_.wide_[index] = target;
      payload = StructuralTape::kWideIndex;
    }
    token.word = (token.word & 0xFF) | (payload << 8);
  }

  // Reads the string whose opening quote is at pos; advances pos past it.
  bool read_string(size_t& pos) {
    bool backslash = false;
    const size_t close = find_string_end(text_.data(), pos, text_.size(), backslash);
    if (close >= text_.size()) return false;
    append_string(pos, close, backslash);
    pos = close + 1;
    return true;
  }

  void append_string(size_t open_quote, size_t close_quote, bool backslash) {
    const uint32_t length = static_cast<uint32_t>(close_quote - open_quote - 1);
    uint32_t payload = length;
    if (length >= StructuralTape::kWideStringLength) {
      tape_.wide_[static_cast<uint32_t>(tape_.tokens_.size())] = length;
      payload = StructuralTape::kWideStringLength;
    }
    if (backslash) payload |= 0x800000;
    append(open_quote, TokenKind::String, payload);
  }

  // Looks for a bare scalar at pos (after '[', ':' or ','). Leaves pos at the
  // byte where the main scan continues. False (with error_ set) on a fault.
  bool find_scalar(size_t& pos) {
    const size_t size = text_.size();
    while (pos < size && kTable.cls[static_cast<uint8_t>(text_[pos])] == kWhitespace) ++pos;
    if (pos >= size) return true;
    uint8_t cls = kTable.cls[static_cast<uint8_t>(text_[pos])];
    if (cls == kOpenBrace || cls == kCloseBrace || cls == kOpenBracket || cls == kCloseBracket ||
        cls == kQuote) {
      return true;
    }
    size_t end = pos;
    while (end < size && !kScalarRunEnds.at[static_cast<uint8_t>(text_[end])]) ++end;
    if (!append_scalar(pos, end)) return false;
    pos = end;
    return true;
  }

  // Appends the scalar text_[pos, end) (a run of bytes that are neither
  // whitespace nor structural). False (with error_ set) when the run is empty
  // or no JSON scalar can begin so.
  bool append_scalar(size_t pos, size_t end) {
    if (end == pos) {
      error_ = structure_error("Empty scalar value");
      return false;
    }
    std::string_view run = text_.substr(pos, end - pos);
    if (!is_scalar_run(run)) {
      error_ = structure_error("Invalid JSON value: `" + std::string(run) + "`");
      return false;
    }
    append_wide(pos, TokenKind::Scalar, static_cast<uint32_t>(run.size()),
                StructuralTape::kWideScalarLength);
    return true;
  }

  static CoreError unexpected_close(TokenKind kind) {
    return structure_error(kind == TokenKind::ObjectEnd
                               ? "Unexpected closing brace in JSON input"
                               : "Unexpected closing bracket in JSON input");
  }
  static CoreError unterminated_string() {
    return structure_error("Unterminated string in JSON input");
  }
  static CoreError unclosed() { return structure_error("Unclosed object or array in JSON input"); }

  // Bytes scanned between two looks at the cancel flag: about a millisecond.
  static constexpr size_t kCancelSlice = size_t{1} << 20;

  std::string_view text_;
  const CancelFlag* cancel_;
  StructuralTape tape_;
  absl::InlinedVector<uint32_t, 32> open_;
  std::optional<CoreError> error_;
};

Result<StructuralTape> build_tape(std::string_view text, const CancelFlag* cancel) {
  if (auto scanned = TapeBuilder(text, cancel).scan_blocks()) return std::move(*scanned);
  return build_tape_bytewise(text, cancel);
}

Result<StructuralTape> build_tape_bytewise(std::string_view text, const CancelFlag* cancel) {
  return TapeBuilder(text, cancel).scan_bytes();
}

namespace {

// Decodes the \u escape at content[i] (the backslash) into out. Returns the
// number of bytes consumed and moves out past what it wrote, or returns 0
// when the escape is kept as written.
size_t decode_unicode_escape(std::string_view content, size_t i, char*& out) {
  if (i + 6 > content.size()) return 0;
  int32_t unit = read_hex4(content.data() + i + 2);
  if (unit < 0) return 0;
  if (unit < 0xD800 || unit > 0xDFFF) {
    out = encode_utf8(static_cast<uint32_t>(unit), out);
    return 6;
  }
  // A high surrogate followed by an escaped low surrogate is one character.
  if (unit <= 0xDBFF && i + 12 <= content.size() && content[i + 6] == '\\' &&
      content[i + 7] == 'u') {
    int32_t low = read_hex4(content.data() + i + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      uint32_t code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                      (static_cast<uint32_t>(low) - 0xDC00);
      out = encode_utf8(code, out);
      return 12;
    }
  }
  // A lone surrogate has no UTF-8 form: it is kept as the three-byte form of
  // its code unit, which the writers turn back into the same \u escape.
  out = encode_utf8(static_cast<uint32_t>(unit), out);
  return 6;
}

}  // namespace

// No escape decodes to more bytes than it is written with (two bytes to one,
// six to at most three, twelve to four), so the decoded text fits the
// content's size: scratch is sized to it once and written through a
// pointer, then cut to what was written.
std::string_view decode_string_content(std::string_view content, std::string& scratch) {
  size_t first = content.find('\\');
  if (first == std::string_view::npos) return content;
  if (scratch.size() < content.size()) scratch.resize(content.size());
  char* const begin = scratch.data();
  char* out = begin;
  std::memcpy(out, content.data(), first);
  out += first;
  size_t i = first;
  while (i < content.size()) {
    if (content[i] != '\\') {
      // Copy the run up to the next backslash in one piece.
      size_t next_escape = content.find('\\', i);
      if (next_escape == std::string_view::npos) next_escape = content.size();
      std::memcpy(out, content.data() + i, next_escape - i);
      out += next_escape - i;
      i = next_escape;
      continue;
    }
    if (i + 1 >= content.size()) {
      *out++ = '\\';  // a backslash that ends the content is kept
      break;
    }
    const char next = content[i + 1];
    if (const char simple = simple_escape(next)) {
      *out++ = simple;
      i += 2;
      continue;
    }
    if (next == 'u') {
      size_t used = decode_unicode_escape(content, i, out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    *out++ = '\\';  // keep the backslash; what follows is ordinary text
    ++i;
  }
  scratch.resize(static_cast<size_t>(out - begin));
  return scratch;
}

}  // namespace plyfold
