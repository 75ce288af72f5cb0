#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tape/json_value.h"

namespace plyfold {
namespace {

// The compact text the value reads back as, or "E001 " and the reader's
// message without its position.
std::string reread(const std::string& text) {
  auto value = read_json_value(text);
  if (!value.ok()) {
    const std::string& message = value.error().message;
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

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<NumberCase>& info) { return info.param.name; }

class ReadNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, GivesNearestDoubleOrRangeError) {
  EXPECT_EQ(reread(GetParam().text), GetParam().expected);
}

const std::string kTooBig = "E001 Number is bigger than the maximum value of its type";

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

}  // namespace
}  // namespace plyfold
