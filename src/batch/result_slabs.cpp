/*
 * Packs result texts into large blocks, each thread filling its own so that storing takes no lock
 * here. Each block counts its texts, and release gives back the bytes when that count reaches
 * zero.
 */
#include "batch/result_slabs.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plyfold {

size_t ResultSlabs::block_bytes_for(size_t expected) {
  // Both bounds are powers of two, so rounding up after the clamp cannot pass the upper one:
  // 100,000 becomes 131,072.
  return std::bit_ceil(std::clamp(expected, kSmallBlocks, kLargeBlocks));
}

ResultSlabs::Stored ResultSlabs::store(std::string_view text) {
  if (text.empty()) return {};
  Slab& slab = slabs_.local();
  auto new_block = [&slab](size_t bytes) {
    slab.blocks.push_back(std::make_unique<Block>());
    Block* block = slab.blocks.back().get();
    block->bytes = std::make_unique_for_overwrite<char[]>(bytes);
    return block;
  };
  if (text.size() > block_bytes_ / 4) {
    // A large text in a block of its own, leaving the open block open.
    Block* own = new_block(text.size());
    std::memcpy(own->bytes.get(), text.data(), text.size());
    own->texts = 1;
    return {{own->bytes.get(), text.size()}, own};
  }
  // What is left of the old block is abandoned; it is smaller than this text, hence under a
  // quarter block.
  if (slab.left < text.size()) {
    slab.open = new_block(block_bytes_);
    slab.cursor = slab.open->bytes.get();
    slab.left = block_bytes_;
  }
  char* at = slab.cursor;
  std::memcpy(at, text.data(), text.size());
  slab.cursor += text.size();
  slab.left -= text.size();
  ++slab.open->texts;
  return {{at, text.size()}, slab.open};
}

void ResultSlabs::release(const Stored& stored) {
  if (stored.block != nullptr && --stored.block->texts == 0) stored.block->bytes.reset();
}

}  // namespace plyfold
