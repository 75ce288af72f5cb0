/*
 * Decides which values a nested text leaves out and writes what precedes each child kept. The
 * constructor works out once whether any filter is on, so leaves reach the text comparisons only
 * then.
 */
#include "unflatten/nested_text.h"

#include "cache/patterns.h"
#include "tape/json_text.h"

namespace plyfold {

// The later flags read excluding_, so it must stay declared before them; config is held by
// reference and must outlive the filter.
NestedFilter::NestedFilter(const Config& config)
    : config_(config),
      excluding_(!config.value_exclusions.empty()),
      drops_gap_(config.remove_nulls ||
                 (excluding_ && matches_any_pattern(config.value_exclusions, "null"))),
      filters_leaves_(config.remove_nulls || config.remove_empty_strings ||
                      config.remove_empty_objects || config.remove_empty_arrays || excluding_) {}

bool NestedFilter::drops_leaf_slow(std::string_view text) const {
  // Whole texts are compared, so "{ }" with a space inside does not count as an empty object here.
  return (config_.remove_nulls && text == "null") ||
         (config_.remove_empty_strings && text == "\"\"") ||
         (config_.remove_empty_objects && text == "{}") ||
         (config_.remove_empty_arrays && text == "[]") ||
         (excluding_ && matches_any_pattern(config_.value_exclusions, text));
}

void begin_child(TextWriter& out, bool in_array, bool after_child, std::string_view name,
                 std::string& scratch, bool plain) {
  if (in_array) {
    if (after_child) out.append(',');
    return;
  }
  const std::string_view escaped = plain ? name : escape_string_content(name, scratch);
  // Four bytes cover the comma, two quotes and colon: id after a sibling takes 2 + 4 = 6.
  out.room(escaped.size() + 4);
  if (after_child) out.put(',');
  out.put('"');
  out.put(escaped);
  out.put('"');
  out.put(':');
}

}  // namespace plyfold
