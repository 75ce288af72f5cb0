// Grouping items by equal keys: the one collision policy of every engine.
//
// When handle_key_collision is on, the values of a repeated key are
// gathered, in order, into an array at the place of the key's first
// occurrence; when it is off, the key keeps that place and its last value.
// The engines meet repeated keys differently (flatten and normal compare key
// texts, unflatten the trie nodes its keys end at) and write the result
// differently, so this class only finds the groups: for every item, the
// first item of its key, and the items of one key chained in item order.
// Its buffers are kept between calls, so a walker can reuse one object.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tape/text_hash.h"

namespace plyfold {

class KeyGroups {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Groups items 0..count-1 by key_of(i), a string_view.
  template <class KeyOf>
  void group_by_text(uint32_t count, KeyOf key_of) {
    reset(count);
    by_text_.clear();
    by_text_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      auto [it, inserted] = by_text_.try_emplace(key_of(i), i);
      link(i, inserted ? i : it->second);
    }
  }

  // Groups items 0..count-1 by id_of(i), a dense id below id_count.
  template <class IdOf>
  void group_by_id(uint32_t count, uint32_t id_count, IdOf id_of) {
    reset(count);
    by_id_.assign(id_count, kNone);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t& first = by_id_[id_of(i)];
      if (first == kNone) first = i;
      link(i, first);
    }
  }

  // Whether any key occurs more than once.
  bool repeated() const { return repeated_; }
  // The first item with item i's key (i itself for a key's first occurrence).
  uint32_t first(uint32_t i) const { return first_[i]; }
  // The next item with the same key as item i, or kNone.
  uint32_t next(uint32_t i) const { return next_[i]; }
  // The last item of the key whose first occurrence is item `first`.
  uint32_t last(uint32_t first) const { return last_[first]; }

 private:
  void reset(uint32_t count) {
    repeated_ = false;
    first_.resize(count);
    next_.assign(count, kNone);
    last_.resize(count);
  }

  void link(uint32_t i, uint32_t first) {
    first_[i] = first;
    if (first == i) {
      last_[i] = i;
      return;
    }
    repeated_ = true;
    next_[last_[first]] = i;
    last_[first] = i;
  }

  bool repeated_ = false;
  std::vector<uint32_t> first_, next_, last_;
  TextMap<uint32_t> by_text_;
  std::vector<uint32_t> by_id_;
};

}  // namespace plyfold
