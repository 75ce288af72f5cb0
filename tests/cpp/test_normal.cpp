/*
 * Runs whole documents through normal_document under many settings and compares the output text or
 * the error message. normal_with builds the configuration, lets a Tweak change it, and folds
 * success and failure into one string, so each table row needs just an input, an expected text and
 * a tweak. The rows pin down the order in which key rules, value rules, conversion and filters
 * act. Further tests compare the plain and general paths, check error kinds, and try the size
 * limit and a million levels of nesting.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "engine/resolved_config.h"
#include "transform/normal.h"

namespace plyfold {
namespace {

using Tweak = std::function<void(Config&)>;

// The tweak must run before ResolvedConfig is built, since the resolved form is made from the
// finished settings. A failure comes back as "ERROR " plus the message; the error kind is lost
// here, so NormalErrors checks it separately.
std::string normal_with(const std::string& text, const Tweak& tweak) {
  Config config = default_config();
  config.mode = OperationMode::Normal;
  tweak(config);
  ResolvedConfig resolved(config);
  auto result = normal_document(text, resolved);
  return result.ok() ? result.value() : "ERROR " + result.error().message;
}

void no_change(Config&) {}
void collisions(Config& c) { c.handle_key_collision = true; }
void lowercase(Config& c) { c.lowercase_keys = true; }
void drop_nulls(Config& c) { c.remove_nulls = true; }
// Zero, false and a string holding one space are not empty for these four filters, as the
// all_filters row shows.
void all_filters(Config& c) {
  c.remove_empty_strings = c.remove_nulls = true;
  c.remove_empty_objects = c.remove_empty_arrays = true;
}

// The text fields are plain pointers, which is enough because the rows use string literals; an
// input with an embedded zero byte would be cut short there.
struct NormalCase {
  const char* name;
  const char* input;
  const char* expected;
  Tweak tweak;
};

class Normal : public ::testing::TestWithParam<NormalCase> {};

TEST_P(Normal, GivesExpectedText) {
  EXPECT_EQ(normal_with(GetParam().input, GetParam().tweak), GetParam().expected);
}

std::string case_name(const ::testing::TestParamInfo<NormalCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    ShapeAndText, Normal,
    ::testing::Values(
        NormalCase{"shape_kept", R"({"a":{"b":[1,{"c":2}]}})", R"({"a":{"b":[1,{"c":2}]}})",
                   no_change},
        NormalCase{"structure_compacted_values_as_written",
                   " { \"a\" : [ 1.50 , 1e3 , true ] ,\n\"b\" : \"x\\ty\" } ",
                   R"({"a":[1.50,1e3,true],"b":"x\ty"})", no_change},
        NormalCase{"escaped_key_plain", R"({"caf\u00e9":1})", R"({"caf\u00e9":1})", no_change},
        NormalCase{"escaped_key_general", R"({"caf\u00e9":1,"q\"":2})",
                   "{\"caf\xC3\xA9\":1,\"q\\\"\":2}", lowercase},
        NormalCase{"empty_key", R"({"":{"":1}})", R"({"":{"":1}})", collisions},
        NormalCase{"repeated_keys_kept_in_order", R"({"a":1,"b":2,"a":3})",
                   R"({"a":1,"b":2,"a":3})", no_change},
        NormalCase{"trailing_text_rejected", "{\"a\":1} trailing",
                   "ERROR Expected the end of the text after the JSON value, found 't' at line 1, "
                   "column 9 (byte offset 8)",
                   no_change},
        NormalCase{"mismatched_closer_rejected", R"({"a":[1}])",
                   "ERROR Expected ',' or ']' after an array element, found '}' at line 1, "
                   "column 8 (byte offset 7)",
                   no_change}),
    case_name);

// Replacement sees the key as written, lowercasing follows, and exclusion is matched against the
// lowercased key. Collisions are also judged after lowercasing: "A" and "a" merge into [1,2] when
// collision handling is on, and otherwise stay as two members with the same key.
INSTANTIATE_TEST_SUITE_P(
    KeyRules, Normal,
    ::testing::Values(
        NormalCase{"replace_then_lowercase", R"({"User_Name":"x"})", R"({"name":"x"})",
                   [](Config& c) {
                     // The r'...' form is a regular expression. User_Name first becomes Name, and
                     // only then name; lowercased first, it would no longer match ^User_.
                     c.key_replacements.push_back({"r'^User_'", ""});
                     c.lowercase_keys = true;
                   }},
        NormalCase{"replacement_sees_key_as_written", R"({"Key":1,"key":2})", R"({"x":1,"key":2})",
                   [](Config& c) {
                     // "Key" becomes "X" and then "x", while "key" does not match and stays. If
                     // lowercasing ran first, neither key would match.
                     c.key_replacements.push_back({"Key", "X"});
                     c.lowercase_keys = true;
                   }},
        NormalCase{"lowercase_repeats_key", R"({"A":1,"a":2})", R"({"a":1,"a":2})", lowercase},
        NormalCase{"lowercase_collides", R"({"A":1,"a":2})", R"({"a":[1,2]})",
                   [](Config& c) { c.lowercase_keys = c.handle_key_collision = true; }},
        NormalCase{"lowercase_unicode_letters",
                   "{\"\xC3\x84"
                   "B\":1}",
                   "{\"\xC3\xA4"
                   "b\":1}",
                   lowercase},
        NormalCase{"lowercase_final_sigma", "{\"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\":1}",
                   "{\"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\":1}", lowercase},
        NormalCase{"exclusion_drops_whole_value", R"({"internal":{"a":[1,{"b":2}]},"b":2})",
                   R"({"b":2})", [](Config& c) { c.key_exclusions.push_back("internal"); }},
        NormalCase{"exclusion_sees_decoded_key_plain", R"({"a\u0062":1,"c":2})", R"({"c":2})",
                   [](Config& c) { c.key_exclusions.push_back("ab"); }},
        NormalCase{"exclusion_sees_final_key_general", R"({"Secret":1,"c":{"SECRET":2}})",
                   R"({"c":{}})",
                   [](Config& c) {
                     // "Secret" and "SECRET" both turn into "secret" and are dropped with their
                     // values. The object under "c" stays as {} because no filter for empty
                     // objects is on.
                     c.lowercase_keys = true;
                     c.key_exclusions.push_back("secret");
                   }},
        NormalCase{"exclusion_not_applied_to_array_elements", R"(["internal",{"internal":1}])",
                   R"(["internal",{}])",
                   [](Config& c) { c.key_exclusions.push_back("internal"); }}),
    case_name);

// Values of a repeated key are gathered in an array at the place of its first occurrence, in input
// order: {"a":1,"b":2,"a":3} gives "a":[1,3] ahead of "b". Array values are not flattened into the
// group, and a key that occurs once in its object is not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Collisions, Normal,
    ::testing::Values(
        NormalCase{"group_at_first_position", R"({"a":1,"b":2,"a":3})", R"({"a":[1,3],"b":2})",
                   collisions},
        NormalCase{"group_of_containers", R"({"a":{"x":1},"b":2,"a":[3,{"y":4}]})",
                   R"({"a":[{"x":1},[3,{"y":4}]],"b":2})", collisions},
        NormalCase{"group_all_dropped_leaves_no_key", R"({"a":null,"b":1,"a":null})", R"({"b":1})",
                   [](Config& c) { c.handle_key_collision = c.remove_nulls = true; }},
        NormalCase{"group_alone_all_dropped", R"({"a":null,"a":null})", "{}",
                   [](Config& c) { c.handle_key_collision = c.remove_nulls = true; }},
        NormalCase{"group_partly_dropped", R"({"a":null,"b":1,"a":2,"a":""})", R"({"a":[2],"b":1})",
                   [](Config& c) {
                     // Of the three values null, 2 and "" just 2 survives, yet the result is [2]
                     // and not a bare 2: the key was repeated in the input, so the array stays.
                     c.handle_key_collision = c.remove_nulls = c.remove_empty_strings = true;
                   }},
        NormalCase{"group_of_empty_containers", R"({"k":{},"K":[]})", R"({"k":[{},[]]})",
                   [](Config& c) { c.lowercase_keys = c.handle_key_collision = true; }},
        NormalCase{"group_cascade", R"({"k":{"a":null},"K":[null],"z":0})", R"({"z":0})",
                   [](Config& c) {
                     // Both values empty from the inside: {"a":null} turns into {} and [null] into
                     // [], and each is then dropped. The group has nothing left, so its key
                     // disappears as well and only "z" remains.
                     all_filters(c);
                     c.lowercase_keys = c.handle_key_collision = true;
                   }},
        NormalCase{"groups_in_nested_objects", R"([{"a":1,"a":{"b":1,"b":2}},{"a":3}])",
                   R"([{"a":[1,{"b":[1,2]}]},{"a":3}])", collisions},
        NormalCase{"replacement_makes_group", R"({"User_n":"J","Admin_n":"","Guest_n":"B"})",
                   R"({"n":["J","B"]})",
                   [](Config& c) {
                     // The three replacements turn User_n, Admin_n and Guest_n into the same key
                     // n. The empty value of Admin_n is dropped, which leaves ["J","B"].
                     c.key_replacements.push_back({"User_", ""});
                     c.key_replacements.push_back({"Admin_", ""});
                     c.key_replacements.push_back({"Guest_", ""});
                     c.remove_empty_strings = c.handle_key_collision = true;
                   }}),
    case_name);

// Removal works from the inside out, so a container emptied by a filter can be removed in turn: in
// [[{}]] the object goes first, then the array around it, then the outer one with its key "c". The
// root is the exception and stays as {} or [] however empty it gets. Commas must close up when the
// first, a middle or the last item is dropped.
INSTANTIATE_TEST_SUITE_P(
    Filters, Normal,
    ::testing::Values(
        NormalCase{"all_filters", R"({"a":"","b":null,"c":{},"d":[],"e":0,"f":false,"g":" "})",
                   R"({"e":0,"f":false,"g":" "})", all_filters},
        NormalCase{"nulls_leave_empty_object", R"({"a":{"b":null}})", R"({"a":{}})", drop_nulls},
        NormalCase{"cascade_to_root", R"({"a":{"b":null},"c":[[{}]]})", "{}", all_filters},
        NormalCase{"array_cascade", R"({"a":[null,null],"b":1})", R"({"b":1})",
                   [](Config& c) { c.remove_nulls = c.remove_empty_arrays = true; }},
        NormalCase{"array_elements_close_up", R"([null,1,null,2,null])", "[1,2]", drop_nulls},
        NormalCase{"members_close_up", R"({"a":null,"b":1,"c":null})", R"({"b":1})", drop_nulls},
        NormalCase{"root_object_kept", "{ }", "{}", all_filters},
        NormalCase{"root_array_kept", "[]", "[]", all_filters},
        NormalCase{"emptied_root_array_kept", R"([[],{},null,""])", "[]", all_filters},
        NormalCase{"empties_kept_without_filters", R"({"a":{},"b":[],"c":"","d":null})",
                   R"({"a":{},"b":[],"c":"","d":null})", no_change},
        NormalCase{"string_null_not_a_null", R"({"a":"null","b":"0"})", R"({"a":"null","b":"0"})",
                   all_filters}),
    case_name);

// Replacement comes first, then exclusion, and the empty filters see what is left. Strings are
// matched in decoded form, while other scalars are matched as written, so excluding 1e3 leaves
// 1000 in place.
INSTANTIATE_TEST_SUITE_P(
    ValueRules, Normal,
    ::testing::Values(
        NormalCase{"replacement_to_empty_dropped", R"({"a":"x","b":"y"})", R"({"b":"y"})",
                   [](Config& c) {
                     // "x" is not empty in the input; it is dropped because the filter looks at
                     // the replaced text.
                     c.value_replacements.push_back({"x", ""});
                     c.remove_empty_strings = true;
                   }},
        NormalCase{"replacement_to_empty_kept", R"({"a":"x"})", R"({"a":""})",
                   [](Config& c) {
                     c.value_replacements.push_back({"x", ""});
                   }},
        NormalCase{"replaced_value_escaped", R"({"s":"a\"b\u0008"})", R"({"s":"a\"c\u0008"})",
                   [](Config& c) {
                     c.value_replacements.push_back({"b", "c"});
                   }},
        NormalCase{"untouched_value_keeps_escapes", R"({"s":"a\u0041\/"})", R"({"s":"a\u0041\/"})",
                   [](Config& c) {
                     c.value_replacements.push_back({"zz", "c"});
                   }},
        NormalCase{"keys_never_replaced_as_values", R"({"x":"x"})", R"({"x":"y"})",
                   [](Config& c) {
                     c.value_replacements.push_back({"x", "y"});
                   }},
        NormalCase{"exclusion_of_scalar_as_written", R"([1e3,1000,true])", "[1000,true]",
                   [](Config& c) { c.value_exclusions.push_back("1e3"); }},
        NormalCase{"exclusion_of_decoded_string", R"({"a":"x\ty","b":"z"})", R"({"b":"z"})",
                   [](Config& c) { c.value_exclusions.push_back("x\ty"); }},
        NormalCase{"exclusion_after_replacement", R"({"a":"ab","b":"c"})", R"({"b":"c"})",
                   [](Config& c) {
                     // "ab" becomes "zzb", which the exclusion then matches. In the opposite order
                     // "ab" would pass the exclusion and stay.
                     c.value_replacements.push_back({"a", "zz"});
                     c.value_exclusions.push_back("zzb");
                   }},
        NormalCase{"exclusion_cascades", R"({"a":{"b":"secret"}})", "{}",
                   [](Config& c) {
                     // Excluding "secret" empties the object under "a", which is then removed too;
                     // the root remains as {}.
                     c.value_exclusions.push_back("secret");
                     c.remove_empty_objects = true;
                   }}),
    case_name);

void convert_all(Config& c) {
  c.conversion.convert_nulls = c.conversion.convert_booleans = true;
  c.conversion.convert_numbers = c.conversion.convert_dates = true;
}

// Conversion applies to string values, including a string that is the whole document. Values that
// are already numbers or null pass through as written, so 1.50 keeps its last zero even with all
// conversions on.
INSTANTIATE_TEST_SUITE_P(
    Conversion, Normal,
    ::testing::Values(
        NormalCase{"numbers_converted", R"({"n":"42","s":"x","k":["7"]})",
                   R"({"n":42,"s":"x","k":[7]})",
                   [](Config& c) { c.conversion.convert_numbers = true; }},
        NormalCase{"converted_null_dropped", R"({"a":"N/A","b":"1"})", R"({"b":"1"})",
                   [](Config& c) { c.conversion.convert_nulls = c.remove_nulls = true; }},
        NormalCase{"converted_null_cascades", R"({"a":{"b":"null"}})", "{}",
                   [](Config& c) {
                     // The string "null" first becomes a real null, which the null filter can then
                     // drop; that leaves {} under "a" for the object filter.
                     c.conversion.convert_nulls = true;
                     c.remove_nulls = c.remove_empty_objects = true;
                   }},
        NormalCase{"conversion_after_replacement", R"({"a":"x42","b":"xyes"})",
                   R"({"a":42,"b":true})",
                   [](Config& c) {
                     // The replacement runs before conversion: "x42" becomes "42" and then the
                     // number 42, and "xyes" becomes "yes" and then true. Neither string would
                     // convert with its x.
                     convert_all(c);
                     c.value_replacements.push_back({"x", ""});
                   }},
        NormalCase{"exclusion_sees_converted_text", R"({"a":"42","b":"42x"})", R"({"b":"42x"})",
                   [](Config& c) {
                     c.conversion.convert_numbers = true;
                     // The anchors matter: "42x" does not convert and must not match, while an
                     // unanchored 42 would drop it as well.
                     c.value_exclusions.push_back("r'^42$'");
                   }},
        NormalCase{"scalars_not_converted", R"({"a":1.50,"b":null})", R"({"a":1.50,"b":null})",
                   convert_all},
        NormalCase{"bare_string_converted", R"( "42" )", "42", convert_all},
        NormalCase{"bare_string_unconverted_kept", R"("xA")", R"("xA")", convert_all}),
    case_name);

// Text that is empty or all whitespace comes back unchanged, with no error. A bare value loses the
// whitespace around it, and the filters leave it alone even if it is null or "", since removing it
// would leave no document.
INSTANTIATE_TEST_SUITE_P(
    BareAndMalformed, Normal,
    ::testing::Values(NormalCase{"empty_text", "", "", no_change},
                      NormalCase{"whitespace_unchanged", " \t\n ", " \t\n ", all_filters},
                      NormalCase{"bare_number_trimmed", " 1.50 ", "1.50", all_filters},
                      NormalCase{"bare_literal", "null", "null", all_filters},
                      NormalCase{"bare_text_rejected", "hello",
                                 "ERROR Invalid JSON value: `hello` (expected a string, a number, "
                                 "an object, an array, true, false or null) at line 1, column 1 "
                                 "(byte offset 0)",
                                 no_change},
                      NormalCase{"bare_string_kept", R"( "a\u0041" )", R"("a\u0041")",
                                 [](Config& c) {
                                   c.value_replacements.push_back({"zz", "y"});
                                 }},
                      NormalCase{"bare_string_replaced", R"("a\u0041b")", R"("aAc")",
                                 [](Config& c) {
                                   c.value_replacements.push_back({"b", "c"});
                                 }},
                      NormalCase{"bare_empty_string_not_filtered", R"("")", R"("")", all_filters},
                      NormalCase{"key_without_value", R"({"a":})",
                                 "ERROR Expected a value after ':', found '}' at line 1, column 6 "
                                 "(byte offset 5)",
                                 no_change},
                      NormalCase{"scalar_after_space", "[1 2]",
                                 "ERROR Expected ',' or ']' after an array element, found '2' at "
                                 "line 1, column 4 (byte offset 3)",
                                 no_change}),
    case_name);

// Documents whose keys no rule changes come out the same on both paths.
class NormalPaths : public ::testing::TestWithParam<const char*> {};

// Collision handling selects the general path here. None of the documents repeats a key within one
// object, so the setting itself cannot change the output, and a difference means that the two
// paths disagree. New documents must keep to that.
TEST_P(NormalPaths, PlainAndGeneralAgree) {
  for (const Tweak& filters : {Tweak(no_change), Tweak(all_filters)}) {
    std::string plain = normal_with(GetParam(), filters);
    std::string general = normal_with(GetParam(), [&](Config& c) {
      filters(c);
      c.handle_key_collision = true;
    });
    EXPECT_EQ(plain, general);
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, NormalPaths,
                         ::testing::Values(R"({"a":{"b":[1,{"c":2,"d":null}]},"e":""})",
                                           R"([{"a":[]},{},[[null]],"x",{"b":{"c":{}}}])",
                                           R"({"a":{"b":{"c":{"d":[null,{}]}}},"z":1})"));

struct ErrorCase {
  const char* input;
  ErrorKind kind;
  const char* message;
};

class NormalErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NormalErrors, ReportsError) {
  EXPECT_EQ(normal_with(GetParam().input, no_change), std::string("ERROR ") + GetParam().message);
  Config config = default_config();
  ResolvedConfig resolved(config);
  // The document is run a second time because normal_with returns text alone, without the error
  // kind.
  EXPECT_EQ(normal_document(GetParam().input, resolved).error().kind, GetParam().kind);
}

// Unclosed containers and strings are reported at their opening character: in {"a":"x} that is the
// second value quote's place, byte 5. A malformed number has the kind JsonParse and not
// InvalidStructure; for 01 the position is that of the digit after the zero, byte 3.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NormalErrors,
    ::testing::Values(
        ErrorCase{" {", ErrorKind::InvalidStructure,
                  "Unclosed object or array in JSON input: the '{' here is never closed at line "
                  "1, column 2 (byte offset 1)"},
        ErrorCase{"[1,,2]", ErrorKind::InvalidStructure,
                  "Expected a value after ',' in an array, found ',' at line 1, column 4 (byte "
                  "offset 3)"},
        ErrorCase{"[True]", ErrorKind::InvalidStructure,
                  "Invalid JSON value: `True` (expected a string, a number, an object, an "
                  "array, true, false or null) at line 1, column 2 (byte offset 1)"},
        ErrorCase{"{\"a\":\"x}", ErrorKind::InvalidStructure,
                  "Unterminated string in JSON input: the '\"' here is never closed at line 1, "
                  "column 6 (byte offset 5)"},
        ErrorCase{"{} }", ErrorKind::InvalidStructure,
                  "Expected the end of the text after the JSON value, found '}' at line 1, "
                  "column 4 (byte offset 3)"},
        ErrorCase{"\n 01", ErrorKind::JsonParse,
                  "Invalid number `01`: a number may not start with a 0 followed by more digits "
                  "at line 2, column 3 (byte offset 3)"}));

TEST(NormalLimits, TextOf4GiBIsRejectedBeforeReading) {
  // The shift is done in size_t because shifting a 32-bit int by 32 is undefined. The size is
  // 4294967296, one more than a 32-bit unsigned integer can hold.
  const size_t size = size_t{1} << 32;
  // An anonymous mapping reads as zeros and gets memory only for pages that are touched;
  // MAP_NORESERVE also avoids reserving swap. Filling a std::string of this size would need 4 GiB
  // of real memory.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  Config config = default_config();
  ResolvedConfig resolved(config);
  auto result = normal_document(std::string_view(static_cast<const char*>(pages), size), resolved);
  // The mapping is released before the checks because a failing ASSERT_FALSE returns from the test
  // at once and would leave it in place.
  munmap(pages, size);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::InputValidation);
  EXPECT_EQ(result.error().message, "Input exceeds 4 GiB limit");
}

// Deep enough that one function call per nesting level would exhaust a usual thread stack of a few
// megabytes.
constexpr int kDepth = 1000000;

TEST(NormalDeep, MillionNestedObjectsOnBothPaths) {
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "{\"A\":";
  text += "null";
  text += std::string(kDepth, '}');

  EXPECT_EQ(normal_with(text, no_change), text);

  std::string lowered = text;
  // Each level opens with the five bytes {"A": and its letter is the third of them, so level i has
  // it at 5 * i + 2: 2, 7, 12 and so on.
  for (int i = 0; i < kDepth; ++i) lowered[static_cast<size_t>(i) * 5 + 2] = 'a';
  EXPECT_EQ(normal_with(text, lowercase), lowered);

  // Every level empties once the null is dropped; the root survives as {}.
  EXPECT_EQ(normal_with(text,
                        [](Config& c) {
                          // No key repeats within an object; collision handling is on to send the
                          // document down the general path.
                          c.remove_nulls = c.remove_empty_objects = c.handle_key_collision = true;
                        }),
            "{}");
}

TEST(NormalDeep, MillionNestedArraysCascade) {
  std::string text = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  EXPECT_EQ(normal_with(text, no_change), text);
  // Index kDepth is the 1 right after the opening brackets. A space there makes the innermost
  // array empty, so the removal has to climb through all levels and stop at the root.
  text[kDepth] = ' ';
  EXPECT_EQ(normal_with(text, [](Config& c) { c.remove_empty_arrays = true; }), "[]");
}

}  // namespace
}  // namespace plyfold
