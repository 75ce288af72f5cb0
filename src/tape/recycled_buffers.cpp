#include "tape/recycled_buffers.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace plyfold {
namespace {

// A thread's kept buffers of one type, in kSlots slots; when all are taken,
// a larger buffer replaces the smallest kept one.
template <typename Buffer, size_t kSlots>
class KeptBuffers {
 public:
  Buffer take(size_t capacity) {
    Buffer* best = nullptr;
    for (Buffer& slot : slots_) {
      if (slot.capacity() >= capacity && (best == nullptr || slot.capacity() < best->capacity()))
        best = &slot;
    }
    if (best == nullptr) {
      Buffer fresh;
      fresh.reserve(capacity);
      advise_huge_pages(fresh.data(), fresh.capacity() * sizeof(typename Buffer::value_type));
      return fresh;
    }
    Buffer taken = std::exchange(*best, Buffer());
    taken.clear();
    return taken;
  }

  void keep(Buffer& buffer) {
    Buffer done = std::exchange(buffer, Buffer());
    const size_t bytes = done.capacity() * sizeof(typename Buffer::value_type);
    if (bytes > kRecycledBytesLimit) return;  // freed here
    Buffer* smallest = &slots_[0];
    for (Buffer& slot : slots_) {
      if (slot.capacity() < smallest->capacity()) smallest = &slot;
    }
    if (smallest->capacity() < done.capacity()) std::swap(*smallest, done);
  }

 private:
  Buffer slots_[kSlots];
};

// Two texts, since a call can be done with two at once (a result and a
// scratch text); one of the others. A thread keeps at most four buffers of
// kRecycledBytesLimit.
thread_local KeptBuffers<std::string, 2> kept_texts;
thread_local KeptBuffers<std::vector<Token>, 1> kept_tokens;
thread_local KeptBuffers<ByteBuffer, 1> kept_bytes;

}  // namespace

void advise_huge_pages(const void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

std::string take_text_buffer(size_t capacity) { return kept_texts.take(capacity); }
void recycle_text_buffer(std::string& text) { kept_texts.keep(text); }

std::vector<Token> take_token_buffer(size_t capacity) { return kept_tokens.take(capacity); }
void recycle_token_buffer(std::vector<Token>& tokens) { kept_tokens.keep(tokens); }

ByteBuffer take_byte_buffer(size_t capacity) { return kept_bytes.take(capacity); }
void recycle_byte_buffer(ByteBuffer& bytes) { kept_bytes.keep(bytes); }

}  // namespace plyfold
