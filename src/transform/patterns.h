// Applying the pattern rule lists to keys and values.
//
// A pattern written r'...' (at least 3 bytes) is a regular expression, any
// other pattern is literal text matched byte for byte. Rules never fail: an
// expression that does not compile makes its rule inert.
#pragma once

#include <string>
#include <string_view>

#include "builder/config.h"

namespace plyfold {

// Applies rules in order. Returns true when any rule replaced something; the
// rewritten text is then in out. When nothing changed, out is untouched and
// the caller keeps using text.
bool apply_replacement_rules(const RuleList& rules, std::string_view text, std::string& out);

// True when some pattern of the list matches text.
bool matches_any_pattern(const TextList& patterns, std::string_view text);

// matches_any_pattern for a text that extends an earlier one: the caller
// vouches that the first tested_length bytes of text were tested against the
// same list without a match, so no literal pattern occurs inside them. A
// literal pattern is then searched only where a new occurrence can lie,
// starting (pattern length - 1) bytes before tested_length. An expression
// still searches the whole text: its anchors refer to the whole text and a
// match can stand anywhere. The answer equals matches_any_pattern.
bool matches_any_pattern_extending(const TextList& patterns, std::string_view text,
                                   size_t tested_length);

// True when pattern has the r'...' expression form; expression is the inner text.
bool is_expression_pattern(std::string_view pattern, std::string_view* expression = nullptr);

}  // namespace plyfold
