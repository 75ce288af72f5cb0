#include "unflatten/unflatten_tree.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "unflatten/nested_text.h"
#include "unflatten/segments.h"

namespace plyfold {

CoreError UnflattenTree::memory_error(uint64_t index) {
  return input_error("Array index " + std::to_string(index) +
                     " needs more memory than is available. Use max_array_index() to lower the "
                     "limit.");
}

UnflattenTree::UnflattenTree(const PathTrie& trie, uint64_t max_array_index)
    : trie_(trie), max_array_index_(max_array_index), states_(trie.size()) {
  // The root is an object whatever its keys look like: top-level keys are never shaped.
  states_[PathTrie::kRoot] = {Kind::Object, 0};
  containers_.emplace_back();
}

void UnflattenTree::make_container(uint32_t node) {
  const Kind kind = trie_.is_array_prefix(node) ? Kind::Array : Kind::Object;
  states_[node] = {kind, static_cast<uint32_t>(containers_.size())};
  containers_.emplace_back();
}

// Makes member a member of object unless it is one already (a path node
// holds something exactly when it is a member or element of its parent).
void UnflattenTree::place_member(uint32_t object, uint32_t member) {
  if (states_[member].kind == Kind::Absent) containers_[states_[object].index].push_back(member);
}

// An array that meets a name becomes an object in place: its filled elements
// become members named by their positions. An element's path node already
// carries that name, since it was reached through the segment of its index.
// The array's own node stays where its parent lists it, so this works the
// same for a member of an object and for an element of an array.
void UnflattenTree::turn_into_object(uint32_t array) {
  Children& children = containers_[states_[array].index];
  size_t kept = 0;
  for (uint32_t child : children) {
    if (child != kGapSlot) children[kept++] = child;
  }
  children.resize(kept);
  states_[array].kind = Kind::Object;
}

std::optional<CoreError> UnflattenTree::insert(const uint32_t* path, size_t length, uint32_t leaf) {
  uint32_t current = PathTrie::kRoot;
  size_t k = 0;
  // The nodes this path shares with the previous one, short of the last of
  // either, were walked then and made containers, and walking them again
  // would change nothing: only a key's last segment replaces or reshapes.
  const size_t shared_limit = std::min(length, previous_length_);
  while (k + 1 < shared_limit && path[k] == previous_path_[k]) ++k;
  if (k > 0) current = path[k - 1];
  previous_path_ = path;
  previous_length_ = length;
  while (true) {
    const uint32_t node = path[k];
    const bool last = k + 1 == length;

    if (states_[current].kind == Kind::Array) {
      const std::string_view segment = trie_.segment(node);
      const std::optional<uint64_t> index = parse_array_index(segment);
      if (!index) {
        // Shaping marks a prefix as an array only when every segment below
        // it is index-like, and a key ending right at the prefix (an empty
        // last segment) marks nothing. So the only name that reaches an
        // array is that empty last segment, which flatten writes for an
        // empty key inside an object: the array was really an object.
        turn_into_object(current);
        place_member(current, node);
        states_[node] = {Kind::Gap, 0};
        continue;  // the same segment again, now at an object
      }
      if (*index > max_array_index_) {
        return input_error("Array index " + std::to_string(*index) +
                           " exceeds maximum allowed index (" + std::to_string(max_array_index_) +
                           "). Use max_array_index() to increase the limit.");
      }
      Children& slots = containers_[states_[current].index];
      if (slots.size() <= *index) {
        // An index the limit allows may still be more slots than can exist.
        if (*index >= slots.max_size()) return memory_error(*index);
        try {
          slots.resize(static_cast<size_t>(*index) + 1, kGapSlot);
        } catch (const std::bad_alloc&) {
          return memory_error(*index);
        } catch (const std::length_error&) {
          return memory_error(*index);
        }
      }
      // Only canonical indices reach an array (a prefix followed by "+1" or
      // "01" is an object), so the slot's node is this segment's node.
      slots[*index] = node;
      State& element = states_[node];
      if (last) {
        element = {Kind::Leaf, leaf};
        return std::nullopt;
      }
      switch (element.kind) {
        case Kind::Absent:
        case Kind::Gap: make_container(node); break;
        case Kind::Object:
        case Kind::Array: break;
        case Kind::Leaf:
          return structure_error("Array element at index " + std::to_string(*index) +
                                 " has incompatible type");
      }
      current = node;
      ++k;
      continue;
    }

    if (last) {
      place_member(current, node);
      states_[node] = {Kind::Leaf, leaf};  // replaces a whole subtree, keeping its place
      return std::nullopt;
    }
    switch (states_[node].kind) {
      case Kind::Absent:
        place_member(current, node);
        make_container(node);
        break;
      case Kind::Object:
      case Kind::Array: break;
      case Kind::Leaf:
      case Kind::Gap:
        return structure_error("Cannot navigate into non-object/non-array value at key: " +
                               std::string(trie_.segment(node)));
    }
    current = node;
    ++k;
  }
}

void UnflattenTree::write(const std::vector<std::string_view>& leaves, const Config& config,
                          TextWriter& out) const {
  const NestedFilter filter(config);

  // One open container: the next child to write, where its own text began
  // (to take it back when it is dropped), and whether it has written a child.
  struct Frame {
    uint32_t node;
    size_t next;
    size_t rollback;
    bool wrote_any;
  };
  std::vector<Frame> stack;
  std::string escaped;  // a member name with its escapes
  stack.push_back({PathTrie::kRoot, 0, out.size(), false});
  out.append('{');
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const State& container = states_[frame.node];
    const bool is_array = container.kind == Kind::Array;
    const Children& children = containers_[container.index];
    if (frame.next == children.size()) {
      out.append(is_array ? ']' : '}');
      const bool is_root = stack.size() == 1;
      const bool drop = !frame.wrote_any && !is_root && filter.drops_empty(is_array);
      const size_t rollback = frame.rollback;
      stack.pop_back();
      if (drop) {
        out.rewind(rollback);
      } else if (!is_root) {
        stack.back().wrote_any = true;
      }
      continue;
    }

    const uint32_t child = children[frame.next++];
    const size_t mark = out.size();
    // A gap has no node, and only arrays hold gaps.
    begin_child(out, is_array, frame.wrote_any,
                is_array ? std::string_view() : trie_.segment(child), escaped);
    const State state = child == kGapSlot ? State{Kind::Gap, 0} : states_[child];
    switch (state.kind) {
      case Kind::Absent:  // not reachable: children always hold something
      case Kind::Gap:
        if (filter.drops_gap()) {
          out.rewind(mark);
        } else {
          out.append("null");
          frame.wrote_any = true;
        }
        break;
      case Kind::Leaf:
        if (filter.drops_leaf(leaves[state.index])) {
          out.rewind(mark);
        } else {
          out.append(leaves[state.index]);
          frame.wrote_any = true;
        }
        break;
      case Kind::Object:
      case Kind::Array:
        out.append(state.kind == Kind::Array ? '[' : '{');
        stack.push_back({child, 0, mark, false});  // frame is not used past this point
        break;
    }
  }
}

}  // namespace plyfold
