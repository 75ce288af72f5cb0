// PathTrie: every path that the flat keys spell, one node per distinct path.
//
// A key walks one node per segment from the root (the empty path); equal
// keys end at the same node, so the node of a key's last segment identifies
// the key. Each node also records the shape of its path as a prefix: whether
// the keys that continue below it do so with index-like segments only (the
// path becomes an array) or not (an object).
//
// Splitting is deterministic, so a prefix text and its segment path name the
// same node. Work per key is proportional to its length, even with a million
// segments. A node's children form a list searched in order while they are
// few; a node with many children also indexes them in a hash map.
//
// Flat keys come in document order, so a key mostly repeats all but the last
// segments of the key before it ("user.address.city" after
// "user.address.street"). add_key takes the nodes of the segments the two
// share, whole and followed by a separator, from the previous key, and looks
// up only the rest: one byte compare instead of a lookup per segment.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "tape/text_hash.h"

namespace plyfold {

class PathTrie {
 public:
  static constexpr uint32_t kRoot = 0;

  PathTrie();
  // The child index reads the nodes through a pointer to them.
  PathTrie(const PathTrie&) = delete;
  PathTrie& operator=(const PathTrie&) = delete;

  // Makes room for the nodes and the child index of `keys` keys, which
  // spares the index its rehashes as it grows (a tenth of an unflatten).
  void reserve(size_t keys);

  // Appends to path the node of each segment of key, creating nodes as
  // needed, and records what follows each prefix. Segments are held as views
  // of key, which must outlive the trie.
  void add_key(std::string_view key, std::string_view separator, std::vector<uint32_t>& path);

  // Lets go of what only add_key reads (the child index and the previous
  // key's nodes) once every key is added; the nodes stay readable.
  void finish_adding();

  size_t size() const { return nodes_.size(); }
  // The last segment of the node's path.
  std::string_view segment(uint32_t node) const { return nodes_[node].segment; }
  // True when only index-like segments continue below the node's path.
  bool is_array_prefix(uint32_t node) const { return nodes_[node].shape == kIndexBit; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint8_t kIndexBit = 1;
  static constexpr uint8_t kNameBit = 2;

  // Children searched in order before a node indexes them in the hash map.
  static constexpr uint8_t kListedChildren = 8;

  struct Node {
    std::string_view segment;
    uint32_t parent = kNone;
    uint32_t first_child = kNone;
    uint32_t next_sibling = kNone;
    // The number of children, counted up to kListedChildren + 1 only: past
    // it the node's children are in the index.
    uint8_t children = 0;
    uint8_t shape = 0;
  };

  uint32_t child_or_add(uint32_t parent, std::string_view segment);

  // The index holds node numbers alone, four bytes a child: a node is found
  // by its parent and its segment, which its entry in nodes_ gives, hashed
  // with the seeded string hash (text_hash.h).
  using ChildKey = std::pair<uint32_t, std::string_view>;
  struct ChildHash {
    using is_transparent = void;
    const std::vector<Node>* nodes;
    size_t operator()(const ChildKey& key) const {
      return absl::Hash<std::pair<uint32_t, absl::string_view>>{}({key.first, as_absl(key.second)});
    }
    size_t operator()(uint32_t node) const {
      const Node& n = (*nodes)[node];
      return (*this)(ChildKey{n.parent, n.segment});
    }
  };
  struct ChildEq {
    using is_transparent = void;
    const std::vector<Node>* nodes;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t node, const ChildKey& key) const {
      const Node& n = (*nodes)[node];
      return n.parent == key.first && n.segment == key.second;
    }
    bool operator()(const ChildKey& key, uint32_t node) const { return (*this)(node, key); }
  };
  using ChildIndex = absl::flat_hash_set<uint32_t, ChildHash, ChildEq>;

  std::vector<Node> nodes_;
  ChildIndex indexed_children_;

  // The previous key, the node of each of its segments and the position of
  // the separator after each segment but the last.
  std::string_view previous_key_;
  std::vector<uint32_t> previous_nodes_;
  std::vector<size_t> previous_stops_;
};

}  // namespace plyfold
