#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tape/json_text.h"
#include "tape/text_hash.h"
#include "tape/utf8_text.h"

namespace plyfold {
namespace {

// Widens through the measured width and reads the units back as code points.
// The units are written into exactly their room, followed by guard bytes
// that must stay as they were.
std::vector<uint32_t> widened(const std::string& text, const Utf8Measure& measure) {
  constexpr size_t kGuard = 64;
  std::vector<uint32_t> units(measure.code_points);
  const int width = utf8_unit_width(measure);
  const size_t room = measure.code_points * static_cast<size_t>(width);
  std::vector<unsigned char> raw(room + kGuard, 0xAB);
  widen_utf8(text, measure, raw.data());
  EXPECT_EQ(std::count(raw.begin() + static_cast<ptrdiff_t>(room), raw.end(), 0xAB), kGuard)
      << "written past the units";
  for (size_t i = 0; i < units.size(); ++i) {
    if (width == 1) units[i] = raw[i];
    if (width == 2) units[i] = reinterpret_cast<const uint16_t*>(raw.data())[i];
    if (width == 4) units[i] = reinterpret_cast<const uint32_t*>(raw.data())[i];
  }
  return units;
}

TEST(Utf8Text, MeasuresAndWidensEveryWidth) {
  std::mt19937_64 rng(8);
  // Code points drawn per width class, with ASCII runs long enough for the
  // eight-byte steps.
  const uint32_t limits[] = {0x80, 0x100, 0x800, 0x10000, 0x110000};
  for (int round = 0; round < 20000; ++round) {
    const uint32_t limit = limits[rng() % 5];
    std::vector<uint32_t> codes;
    std::string text;
    const size_t count = rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      uint32_t code = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % limit) : 'a' + rng() % 26;
      if (code >= 0xD800 && code <= 0xDFFF) code = 0xE000;
      codes.push_back(code);
      append_utf8(text, code);
    }
    const Utf8Measure measure = measure_utf8(text);
    ASSERT_TRUE(measure.valid);
    ASSERT_EQ(measure.code_points, codes.size());
    uint32_t widest = 0;
    for (uint32_t code : codes) widest = std::max(widest, code);
    ASSERT_EQ(measure.max_code_point, widest < 0x80      ? 0x7Fu
                                      : widest < 0x100   ? 0xFFu
                                      : widest < 0x10000 ? 0xFFFFu
                                                         : 0x10FFFFu);
    ASSERT_EQ(widened(text, measure), codes);
    // And back: the exact length, and both encoders give the text again.
    size_t length = 0;
    ASSERT_TRUE(utf8_length_of_units(codes.data(), 4, codes.size(), length));
    ASSERT_EQ(length, text.size());
    std::string exact(length, '\0');
    units_to_utf8(codes.data(), 4, codes.size(), exact.data());
    ASSERT_EQ(exact, text);
    std::string roomy(utf8_capacity_of_units(4, codes.size()), '\0');
    char* end = units_to_utf8_checked(codes.data(), 4, codes.size(), roomy.data());
    ASSERT_EQ(std::string(roomy.data(), end), text);
  }
}

// Runs of ASCII long enough for the widest steps, ending at every offset of
// a step, before a code point of each width class or at the text's end.
TEST(Utf8Text, LongAsciiRunsWidenToTheirEnd) {
  for (const uint32_t wide : {0xE9u, 0x100u, 0x3042u, 0x1F600u}) {
    for (size_t run = 0; run < 200; ++run) {
      for (int ending = 0; ending < 3; ++ending) {
        std::vector<uint32_t> codes{wide};
        for (size_t i = 0; i < run; ++i) codes.push_back('a' + static_cast<uint32_t>(i % 26));
        if (ending >= 1) codes.push_back(wide);
        if (ending == 2) codes.insert(codes.end(), 70, 'z');
        std::string text;
        for (uint32_t code : codes) append_utf8(text, code);
        const Utf8Measure measure = measure_utf8(text);
        ASSERT_TRUE(measure.valid);
        ASSERT_EQ(widened(text, measure), codes) << "run " << run << ", ending " << ending;
        // The same run without the wide code point in front: an ASCII text,
        // or one whose first wide code point follows the run.
        codes.erase(codes.begin());
        text.clear();
        for (uint32_t code : codes) append_utf8(text, code);
        ASSERT_EQ(widened(text, measure_utf8(text)), codes) << "run " << run;
      }
    }
  }
}

