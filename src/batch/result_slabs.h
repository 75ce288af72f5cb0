// ResultSlabs: a batch's result texts, copied as they are made into blocks
// kept per thread.
//
// A batch of small documents makes a result string a document on the pool's
// threads; the strs are filled from them once the run is done. Freed there,
// by whichever thread fills it, each string is most likely the other
// thread's allocation, and the two threads freeing into each other's heaps
// made a two-thread fill of the amazon lines three times slower than a
// one-thread one. Copied here instead, by the thread that made it, a result
// lets its string go back to that thread's kept buffers (recycled_buffers.h),
// where the same thread's next document takes it for its output; what is
// freed in the end is a few blocks, not a string a document.
#pragma once

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace plyfold {

class ResultSlabs {
 public:
  // Copies text into the calling thread's blocks. The view stays valid, and
  // its bytes unchanged, for the life of the slabs. Safe to call from
  // several threads at once.
  std::string_view store(std::string_view text);

 private:
  // Bytes a block holds; a text over a quarter of that gets a block of its
  // own, so a block never wastes more than a quarter.
  static constexpr size_t kBlockBytes = size_t{64} << 10;

  struct Slab {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* cursor = nullptr;
    size_t left = 0;  // bytes free at cursor
  };
  tbb::enumerable_thread_specific<Slab> slabs_;
};

}  // namespace plyfold
