// Error values of the processing core.
//
// Every failure the core can report is a CoreError returned up the call
// chain: a kind (E001..E008), a detail message, a suggestion chosen from the
// kind (and for some kinds from the message), and for E006 the index of the
// failed batch item. Result<T> carries either a value or a CoreError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace plyfold {

enum class ErrorKind {
  JsonParse,           // E001
  RegexPattern,        // E002 (reserved)
  InvalidReplacement,  // E003 (reserved)
  InvalidStructure,    // E004
  ModeNotConfigured,   // E005
  BatchItemFailed,     // E006
  InputValidation,     // E007
  Serialization,       // E008
};

// Where in its text a syntax fault lies: the byte offset, and how much of
// the message precedes the place's words (" at line L, column C (byte
// offset B)"), so that a caller who cut the text out of a larger one can
// say the place in that one instead (relocate_error).
struct TextPlace {
  uint64_t offset;
  size_t what_length;
};

struct CoreError {
  ErrorKind kind;
  std::string message;
  std::string suggestion;
  std::shared_ptr<const CoreError> source;  // failed item of an E006
  uint64_t index = 0;                       // E006 only
  std::optional<TextPlace> place;           // syntax faults only

  // "[E00n] Title: message\n\U0001F4A1 Suggestion: suggestion"
  std::string display() const;
};

std::string_view error_code(ErrorKind kind);
std::string_view error_title(ErrorKind kind);

CoreError json_parse_error(std::string message);
CoreError structure_error(std::string message);

// Where a text begins in a larger one it was cut from (a document of a
// stream read in blocks, a line of a file): the line, column and byte offset
// of its first byte there.
struct TextOrigin {
  uint64_t line = 1;
  uint64_t column = 1;
  uint64_t offset = 0;
};

// " at line L, column C (byte offset B)" for the byte at offset of text:
// lines counted by line feeds from 1, columns by characters (UTF-8 lead
// bytes) from 1, the offset in bytes from 0; with an origin, counted on
// from the place where text begins.
std::string describe_place(std::string_view text, uint64_t offset,
                           const TextOrigin& origin = TextOrigin{});

// A text that breaks JSON's grammar: what was expected or found, and where.
// E004 when the structural scan finds it (what callers of the tape have
// always matched), E001 from the reader of bare values; both with the
// suggestion about JSON syntax, since the fault is in the text and not in
// its shape.
CoreError syntax_error(ErrorKind kind, std::string what, std::string_view text, uint64_t offset);

// The same error with its place told in whole, of which its text was the
// part from start on, and whole itself begins at origin in the text the
// place is told in. Errors without a place are left as they are.
void relocate_error(CoreError& error, std::string_view whole, uint64_t start,
                    const TextOrigin& origin = TextOrigin{});
CoreError config_error(std::string message);
CoreError input_error(std::string message);
CoreError serialization_error(std::string message);
CoreError batch_item_error(uint64_t index, CoreError item);

// A value of T or the CoreError that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(CoreError error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  CoreError& error() { return std::get<1>(state_); }
  const CoreError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, CoreError> state_;
};

}  // namespace plyfold