TEST(Utf8Text, SurrogateUnitsHaveNoUtf8Form) {
  const uint16_t units[] = {'a', 0xD83D, 'b'};
  size_t length = 0;
  EXPECT_FALSE(utf8_length_of_units(units, 2, 3, length));
  char out[16];
  EXPECT_EQ(units_to_utf8_checked(units, 2, 3, out), nullptr);
  const uint16_t fine[] = {'a', 0xD7FF, 0xE000};
  EXPECT_TRUE(utf8_length_of_units(fine, 2, 3, length));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(units_to_utf8_checked(fine, 2, 3, out), out + 7);
}

TEST(Utf8Text, RejectsWhatIsNotWellFormed) {
  for (const char* bad :
       {"\x80", "a\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xE2\x82", "abcdefgh\xFF", "\xC3\x28"}) {
    EXPECT_FALSE(measure_utf8(bad).valid) << bad;
  }
  for (const char* good : {"", "\xC2\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(measure_utf8(good).valid) << good;
  }
}

// Runs of ASCII go 16 and then 32 code points a step, both ways; one wider
// code point at each place of a long run must end the run there, in every
// unit width it fits.
TEST(Utf8Text, AsciiRunsEndAtTheFirstWiderCodePoint) {
  for (uint32_t wide : {0x80u, 0xFFu, 0x100u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    for (size_t at = 0; at < 130; ++at) {
      std::vector<uint32_t> codes(130);
      for (size_t i = 0; i < codes.size(); ++i) codes[i] = 'a' + i % 26;
      codes[at] = wide;
      std::string text;
      for (uint32_t code : codes) append_utf8(text, code);
      const Utf8Measure measure = measure_utf8(text);
      ASSERT_TRUE(measure.valid);
      ASSERT_EQ(widened(text, measure), codes) << wide << " at " << at;
      for (int width : {1, 2, 4}) {
        if ((width == 1 && wide > 0xFF) || (width == 2 && wide > 0xFFFF)) continue;
        std::vector<unsigned char> units(codes.size() * width);
        for (size_t i = 0; i < codes.size(); ++i) {
          std::memcpy(units.data() + i * width, &codes[i], static_cast<size_t>(width));
        }
        std::string back(utf8_capacity_of_units(width, codes.size()), '\0');
        char* end = units_to_utf8_checked(units.data(), width, codes.size(), back.data());
        ASSERT_NE(end, nullptr);
        ASSERT_EQ(std::string(back.data(), end), text)
            << wide << " at " << at << " width " << width;
        std::string exact(text.size(), '\0');
        units_to_utf8(units.data(), width, codes.size(), exact.data());
        ASSERT_EQ(exact, text) << wide << " at " << at << " width " << width;
      }
    }
  }
}

// The vector measurer against one code point at a time, on texts that are
// mostly well-formed with a few bytes changed: every fault the validator
// knows needs a particular pair or run of bytes, so the changes are drawn
// from the bytes that make them (leads, continuations, the edges of the
// overlong, surrogate and too-large ranges), put anywhere, at every length
// around the 32-byte blocks and their tail.
TEST(Utf8Text, VectorMeasureAgreesWithBytewise) {
  std::mt19937_64 rng(20261213);
  const uint32_t codes[] = {'a',    0x7F,   0x80,   0xFF,   0x100,   0x7FF,   0x800,   0xFFF,
                            0x1000, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0x10FFFF};
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xC3, 0xC4, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
  size_t invalid = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string text;
    const size_t count = rng() % 48;
    for (size_t i = 0; i < count; ++i) {
      append_utf8(text, rng() % 2 ? 'a' + static_cast<uint32_t>(rng() % 26) : codes[rng() % 16]);
    }
    for (int changes = static_cast<int>(rng() % 4); changes > 0 && !text.empty(); --changes) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(edges[rng() % sizeof edges]); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, static_cast<char>(edges[rng() % sizeof edges])); break;
      }
    }
    const Utf8Measure vector = measure_utf8(text);
    const Utf8Measure reference = measure_utf8_bytewise(text);
    ASSERT_EQ(vector.valid, reference.valid) << testing::PrintToString(text);
    // The fault's offset: the end for a valid text, else a byte before which
    // all is well-formed.
    const size_t fault = utf8_fault_offset(text);
    ASSERT_EQ(fault == text.size(), reference.valid) << testing::PrintToString(text);
    ASSERT_TRUE(measure_utf8_bytewise(std::string_view(text).substr(0, fault)).valid);
    invalid += !reference.valid;
    if (!reference.valid) continue;
    ASSERT_EQ(vector.code_points, reference.code_points);
    ASSERT_EQ(vector.max_code_point, reference.max_code_point);
  }
  // Both outcomes are common, so both sides of every check were exercised.
  EXPECT_GT(invalid, 10000u);
  EXPECT_LT(invalid, 50000u);
}

