// Reading the members of a flat object into FlatEntry records.
//
// Keys come out decoded, lowercased if configured and with the key
// replacements applied; excluded keys are dropped. Values are complete JSON
// texts: a slice of the document when no rule touched them (embedded
// objects and arrays verbatim), else a text held in the arena. No value
// filter applies here: unflatten filters when it writes the tree.
#pragma once

#include <string_view>
#include <vector>

#include "engine/flat_entry.h"
#include "engine/resolved_config.h"
#include "tape/tape.h"
#include "unflatten/grouped_writer.h"
#include "unflatten/text_arena.h"

namespace plyfold {

// Appends the entries of the root object (tape token 0 must be an ObjectStart).
void collect_flat_entries(std::string_view text, const StructuralTape& tape,
                          const ResolvedConfig& resolved, TextArena& arena,
                          std::vector<FlatEntry>& entries);

// The same without a tape, for a flat object written plainly (no whitespace
// inside, no nested container but an empty one): appends what
// collect_flat_entries would and returns true. Returns false on any other
// text, with part of the entries appended and perhaps texts stored in the
// arena; the caller then drops both and reads the text through the tape.
bool collect_plain_flat_entries(std::string_view text, const ResolvedConfig& resolved,
                                TextArena& arena, std::vector<FlatEntry>& entries);

enum class PlainRead {
  Read,      // every entry read (or the run was cancelled: the caller checks)
  Declined,  // the text is not a flat object written plainly
  Refused,   // the writer refused an entry
};

// The same, each entry handed to writer as it is read, with no list kept.
// After Declined or Refused, what the writer wrote is to be dropped.
PlainRead write_plain_flat_object(std::string_view text, const ResolvedConfig& resolved,
                                  TextArena& arena, GroupedWriter& writer);

}  // namespace plyfold
