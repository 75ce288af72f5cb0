#include "unflatten/path_trie.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "unflatten/segments.h"

namespace plyfold {
namespace {

// The number of leading bytes a and b share, compared eight at a time: keys
// of deep documents share long prefixes.
size_t common_prefix_length(std::string_view a, std::string_view b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= limit; i += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      // The lowest differing bit lies in the first differing byte.
      if (x != y) return i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

void PathTrie::reserve(size_t keys) {
  nodes_.reserve(keys + 1);
  indexed_children_.reserve(keys);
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
