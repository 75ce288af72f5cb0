#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tape/text_writer.h"

namespace plyfold {
namespace {

TEST(TextWriter, ShortCopiesTouchExactlyTheirBytes) {
  std::string source(64, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 50);
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t from : {size_t{0}, size_t{3}, size_t{64} - n}) {
      std::string target(n + 16, '#');
      copy_short(target.data() + 8, source.data() + from, n);
      EXPECT_EQ(target.substr(0, 8), std::string(8, '#')) << n;
      EXPECT_EQ(target.substr(8, n), source.substr(from, n)) << n;
      EXPECT_EQ(target.substr(8 + n), std::string(8, '#')) << n;
    }
  }
}

// Random appends (pieces from one byte to past the window), puts after one
// room() for several pieces, and rewinds, held against a std::string doing
// the same; from an empty buffer, a buffer with room to spare, and one with
// text already in it.
TEST(TextWriter, WritesWhatAStringWouldAcrossWindowsAndGrowth) {
  std::mt19937_64 random(12);
  for (int start = 0; start < 3; ++start) {
    std::string buffer;
    if (start == 1) buffer.reserve(100000);
    if (start == 2) buffer = "prefix:";
    std::string expected = buffer;
    TextWriter writer(std::move(buffer));
    for (int step = 0; step < 3000; ++step) {
      const uint64_t draw = random();
      const size_t length = draw % 8 == 0 ? draw % 150000 : draw % 40;
      const std::string piece(length, static_cast<char>('a' + step % 26));
      switch (draw % 5) {
        case 0:
          if (!expected.empty()) {
            const size_t back = random() % expected.size();
            expected.resize(back);
            writer.rewind(back);
          }
          break;
        case 1:
          writer.room(piece.size() + 2);
          writer.put('<');
          writer.put(piece);
          writer.put('>');
          expected += '<' + piece + '>';
          break;
        case 2:
          writer.append(static_cast<char>('0' + step % 10));
          expected += static_cast<char>('0' + step % 10);
          break;
        default:
          writer.append(piece);
          expected += piece;
          break;
      }
      ASSERT_EQ(writer.size(), expected.size()) << step;
      if (step % 100 == 0) {
        ASSERT_EQ(writer.view(), expected) << step;
      }
    }
    EXPECT_EQ(writer.finish(), expected);
    EXPECT_TRUE(writer.empty());
  }
}

}  // namespace
}  // namespace plyfold
