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
  // Bytes a block holds; a text over a quarter of that gets a block of its
  // own, so a block never wastes more than a quarter.
  static constexpr size_t kBlockBytes = size_t{64} << 10;

  struct Slab {
    std::vector<std::unique_ptr<Block>> blocks;
    Block* open = nullptr;  // the block being filled
    char* cursor = nullptr;
    size_t left = 0;  // bytes free at cursor
  };
  tbb::enumerable_thread_specific<Slab> slabs_;
};

}  // namespace plyfold
