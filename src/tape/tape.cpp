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

// What the grammar lets come next, kept by both scans as they go. The first
// four states expect a value (value_expected), the next two a key.
enum Expect : uint8_t {
  kRootValue,
  kFirstValue,  // after '[': a value or ']'
  kValueAfterColon,
  kValueAfterComma,  // in an array
  kFirstKey,         // after '{': a key or '}'
  kKeyAfterComma,
  kColonNext,   // after a key
  kObjectNext,  // after a member: ',' or '}'
  kArrayNext,   // after an element: ',' or ']'
  kEnd,         // after the root value: only whitespace
};

constexpr bool value_expected(Expect e) { return e <= kValueAfterComma; }
constexpr bool key_expected(Expect e) { return e == kFirstKey || e == kKeyAfterComma; }

constexpr const char* expected_text(Expect e) {
  switch (e) {
    case kRootValue: return "Expected a JSON value";
    case kFirstValue: return "Expected a value or ']' after '['";
    case kValueAfterColon: return "Expected a value after ':'";
    case kValueAfterComma: return "Expected a value after ',' in an array";
    case kFirstKey: return "Expected a string key or '}' after '{'";
    case kKeyAfterComma: return "Expected a string key after ',' in an object";
    case kColonNext: return "Expected ':' after an object key";
    case kObjectNext: return "Expected ',' or '}' after an object member";
    case kArrayNext: return "Expected ',' or ']' after an array element";
    case kEnd: return "Expected the end of the text after the JSON value";
  }
  return "Expected JSON";
}

// Longest piece of a bare run quoted in a message.
constexpr size_t kQuotedRun = 40;

// The character at pos as a message shows it: 'c' for printable ASCII and
// whole UTF-8 characters, U+00XX for control bytes.
std::string describe_byte(std::string_view text, size_t pos) {
  const auto byte = static_cast<uint8_t>(text[pos]);
  std::string out;
  if (byte < 0x20 || byte == 0x7F) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out = "U+00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
    return out;
  }
  size_t length = 1;
  if (byte >= 0xC0) length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
  out += '\'';
  out.append(text.substr(pos, length));
  out += '\'';
  return out;
}

