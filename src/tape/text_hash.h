// Hash maps keyed by views of a document's text.
//
// This Abseil build keeps a string_view type of its own, so absl::Hash of a
// std::string_view does not reach Abseil's string hash: it falls back on
// std::hash, a fixed function, the same in every process, and mixes its
// result with the process's seed. Two keys that std::hash maps to one value
// keep one value after the mixing, and such keys can be made at will (the
// function's blocks can be paired so that a pair's effect cancels whatever
// came before). Keys come from the documents, so a document could put all
// its keys in one probe sequence and make every lookup a scan.
//
// TextHash hashes the bytes with Abseil's own seeded string hash; TextMap is
// the map every stage keys by text views.
#pragma once

#include <cstddef>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace plyfold {

inline absl::string_view as_absl(std::string_view text) {
  return absl::string_view(text.data(), text.size());
}

struct TextHash {
  size_t operator()(std::string_view text) const {
    return absl::Hash<absl::string_view>{}(as_absl(text));
  }
};

template <typename Value>
using TextMap = absl::flat_hash_map<std::string_view, Value, TextHash>;

}  // namespace plyfold
