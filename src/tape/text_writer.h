// An output text written through a cursor.
//
// The walkers write a flat or cleaned text a few short pieces an entry (a
// comma, a key, a colon, a value). Appending each piece to a std::string
// checks its room and updates its length every time, and copies through a
// call into the C library; on twitter.json that was a sixth of a flatten.
// A TextWriter checks the room once an entry (room(n)) and then stores each
// piece at its cursor, copying short pieces inline.
//
// The text lives in a std::string, which finish() hands over, so the engines'
// results stay what they were. The string cannot be lengthened without
// writing its new bytes, so the cursor runs in a window of bytes that are
// already part of it: room() lengthens the window by up to kWindow bytes at
// a time (zero-filled by the string, then overwritten while still in cache),
// and up to the string's capacity before it lets the string grow. finish()
// cuts the string at the cursor. Every write needs room() first for at least
// its size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace plyfold {

// Copies n bytes with a few fixed-size moves when n is at most 32, which
// compile inline, instead of a call into the C library. No byte outside
// [src, src + n) is read, nor outside [dst, dst + n) written.
inline void copy_short(char* dst, const char* src, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
    } else if (n != 0) {
      // 1 to 3 bytes: first, middle and last cover them all.
      const char first = src[0], middle = src[n / 2], last = src[n - 1];
      dst[0] = first;
      dst[n / 2] = middle;
      dst[n - 1] = last;
    }
  } else if (n <= 32) {
    char head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

class TextWriter {
 public:
  // Writes after the current contents of buffer, keeping its capacity.
  explicit TextWriter(std::string buffer) : text_(std::move(buffer)) {
    const size_t used = text_.size();
    cursor_ = text_.data() + used;
    limit_ = cursor_;
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Makes room for n more bytes at the cursor.
  void room(size_t n) {
    if (static_cast<size_t>(limit_ - cursor_) < n) widen(n);
  }

  // Each of these needs its room first.
  void put(char c) { *cursor_++ = c; }
  void put(std::string_view piece) {
    copy_short(cursor_, piece.data(), piece.size());
    cursor_ += piece.size();
  }

  // A piece of any size, its room made here.
  void append(std::string_view piece) {
    room(piece.size());
    put(piece);
  }
  void append(char c) {
    room(1);
    put(c);
  }

  size_t size() const { return static_cast<size_t>(cursor_ - text_.data()); }
  bool empty() const { return cursor_ == text_.data(); }
  // The text written so far.
  std::string_view view() const { return std::string_view(text_.data(), size()); }
  // Goes back to an earlier size, forgetting what was written after it.
  void rewind(size_t size) { cursor_ = text_.data() + size; }

  // The text, cut at the cursor; the writer is left empty.
  std::string finish() {
    text_.resize(size());
    std::string text = std::move(text_);
    text_.clear();
    cursor_ = limit_ = text_.data();
    return text;
  }

 private:
  // Bytes the window grows by while the capacity lasts: as many as are
  // written already, from kFirstWindow up to kWindow. The zero-fill then
  // stays in proportion to the text, also when the buffer is a large one
  // kept from an earlier call (recycled_buffers.h) and the text is small: a
  // whole kWindow for each small document of a batch cost more than the
  // documents.
  static constexpr size_t kFirstWindow = 256;
  static constexpr size_t kWindow = size_t{64} << 10;

  void widen(size_t n) {
    const size_t used = size();
    const size_t capacity = text_.capacity();
    size_t target = used + std::max(n, std::clamp(used, kFirstWindow, kWindow));
    // Up to the capacity first; past it the string grows as it always does.
    if (used + n <= capacity) target = std::min(target, capacity);
    text_.resize(target);
    cursor_ = text_.data() + used;
    limit_ = text_.data() + text_.size();
  }

  std::string text_;
  char* cursor_;
  char* limit_;
};

}  // namespace plyfold
