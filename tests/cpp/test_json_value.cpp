/*
 * Feeds JSON text through the value reader and writer and compares what comes back, then checks
 * the text form of doubles. Tables of NumberCase drive ReadNumber, which sends each text through
 * reread; since reread turns a failure into a string too, one equality check covers both outcomes.
 * The surrogate test uses the same helper. The last two tests call the double writers directly,
 * first on fixed pairs, then on random bit patterns that are also compared with
 * number_to_json_text.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "convert/numbers.h"
#include "tape/json_text.h"
#include "tape/json_value.h"

namespace plyfold {
namespace {

// The compact text the value reads back as, or "E001 " and the reader's
// message without its position.
std::string reread(const std::string& text) {
  auto value = read_json_value(text);
  if (!value.ok()) {
    const std::string& message = value.error().message;
    // If the message holds no " at line ", find gives npos and substr keeps the whole message.
    return std::string(error_code(value.error().kind)) + " " +
           message.substr(0, message.find(" at line "));
  }
  std::string out;
  write_json_value(out, value.value());
  return out;
}

struct NumberCase {
  const char* name;
  std::string text;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NumberCase. It prints the name instead of the raw object.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores here, and a name may occur once per
// instantiation. "saturated_exponent" can be in both tables because their prefixes differ.
std::string case_name(const ::testing::TestParamInfo<NumberCase>& info) { return info.param.name; }

class ReadNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, GivesNearestDoubleOrRangeError) {
  EXPECT_EQ(reread(GetParam().text), GetParam().expected);
}

const std::string kTooBig = "E001 Number is bigger than the maximum value of its type";

// The largest double is about 1.7976931348623157e308. The text ending in 3158 lies below the
// halfway point to the next step, so it rounds down to that double, while 3159 lies above it and
// is an error. Integers that fit no 64-bit type become doubles: 18446744073709551616 is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Overflow, ReadNumber,
    ::testing::Values(
        NumberCase{"exponent", "1e999", kTooBig}, NumberCase{"negative", "-1e400", kTooBig},
        NumberCase{"just_past_largest", "1.7976931348623159e308", kTooBig},
        NumberCase{"saturated_exponent", "-1e99999999999999999999", kTooBig},
        NumberCase{"long_integer", std::string("1").append(400, '0'), kTooBig},
        NumberCase{"long_integer_part", std::string("-1").append(320, '0').append(".5"), kTooBig},
        NumberCase{"inside_array", "[1,1e999]", kTooBig},
        NumberCase{"rounds_down_to_largest", "1.7976931348623158e308", "1.7976931348623157e+308"},
        NumberCase{"integer_past_64_bits", "18446744073709551616", "1.8446744073709552e+19"},
        NumberCase{"negative_past_64_bits", "-9223372036854775809", "-9.223372036854776e+18"}),
    case_name);

// Below the normal range the nearest double is a subnormal or zero, never
// an error.
INSTANTIATE_TEST_SUITE_P(
    Underflow, ReadNumber,
    ::testing::Values(
        NumberCase{"to_zero", "1e-400", "0.0"}, NumberCase{"to_negative_zero", "-1e-400", "-0.0"},
        NumberCase{"saturated_exponent", "1e-99999999999999999999", "0.0"},
        NumberCase{"long_fraction", std::string("0.").append(400, '0').append("1"), "0.0"},
        NumberCase{"just_below_half_of_smallest", "2.4703282292062327e-324", "0.0"},
        NumberCase{"just_above_half_of_smallest", "2.4703282292062328e-324", "5e-324"},
        NumberCase{"long_tail_below_half",
                   std::string("2.4703282292062327").append(1200, '0').append("1e-324"), "0.0"},
        NumberCase{"smallest", "5e-324", "5e-324"},
        NumberCase{"subnormal", "-1.5e-320", "-1.5e-320"},
        NumberCase{"subnormal_from_fraction", "0.0001e-306", "1e-310"},
        NumberCase{"subnormal_from_integer_part", "12345e-314", "1.2345e-310"},
        NumberCase{"largest_subnormal_region", "2.2250738585072011e-308", "2.225073858507201e-308"},
        NumberCase{"smallest_normal", "2.2250738585072014e-308", "2.2250738585072014e-308"},
        NumberCase{"normal_below_1e_307", "9.99e-308", "9.99e-308"},
        NumberCase{"normal_at_1e_307", "1e-307", "1e-307"},
        NumberCase{"inside_array", "[1e-400,5e-324]", "[0.0,5e-324]"},
        NumberCase{"zero_with_huge_exponent", "0e99999999999999999999", "0.0"},
        NumberCase{"negative_zero", "-0.000e-5", "-0.0"}),
    case_name);

// Surrogate escapes: a pair is one character; a lone one (high or low, at the
// end or before another escape) is kept and written back as it came, as the
// tape's decoder keeps it.
TEST(ReadString, KeepsLoneSurrogatesAndJoinsPairs) {
  EXPECT_EQ(reread(R"("\ud83d\ude00")"), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(reread(R"("\ud800")"), R"("\ud800")");
  EXPECT_EQ(reread(R"("\udc00x")"), R"("\udc00x")");
  EXPECT_EQ(reread(R"("\ud800\u0041")"), R"("\ud800A")");
  EXPECT_EQ(reread(R"("\ud800\ud800\udc00")"), "\"\\ud800\xF0\x90\x80\x80\"");
  // After the lone surrogate the next escape has two hex digits, then the closing quote, and the
  // text ends before four characters are read.
  EXPECT_EQ(reread(R"("\ud800\u00")"), "E001 EOF while parsing");
  auto placed = read_json_value("\n  [1,]");
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().message.substr(placed.error().message.find(" at line ")),
            " at line 2, column 6 (byte offset 6)");
}

TEST(JsonDouble, WritesTheShortestFormWithAPointOrAnExponent) {
  // Plain digits are used up to 1e15 and down to 1e-5; 1e16 and 1e-6 switch to an exponent.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself is already ...992.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-1.25e-7, "-1.25e-7"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-5e-324, "-5e-324"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_json_double(out, value);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonDouble, ReadsBackAndAgreesWithNumberConversion) {
  // Random bit patterns: every finite double reads back exactly, and the
  // conversion's writer gives the same text wherever it does not write an
  // integer (it writes integers of the int64 and uint64 ranges without a point).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // JSON has no text for NaN or infinity, and == could not tell -0.0 from 0.0; the table above
    // covers both zeros.
    if (!std::isfinite(value) || value == 0) continue;
    JsonDoubleBuffer buffer;
    const std::string_view text = format_json_double(value, buffer);
    double back = 0;
    // The ASSERT forms end the test at the first bad value instead of reporting up to 200000 of
    // them.
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc());
    ASSERT_EQ(back, value) << text;
    const auto converted = number_to_json_text(value);
    ASSERT_TRUE(converted.has_value());
    // The upper bound is exclusive because the largest uint64 is 2^64 - 1; the lower one is
    // inclusive because -2^63 is itself an int64.
    const bool integer_in_range = value == std::trunc(value) && value >= -0x1p63 && value < 0x1p64;
    if (integer_in_range) continue;
    ASSERT_EQ(converted->view(), text);
  }
}

}  // namespace
}  // namespace plyfold
