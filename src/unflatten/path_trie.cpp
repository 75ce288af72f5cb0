#include "unflatten/path_trie.h"

#include <algorithm>

#include "unflatten/segments.h"

namespace plyfold {

void PathTrie::add_key(std::string_view key, std::string_view separator,
                       std::vector<uint32_t>& path) {
  // The previous key's segments that lie, with the separator after them,
  // inside the bytes both keys share: the cut of those bytes is the same in
  // both keys, since a separator found there is found in either.
  const size_t shared = static_cast<size_t>(
      std::mismatch(key.begin(), key.end(), previous_key_.begin(), previous_key_.end()).first -
      key.begin());
  size_t reused = 0;
  while (reused < previous_stops_.size() && previous_stops_[reused] + separator.size() <= shared) {
    ++reused;
  }
  previous_key_ = key;
  previous_nodes_.resize(reused);
  previous_stops_.resize(reused);
  path.insert(path.end(), previous_nodes_.begin(), previous_nodes_.end());

  uint32_t node = kRoot;
  SegmentCursor cursor(key, separator);
  if (reused > 0) {
    node = previous_nodes_.back();
    cursor = SegmentCursor(key, separator, previous_stops_.back() + separator.size());
  }
  while (true) {
    // A separator at the very end of the key is followed by nothing and says
    // nothing about the prefix before it; the root's shape is not used.
    if (node != kRoot && cursor.start() < key.size()) {
      nodes_[node].shape |= is_index_like(cursor.segment()) ? kIndexBit : kNameBit;
    }
    node = child_or_add(node, cursor.segment());
    path.push_back(node);
    previous_nodes_.push_back(node);
    if (cursor.last()) break;
    previous_stops_.push_back(cursor.stop());
    cursor.advance();
  }
}

uint32_t PathTrie::child_or_add(uint32_t parent, std::string_view segment) {
  const auto created = static_cast<uint32_t>(nodes_.size());
  Node& owner = nodes_[parent];
  if (owner.child_count > kListedChildren) {
    // One hash of the pair whether the child exists or not.
    const auto [found, inserted] =
        indexed_children_.try_emplace(std::pair{parent, segment}, created);
    if (!inserted) return found->second;
  } else {
    for (uint32_t child = owner.first_child; child != kNone; child = nodes_[child].next_sibling) {
      if (nodes_[child].segment == segment) return child;
    }
    if (owner.child_count == kListedChildren) {
      // The child that makes the list too long starts the index.
      for (uint32_t child = owner.first_child; child != kNone; child = nodes_[child].next_sibling) {
        indexed_children_.emplace(std::pair{parent, nodes_[child].segment}, child);
      }
      indexed_children_.emplace(std::pair{parent, segment}, created);
    }
  }
  ++owner.child_count;
  // New children go to the front of the list: the order of the list is not
  // used, and the latest child is the likeliest to be asked for again.
  const uint32_t next = owner.first_child;
  owner.first_child = created;
  nodes_.push_back({segment, kNone, next, 0, 0});  // owner is not used past this point
  return created;
}

}  // namespace plyfold