// The vector encoder (four code points below U+10000 at a time) against one
// code point at a time, over random mixes of every size, surrogates included,
// for both unit widths and every length and starting offset of a run.
TEST(Utf8Text, EncodingUnitsAgreesWithOneCodePointAtATime) {
  std::mt19937 random(20261213);
  // Ranges 3, 5 and 8 on hold surrogates or code points above U+FFFF; the
  // pairs after 5 are the edges of each size and of the surrogates.
  const uint32_t ranges[][2] = {{0x20, 0x7E},     {0x80, 0x7FF},    {0x800, 0xD7FF},
                                {0xD800, 0xDFFF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF},
                                {0x7F, 0x80},     {0x7FF, 0x800},   {0xD7FF, 0xD800},
                                {0xDFFF, 0xE000}, {0xFFFF, 0x10000}};
  for (int round = 0; round < 6000; ++round) {
    const size_t count = random() % 70;
    // The first rounds: one edge code point at each place of a run of 20
    // that the vector loop takes whole.
    const bool edge_round = round < 11 * 20;
    const int kinds = 1 + static_cast<int>(random() % 11);  // how many ranges this run mixes
    const bool with_rare = random() % 4 == 0;               // surrogates, astral code points
    std::vector<uint32_t> codes(count);
    for (uint32_t& code : codes) {
      int pick = static_cast<int>(random() % static_cast<unsigned>(kinds));
      if (!with_rare && (pick == 3 || pick >= 5)) pick = 0;
      code = ranges[pick][0] + random() % (ranges[pick][1] - ranges[pick][0] + 1);
    }
    if (edge_round) {
      const uint32_t edges[] = {0x7F,   0x80,   0x7FF,  0x800,  0xD7FF, 0xD800,
                                0xDBFF, 0xDFFF, 0xE000, 0xFFFF, 0x10000};
      codes.assign(20, round % 2 == 0 ? 0xE9 : 0x4E2D);
      codes[static_cast<size_t>(round % 20)] = edges[round / 20];
    }
    std::string expected;
    bool has_surrogate = false;
    for (uint32_t code : codes) {
      char buffer[4];
      has_surrogate |= code - 0xD800 < 0x800;
      expected.append(buffer, encode_utf8(code, buffer));
    }
    uint32_t widest = 0;
    std::vector<uint8_t> latin1;
    std::vector<uint16_t> narrow;
    for (uint32_t code : codes) {
      widest = std::max(widest, code);
      latin1.push_back(static_cast<uint8_t>(code));
      narrow.push_back(static_cast<uint16_t>(code));
    }
    for (int width : {1, 2, 4}) {
      if ((width == 1 && widest > 0xFF) || (width == 2 && widest > 0xFFFF)) continue;
      const void* units = width == 1   ? static_cast<const void*>(latin1.data())
                          : width == 2 ? static_cast<const void*>(narrow.data())
                                       : static_cast<const void*>(codes.data());
      std::vector<char> out(utf8_capacity_of_units(width, codes.size()) + 1, '\x55');
      char* end = units_to_utf8_checked(units, width, codes.size(), out.data());
      if (has_surrogate) {
        EXPECT_EQ(end, nullptr) << round;
        continue;
      }
      ASSERT_NE(end, nullptr) << round;
      EXPECT_EQ(std::string(out.data(), end), expected) << round << " width " << width;
      EXPECT_EQ(out.back(), '\x55') << "wrote past the capacity";
    }
    if (has_surrogate) continue;
    // And back: the UTF-8 widened into the units of its widest code point.
    const Utf8Measure measure = measure_utf8(expected);
    ASSERT_TRUE(measure.valid);
    ASSERT_EQ(measure.code_points, codes.size());
    const int width = utf8_unit_width(measure);
    std::vector<uint32_t> back(codes.size());
    std::vector<char> units(codes.size() * static_cast<size_t>(width));
    widen_utf8(expected, measure, units.data());
    for (size_t i = 0; i < codes.size(); ++i) {
      if (width == 1) back[i] = static_cast<uint8_t>(units[i]);
      if (width == 2) back[i] = reinterpret_cast<const uint16_t*>(units.data())[i];
      if (width == 4) back[i] = reinterpret_cast<const uint32_t*>(units.data())[i];
    }
    EXPECT_EQ(back, codes) << round;
  }
}

