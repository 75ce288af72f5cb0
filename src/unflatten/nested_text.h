// What the writers of a nested text share: the configuration's filters on
// what they write, and the start of a member or an element.
//
// Two writers make the nested text of a flat object: UnflattenTree::write,
// from the tree that takes keys in any order, and write_grouped, straight
// from keys that come grouped. Both drop and write through these, so that
// one flat object gives one text whichever writes it.
#pragma once

#include <string>
#include <string_view>

#include "builder/config.h"
#include "tape/text_writer.h"

namespace plyfold {

class NestedFilter {
 public:
  explicit NestedFilter(const Config& config);

  // A leaf whose value text a filter removes (nulls, empty strings, empty
  // containers written as values, value exclusions).
  bool drops_leaf(std::string_view text) const { return filters_leaves_ && drops_leaf_slow(text); }
  // An array slot no key filled, which reads as null.
  bool drops_gap() const { return drops_gap_; }
  // A container whose children were all dropped, or that had none.
  bool drops_empty(bool is_array) const {
    return is_array ? config_.remove_empty_arrays : config_.remove_empty_objects;
  }

 private:
  bool drops_leaf_slow(std::string_view text) const;

  const Config& config_;
  bool excluding_;
  bool drops_gap_;
  bool filters_leaves_;  // some filter may drop a leaf
};

// Writes what comes before a child of a container: the comma after an
// earlier child, and in an object the member's name (a key segment, escaped
// into scratch where it needs it, unless plain says it needs none) with its
// colon.
void begin_child(TextWriter& out, bool in_array, bool after_child, std::string_view name,
                 std::string& scratch, bool plain = false);

}  // namespace plyfold
