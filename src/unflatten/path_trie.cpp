#include "unflatten/path_trie.h"

#include <cstdint>

#include "unflatten/segments.h"

namespace plyfold {

PathTrie::PathTrie() : nodes_(1), indexed_children_(0, ChildHash{&nodes_}, ChildEq{&nodes_}) {}

void PathTrie::reserve(size_t keys) {
  nodes_.reserve(keys + 1);
  indexed_children_.reserve(keys);
}

void PathTrie::finish_adding() {
  ChildIndex(0, ChildHash{&nodes_}, ChildEq{&nodes_}).swap(indexed_children_);
  std::vector<uint32_t>().swap(previous_nodes_);
  std::vector<size_t>().swap(previous_stops_);
  previous_key_ = {};
}

void PathTrie::add_key(std::string_view key, std::string_view separator,
                       std::vector<uint32_t>& path) {
  // The previous key's segments that lie, with the separator after them,
  // inside the bytes both keys share: the cut of those bytes is the same in
  // both keys, since a separator found there is found in either.
  const size_t shared = common_prefix_length(key, previous_key_);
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
  bool starts_index = false;
  if (owner.children > kListedChildren) {
    // One hash of the key whether the child exists or not: a missing child
    // is entered under that hash, and its node is added below before anything
    // can rehash the index.
    bool inserted = false;
    const auto found =
        indexed_children_.lazy_emplace(ChildKey{parent, segment}, [&](const auto& construct) {
          construct(created);
          inserted = true;
        });
    if (!inserted) return *found;
  } else {
    for (uint32_t child = owner.first_child; child != kNone; child = nodes_[child].next_sibling) {
      if (nodes_[child].segment == segment) return child;
    }
    // The child that makes the list too long starts the index.
    starts_index = ++owner.children > kListedChildren;
  }
  // New children go to the front of the list: the order of the list is not
  // used, and the latest child is the likeliest to be asked for again.
  const uint32_t next = owner.first_child;
  owner.first_child = created;
  nodes_.push_back({segment, parent, kNone, next, 0, 0});  // owner is not used past this point
  if (starts_index) {
    for (uint32_t child = created; child != kNone; child = nodes_[child].next_sibling) {
      indexed_children_.insert(child);
    }
  }
  return created;
}

}  // namespace plyfold
