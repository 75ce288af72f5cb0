#include "batch/result_slabs.h"

#include <cstring>

namespace plyfold {

std::string_view ResultSlabs::store(std::string_view text) {
  if (text.empty()) return {};
  Slab& slab = slabs_.local();
  if (text.size() > kBlockBytes / 4) {
    // A large text in a block of its own, leaving the current block open.
    slab.blocks.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    char* own = slab.blocks.back().get();
    std::memcpy(own, text.data(), text.size());
    return {own, text.size()};
  }
  if (slab.left < text.size()) {
    slab.blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    slab.cursor = slab.blocks.back().get();
    slab.left = kBlockBytes;
  }
  char* at = slab.cursor;
  std::memcpy(at, text.data(), text.size());
  slab.cursor += text.size();
  slab.left -= text.size();
  return {at, text.size()};
}

}  // namespace plyfold