std::string quoted_run(std::string_view run) {
  size_t cut = run.size();
  if (cut > kQuotedRun) {
    cut = kQuotedRun;
    while (cut > 0 && (static_cast<uint8_t>(run[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  out += '`';
  out.append(run.substr(0, cut));
  if (cut < run.size()) out += "…";
  out += '`';
  return out;
}

}  // namespace

StructuralTape::~StructuralTape() { recycle_token_buffer(tokens_); }

// Appends tokens while reading the text once, and holds the text to JSON's
// grammar as it goes: the open-container stack, and what may come next
// (expect_). Both scans report every event through the same on_* steps, so
// they accept the same texts and fail with the same first fault.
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
      bool ok = true;
      switch (kTable.cls[static_cast<uint8_t>(text_[pos])]) {
        case kWhitespace: ++pos; continue;
        case kOpenBrace: ok = on_open(pos, TokenKind::ObjectStart); break;
        case kOpenBracket: ok = on_open(pos, TokenKind::ArrayStart); break;
        case kCloseBrace: ok = on_close(pos, TokenKind::ObjectEnd); break;
        case kCloseBracket: ok = on_close(pos, TokenKind::ArrayEnd); break;
        case kColon: ok = on_colon(pos); break;
        case kComma: ok = on_comma(pos); break;
        case kQuote: {
          if (!open_string(pos)) return std::move(*error_);
          bool backslash = false;
          size_t fault = 0;
          const size_t close = find_checked_string_end(text_.data(), pos, size, backslash, fault);
          if (fault != std::string_view::npos) {
            string_fault_at(fault);
            return std::move(*error_);
          }
          if (close >= size) return unterminated(pos);
          append_string(pos, close, backslash);
          pos = close + 1;
          continue;
        }
        default: {
          const size_t end = scalar_run_end(text_.data(), pos, size);
          if (!on_run(pos, end)) return std::move(*error_);
          pos = end;
          continue;
        }
      }
      if (!ok) return std::move(*error_);
      ++pos;
    }
    return finish();
  }

  // The same scan over 64-byte blocks. Each block's masks (byte_blocks.h)
  // give the bytes inside strings; the events are then the structural bytes
  // outside strings, every unescaped quote, and the first byte of every run
  // of other bytes outside strings, visited in text order through the same
  // steps as scan_bytes.
  //
  // A backslash outside a string is the one thing the masks read differently
  // from scan_bytes (they would take it to escape a quote that opens a
  // string). Valid JSON never has one; where a block does, the scan hands the
  // text back (nullopt) before acting on that block, and scan_bytes reads it
  // from the start. Up to that block both agree: a disagreement needs such a
  // backslash before it.
  //
  // A control byte or an invalid escape inside a string is a fault, found
  // by the masks (the control bytes, and the bytes escaped: bad_escapes):
  // the block's events stop before the first one, and the string's fault is
  // reported after them (string_fault, by the rule scan_bytes reads strings
  // with).
  //
  // Each event is one turn of a branch on its byte. A scan without that
  // branch was measured and is slower: every event written with its kind
  // from a table and its length picked by masks, scalars placed by carrying
  // the bits after '[', ':' and ',' over the whitespace mask, brackets paired
  // in a loop of their own. It saved the branch's wrong guesses but cost
  // more per block and per event.
  std::optional<Result<StructuralTape>> scan_blocks() {
    constexpr size_t kChunkBlocks = 16;
    const char* data = text_.data();
    const size_t size = text_.size();
    const size_t whole_blocks = size / 64;
    ByteBlockMasks masks[kChunkBlocks];

    uint64_t escape_carry = 0;     // the next block's first byte is escaped
    uint64_t in_string_carry = 0;  // all ones: the previous block ended inside a string
    uint64_t other_carry = 0;      // 1: the previous block ended in a run of other bytes
    bool in_string = false;
    size_t string_open = 0;
    bool string_backslash = false;  // a backslash in the open string's earlier blocks

    // The last, partial block, padded with spaces: whitespace ends a scalar
    // as the end of the text does, and changes nothing else.
    char padded[64];
    const size_t padded_base = whole_blocks * 64;

    size_t slice_end = 0;
    for (size_t first = 0; first * 64 < size; first += kChunkBlocks) {
      if (first * 64 >= slice_end) {
        if (cancel_requested(cancel_)) return cancelled_error();
        slice_end = first * 64 + kCancelSlice;
      }
      size_t blocks = std::min(kChunkBlocks, whole_blocks > first ? whole_blocks - first : 0);
      classify_blocks(data + first * 64, blocks, masks);
      if (blocks < kChunkBlocks && (first + blocks) * 64 < size) {
        const size_t tail = size - (first + blocks) * 64;
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, data + (first + blocks) * 64, tail);
        classify_blocks(padded, 1, masks + blocks);
        ++blocks;
      }
      for (size_t b = 0; b < blocks; ++b) {
        const ByteBlockMasks& m = masks[b];
        // The middle of a long string: no quote, no escape, no control
        // byte, nothing to do.
        if (in_string_carry != 0 && (m.quote | m.backslash | m.control | escape_carry) == 0) {
          continue;
        }
        const size_t base = (first + b) * 64;
        // The block's digits, found for its first number that ends in it
        // (most blocks of most texts have none, or one).
        uint64_t digits = 0;
        bool digits_found = false;
        const uint64_t escaped = escaped_bytes(m.backslash, escape_carry);
        const uint64_t quotes = m.quote & ~escaped;
        const uint64_t inside = prefix_xor(quotes) ^ in_string_carry;
        in_string_carry = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
        if ((m.backslash & ~inside) != 0) return std::nullopt;
        const uint64_t other = ~(m.space | m.structural | m.quote);
        const uint64_t other_outside = other & ~inside;
        const uint64_t run_starts = other_outside & ~((other_outside << 1) | other_carry);
        other_carry = other_outside >> 63;
        uint64_t events = (m.structural & ~inside) | quotes | run_starts;
        // A control byte or an invalid escape in a string: the events
        // before it, then its fault.
        uint64_t string_faults = m.control & inside;
        if (escaped != 0) string_faults |= bad_escapes(base, escaped);
        if (string_faults != 0) events &= (uint64_t{1} << __builtin_ctzll(string_faults)) - 1;
        if (in_string) {
          // A string from an earlier block: its closing quote is the first
          // event here, if any (nothing inside a string is an event).
          if (events == 0) {
            if (string_faults != 0) {
              return string_fault(string_open, base + __builtin_ctzll(string_faults));
            }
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
          bool ok = true;
          switch (data[pos]) {
            case '"': {
              // Every backslash lies inside a string (or the text went back
              // to scan_bytes), so those between the quotes are its own.
              const uint64_t after_open = ~uint64_t{0} << bit;
              const bool was_key = key_expected(expect_);
              if (!open_string(pos)) return std::move(*error_);
              if (events == 0) {  // the string goes on into the next block
                if (string_faults != 0) {
                  return string_fault(pos, base + __builtin_ctzll(string_faults));
                }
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
              // are gone from events.) The same for the comma after a string
              // value measured slower: what follows a value varies.
              if (was_key && close_bit < 63 && (events >> (close_bit + 1) & 1) != 0 &&
                  data[base + static_cast<size_t>(close_bit) + 1] == ':') {
                events &= events - 1;
                append(base + static_cast<size_t>(close_bit) + 1, TokenKind::Colon, 0);
                expect_ = kValueAfterColon;
              }
              break;
            }
            case ':': ok = on_colon(pos); break;
            case ',': ok = on_comma(pos); break;
            case '{': ok = on_open(pos, TokenKind::ObjectStart); break;
            case '[': ok = on_open(pos, TokenKind::ArrayStart); break;
            case '}': ok = on_close(pos, TokenKind::ObjectEnd); break;
            case ']': ok = on_close(pos, TokenKind::ArrayEnd); break;
            default: {  // the start of a run of other bytes
              const uint64_t ends = ~other & (~uint64_t{0} << bit);
              size_t end = base + 64;
              if (ends != 0) {
                end = base + static_cast<size_t>(__builtin_ctzll(ends));
                // A number that ends in this block, where a value may come:
                // checked by the block's digit mask and appended here
                // without the general call.
                if (value_expected(expect_) && starts_number(data[pos])) {
                  if (!digits_found) {
                    digits = digit_mask64(base < padded_base ? data + base : padded);
                    digits_found = true;
                  }
                  ok = on_number(pos, std::min(end, size), digits >> bit);
                  break;
                }
              } else {  // the run goes on past this block
                end = scalar_run_end(data, end, size);
                if (value_expected(expect_) && starts_number(data[pos])) {
                  ok = on_number(pos, end);
                  break;
                }
              }
              ok = on_run(pos, std::min(end, size));
              break;
            }
          }
          if (!ok) return std::move(*error_);
        }
        // A string fault was reported above: the events stop before it, so
        // the string holding it (carried into the block, or opened by the
        // block's last event) is still open when they run out.
      }
    }
    if (in_string) {
      // A backslash at the very end escapes nothing; else the text ended
      // inside the string.
      if (escape_carry != 0) return string_fault(string_open, size - 1);
      return unterminated(string_open);
    }
    return finish();
  }

 private:
  // The step of each event: false (with error_ set) when the grammar does
  // not allow it here.

  [[gnu::always_inline]] bool on_open(size_t pos, TokenKind kind) {
    if (!value_expected(expect_)) return unexpected(pos);
    // The container's token, and what follows a value where it is opened.
    open_.push_back(tape_.tokens_.size() | uint64_t{after_value_} << 32);
    append(pos, kind, 0);
    const bool object = kind == TokenKind::ObjectStart;
    expect_ = object ? kFirstKey : kFirstValue;
    after_value_ = object ? kObjectNext : kArrayNext;
    return true;
  }

  [[gnu::always_inline]] bool on_close(size_t pos, TokenKind kind) {
    const bool object = kind == TokenKind::ObjectEnd;
    if (object ? (expect_ != kFirstKey && expect_ != kObjectNext)
               : (expect_ != kFirstValue && expect_ != kArrayNext)) {
      return unexpected(pos);
    }
    const uint32_t opening = static_cast<uint32_t>(open_.back());
    after_value_ = static_cast<Expect>(open_.back() >> 32);
    open_.pop_back();
    const uint32_t closing = static_cast<uint32_t>(tape_.tokens_.size());
    append_wide(pos, kind, opening, StructuralTape::kWideIndex);
    set_link(opening, closing);
    expect_ = after_value_;
    return true;
  }

  [[gnu::always_inline]] bool on_colon(size_t pos) {
    if (expect_ != kColonNext) return unexpected(pos);
    append(pos, TokenKind::Colon, 0);
    expect_ = kValueAfterColon;
    return true;
  }

  [[gnu::always_inline]] bool on_comma(size_t pos) {
    if (expect_ != kObjectNext && expect_ != kArrayNext) return unexpected(pos);
    append(pos, TokenKind::Comma, 0);
    expect_ = expect_ == kObjectNext ? kKeyAfterComma : kValueAfterComma;
    return true;
  }

  // The grammar's step at a string's opening quote: a key or a value. (The
  // string's bytes hold no event, so its place in the grammar is settled
  // here, before its faults, which lie after the quote.)
  [[gnu::always_inline]] bool open_string(size_t open_quote) {
    if (key_expected(expect_)) {
      expect_ = kColonNext;
    } else if (value_expected(expect_)) {
      expect_ = after_value_;
    } else {
      return unexpected(open_quote);
    }
    return true;
  }

  // A run of bare bytes text_[pos, end): a scalar where a value may come.
  bool on_run(size_t pos, size_t end) {
    if (!value_expected(expect_)) return unexpected(pos);
    const std::string_view run = text_.substr(pos, end - pos);
    if (starts_number(run.front())) return on_number(pos, end);
    if (run != "true" && run != "false" && run != "null") return invalid_value(run, pos);
    expect_ = after_value_;
    append(pos, TokenKind::Scalar, static_cast<uint32_t>(run.size()));
    return true;
  }

  // A run that starts like a number, where a value may come.
  [[gnu::always_inline]] bool on_number(size_t pos, size_t end) {
    const std::string_view run(text_.data() + pos, end - pos);
    if (!is_plain_number_read(run, text_.size() - pos) && !is_number(run, pos)) return false;
    expect_ = after_value_;
    append_wide(pos, TokenKind::Scalar, static_cast<uint32_t>(run.size()),
                StructuralTape::kWideScalarLength);
    return true;
  }

  // The same for a number that ends in its block, whose digits (bit i for
  // byte pos + i) the block's masks give.
  [[gnu::always_inline]] bool on_number(size_t pos, size_t end, uint64_t digits) {
    const std::string_view run(text_.data() + pos, end - pos);
    if (!is_plain_number(run, digits) && !is_number(run, pos)) return false;
    expect_ = after_value_;
    append(pos, TokenKind::Scalar, static_cast<uint32_t>(run.size()));
    return true;
  }

  // The grammar's verdict on a number of a less common form, with the
  // fault's place when it is none.
  [[gnu::noinline]] bool is_number(std::string_view run, size_t pos) {
    size_t at = 0;
    const char* why = number_fault(run, at);
    return why == nullptr || number_error(run, pos, at, why);
  }

  // The end of the text: the root value is complete, or what is missing.
  Result<StructuralTape> finish() {
    if (!open_.empty()) {
      const uint32_t innermost = tape_.tokens_[static_cast<uint32_t>(open_.back())].offset;
      return syntax_error(ErrorKind::InvalidStructure,
                          std::string("Unclosed object or array in JSON input: the '") +
                              text_[innermost] + "' here is never closed",
                          text_, innermost);
    }
    if (expect_ != kEnd) {
      return syntax_error(ErrorKind::InvalidStructure,
                          std::string(expected_text(expect_)) + ", found the end of the text",
                          text_, text_.size());
    }
    return std::move(tape_);
  }

  [[gnu::cold, gnu::noinline]] bool number_error(std::string_view run, size_t pos, size_t at,
                                                 const char* why) {
    return fail("Invalid number " + quoted_run(run) + ": " + why, pos + at);
  }

  [[gnu::cold, gnu::noinline]] bool invalid_value(std::string_view run, size_t pos) {
    return fail("Invalid JSON value: " + quoted_run(run) +
                    " (expected a string, a number, an object, an array, true, false or null)",
                pos);
  }

  [[gnu::cold, gnu::noinline]] bool fail(std::string what, size_t pos) {
    error_ = syntax_error(ErrorKind::InvalidStructure, std::move(what), text_, pos);
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool unexpected(size_t pos) {
    return fail(std::string(expected_text(expect_)) + ", found " + describe_byte(text_, pos), pos);
  }

  // The fault of a string at pos: a control byte or an invalid escape.
  [[gnu::cold, gnu::noinline]] bool string_fault_at(size_t pos) {
    if (text_[pos] == '\\') {
      // The backslash and what follows it, up to a whole character: a
      // message is UTF-8 like the text.
      size_t shown = pos + 1 < text_.size() && text_[pos + 1] == 'u' ? 6 : 2;
      while (pos + shown < text_.size() &&
             (static_cast<uint8_t>(text_[pos + shown]) & 0xC0) == 0x80) {
        ++shown;
      }
      return fail("Invalid escape `" + std::string(text_.substr(pos, shown)) +
                      "` in a string (expected \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\u and four "
                      "hex digits)",
                  pos);
    }
    return fail("Unescaped control character " + describe_byte(text_, pos) +
                    " in a string (write it as an escape, such as \\n or \\u0009)",
                pos);
  }

  // The string opened at open_quote holds a fault at or before fault (a
  // control byte, or a byte escaped badly): its first one, read as
  // scan_bytes reads strings.
  [[gnu::cold, gnu::noinline]] CoreError string_fault(size_t open_quote, size_t fault) {
    bool backslash = false;
    size_t first = 0;
    find_checked_string_end(text_.data(), open_quote, text_.size(), backslash, first);
    string_fault_at(first != std::string_view::npos ? first : fault);
    return std::move(*error_);
  }

  [[gnu::cold, gnu::noinline]] CoreError unterminated(size_t open_quote) {
    return syntax_error(ErrorKind::InvalidStructure,
                        "Unterminated string in JSON input: the '\"' here is never closed", text_,
                        open_quote);
  }

  // Of the bytes escaped in the block at base (bit i for byte base + i),
  // those that do not make a valid escape with the backslash before them.
  uint64_t bad_escapes(size_t base, uint64_t escaped) const {
    uint64_t bad = 0;
    for (uint64_t left = escaped; left != 0; left &= left - 1) {
      const int bit = __builtin_ctzll(left);
      if (!is_valid_escape(text_, base + static_cast<size_t>(bit) - 1)) bad |= uint64_t{1} << bit;
    }
    return bad;
  }

  void append(size_t offset, TokenKind kind, uint32_t payload) {
    tape_.tokens_.push_back(
        Token{static_cast<uint32_t>(offset), (payload << 8) | static_cast<uint32_t>(kind)});
  }

  // Appends a token whose payload may exceed 24 bits: such payloads go to the
  // side table behind the sentinel.
  void append_wide(size_t offset, TokenKind kind, uint32_t payload, uint32_t sentinel) {
    if (payload >= sentinel)
      payload = store_wide(static_cast<uint32_t>(tape_.tokens_.size()), payload, sentinel);
    append(offset, kind, payload);
  }

  // Keeps the payload of the token at index in the side table; returns the
  // sentinel the token holds instead. Rare (huge texts), so out of the way.
  [[gnu::cold, gnu::noinline]] uint32_t store_wide(uint32_t index, uint32_t payload,
                                                   uint32_t sentinel) {
    tape_.wide_[index] = payload;
    return sentinel;
  }

  void set_link(uint32_t index, uint32_t target) {
    Token& token = tape_.tokens_[index];
    uint32_t payload = target;
    if (target >= StructuralTape::kWideIndex) {
      payload = store_wide(index, target, StructuralTape::kWideIndex);
    }
    token.word = (token.word & 0xFF) | (payload << 8);
  }

  void append_string(size_t open_quote, size_t close_quote, bool backslash) {
    const uint32_t length = static_cast<uint32_t>(close_quote - open_quote - 1);
    uint32_t payload = length;
    if (length >= StructuralTape::kWideStringLength) {
      payload = store_wide(static_cast<uint32_t>(tape_.tokens_.size()), length,
                           StructuralTape::kWideStringLength);
    }
    if (backslash) payload |= 0x800000;
    append(open_quote, TokenKind::String, payload);
  }

  // Bytes scanned between two looks at the cancel flag: about a millisecond.
  static constexpr size_t kCancelSlice = size_t{1} << 20;

  std::string_view text_;
  const CancelFlag* cancel_;
  StructuralTape tape_;
  // The open containers, innermost last: each one's token index, and above
  // it (bits 32 on) the after_value_ of the container it was opened in.
  absl::InlinedVector<uint64_t, 32> open_;
  Expect expect_ = kRootValue;
  Expect after_value_ = kEnd;  // what follows a value in the innermost open container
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
