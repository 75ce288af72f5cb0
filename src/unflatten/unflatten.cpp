#include "unflatten/unflatten.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cache/patterns.h"
#include "engine/flat_entry.h"
#include "engine/key_groups.h"
#include "tape/json_text.h"
#include "tape/json_value.h"
#include "tape/recycled_buffers.h"
#include "tape/screening.h"
#include "tape/tape.h"
#include "transform/rules.h"
#include "unflatten/flat_entries.h"
#include "unflatten/grouped_writer.h"
#include "unflatten/path_trie.h"
#include "unflatten/text_arena.h"
#include "unflatten/unflatten_tree.h"

namespace plyfold {
namespace {

// The flat entries with the trie paths of their keys: entry i's path is
// nodes[starts[i]] .. nodes[starts[i + 1] - 1], its last node naming the key.
struct EntryPaths {
  std::vector<uint32_t> nodes;
  std::vector<size_t> starts;

  uint32_t key_node(size_t i) const { return nodes[starts[i + 1] - 1]; }
};

// Merges entries with equal keys (keys that end at the same trie node) into
// the first of them: a repeated key gets "[v1,v2,...]" of all its values
// with handle_key_collision on, else the value of its last occurrence. The
// entries that are not their key's first are left for the caller to skip.
void group_repeated_keys(std::vector<FlatEntry>& entries, const EntryPaths& paths,
                         size_t node_count, bool handle_key_collision, TextArena& arena,
                         KeyGroups& groups) {
  const auto count = static_cast<uint32_t>(entries.size());
  groups.group_by_id(count, static_cast<uint32_t>(node_count),
                     [&paths](uint32_t i) { return paths.key_node(i); });
  if (!groups.repeated()) return;
  std::string values;
  for (uint32_t first = 0; first < count; ++first) {
    if (groups.first(first) != first || groups.next(first) == KeyGroups::kNone) continue;
    if (!handle_key_collision) {
      entries[first].value = entries[groups.last(first)].value;
      continue;
    }
    values.assign(1, '[');
    for (uint32_t i = first; i != KeyGroups::kNone; i = groups.next(i)) {
      if (i != first) values += ',';
      values += entries[i].value;
    }
    values += ']';
    entries[first].value = arena.store(values);
  }
}

// Rebuilds the nested document from the entries of a flat object and writes
// it: straight from the entries where their keys come grouped
// (grouped_writer.h), else through the tree. Each index is let go as soon as
// the phases after it no longer read it (the trie's child index once every
// key is added, the entries once the values are listed by leaf, the paths and
// groups once the tree is built), so a large document never holds them all
// at once.
Result<std::string> build_and_write(std::string_view text, std::vector<FlatEntry> entries,
                                    TextArena& arena, const ResolvedConfig& resolved,
                                    NestedWriter writer) {
  const Config& config = resolved.config;
  // Each phase below is linear in the entries; a cancelled run stops at the
  // next poll of whichever phase it is in.
  if (resolved.cancelled()) return cancelled_error();
  TextWriter out(take_text_buffer(text.size()));
  if (writer == NestedWriter::Any) {
    switch (write_grouped(entries, config, resolved.cancel, out)) {
      case GroupedOutcome::Written: return out.finish();
      case GroupedOutcome::Cancelled: return cancelled_error();
      case GroupedOutcome::NotGrouped: break;
    }
  }
  CancelPoll poll(resolved.cancel);

  PathTrie trie;
  trie.reserve(entries.size());
  EntryPaths paths;
  paths.nodes.reserve(entries.size() * 2);
  paths.starts.reserve(entries.size() + 1);
  for (const FlatEntry& entry : entries) {
    if (poll.tick()) return cancelled_error();
    paths.starts.push_back(paths.nodes.size());
    trie.add_key(entry.key, config.separator, paths.nodes);
  }
  paths.starts.push_back(paths.nodes.size());
  trie.finish_adding();

  KeyGroups groups;
  group_repeated_keys(entries, paths, trie.size(), config.handle_key_collision, arena, groups);

  std::vector<std::string_view> leaves;
  leaves.reserve(entries.size());
  for (const FlatEntry& entry : entries) leaves.push_back(entry.value);
  std::vector<FlatEntry>().swap(entries);

  UnflattenTree tree(trie, config.max_array_index);
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (poll.tick()) return cancelled_error();
    if (groups.first(static_cast<uint32_t>(i)) != i) continue;
    const size_t start = paths.starts[i];
    if (auto error = tree.insert(&paths.nodes[start], paths.starts[i + 1] - start,
                                 static_cast<uint32_t>(i))) {
      return std::move(*error);
    }
  }
  paths = EntryPaths();
  groups = KeyGroups();
  tree.write(leaves, config, out);
  return out.finish();
}

}  // namespace

Result<std::string> unflatten_document(std::string_view text, const ResolvedConfig& resolved,
                                       NestedWriter writer) {
  if (text.size() >= kMaxDocumentSize) return input_error("Input exceeds 4 GiB limit");
  const size_t first = skip_json_whitespace(text, 0);
  if (first == text.size()) return std::string("{}");
  if (text[first] == '[') {
    // An array has no keys to unflatten: it gives {} once it is known to be
    // JSON.
    Result<StructuralTape> tape = build_tape(text, resolved.cancel);
    if (!tape) return std::move(tape.error());
    return std::string("{}");
  }
  if (text[first] != '{') return clean_bare_scalar(text, resolved);
  if (is_lone_empty_container(text, first)) return std::string("{}");

  try {
    TextArena arena;
    if (writer == NestedWriter::Any) {
      // A flat object written plainly with its keys grouped, as flatten
      // writes one, is read and written in one pass: no tape, no list of
      // entries.
      TextWriter out(take_text_buffer(text.size()));
      GroupedWriter grouped(resolved.config, out);
      switch (write_plain_flat_object(text, resolved, arena, grouped)) {
        case PlainRead::Read:
          if (resolved.cancelled()) return cancelled_error();
          grouped.finish();
          return out.finish();
        case PlainRead::Refused:
          // The keys are not grouped: the list read below begins with the
          // same entries up to the one refused (the tape cuts a plain text
          // as the plain reader does), so it goes to the tree at once. The
          // tree is exact for any list, so this only saves a second try.
          writer = NestedWriter::Tree;
          break;
        case PlainRead::Declined: break;
      }
      arena = TextArena();
    }
    // Any other text is read into a list of entries: without a tape where
    // it is written plainly, else through one, which is let go once the
    // entries hold their slices.
    std::vector<FlatEntry> entries;
    if (!collect_plain_flat_entries(text, resolved, arena, entries)) {
      entries.clear();
      arena = TextArena();
      Result<StructuralTape> tape = build_tape(text, resolved.cancel);
      if (!tape) return std::move(tape.error());
      if (tape.value().size() == 0 || tape.value().kind(0) != TokenKind::ObjectStart) {
        return structure_error("Expected object for unflattening");
      }
      collect_flat_entries(text, tape.value(), resolved, arena, entries);
    }
    return build_and_write(text, std::move(entries), arena, resolved, writer);
  } catch (const std::bad_alloc&) {
    return input_error("Not enough memory to unflatten the document");
  } catch (const std::length_error&) {
    return input_error("Not enough memory to unflatten the document");
  }
}

}  // namespace plyfold