// The escapers find the bytes to escape 16 at a time; every such byte at
// every place of a run, among its neighbours in value, is escaped as a
// byte-at-a-time reading of the rules would.
TEST(JsonText, EscapesEveryMarkedByteWherever) {
  auto escape_one = [](const std::string& text, size_t& i, bool writer) {
    const auto c = static_cast<unsigned char>(text[i]);
    static const char* hex = "0123456789abcdef";
    if (c == '"') return std::string("\\\"");
    if (c == '\\') return std::string("\\\\");
    if (c == '\t') return std::string("\\t");
    if (c == '\n') return std::string("\\n");
    if (c == '\r') return std::string("\\r");
    if (writer && c == '\b') return std::string("\\b");
    if (writer && c == '\f') return std::string("\\f");
    if (c < 0x20) return std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
    const auto next = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    if (c == 0xED && i + 2 < text.size() && next(i + 1) >= 0xA0 && next(i + 1) <= 0xBF &&
        (next(i + 2) & 0xC0) == 0x80) {
      const uint32_t unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      i += 2;
      return std::string("\\u") + hex[(unit >> 12) & 0xF] + hex[(unit >> 8) & 0xF] +
             hex[(unit >> 4) & 0xF] + hex[unit & 0xF];
    }
    return std::string(1, static_cast<char>(c));
  };
  const unsigned char bytes[] = {'a',  'z',  0x00, 0x08, 0x0C, 0x1F, 0x20, 0x21, '"',  '\\', '\t',
                                 '\n', '\r', 0x7F, 0x80, 0xEC, 0xED, 0xEE, 0xA0, 0xBF, 0x9F};
  std::mt19937 random(1213);
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 50, 'x');
    const size_t marks = round < 1000 ? 1 : random() % 6;
    for (size_t k = 0; k < marks && !text.empty(); ++k) {
      text[random() % text.size()] = static_cast<char>(bytes[random() % sizeof bytes]);
    }
    if (round % 3 == 0 && text.size() >= 3) {  // an encoded surrogate, or a near miss
      static const char* threes[] = {"\xED\xA0\x80", "\xED\xBF\xBF", "\xED\x9F\xBF"};
      text.replace(random() % (text.size() - 2), 3, threes[random() % 3]);
    }
    std::string engine, writer;
    for (size_t i = 0; i < text.size(); ++i) {
      size_t j = i;
      engine += escape_one(text, j, false);
      writer += escape_one(text, i, true);
    }
    std::string out = "[";
    append_escaped_content(out, text);
    EXPECT_EQ(out, "[" + engine) << round;
    std::string scratch;
    EXPECT_EQ(escape_string_content(text, scratch), engine) << round;
    out.clear();
    append_json_string(out, text);
    EXPECT_EQ(out, "\"" + writer + "\"") << round;
    // The quick screen sees exactly the bytes it names, and none of the
    // marked bytes it may read past the text's end.
    bool marked = false;
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      marked = marked || u < 0x20 || u == '"' || u == '\\' || u == 0xED;
    }
    EXPECT_TRUE(marked || engine == text) << round;
    const std::string padded = text + std::string(random() % 20, '"');
    EXPECT_EQ(may_need_escape(text, text.data() + text.size()), marked) << round;
    EXPECT_EQ(may_need_escape(std::string_view(padded).substr(0, text.size()),
                              padded.data() + padded.size()),
              marked)
        << round;
  }
}

// Widening a piece at a time, cut wherever utf8_piece_end says, gives the
// units of the whole text for every cut in every width.
TEST(Utf8Text, PiecesWidenAsTheWholeText) {
  for (const std::string& text :
       {std::string("plain ascii text"), std::string("caf\xC3\xA9 \xC3\xA9t\xC3\xA9"),
        std::string("\xE2\x82\xAC"
                    "1 \xE4\xB8\xAD\xC3\xA9"),
        std::string("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z\xF0\x9F\x98\x80")}) {
    const Utf8Measure measure = measure_utf8(text);
    ASSERT_TRUE(measure.valid);
    const int width = utf8_unit_width(measure);
    std::vector<char> whole(measure.code_points * width);
    widen_utf8(text, measure, whole.data());
    for (size_t step = 4; step <= text.size(); ++step) {
      std::vector<char> pieces(whole.size());
      size_t begin = 0;
      size_t units = 0;
      while (begin < text.size()) {
        const size_t end = utf8_piece_end(text, begin + step);
        ASSERT_GT(end, begin) << step;
        units +=
            widen_utf8_piece(text.substr(begin, end - begin), width, pieces.data() + units * width);
        begin = end;
      }
      EXPECT_EQ(units, measure.code_points) << step;
      EXPECT_EQ(pieces, whole) << text << " in pieces of " << step;
    }
  }
}

