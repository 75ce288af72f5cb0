// ResultSlabs: a batch's result texts, copied as they are made into blocks
// kept per thread.
//
// A batch of small documents makes a result string a document on the pool's
// threads, and the caller reads them once the run is done. Freed there, each
// string is most likely another thread's allocation: two threads freeing
// into each other's heaps made a two-thread fill of the strs of the amazon
// lines three times slower than a one-thread one, and each document's
// output took a fresh allocation. Copied here instead, by the thread that
// made it, a result lets its string go back to that thread's kept buffers
// (recycled_buffers.h), where the same thread's next document takes it for
// its output; what is freed in the end is a few blocks, not a string a
// document.
#pragma once

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace plyfold {

class ResultSlabs {
 public:
  struct Block;

  // A stored text and the block that holds it.
  struct Stored {
    std::string_view text;
    Block* block = nullptr;
  };

  // Block sizes. Large blocks suit a batch that is read whole at the end: a
  // block is allocated without being written, so only the pages its texts
  // fill are ever touched, and the freed blocks stay with the allocator for
  // the next batch. (glibc's malloc, once it has unmapped a freed block of
  // up to 32 MB, raises its mapping threshold to that size and its trimming
  // threshold to twice it, so later blocks come from its heap and stay
  // mapped; 64 KB blocks were handed back to the system at every call, and
  // blocks over 32 MB are mapped and unmapped every time.) With 64 KB
  // blocks, a batch of 10,000 statuses spent a quarter of its time
  // faulting fresh pages in. Small blocks suit a caller that reads the texts
  // one by one and releases them as it goes: the memory it has read goes
  // back block by block.
  static constexpr size_t kLargeBlocks = size_t{16} << 20;
  static constexpr size_t kSmallBlocks = size_t{64} << 10;

  // The block size for a batch read whole whose texts come to about
  // `expected` bytes: the power of two at or above it, from kSmallBlocks to
  // kLargeBlocks, so that a small batch asks for no more than it uses.
  static size_t block_bytes_for(size_t expected);

  // A text over a quarter of block_bytes gets a block of its own, so a
  // block never wastes more than a quarter.
  explicit ResultSlabs(size_t block_bytes) : block_bytes_(block_bytes) {}

  // Copies text into the calling thread's blocks. The view stays valid, and
  // its bytes unchanged, until the slabs go or the text is released. Safe to
  // call from several threads at once.
  Stored store(std::string_view text);

  // Lets go of a stored text once it is read: a block whose texts are all
  // released is freed at once, so a caller that reads the texts one by one
  // into something else never holds both in full. Only once every store is
  // done, and once a text.
  static void release(const Stored& stored);

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t texts = 0;  // stored and not released
  };

 private:
  struct Slab {
    std::vector<std::unique_ptr<Block>> blocks;
    Block* open = nullptr;  // the block being filled
    char* cursor = nullptr;
    size_t left = 0;  // bytes free at cursor
  };
  size_t block_bytes_;
  tbb::enumerable_thread_specific<Slab> slabs_;
};

}  // namespace plyfold
