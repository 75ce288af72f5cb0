// Per-thread reuse of the large buffers of a call: the tape's tokens, the
// engines' result texts and the UTF-8 copy of a str input.
//
// Each call reserves its tape and its output at a multiple of the input's
// size and frees them when done. The allocator hands buffers of a megabyte
// or more back to the system (unmapped, or trimmed off the heap's top), so
// the next call of the same size takes a page fault on every page it writes:
// a fifth of a flatten of twitter.json was spent in the kernel. Instead, a
// buffer that is done with goes into its thread's slot, and the next call on
// that thread takes it when it is large enough.
//
// A slot keeps at most kRecycledBytesLimit bytes a buffer, and a thread has
// four slots, so a thread holds at most 32 MiB, never a whole large document.
// That covers documents up to about 3 MB, whose tape reserves 2.7 bytes a
// byte of text. A taken buffer is empty; its contents are gone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tape/tape.h"

namespace plyfold {

constexpr size_t kRecycledBytesLimit = size_t{8} << 20;

// Asks the system to back the whole 2 MB pages inside [data, data + size)
// with huge pages, when size is large: a fresh buffer of many megabytes then
// takes one page fault every 2 MB instead of every 4 KB, which for a large
// document cost more than the engine's own work. Only pages not yet touched
// are affected, and the request is a hint: where huge pages are off, nothing
// changes.
void advise_huge_pages(const void* data, size_t size);

// An empty string with room for at least `capacity` bytes: a kept one when
// the thread has one large enough, else a new one.
std::string take_text_buffer(size_t capacity);
// Keeps text's buffer for this thread's next take_text_buffer (or frees it,
// if too large or a larger one is kept already). text is left empty.
void recycle_text_buffer(std::string& text);

// The same for the tokens of a tape.
std::vector<Token> take_token_buffer(size_t capacity);
void recycle_token_buffer(std::vector<Token>& tokens);

// Bytes written by position, left uninitialised: a text whose length is
// known only once it is written (a str's UTF-8, written at the widest each
// code point could need), where a string would first fill its room with
// zeros.
class ByteBuffer {
 public:
  using value_type = char;
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  char* data() const { return bytes_.get(); }
  size_t capacity() const { return capacity_; }
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    bytes_.reset(new char[capacity]);
    capacity_ = capacity;
  }
  void clear() {}

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};
ByteBuffer take_byte_buffer(size_t capacity);
void recycle_byte_buffer(ByteBuffer& bytes);

}  // namespace plyfold