// has_long_digit_run reads 64-byte blocks, each joined to the one before:
// every run of 18 and 19 digits at every place in texts of up to a block and
// a half (so across the join and into the padded last block), and random
// texts dense with digits, against a count of consecutive digits.
TEST(JsonText, FindsEveryLongDigitRun) {
  auto reference = [](const std::string& text) {
    size_t run = 0;
    for (char c : text) {
      run = (c >= '0' && c <= '9') ? run + 1 : 0;
      if (run >= kLongDigitRun) return true;
    }
    return false;
  };
  for (size_t length = 0; length <= 100; ++length) {
    for (size_t run : {kLongDigitRun - 1, kLongDigitRun}) {
      for (size_t at = 0; at + run <= length; ++at) {
        std::string text(length, 'x');
        for (size_t i = 0; i < run; ++i) text[at + i] = static_cast<char>('0' + (at + i) % 10);
        EXPECT_EQ(has_long_digit_run(text), run >= kLongDigitRun) << length << " " << at;
        // Digits one byte apart on both sides do not join the run.
        if (at >= 2) text[at - 2] = '7';
        if (at + run + 1 < length) text[at + run + 1] = '7';
        EXPECT_EQ(has_long_digit_run(text), run >= kLongDigitRun) << length << " " << at;
      }
    }
  }
  std::mt19937_64 rng(19);
  const std::string others = " .,-e\"x/:";
  for (int round = 0; round < 4000; ++round) {
    const size_t length = rng() % 400;
    const int breaks = 1 + static_cast<int>(rng() % 40);  // a non-digit in about 1/breaks
    std::string text(length, '0');
    for (char& c : text) {
      c = static_cast<int>(rng() % static_cast<uint64_t>(breaks)) == 0
              ? others[rng() % others.size()]
              : static_cast<char>('0' + rng() % 10);
    }
    EXPECT_EQ(has_long_digit_run(text), reference(text)) << text;
  }
}

// Keys that std::hash maps to one value, made as an attacker would: the
// standard library hashes 8-byte blocks as h = (h ^ f(block)) * m with m
// odd, and flipping the top bit of f(block) flips only the top bit of h, so
// two blocks whose f both flip it leave h as it was. Any mix of the chunk
// and its twin gives one std::hash; TextHash tells them apart.
TEST(TextHash, SeparatesKeysThatStdHashCannot) {
  constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
  auto f = [&](uint64_t block) { return shift_mix(block * kMul) * kMul; };
  uint64_t inverse = kMul;  // Newton's iteration: kMul * inverse == 1 mod 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  const uint64_t block = 0x6b63617474615f61;  // "a_attack"
  const uint64_t twin = shift_mix((f(block) ^ (uint64_t{1} << 63)) * inverse) * inverse;
  auto bytes = [](uint64_t value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
  };
  const std::string chunk = bytes(block) + bytes(block);
  const std::string twin_chunk = bytes(twin) + bytes(twin);

  std::vector<std::string> keys;
  for (unsigned mix = 0; mix < 1024; ++mix) {
    std::string key = "profile.";  // 8 bytes: the chunks stay on block bounds
    for (int i = 0; i < 10; ++i) key += (mix >> i & 1) ? twin_chunk : chunk;
    keys.push_back(key);
  }
  const size_t std_hash = std::hash<std::string_view>{}(keys[0]);
  if (std::hash<std::string_view>{}(keys[1023]) != std_hash) {
    GTEST_SKIP() << "this standard library hashes strings otherwise";
  }
  std::set<size_t> text_hashes;
  for (const std::string& key : keys) {
    EXPECT_EQ(std::hash<std::string_view>{}(key), std_hash);
    text_hashes.insert(TextHash{}(key));
  }
  EXPECT_EQ(text_hashes.size(), keys.size());
}

}  // namespace
}  // namespace plyfold
