/*
 * Checks the scanners that turn JSON text into a tape of tokens, each with a kind, an offset and a
 * payload such as a length or the index of the matching bracket. The first tests compare tapes,
 * fault messages, decoded strings and recycled buffers with values written out by hand. The later
 * ones set fast code against a plain version of the same rule: escape masks against a bit loop,
 * block classifiers against a byte loop, and the block scan against the bytewise scan. Those run
 * on random, mutated and boundary-length texts from generators with fixed seeds, so a failing
 * round comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tape/byte_blocks.h"
#include "tape/lexemes.h"
#include "tape/recycled_buffers.h"
#include "tape/tape.h"

namespace plyfold {
namespace {

// Writes a tape as one character per token, so that a test can state the expected tokens as a
// short text.
std::string kinds_of(const StructuralTape& tape) {
  // Indexed by the numeric value of TokenKind, so the characters must stand in the order of that
  // enum. "s" is a string and "v" any other scalar.
  static const char* names = "{}[]s:,v";
  std::string out;
  for (size_t i = 0; i < tape.size(); ++i) out += names[static_cast<int>(tape.kind(i))];
  return out;
}

struct TapeCase {
  const char* text;
  const char* kinds;
};

class TapeBuilds : public ::testing::TestWithParam<TapeCase> {};

TEST_P(TapeBuilds, RecordsTokens) {
  auto tape = build_tape(GetParam().text);
  // Fatal, because value() is read next.
  ASSERT_TRUE(tape.ok()) << tape.error().message;
  EXPECT_EQ(kinds_of(tape.value()), GetParam().kinds);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TapeBuilds,
    ::testing::Values(TapeCase{R"({"a":1,"b":[true,null]})", "{s:v,s:[v,v]}"},
                      TapeCase{" \t\r\n[ 1 , -0.5e+3 , \"x\" ]\n ", "[v,v,s]"},
                      TapeCase{R"(["a\"",1])", "[s,v]"},
                      TapeCase{R"(["\u00e9\/\b\f\n\r\t\\", "\ud800"])", "[s,s]"},
                      TapeCase{"[0, -0, 0.0, 1E5, 1e-0, 123456789012345678901234567890]",
                               "[v,v,v,v,v,v]"},
                      TapeCase{"[\"\x7f caf\xc3\xa9\"]", "[s]"}, TapeCase{"42", "v"},
                      TapeCase{" \"s\" ", "s"}, TapeCase{"[[],{}]", "[[],{}]"}));

struct FaultCase {
  const char* text;
  const char* message;
};

class TapeFaults : public ::testing::TestWithParam<FaultCase> {};

// Each fault with what was expected or found and its place; both scanners
// report the same (the block scan's tests below hold them to each other).
TEST_P(TapeFaults, ReportsStructuralError) {
  // Runs the same expectations through both scanners. The second argument is spelled out because a
  // call through a function pointer has no default arguments.
  for (auto* build : {&build_tape, &build_tape_bytewise}) {
    auto tape = build(GetParam().text, nullptr);
    ASSERT_FALSE(tape.ok());
    EXPECT_EQ(tape.error().kind, ErrorKind::InvalidStructure);
    EXPECT_EQ(tape.error().message, GetParam().message);
    EXPECT_TRUE(tape.error().place.has_value());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(tape.error().suggestion.rfind("Verify your JSON syntax", 0), 0u);
  }
}

// Lines and columns count from 1 and offsets from 0, in bytes: in the three-line case é takes two
// bytes, which puts the last '{' at offset 16. A broken number quotes its whole run but points at
// the byte that breaks it, so `1.2.3` is reported at its second point, offset 4. Something left
// open is reported where it was opened, and the innermost one is named: {"a":[1,2 blames the '['
// at offset 5.
INSTANTIATE_TEST_SUITE_P(
    Texts, TapeFaults,
    ::testing::Values(
        FaultCase{
            R"({"a" 1})",
            "Expected ':' after an object key, found '1' at line 1, column 6 (byte offset 5)"},
        FaultCase{R"({"a":})",
                  "Expected a value after ':', found '}' at line 1, column 6 (byte offset 5)"},
        FaultCase{"{'a':1}",
                  "Expected a string key or '}' after '{', found ''' at line 1, column 2 (byte "
                  "offset 1)"},
        FaultCase{"{a:1}",
                  "Expected a string key or '}' after '{', found 'a' at line 1, column 2 (byte "
                  "offset 1)"},
        FaultCase{"[1,]",
                  "Expected a value after ',' in an array, found ']' at line 1, column 4 (byte "
                  "offset 3)"},
        FaultCase{R"({"k":"v",})",
                  "Expected a string key after ',' in an object, found '}' at line 1, column 10 "
                  "(byte offset 9)"},
        FaultCase{"[1,,2]",
                  "Expected a value after ',' in an array, found ',' at line 1, column 4 (byte "
                  "offset 3)"},
        FaultCase{"[1 2]",
                  "Expected ',' or ']' after an array element, found '2' at line 1, column 4 "
                  "(byte offset 3)"},
        FaultCase{R"({"a":1])",
                  "Expected ',' or '}' after an object member, found ']' at line 1, column 7 "
                  "(byte offset 6)"},
        FaultCase{R"({"a":1} xyz)",
                  "Expected the end of the text after the JSON value, found 'x' at line 1, "
                  "column 9 (byte offset 8)"},
        FaultCase{"{\"a\":1}\n{\"b\":2}",
                  "Expected the end of the text after the JSON value, found '{' at line 2, "
                  "column 1 (byte offset 8)"},
        FaultCase{"[\n  {\"\xc3\xa9\": 1}\n  {}]",
                  "Expected ',' or ']' after an array element, found '{' at line 3, column 3 "
                  "(byte offset 16)"},
        FaultCase{"[True]",
                  "Invalid JSON value: `True` (expected a string, a number, an object, an "
                  "array, true, false or null) at line 1, column 2 (byte offset 1)"},
        FaultCase{"[+1]",
                  "Invalid JSON value: `+1` (expected a string, a number, an object, an array, "
                  "true, false or null) at line 1, column 2 (byte offset 1)"},
        FaultCase{R"({"a":01})",
                  "Invalid number `01`: a number may not start with a 0 followed by more "
                  "digits at line 1, column 7 (byte offset 6)"},
        FaultCase{"[1.]",
                  "Invalid number `1.`: expected a digit after the decimal point at line 1, "
                  "column 4 (byte offset 3)"},
        FaultCase{"[-]",
                  "Invalid number `-`: expected a digit after '-' at line 1, column 3 (byte "
                  "offset 2)"},
        FaultCase{"[1e+]",
                  "Invalid number `1e+`: expected a digit in the exponent at line 1, column 5 "
                  "(byte offset 4)"},
        FaultCase{"[1.2.3]",
                  "Invalid number `1.2.3`: unexpected byte in a number at line 1, column 5 "
                  "(byte offset 4)"},
        FaultCase{"[\"a\tb\"]",
                  "Unescaped control character U+0009 in a string (write it as an escape, such "
                  "as \\n or \\u0009) at line 1, column 4 (byte offset 3)"},
        FaultCase{R"(["a\x"])",
                  "Invalid escape `\\x` in a string (expected \\\" \\\\ \\/ \\b \\f \\n \\r \\t "
                  "or \\u and four hex digits) at line 1, column 4 (byte offset 3)"},
        FaultCase{R"(["\u12"])",
                  "Invalid escape `\\u12\"]` in a string (expected \\\" \\\\ \\/ \\b \\f \\n \\r "
                  "\\t or \\u and four hex digits) at line 1, column 3 (byte offset 2)"},
        FaultCase{"}", "Expected a JSON value, found '}' at line 1, column 1 (byte offset 0)"},
        FaultCase{"[\"\\\xC3\xA9\"]",
                  "Invalid escape `\\\xC3\xA9` in a string (expected \\\" \\\\ \\/ \\b \\f \\n "
                  "\\r \\t or \\u and four hex digits) at line 1, column 3 (byte offset 2)"},
        FaultCase{"[[]",
                  "Unclosed object or array in JSON input: the '[' here is never closed at line "
                  "1, column 1 (byte offset 0)"},
        FaultCase{R"({"a":[1,2)",
                  "Unclosed object or array in JSON input: the '[' here is never closed at line "
                  "1, column 6 (byte offset 5)"},
        FaultCase{R"(["a\")",
                  "Unterminated string in JSON input: the '\"' here is never closed at line 1, "
                  "column 2 (byte offset 1)"},
        FaultCase{" ",
                  "Expected a JSON value, found the end of the text at line 1, column 2 (byte "
                  "offset 1)"}));

// The vector check of common numbers never takes a run that the grammar's
// byte loop rejects, and takes the plain forms it is there for.
TEST(Lexemes, PlainNumberCheckAgreesWithTheGrammar) {
  std::mt19937_64 rng(16);
  const std::string alphabet = "-0123456789.eE+x";
  // Counts the runs the check accepted, so that the test cannot pass with a check that declines
  // everything.
  size_t taken = 0;
  for (int round = 0; round < 200000; ++round) {
    // Lengths from 1 to 34 include some just past 32 bytes.
    std::string run(1 + rng() % 34, ' ');
    // Odd rounds draw from the first 12 characters, which are the minus sign, the digits and the
    // point, so that many runs are plain numbers. Even rounds add exponents, '+' and a stray
    // letter.
    for (char& c : run) c = alphabet[rng() % (round % 2 ? 12 : alphabet.size())];
    // The check is told how many bytes may be read from the start of the view, which can be more
    // than the number itself. The spaces make those bytes really exist, and the view has to point
    // into this padded copy and not into the bare run.
    const std::string padded = run + std::string(32, ' ');
    const std::string_view view(padded.data(), run.size());
    size_t at = 0;
    const bool grammatical = number_fault(view, at) == nullptr;
    // The agreement goes one way. The check may decline a valid number, which the byte loop then
    // handles, but accepting an invalid one would let it onto the tape.
    if (is_plain_number_read(view, padded.size())) {
      ASSERT_TRUE(grammatical) << run;
      ++taken;
    }
  }
  EXPECT_GT(taken, 1000u);
  for (const char* plain : {"0", "-0", "7", "-12.5", "0.25", "1234567890123456",
                            "-65.613616999999977", "12345678901234567890123456789012"}) {
    // Padding by 32 bytes keeps the stated 32 readable even for "0", which is one byte long.
    const std::string padded = std::string(plain) + std::string(32, ' ');
    EXPECT_TRUE(is_plain_number_read(std::string_view(padded.data(), std::strlen(plain)), 32))
        << plain;
    // With too few bytes readable it declines, and the byte loop decides.
    EXPECT_FALSE(is_plain_number_read(std::string_view(padded.data(), std::strlen(plain)), 15));
  }
}

// The tokens are { at 0, the key at 1, the colon at 2, [ at 3, the string at 4, ] at 5 and } at 6.
// Brackets point at each other in both directions.
TEST(Tape, PairsBracketsAndMeasuresStrings) {
  std::string text = R"({"k":["x\\"]})";
  auto tape = build_tape(text);
  ASSERT_TRUE(tape.ok());
  const StructuralTape& t = tape.value();
  EXPECT_EQ(t.matching(0), t.size() - 1);
  EXPECT_EQ(t.matching(t.size() - 1), 0u);
  EXPECT_EQ(t.string_content(text, 1), "k");
  EXPECT_FALSE(t.has_backslash(1));
  // The content is the raw text between the quotes, so the escaped backslash is still two
  // characters. has_backslash() tells a reader whether decoding is needed at all.
  EXPECT_EQ(t.string_content(text, 4), "x\\\\");
  EXPECT_TRUE(t.has_backslash(4));
}

TEST(Tape, WidensPayloadsBeyondTwentyFourBits) {
  // More than 2^24 tokens and a string over 8 MB both walk correctly.
  const size_t count = (size_t{1} << 24) / 2 + 10;
  std::string text = "[";
  text.reserve(count * 2 + 16);
  // Each "1," adds a scalar and a comma. With count = 2^23 + 10 that is 2^24 + 20 tokens, and the
  // brackets and the string bring it to 2^24 + 23.
  for (size_t i = 0; i < count; ++i) text += "1,";
  // 9 MB is 9437184 bytes, more than 2^23 and less than 2^24.
  std::string big(9u << 20, 'x');
  text += "\"" + big + "\"]";
  auto tape = build_tape(text);
  ASSERT_TRUE(tape.ok());
  const StructuralTape& t = tape.value();
  // Guards the test itself: with fewer tokens the indexes would fit in 24 bits and the wide case
  // would not be reached.
  ASSERT_GT(t.size(), size_t{1} << 24);
  EXPECT_EQ(t.matching(0), t.size() - 1);
  EXPECT_EQ(t.matching(t.size() - 1), 0u);
  // The string is the last token but one, just before the closing bracket.
  EXPECT_EQ(t.string_length(t.size() - 2), big.size());
}

// Two million tokens put the partner of the first bracket at index 1999999. A parser that called
// itself for each level would need a million stack frames here.
TEST(Tape, MillionNestedBracketsNeedNoNativeStack) {
  std::string text(1000000, '[');
  text += std::string(1000000, ']');
  auto tape = build_tape(text);
  ASSERT_TRUE(tape.ok());
  EXPECT_EQ(tape.value().matching(0), 1999999u);
}

struct DecodeCase {
  const char* content;
  const char* decoded;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ResolvesEscapes) {
  std::string scratch;
  EXPECT_EQ(decode_string_content(GetParam().content, scratch), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Contents, Decode,
                         ::testing::Values(DecodeCase{"plain", "plain"},
                                           DecodeCase{R"(a\u00e9b)",
                                                      "a\xC3\xA9"
                                                      "b"},
                                           DecodeCase{R"(a\qb)", R"(a\qb)"},
                                           DecodeCase{R"(x\u12)", R"(x\u12)"},
                                           DecodeCase{R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
                                           DecodeCase{R"(\uzzzz)", R"(\uzzzz)"},
                                           DecodeCase{R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
                                           DecodeCase{R"(\ud83d!)", "\xED\xA0\xBD!"},
                                           DecodeCase{"end\\", "end\\"}));

// The block scanner against the byte scanner. -------------------------------

// Escapes read one byte at a time: the definition escaped_bytes must meet.
uint64_t escaped_bytes_reference(uint64_t backslash, uint64_t& carry) {
  uint64_t escaped = 0;
  // A carry from the block before means that it ended in a backslash still waiting for its byte,
  // so bit 0 of this block is escaped.
  bool escaping = carry != 0;
  for (int i = 0; i < 64; ++i) {
    // Tested before the backslash, because an escaped backslash must not start an escape of its
    // own. Backslashes at bits 0, 1 and 2 give escaped bits 1 and 3: the first escapes the second,
    // the third escapes the byte after it.
    if (escaping) {
      escaped |= uint64_t{1} << i;
      escaping = false;
    } else if ((backslash >> i) & 1) {
      escaping = true;
    }
  }
  carry = escaping ? 1 : 0;
  return escaped;
}

// A tape's tokens go back to the thread when it is destroyed, and the next
// tape reuses them: whatever the earlier tape held, the next reads its own.
TEST(RecycledBuffers, TapesReuseTokensAndStartEmpty) {
  std::string large = "[";
  for (int i = 0; i < 20000; ++i) large += "{\"k\":[1,\"s\"]},";
  large += "0]";
  // Small texts follow large ones, so tokens left in a reused buffer would show up as extra
  // characters.
  const std::vector<std::string> texts = {large, "{\"a\":1}", large, "[true]", "{}"};
  std::vector<std::string> first;
  // The temporary tape lives until kinds_of() has returned and is destroyed before the next text
  // is read, which makes its buffer available again.
  for (const std::string& text : texts) first.push_back(kinds_of(build_tape(text).value()));
  for (size_t i = 0; i < texts.size(); ++i) {
    Result<StructuralTape> again = build_tape(texts[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(kinds_of(again.value()), first[i]);
  }
  // Comparing the two passes only shows that they agree with each other. This line ties them to a
  // result known in advance.
  EXPECT_EQ(first[1], "{s:v}");
}

TEST(RecycledBuffers, KeepsTheLargerBuffersBelowTheLimit) {
  // On a thread of its own, whose slots start empty whatever ran before.
  std::thread([] {
    std::string a = take_text_buffer(1 << 20);
    // Leaves text in the buffer, so the test can tell whether recycling clears it.
    a = "left over";
    const size_t capacity = a.capacity();
    recycle_text_buffer(a);
    EXPECT_TRUE(a.empty());
    std::string b = take_text_buffer(1000);  // the kept one fits
    EXPECT_TRUE(b.empty());
    // An equal capacity shows that the request for 1000 bytes was met by the kept buffer and not
    // by a new, smaller one.
    EXPECT_EQ(b.capacity(), capacity);
    std::string c = take_text_buffer(capacity + 1);  // none fits: a new one
    EXPECT_GE(c.capacity(), capacity + 1);
    recycle_text_buffer(b);
    recycle_text_buffer(c);
    // One byte above the limit, so this buffer must not be kept.
    std::string huge = take_text_buffer(kRecycledBytesLimit + 1);
    recycle_text_buffer(huge);  // freed, not kept
    std::string d = take_text_buffer(capacity + 1);
    // A request that b is too small for. The huge buffer would have satisfied it as well, so a
    // capacity below the limit shows that it was not kept.
    EXPECT_LT(d.capacity(), kRecycledBytesLimit);  // c, not the huge one
    recycle_text_buffer(d);

    // Byte buffers move their room with them: a moved-from one has none, so
    // recycling it keeps nothing.
    ByteBuffer bytes = take_byte_buffer(4096);
    ASSERT_NE(bytes.data(), nullptr);
    const char* room = bytes.data();
    ByteBuffer moved = std::move(bytes);
    // Reads the moved-from object on purpose: having no capacity left is part of what ByteBuffer
    // promises here.
    EXPECT_EQ(bytes.capacity(), 0u);
    recycle_byte_buffer(bytes);
    recycle_byte_buffer(moved);
    ByteBuffer again = take_byte_buffer(100);
    // The same address shows that the room itself came back, through the buffer it had been moved
    // to.
    EXPECT_EQ(again.data(), room);
    EXPECT_GE(again.capacity(), 4096u);
    recycle_byte_buffer(again);
  }).join();
}

TEST(ByteBlocks, EscapesAgreeWithTheByteReading) {
  std::mt19937_64 rng(64);
  uint64_t carry = 0;
  uint64_t reference_carry = 0;
  for (int round = 0; round < 200000; ++round) {
    // Sparse, dense and run-heavy masks, chained so that carries cross blocks.
    uint64_t backslash = rng();
    // Combining three random words leaves about one bit in eight set with AND, and about seven in
    // eight with OR in the next line.
    if (round % 3 == 1) backslash &= rng() & rng();
    if (round % 3 == 2) backslash |= rng() | rng();
    // A run of backslashes up to the last bit, whose length decides the carry. A shift of 60 gives
    // four, which pair up and carry nothing, while a shift of 61 gives three and leaves one open
    // for the next block.
    if (round % 7 == 0) backslash = ~uint64_t{0} << (rng() % 64);
    const uint64_t expected = escaped_bytes_reference(backslash, reference_carry);
    ASSERT_EQ(escaped_bytes(backslash, carry), expected) << std::hex << backslash;
    // The carries are compared in each round because they feed the next one. A wrong carry is thus
    // reported in the round that produced it.
    ASSERT_EQ(carry, reference_carry);
  }
}

// Every classifier the CPU can run, not only the one the scan picks.
TEST(ByteBlocks, ClassifierAgreesWithTheByteLoop) {
  std::mt19937_64 rng(65);
  // Besides the characters of JSON's syntax this holds near misses that a lookup on part of a byte
  // could confuse with them: 0xfb and 0xdb are '{' and '[' with the top bit set, 0xa0 is a space
  // with it, and '|' differs from the backslash in one bit.
  const std::string alphabet =
      "\"\\ \t\n\r{}[]:,;/|\x0c\x1a\x0b\x7b\x5b\xfb\xdb\x80\xa0"
      "aZ09 ";
  // Nine blocks, an odd number, so that a classifier working on two or more blocks at a time also
  // meets a remainder.
  std::string bytes(64 * 9, ' ');
  for (int round = 0; round < 2000; ++round) {
    for (char& c : bytes) {
      // Odd rounds use the alphabet above and even rounds arbitrary bytes, among which syntax
      // characters are rare.
      c = round % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    }
    ByteBlockMasks slow[9];
    classify_blocks_bytewise(bytes.data(), 9, slow);
    for (const auto& [name, classify] : available_classifiers()) {
      ByteBlockMasks fast[9];
      classify(bytes.data(), 9, fast);
      for (int b = 0; b < 9; ++b) {
        ASSERT_EQ(fast[b].quote, slow[b].quote) << name;
        ASSERT_EQ(fast[b].backslash, slow[b].backslash) << name;
        ASSERT_EQ(fast[b].space, slow[b].space) << name;
        ASSERT_EQ(fast[b].structural, slow[b].structural) << name;
        ASSERT_EQ(fast[b].control, slow[b].control) << name;
      }
    }
  }
}

// Both scanners on one text: the same tokens with the same payloads (wide
// ones through the accessors), or the same error.
void expect_same_tape(const std::string& text) {
  auto blocks = build_tape(text);
  auto bytes = build_tape_bytewise(text);
  // Fatal, since the code below reads either both errors or both values.
  ASSERT_EQ(blocks.ok(), bytes.ok()) << text;
  if (!bytes.ok()) {
    EXPECT_EQ(blocks.error().kind, bytes.error().kind) << text;
    EXPECT_EQ(blocks.error().message, bytes.error().message) << text;
    return;
  }
  const StructuralTape& a = blocks.value();
  const StructuralTape& b = bytes.value();
  ASSERT_EQ(a.size(), b.size()) << text;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].offset, b[i].offset) << text;
    // Compares the packed word as it is stored. The accessors below then check what a reader of
    // the tape gets out of it.
    ASSERT_EQ(a[i].word, b[i].word) << text;
    // Each accessor fits certain kinds of token, so the kind picks the one to call. Colons and
    // commas have none to compare, and the default case covers the four brackets.
    switch (a.kind(i)) {
      case TokenKind::String: ASSERT_EQ(a.string_length(i), b.string_length(i)); break;
      case TokenKind::Scalar: ASSERT_EQ(a.scalar_length(i), b.scalar_length(i)); break;
      case TokenKind::Colon:
      case TokenKind::Comma: break;
      default: ASSERT_EQ(a.matching(i), b.matching(i)); break;
    }
  }
}

// Texts built from JSON's pieces, valid and broken, with runs long enough to
// cross 64-byte blocks, strings full of escapes and backslashes outside them.
std::string random_json_like(std::mt19937_64& rng) {
  // Complete tokens stand beside halves such as a lone quote, a lone backslash or a cut escape.
  // Joined at random, a quote can open or close a string anywhere, so the same piece lands inside
  // strings in one text and outside them in another.
  static const char* pieces[] = {
      "{",
      "}",
      "[",
      "]",
      ":",
      ",",
      " ",
      "\n",
      "\t  ",
      "\"",
      "\\",
      "\\\\",
      "\\\"",
      "\"key\"",
      "\"a\\\"b\"",
      "\"\\u00e9\"",
      "1",
      "-2.5e3",
      "true",
      "false",
      "null",
      "tru",
      "x",
      "\xc3\xa9",
      "\"\xf0\x9f\x98\x80\"",
      "0123456789012345678901234567890",
      "\"long string long string long string long string long string\"",
      "\r",
      "\x01",
      "\\x",
      "\\u12",
      "\\ud800",
      "01",
      "1.",
      "-",
      "1e+",
      ".5",
      "                                                                 "};
  std::string text;
  const size_t count = 1 + rng() % 60;
  for (size_t i = 0; i < count; ++i) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return text;
}

TEST(BlockScan, AgreesWithTheByteScanOnGeneratedTexts) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 60000; ++round) {
    std::string text = random_json_like(rng);
    // Replaces the random text, which is seldom valid, with a document both scanners should
    // accept. The 0 to 69 leading spaces move its tokens across the edge of a 64-byte block.
    if (round % 5 == 0) {
      // A valid document shifted across the block boundaries.
      text = std::string(rng() % 70, ' ') + R"({"a":[1,2,{"b":"c\"d"}],"e":null,"f":"\\"})";
    }
    // A fatal failure in the helper returns only from the helper. This wrapper ends the test at
    // the first text that differs.
    ASSERT_NO_FATAL_FAILURE(expect_same_tape(text));
  }
}

TEST(BlockScan, AgreesWithTheByteScanOnMutatedDocuments) {
  // Holds escaped quotes, an escaped backslash right before a closing quote, a surrogate pair, and
  // empty and nested containers, so that a single edit can change the meaning of much of the text
  // after it.
  const std::string document =
      R"({"user":{"id":17,"name":"A \"quoted\" name","tags":["x","y\\"],"score":-1.5e-3,)"
      R"("ok":true,"none":null,"text":"caf\u00e9 \ud83d\ude00 line\nbreak","nested":[[[]],{}]}})";
  std::mt19937_64 rng(11);
  // Characters that open, close, separate or escape something, along with a space, a letter and a
  // digit.
  const std::string replacements = "\"\\{}[]:, x1";
  for (int round = 0; round < 30000; ++round) {
    std::string text = document;
    if (round % 3 == 0) text = std::string(rng() % 64, ' ') + text;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = replacements[rng() % replacements.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, replacements[rng() % replacements.size()]); break;
      }
      // Keeps the text non-empty, because the next edit takes a remainder by its size and a
      // remainder by zero is undefined.
      if (text.empty()) text.push_back(' ');
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_tape(text));
  }
}

TEST(BlockScan, AgreesWithTheByteScanOnLongRuns) {
  // Strings, scalars and whitespace that span many blocks, and wide payloads.
  for (size_t length : {63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
    const std::string run(length, '7');
    expect_same_tape("[" + run + "]");
    expect_same_tape("[" + run);
    expect_same_tape("[\"" + std::string(length, 'a') + "\"]");
    // Whether the closing quote counts depends on the length. 64 backslashes pair up and the
    // string ends, while 63 leave one that escapes the quote, so the string is never closed.
    expect_same_tape("[\"" + std::string(length, '\\') + "\"]");
    expect_same_tape("[\"" + std::string(length, 'a') + "\\");
    expect_same_tape(std::string(length, ' ') + "[1," + std::string(length, ' ') + "]");
  }
  // Over 2^23 bytes, so the length is also compared for a string whose payload is wide.
  expect_same_tape("[\"" + std::string(size_t{9} << 20, 'a') + "\"]");
  // A string after the root value, or ending the text in a backslash, at
  // every place around the block boundaries: the grammar's fault at its
  // opening quote comes before any fault inside it.
  for (size_t length = 0; length <= 130; ++length) {
    for (const char* tail : {"\"\\", "\"a\\", "\"\\u12", "\"\x01", "\"a"}) {
      const std::string digits(length, '2');
      const std::string letters(length, 'a');
      for (const std::string* body : {&digits, &letters}) {
        // On its own the body is a complete number or an invalid word, so the quote that follows
        // is already a fault. With length 0 the tail is itself the root value.
        std::string text = *body;
        text += tail;
        expect_same_tape(text);
        // With a prefix the same tail means something else. After "[" the digits are an array
        // element followed by a stray string, and after "[\"" the letters are inside a string that
        // the tail's quote closes, which leaves the rest of the tail outside.
        text.insert(0, body == &digits ? "[" : "[\"");
        expect_same_tape(text);
      }
    }
  }
}

}  // namespace
}  // namespace plyfold
