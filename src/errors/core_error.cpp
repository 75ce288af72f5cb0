/*
 * Builds the core's error values and turns them into the text a user reads. The public builders
 * pick a kind, a message and a suggestion and pass them to make; the suggestion is a fixed text
 * for some kinds and chosen from words in the message for structure and input errors. Syntax
 * errors also keep their place as numbers, so relocate_error can cut the old place words off the
 * message and have describe_place write new ones. No state is shared: errors are plain values, and
 * display joins the fields only when asked.
 */
#include "errors/core_error.h"

#include <algorithm>

namespace plyfold {
namespace {

// Shared by json_parse_error and syntax_error, so a fault in the text gets the same advice under
// either kind.
constexpr std::string_view kJsonParseSuggestion =
    "Verify your JSON syntax using a JSON validator. Common issues include: "
    "missing quotes around keys or values, trailing commas, unescaped "
    "characters, incomplete JSON (missing closing braces or brackets), or "
    "invalid escape sequences.";
constexpr std::string_view kModeSuggestion =
    "Call .flatten() or .unflatten() on your Plyfold instance before calling "
    ".execute() to set the operation mode.";
constexpr std::string_view kBatchSuggestion =
    "Check the JSON at the specified index. All items in a batch must be "
    "valid JSON strings or objects.";
constexpr std::string_view kSerializationSuggestion =
    "This is likely an internal error. The processed data couldn't be "
    "serialized back to JSON. Please report this issue.";

// Rewording a structure_error message can change the advice shown with it. The test for
// "unflatten" comes first, so a message that holds both words gets the unflattening advice, not
// the one about objects.
std::string structure_suggestion(std::string_view message) {
  if (message.find("unflatten") != std::string_view::npos) {
    return "For unflattening, ensure your JSON is a flat object with "
           "dot-separated keys like {'user.name': 'John', 'user.age': 30}.";
  }
  if (message.find("object") != std::string_view::npos) {
    return "The operation requires a JSON object ({}), but received a "
           "different type. Check that your input is a valid JSON object.";
  }
  return "Verify that your JSON structure is compatible with the requested "
         "operation. Flattening works on nested objects/arrays, unflattening "
         "works on flat objects.";
}

// Here "type" wins over "empty"; a message with neither, such as "Input exceeds 4 GiB limit", gets
// the general advice.
std::string input_suggestion(std::string_view message) {
  if (message.find("type") != std::string_view::npos) {
    return "Ensure your input is a valid JSON string, Python dict, or list of "
           "JSON strings/dicts.";
  }
  if (message.find("empty") != std::string_view::npos) {
    return "Provide non-empty input for processing.";
  }
  return "Check that your input format matches the expected type for the "
         "operation.";
}

CoreError make(ErrorKind kind, std::string message, std::string suggestion) {
  // The values are positional and must follow the member order of CoreError: no source, index 0
  // and no place until a builder sets them.
  CoreError error{kind, std::move(message), std::move(suggestion), nullptr, 0, std::nullopt};
  return error;
}

}  // namespace

std::string_view error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::JsonParse: return "E001";
    case ErrorKind::RegexPattern: return "E002";
    case ErrorKind::InvalidReplacement: return "E003";
    case ErrorKind::InvalidStructure: return "E004";
    case ErrorKind::ModeNotConfigured: return "E005";
    case ErrorKind::BatchItemFailed: return "E006";
    case ErrorKind::InputValidation: return "E007";
    case ErrorKind::Serialization: return "E008";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers that check
  // enum switches can point out a new kind that lacks a case.
  return "E000";
}

std::string_view error_title(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::JsonParse: return "JSON parsing failed";
    case ErrorKind::RegexPattern: return "Regex pattern error";
    case ErrorKind::InvalidReplacement: return "Invalid replacement pattern";
    case ErrorKind::InvalidStructure: return "Invalid JSON structure";
    case ErrorKind::ModeNotConfigured: return "Operation mode not configured";
    case ErrorKind::BatchItemFailed: return "Batch processing failed at index";
    case ErrorKind::InputValidation: return "Input validation failed";
    case ErrorKind::Serialization: return "JSON serialization failed";
  }
  return "Unknown error";
}

