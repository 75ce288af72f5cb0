// Writing the nested text straight from flat entries whose keys come
// grouped, as flatten writes them: the keys below each container together,
// its members in the order they first appear, an array's elements at 0, 1,
// 2 and on. The text is then written while the entries are read, with no
// tree between: an unflatten of the flat text of twitter.json took 0.77 ms
// instead of 1.25, of canada.json 5.9 instead of 11.4 (both still through
// the tape), and of a large document a sixteenth of the memory beyond its
// input and output (the PathTrie's nodes and the paths of the keys are not
// made).
//
// Keys that do not come so make write_grouped give up: a key met twice, a
// container whose keys are apart (its path met again after other keys), an
// array whose positions come out of order, with a gap or past the limit, an
// empty segment, or a path that is both a value and a container. The caller
// then builds the tree, which takes keys in any order and reports the
// errors. Where it does not give up, it writes what the tree would, through
// the same filters (nested_text.h).
#pragma once

#include <memory>
#include <vector>

#include "builder/config.h"
#include "engine/flat_entry.h"
#include "errors/cancellation.h"
#include "tape/text_writer.h"

namespace plyfold {

enum class GroupedOutcome {
  Written,     // out holds the whole nested text after what it held before
  NotGrouped,  // out is as it was
  Cancelled,   // out is as it was
};

GroupedOutcome write_grouped(const std::vector<FlatEntry>& entries, const Config& config,
                             const CancelFlag* cancel, TextWriter& out);

class GroupedText;

// The same one entry at a time, for a reader that hands each entry on as it
// reads it (flat_entries.h) and so keeps no list of them.
class GroupedWriter {
 public:
  // Writes the root's opening brace.
  GroupedWriter(const Config& config, TextWriter& out);
  ~GroupedWriter();
  // Writes entry; false when its key does not continue the grouping, and
  // then what was written since the writer began is to be dropped.
  bool add(const FlatEntry& entry);
  // Closes every open container, the root last.
  void finish();

 private:
  std::unique_ptr<GroupedText> text_;
};

}  // namespace plyfold
