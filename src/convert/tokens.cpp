/*
 * Recognises texts that spell null, true or false by scanning three small constant tables. Whole
 * texts are compared byte for byte after a length check, while a text's first bytes are tested
 * against the same tables, so both kinds of answer rest on one set of spellings.
 */
#include "convert/tokens.h"

#include <array>

namespace plyfold {
namespace {

constexpr std::array<std::string_view, 13> kNullTokens = {
    "null", "NULL", "Null", "none", "NONE", "None", "nil", "NIL", "Nil", "N/A", "n/a", "NA", "na"};

constexpr std::array<std::string_view, 11> kTrueTokens = {
    "true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On", "y", "Y"};

// "false" sets kLongestToken; a longer spelling added to any table would never match unless that
// constant grew too.
constexpr std::array<std::string_view, 11> kFalseTokens = {
    "false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off", "n", "N"};

// No token is longer than five bytes, so longer texts leave at once.
constexpr std::size_t kLongestToken = 5;

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::string_view token : table) {
    if (token == text) return true;
  }
  return false;
}

// Whether token followed by trimmed White_Space can begin with start; a
// byte from 0x80 may belong to a White_Space character.
bool token_fits(std::string_view token, std::string_view start) {
  for (std::size_t i = 0; i < start.size(); ++i) {
    // Unsigned, because a signed char from 0x80 up would be negative and fail the range tests
    // below.
    const auto c = static_cast<unsigned char>(start[i]);
    if (i < token.size()) {
      if (start[i] != token[i]) return false;
    } else if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || c >= 0x80)) {
      return false;
    }
  }
  // A start shorter than the token also passes: "nu" fits "null", and an empty start fits every
  // token.
  return true;
}

template <std::size_t N>
bool any_fits(const std::array<std::string_view, N>& table, std::string_view start) {
  for (std::string_view token : table) {
    if (token_fits(token, start)) return true;
  }
  return false;
}

}  // namespace

// Only false is conclusive: "no" followed by any byte from 0x80 gives true, whatever character
// that byte begins.
bool some_token_may_begin(std::string_view start) {
  return any_fits(kNullTokens, start) || any_fits(kTrueTokens, start) ||
         any_fits(kFalseTokens, start);
}

bool is_null_token(std::string_view text) {
  return text.size() <= kLongestToken && in_table(kNullTokens, text);
}

std::optional<bool> boolean_token(std::string_view text) {
  if (text.size() > kLongestToken) return std::nullopt;
  if (in_table(kTrueTokens, text)) return true;
  if (in_table(kFalseTokens, text)) return false;
  return std::nullopt;
}

}  // namespace plyfold