std::string CoreError::display() const {
  std::string text;
  // The 64 bytes are a first guess for code, title and fixed words (46 bytes for E001); a longer
  // text just grows the string.
  text.reserve(message.size() + suggestion.size() + 64);
  text += '[';
  text += error_code(kind);
  text += "] ";
  text += error_title(kind);
  if (kind == ErrorKind::BatchItemFailed) {
    text += ' ';
    text += std::to_string(index);
  }
  text += ": ";
  text += message;
  text += "\n\U0001F4A1 Suggestion: ";
  text += suggestion;
  return text;
}

CoreError json_parse_error(std::string message) {
  return make(ErrorKind::JsonParse, std::move(message), std::string(kJsonParseSuggestion));
}

std::string describe_place(std::string_view text, uint64_t offset, const TextOrigin& origin) {
  // An offset past the text counts lines and columns up to its end, while the byte offset printed
  // below stays as passed.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(offset, text.size()));
  uint64_t line = origin.line;
  size_t line_start = 0;
  for (size_t i = text.find('\n'); i < end; i = text.find('\n', i + 1)) {
    ++line;
    line_start = i + 1;
  }
  // The origin's column applies only while the place is still on the text's first line; after a
  // line feed, columns restart at 1.
  uint64_t column = line == origin.line ? origin.column : 1;
  for (size_t i = line_start; i < end; ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column) +
         " (byte offset " + std::to_string(origin.offset + offset) + ")";
}

CoreError syntax_error(ErrorKind kind, std::string what, std::string_view text, uint64_t offset) {
  // Measured before what is moved from below; relocate_error relies on this length to find where
  // the place words start.
  const size_t what_length = what.size();
  CoreError error =
      make(kind, std::move(what) + describe_place(text, offset), std::string(kJsonParseSuggestion));
  error.place = TextPlace{offset, what_length};
  return error;
}

void relocate_error(CoreError& error, std::string_view whole, uint64_t start,
                    const TextOrigin& origin) {
  if (!error.place) return;
  const uint64_t offset = start + error.place->offset;
  error.message.resize(error.place->what_length);
  error.message += describe_place(whole, offset, origin);
  // Kept relative to whole, without origin.offset, so the error can be relocated again. A fault at
  // 5 in a part starting at 100 is stored as 105; with an origin offset of 1000 the message says
  // 1105.
  error.place->offset = offset;
}

CoreError structure_error(std::string message) {
  // Computed in its own statement because argument order is unspecified: inside the call, message
  // might already have been moved from. input_error does the same.
  std::string suggestion = structure_suggestion(message);
  return make(ErrorKind::InvalidStructure, std::move(message), std::move(suggestion));
}

CoreError config_error(std::string message) {
  return make(ErrorKind::ModeNotConfigured, std::move(message), std::string(kModeSuggestion));
}

CoreError input_error(std::string message) {
  std::string suggestion = input_suggestion(message);
  return make(ErrorKind::InputValidation, std::move(message), std::move(suggestion));
}

CoreError serialization_error(std::string message) {
  return make(ErrorKind::Serialization, std::move(message), std::string(kSerializationSuggestion));
}

CoreError batch_item_error(uint64_t index, CoreError item) {
  CoreError error =
      make(ErrorKind::BatchItemFailed, "Failed to process item at index " + std::to_string(index),
           std::string(kBatchSuggestion));
  error.index = index;
  // The item's own error is held by shared pointer, so copies of the batch error share it. display
  // does not print it; callers reach it through source.
  error.source = std::make_shared<const CoreError>(std::move(item));
  return error;
}

}  // namespace plyfold
