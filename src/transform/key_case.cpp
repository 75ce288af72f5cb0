#include "transform/key_case.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace plyfold {

namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kTops = 0x8080808080808080;

// The top bit of each byte of word that is a capital from A to Z. With every
// top bit cleared, adding 0x3F sets a byte's top bit from 'A' on and adding
// 0x25 from past 'Z', and no sum carries into the next byte; a byte that had
// its top bit set is no letter. Keys are read eight bytes at a time by it: a
// byte loop was a sixth of a flatten that lowercases keys.
uint64_t ascii_upper_tops(uint64_t word) {
  const uint64_t low = word & ~kTops;
  return (low + 0x3F * kOnes) & ~(low + 0x25 * kOnes) & ~word & kTops;
}

// Scans for a character that lowercasing changes. Sets valid to false when
// the text is not well-formed UTF-8.
bool has_lowercase_change(std::string_view text, bool& valid) {
  valid = true;
  bool changes = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t pos = 0;
  while (pos < length) {
    UChar32 c;
    U8_NEXT(bytes, pos, length, c);
    if (c < 0) {
      valid = false;
    } else if (!changes && u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
      changes = true;
    }
  }
  return changes;
}

// Appends the full lowercase form of well-formed UTF-8 text.
void append_lowercase(std::string_view text, std::string& out) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  wide.toUTF8String(out);
}

// Lowercases text that holds malformed bytes: the well-formed runs between
// them are lowercased and every malformed byte is kept as it is.
void append_lowercase_keeping_malformed(std::string_view text, std::string& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t run_start = 0;
  int32_t pos = 0;
  while (pos < length) {
    const int32_t char_start = pos;
    UChar32 c;
    U8_NEXT(bytes, pos, length, c);
    if (c >= 0) continue;
    append_lowercase(text.substr(run_start, char_start - run_start), out);
    out.append(text.substr(char_start, pos - char_start));
    run_start = pos;
  }
  append_lowercase(text.substr(run_start), out);
}

}  // namespace

bool has_ascii_upper(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (ascii_upper_tops(word) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (is_ascii_upper(text[i])) return true;
  }
  return false;
}

// A capital's top bit moved down to 0x20 is the bit that makes it small.
void lowercase_ascii(std::string& text) {
  char* const data = text.data();
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word |= ascii_upper_tops(word) >> 2;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < text.size(); ++i) {
    if (is_ascii_upper(data[i])) data[i] = static_cast<char>(data[i] + ('a' - 'A'));
  }
}

std::string_view lowercase_unicode(std::string_view text, std::string& scratch) {
  bool ascii = true;
  bool upper = false;
  for (char c : text) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    upper = upper || is_ascii_upper(c);
  }
  if (ascii) {
    if (!upper) return text;
    scratch.assign(text);
    lowercase_ascii(scratch);
    return scratch;
  }
  bool valid = true;
  if (!has_lowercase_change(text, valid)) return text;
  scratch.clear();
  if (valid) {
    append_lowercase(text, scratch);
  } else {
    append_lowercase_keeping_malformed(text, scratch);
  }
  if (scratch == text) return text;
  return scratch;
}

}  // namespace plyfold
