/*
 * Checks how flat JSON objects are turned back into nested ones, first with tables of input,
 * config change and expected text, then with limits and generated documents. A table case goes
 * through one parameterised test, which builds a fresh config, runs the document and compares its
 * output or error as a single string. The generated documents come from fixed seeds, so a failure
 * can be repeated. They hold two readers (plain and tape) and two writers (grouped and tree) to
 * one result: the tape and the tree are the reference, and the other path may decline a text but
 * must not treat it differently.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/resolved_config.h"
#include "tape/json_text.h"
#include "tape/json_value.h"
#include "tape/tape.h"
#include "tape/text_writer.h"
#include "unflatten/flat_entries.h"
#include "unflatten/grouped_writer.h"
#include "unflatten/unflatten.h"

namespace plyfold {
namespace {

using Tweak = std::function<void(Config&)>;

// Serves as the default tweak, so a case that leaves the field out runs on the default config and
// the call needs no check for an empty function.
void no_change(Config&) {}

// The output text, or "E00n message" for an error.
std::string unflatten_with(const std::string& text, const Tweak& tweak) {
  // The config is built anew for each call, so one case's tweak cannot leak into the next. The
  // tweak has to run before ResolvedConfig is constructed, because the document is processed with
  // the resolved form, not with config itself.
  Config config = default_config();
  config.mode = OperationMode::Unflatten;
  tweak(config);
  ResolvedConfig resolved(config);
  auto result = unflatten_document(text, resolved);
  if (result.ok()) return result.value();
  return std::string(error_code(result.error().kind)) + " " + result.error().message;
}

// An aggregate filled by position. The tweak comes last and has a default, so most rows give three
// strings only. An expected error goes in the same field as expected output, in the form
// unflatten_with returns.
struct UnflattenCase {
  const char* name;
  const char* input;
  const char* expected;
  Tweak tweak = no_change;
};

// Names a test after its row instead of its number. GoogleTest accepts only ASCII letters, digits
// and underscores here and wants names unique within one instantiation; "array" can appear under
// both Nesting and Documents because the instantiation prefix differs.
std::string case_name(const ::testing::TestParamInfo<UnflattenCase>& info) {
  return info.param.name;
}

class Unflatten : public ::testing::TestWithParam<UnflattenCase> {};

// The left side is a std::string, so the comparison with the expected const char* is by content
// and not by pointer.
TEST_P(Unflatten, GivesExpectedText) {
  EXPECT_EQ(unflatten_with(GetParam().input, GetParam().tweak), GetParam().expected);
}

// A container's shape depends on all the keys below it, not on the first: a.0 alone gives an
// array, but a.0 with a.x gives an object. Gaps are filled with null only while the container is
// an array; once a.2, "a." and a.5 make it an object, the members are just "2", "" and "5".
// Separators match from the left without overlap, so "aa" cuts xaaay into x and ay. A twenty-digit
// run of nines does not fit in 64 bits and stays a name.
INSTANTIATE_TEST_SUITE_P(
    Nesting, Unflatten,
    ::testing::Values(
        UnflattenCase{"objects", R"({"a.b":1,"a.c":2})", R"({"a":{"b":1,"c":2}})"},
        UnflattenCase{"first_insertion_order", R"({"b.x":1,"a":2,"b.y":3})",
                      R"({"b":{"x":1,"y":3},"a":2})"},
        UnflattenCase{"array", R"({"a.0":1,"a.1":2})", R"({"a":[1,2]})"},
        UnflattenCase{"gap", R"({"a.0":1,"a.2":3})", R"({"a":[1,null,3]})"},
        UnflattenCase{"leading_gap", R"({"a.1":"x"})", R"({"a":[null,"x"]})"},
        UnflattenCase{"out_of_order_indices", R"({"a.2":3,"a.0":1})", R"({"a":[1,null,3]})"},
        UnflattenCase{"mixed_segments_make_object", R"({"a.0":1,"a.x":2})",
                      R"({"a":{"0":1,"x":2}})"},
        UnflattenCase{"leading_zero_is_a_name", R"({"a.01":1})", R"({"a":{"01":1}})"},
        UnflattenCase{"signed_is_a_name", R"({"a.+1":1,"a.-1":2})", R"({"a":{"+1":1,"-1":2}})"},
        UnflattenCase{"root_never_shaped", R"({"0":"x","1":"y"})", R"({"0":"x","1":"y"})"},
        UnflattenCase{"nested_arrays", R"({"m.0.0":1,"m.0.1":2,"m.1.0":3})",
                      R"({"m":[[1,2],[3]]})"},
        UnflattenCase{"objects_in_array", R"({"a.0.b":1,"a.1.b":2,"a.1.c":3})",
                      R"({"a":[{"b":1},{"b":2,"c":3}]})"},
        UnflattenCase{"huge_index_is_a_member", R"({"a.99999999999999999999":1})",
                      R"({"a":{"99999999999999999999":1}})"},
        UnflattenCase{"empty_middle_segment", R"({"a..b":1})", R"({"a":{"":{"b":1}}})"},
        UnflattenCase{"empty_first_segment", R"({".a":1})", R"({"":{"a":1}})"},
        UnflattenCase{"empty_last_segment", R"({"a.":1})", R"({"a":{"":1}})"},
        UnflattenCase{"empty_first_then_array", R"({".a.0":1})", R"({"":{"a":[1]}})"},
        UnflattenCase{"array_meets_name", R"({"a.0":1,"a.":2})", R"({"a":{"0":1,"":2}})"},
        UnflattenCase{"array_meets_name_skips_gaps", R"({"a.2":1,"a.":2,"a.5":3})",
                      R"({"a":{"2":1,"":2,"5":3}})"},
        // Flatten writes an empty key as a trailing separator, which marks
        // nothing in its prefix's shape: the array built there meets the
        // empty segment and becomes an object wherever it sits.
        UnflattenCase{"element_array_meets_name", R"({"0.0.":null,"0.0.0":null})",
                      R"({"0":[{"":null,"0":null}]})"},
        UnflattenCase{"element_array_meets_name_first", R"({"0.0.0":null,"0.0.":null})",
                      R"({"0":[{"0":null,"":null}]})"},
        UnflattenCase{"element_array_meets_name_deeper", R"({"k.0.0.":1,"k.0.0.1":2})",
                      R"({"k":[[{"":1,"1":2}]]})"},
        UnflattenCase{"element_array_meets_name_skips_gaps",
                      R"({"a.1.2":1,"a.1.":2,"a.1.5":3,"a.0":0})",
                      R"({"a":[0,{"2":1,"":2,"5":3}]})"},
        UnflattenCase{"element_array_meets_name_then_path", R"({"a.0.1.x":1,"a.0.":2})",
                      R"({"a":[{"1":{"x":1},"":2}]})"},
        UnflattenCase{"wide_array_meets_name",
                      R"({"a.0":0,"a.1":1,"a.2":2,"a.3":3,"a.4":4,"a.5":5,"a.6":6,"a.7":7,)"
                      R"("a.8":8,"a.10":10,"a.":"x","a.9":9})",
                      R"({"a":{"0":0,"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"10":10,)"
                      R"("":"x","9":9}})"},
        UnflattenCase{"long_separator", R"({"a::b":1,"a:c":2})", R"({"a":{"b":1},"a:c":2})",
                      [](Config& c) { c.separator = "::"; }},
        UnflattenCase{"separator_matches_do_not_overlap", R"({"xaaay":1})", R"({"x":{"ay":1}})",
                      [](Config& c) { c.separator = "aa"; }},
        UnflattenCase{"later_leaf_replaces_subtree", R"({"a.b":2,"a":1})", R"({"a":1})"},
        UnflattenCase{"later_leaf_replaces_element", R"({"a.0.b":2,"a.0":1})", R"({"a":[1]})"},
        UnflattenCase{"replaced_member_keeps_place", R"({"a.b":1,"c":2,"a":3})",
                      R"({"a":3,"c":2})"},
        UnflattenCase{"many_members_keep_order",
                      R"({"o.k1":1,"o.k2":2,"o.k3":3,"o.k4":4,"o.k5":5,"o.k6":6,"o.k7":7,)"
                      R"("o.k8":8,"o.k9":9,"o.k10":10,"o.k3":33,"o.k11":11})",
                      R"({"o":{"k1":1,"k2":2,"k3":33,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,)"
                      R"("k9":9,"k10":10,"k11":11}})"},
        // Two parents past the listed children, with the same member names:
        // the index tells their children apart by parent.
        UnflattenCase{"indexed_siblings_by_parent",
                      R"({"p.1":1,"p.2":2,"p.3":3,"p.4":4,"p.5":5,"p.6":6,"p.7":7,"p.8":8,"p.9":9,)"
                      R"("q.1":1,"q.2":2,"q.3":3,"q.4":4,"q.5":5,"q.6":6,"q.7":7,"q.8":8,"q.9":9,)"
                      R"("p.9":90,"q.1":10,"p.10":100})",
                      R"({"p":[null,1,2,3,4,5,6,7,8,90,100],"q":[null,10,2,3,4,5,6,7,8,9]})"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Values, Unflatten,
    ::testing::Values(
        UnflattenCase{"embedded_container_verbatim", R"({"a.b":{"c" : 1}, "d" : [ 1 , 2 ]})",
                      R"({"a":{"b":{"c" : 1}},"d":[ 1 , 2 ]})"},
        UnflattenCase{"numbers_as_written", R"({"x":1.50,"y":1e3,"z":-0})",
                      R"({"x":1.50,"y":1e3,"z":-0})"},
        UnflattenCase{"string_escapes_kept", R"({"s":"a\"b\u00e9\n"})", R"({"s":"a\"b\u00e9\n"})"},
        UnflattenCase{"escaped_key_decoded", R"({"caf\u00e9.x":1,"t\tab":2})",
                      "{\"caf\xC3\xA9\":{\"x\":1},\"t\\tab\":2}"},
        UnflattenCase{"control_bytes_in_keys", R"({"\b\f\u0001":1})",
                      R"({"\u0008\u000c\u0001":1})"},
        UnflattenCase{"lone_surrogate_key_kept", R"({"\ud800.x":1})", R"({"\ud800":{"x":1}})"},
        UnflattenCase{"escaped_separator_splits", R"({"a\u002eb":1})", R"({"a":{"b":1}})"},
        UnflattenCase{"value_replacement", R"({"a":"xyx","b":"q"})", R"({"a":"\"y\"","b":"q"})",
                      [](Config& c) {
                        // The replacement brings in a quote, which must be escaped on writing: xyx
                        // becomes "y" with quotes as content, written as \"y\". Copied raw, it
                        // would end the JSON string early.
                        c.value_replacements.push_back({"x", "\""});
                      }},
        UnflattenCase{"replacement_sees_decoded_value", R"({"a":"\u0078"})", R"({"a":"y"})",
                      [](Config& c) {
                        c.value_replacements.push_back({"x", "y"});
                      }},
        UnflattenCase{"replacement_leaves_numbers", R"({"a":11})", R"({"a":11})",
                      [](Config& c) {
                        // The value 11 is a number and not a string, so the rule leaves it alone
                        // even though its text contains the pattern.
                        c.value_replacements.push_back({"1", "2"});
                      }},
        UnflattenCase{"conversion", R"({"a.n":"42","a.b":"true","a.z":"hello"})",
                      R"({"a":{"n":42,"b":true,"z":"hello"}})",
                      [](Config& c) {
                        c.conversion.convert_numbers = true;
                        c.conversion.convert_booleans = true;
                      }},
        UnflattenCase{"conversion_after_replacement", R"({"a":"1x"})", R"({"a":1})",
                      [](Config& c) {
                        // Replacement has to come before conversion: 1x loses its x, becomes 1 and
                        // is then read as a number. In the other order 1x would fail to convert
                        // and the result would be the string "1".
                        c.value_replacements.push_back({"x", ""});
                        c.conversion.convert_numbers = true;
                      }},
        UnflattenCase{"converted_null_removed", R"({"a.b":"N/A","a.c":1})", R"({"a":{"c":1}})",
                      [](Config& c) {
                        // The null filter sees the value after conversion. N/A turns into null and
                        // is dropped, though the input holds no null.
                        c.conversion.convert_nulls = true;
                        c.remove_nulls = true;
                      }}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    KeyRules, Unflatten,
    ::testing::Values(
        UnflattenCase{"lowercase", R"({"A.B":1,"\u00c4B":2})",
                      "{\"a\":{\"b\":1},\"\xC3\x84\x62\":2}",
                      [](Config& c) { c.lowercase_keys = true; }},
        UnflattenCase{"replacement_changes_nesting", R"({"a_b":1})", R"({"a":{"b":1}})",
                      [](Config& c) {
                        // The underscore becomes a separator before the key is split, so a_b ends
                        // up as b inside a.
                        c.key_replacements.push_back({"_", "."});
                      }},
        UnflattenCase{"regex_replacement", R"({"user_0_name":"x"})", R"({"user":[{"name":"x"}]})",
                      [](Config& c) {
                        // The r'...' form marks a regular expression. Both underscores are
                        // replaced, which gives user.0.name, and the 0 in the middle then makes
                        // user an array.
                        c.key_replacements.push_back({"r'_'", "."});
                      }},
        UnflattenCase{"lowercase_before_replacement", R"({"Key":1})", R"({"key":1})",
                      [](Config& c) {
                        // Lowercasing has already made the key "key" when the replacement looks
                        // for "Key", so nothing matches. If the order were swapped, the output key
                        // would be x.
                        c.lowercase_keys = true;
                        c.key_replacements.push_back({"Key", "x"});
                      }},
        UnflattenCase{"exclusion_sees_whole_key", R"({"a.secret":1,"a.b":{"secret":2}})",
                      R"({"a":{"b":{"secret":2}}})",
                      [](Config& c) { c.key_exclusions.push_back("secret"); }},
        UnflattenCase{"exclusion_sees_final_key", R"({"A.X":1,"b":2})", R"({"b":2})",
                      [](Config& c) {
                        // The pattern is in lower case and the input key is A.X, so the entry is
                        // dropped only if exclusion looks at the key after lowercasing.
                        c.lowercase_keys = true;
                        c.key_exclusions.push_back("a.x");
                      }},
        UnflattenCase{"excluded_key_skips_container", R"({"x":{"y":"k"},"k":1})", R"({"k":1})",
                      [](Config& c) { c.key_exclusions.push_back("x"); }},
        UnflattenCase{"last_value_wins", R"({"a":1,"a":2})", R"({"a":2})"},
        UnflattenCase{"last_value_wins_at_first_place", R"({"a.x":1,"b":0,"a.x":2})",
                      R"({"a":{"x":2},"b":0})"},
        UnflattenCase{"lowercase_collision", R"({"A":1,"a":2})", R"({"a":2})",
                      [](Config& c) { c.lowercase_keys = true; }},
        UnflattenCase{"collision_array", R"({"a":1,"b":2,"a":3})", R"({"a":[1,3],"b":2})",
                      [](Config& c) { c.handle_key_collision = true; }},
        UnflattenCase{"collision_array_unfiltered", R"({"a.k":"","a.k":"x","b":null})",
                      R"({"a":{"k":["","x"]}})",
                      [](Config& c) {
                        // Filters skip values gathered by a collision, so the empty string stays
                        // in ["","x"]. The key b occurs once and its null is removed as usual.
                        c.handle_key_collision = true;
                        c.remove_empty_strings = true;
                        c.remove_nulls = true;
                      }},
        UnflattenCase{"collision_among_many_siblings",
                      R"({"o.a":1,"o.b":2,"o.c":3,"o.d":4,"o.e":5,"o.f":6,"o.g":7,"o.h":8,)"
                      R"("o.i":9,"o.j":10,"o.c":30,"o.j":100})",
                      R"({"o":{"a":1,"b":2,"c":[3,30],"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,)"
                      R"("j":[10,100]}})",
                      [](Config& c) { c.handle_key_collision = true; }},
        UnflattenCase{"collision_single_key_plain", R"({"a":1,"b":2})", R"({"a":1,"b":2})",
                      [](Config& c) { c.handle_key_collision = true; }}),
    case_name);

// Filters work on leaves first and then upwards: a container emptied by them is itself removed,
// but only if the filter for its kind is on. With remove_nulls alone, a.b set to null leaves a as
// {}. The root is the exception and is written as {} even when nothing is left in it.
INSTANTIATE_TEST_SUITE_P(
    Filters, Unflatten,
    ::testing::Values(
        UnflattenCase{"gaps_removed", R"({"a.0":1,"a.2":3})", R"({"a":[1,3]})",
                      [](Config& c) { c.remove_nulls = true; }},
        UnflattenCase{"cascade_objects", R"({"a.b":null,"c.d":"","e":1})", R"({"e":1})",
                      [](Config& c) {
                        // Two different leaf filters empty a and c, and the object filter then
                        // takes both containers, which leaves only e.
                        c.remove_nulls = true;
                        c.remove_empty_strings = true;
                        c.remove_empty_objects = true;
                      }},
        UnflattenCase{"cascade_to_root", R"({"a.b":null})", "{}",
                      [](Config& c) {
                        c.remove_nulls = true;
                        c.remove_empty_objects = true;
                      }},
        UnflattenCase{"no_cascade_without_filter", R"({"a.b":null})", R"({"a":{}})",
                      [](Config& c) { c.remove_nulls = true; }},
        UnflattenCase{"cascade_arrays", R"({"a.0.0":null,"a.1":1,"b.1":null})", R"({"a":[1]})",
                      [](Config& c) {
                        // In a.0.0 the null goes, the inner array is empty and goes too, and a is
                        // left with the 1 from a.1. In b both the gap at 0 and the null at 1 go,
                        // so b disappears as a whole.
                        c.remove_nulls = true;
                        c.remove_empty_arrays = true;
                      }},
        UnflattenCase{"cascade_mixed", R"({"a.0.x":"","b":2})", R"({"b":2})",
                      [](Config& c) {
                        // All three filters are needed here: the empty string goes first, then the
                        // object at a.0, then the array a.
                        c.remove_empty_strings = true;
                        c.remove_empty_objects = true;
                        c.remove_empty_arrays = true;
                      }},
        UnflattenCase{"exact_empty_texts_only", R"({"a.b":{},"a.c":{ },"a.d":[],"a.e":[ ]})",
                      R"({"a":{"c":{ },"e":[ ]}})",
                      [](Config& c) {
                        // Emptiness of an embedded container is judged by its exact text. {} and
                        // [] are dropped, while { } and [ ] with a blank inside are kept and
                        // copied as written.
                        c.remove_empty_objects = true;
                        c.remove_empty_arrays = true;
                      }},
        UnflattenCase{"all_filters_keep_falsy",
                      R"({"a":"","b":null,"c":{},"d":[],"e":0,"f":false,"g":" "})",
                      R"({"e":0,"f":false,"g":" "})",
                      [](Config& c) {
                        // Zero, false and a string holding one blank are not empty values and must
                        // survive with the four filters on.
                        c.remove_empty_strings = c.remove_nulls = true;
                        c.remove_empty_objects = c.remove_empty_arrays = true;
                      }},
        UnflattenCase{"replaced_to_empty_removed", R"({"a.s":"x"})", "{}",
                      [](Config& c) {
                        // The string is empty only after its x has been replaced, so the filter
                        // has to look at the replaced value. Then a has no members left and is
                        // removed as well.
                        c.value_replacements.push_back({"x", ""});
                        c.remove_empty_strings = true;
                        c.remove_empty_objects = true;
                      }},
        UnflattenCase{"exclusion_sees_json_text", R"({"a":"secret","b":"x","c":7})", R"({"b":"x"})",
                      [](Config& c) {
                        // Value exclusions are matched against the JSON text, quotes included. A
                        // plain pattern is found anywhere in it, so secret matches "secret" in its
                        // quotes. The anchored r'^7$' fits the bare number 7, whereas r'^secret$'
                        // in the next case misses because the text begins with a quote.
                        c.value_exclusions.push_back("secret");
                        c.value_exclusions.push_back("r'^7$'");
                      }},
        UnflattenCase{"anchored_exclusion_misses_quoted", R"({"a":"secret"})", R"({"a":"secret"})",
                      [](Config& c) { c.value_exclusions.push_back("r'^secret$'"); }},
        UnflattenCase{"exclusion_drops_gaps", R"({"a.1":1})", R"({"a":[1]})",
                      [](Config& c) { c.value_exclusions.push_back("null"); }},
        UnflattenCase{"exclusion_cascades", R"({"a.b":"x"})", "{}",
                      [](Config& c) {
                        // The excluded value leaves a empty, so exclusion feeds the same upward
                        // removal as the other filters.
                        c.value_exclusions.push_back("x");
                        c.remove_empty_objects = true;
                      }}),
    case_name);

// A blank text and an array root both give {}. A scalar root is a path of its own: value rules
// apply to a string, a number is written afresh (1.50 becomes 1.5, unlike a member's value) and
// the null filter does not apply. In the messages the byte offset counts from 0 and the column
// from 1, so the closing brace in {"a":} is offset 5 and column 6.
INSTANTIATE_TEST_SUITE_P(
    Documents, Unflatten,
    ::testing::Values(
        UnflattenCase{"empty_text", "", "{}"}, UnflattenCase{"whitespace", " \t\r\n", "{}"},
        UnflattenCase{"empty_object", "{}", "{}"},
        UnflattenCase{"spaced_empty_object", " { } ", "{}"},
        UnflattenCase{"empty_array", "[]", "{}"}, UnflattenCase{"array", "[1,2]", "{}"},
        UnflattenCase{"bare_string", R"( "text" )", R"("text")"},
        UnflattenCase{"bare_string_rules", R"("a\bx")", R"("a\by")",
                      [](Config& c) {
                        c.value_replacements.push_back({"x", "y"});
                      }},
        UnflattenCase{"bare_string_converted", R"("12")", "12",
                      [](Config& c) { c.conversion.convert_numbers = true; }},
        UnflattenCase{"bare_number", "42", "42"}, UnflattenCase{"bare_float", "1.50", "1.5"},
        UnflattenCase{"bare_null_not_filtered", "null", "null",
                      [](Config& c) { c.remove_nulls = true; }},
        UnflattenCase{"missing_value", R"({"a":})",
                      "E004 Expected a value after ':', found '}' at line 1, column 6 (byte "
                      "offset 5)"},
        UnflattenCase{"key_without_colon", R"({"a","b":1})",
                      "E004 Expected ':' after an object key, found ',' at line 1, column 5 (byte "
                      "offset 4)"},
        UnflattenCase{"stray_tokens", R"({1,"a":2})",
                      "E004 Expected a string key or '}' after '{', found '1' at line 1, column 2 "
                      "(byte offset 1)"},
        UnflattenCase{"text_after_root", R"({"a":1} {"b":2})",
                      "E004 Expected the end of the text after the JSON value, found '{' at line "
                      "1, column 9 (byte offset 8)"},
        UnflattenCase{"empty_then_text", "{} x",
                      "E004 Expected the end of the text after the JSON value, found 'x' at line "
                      "1, column 4 (byte offset 3)"},
        UnflattenCase{"unclosed_array", "[1,2",
                      "E004 Unclosed object or array in JSON input: the '[' here is never closed "
                      "at line 1, column 1 (byte offset 0)"},
        UnflattenCase{"mismatched_close", R"({"a.b":1])",
                      "E004 Expected ',' or '}' after an object member, found ']' at line 1, "
                      "column 9 (byte offset 8)"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Errors, Unflatten,
    ::testing::Values(
        UnflattenCase{"through_leaf", R"({"a":1,"a.b":2})",
                      "E004 Cannot navigate into non-object/non-array value at key: a"},
        UnflattenCase{"through_deep_leaf", R"({"x.a":1,"x.a.b":2})",
                      "E004 Cannot navigate into non-object/non-array value at key: a"},
        UnflattenCase{"through_element", R"({"a.0":1,"a.0.b":2})",
                      "E004 Array element at index 0 has incompatible type"},
        UnflattenCase{"index_at_limit", R"({"a.3":1})", R"({"a":[null,null,null,1]})",
                      [](Config& c) { c.max_array_index = 3; }},
        UnflattenCase{"index_above_limit", R"({"a.100001":1})",
                      "E007 Array index 100001 exceeds maximum allowed index (100000). Use "
                      "max_array_index() to increase the limit."},
        UnflattenCase{"zero_limit", R"({"a.0":1,"b.1":2})",
                      "E007 Array index 1 exceeds maximum allowed index (0). Use "
                      "max_array_index() to increase the limit.",
                      [](Config& c) { c.max_array_index = 0; }},
        UnflattenCase{"index_beyond_memory", R"({"a.18446744073709551615":1})",
                      "E007 Array index 18446744073709551615 needs more memory than is "
                      "available. Use max_array_index() to lower the limit.",
                      [](Config& c) { c.max_array_index = UINT64_MAX; }},
        UnflattenCase{"empty_scalar", R"({"a":,"b":1})",
                      "E004 Expected a value after ':', found ',' at line 1, column 6 (byte "
                      "offset 5)"},
        UnflattenCase{"unclosed", "{",
                      "E004 Unclosed object or array in JSON input: the '{' here is never closed "
                      "at line 1, column 1 (byte offset 0)"},
        UnflattenCase{"unterminated", R"({"a":"x)",
                      "E004 Unterminated string in JSON input: the '\"' here is never closed at "
                      "line 1, column 6 (byte offset 5)"}),
    case_name);

// Faults in a bare scalar carry E001, while faults in an object or array carry E004. Calling rfind
// with position 0 tests for a prefix without searching further, so the rest of the message may
// change freely.
TEST(UnflattenErrors, BareScalarReaderFaultIsE001) {
  std::string result = unflatten_with("tru", no_change);
  EXPECT_EQ(result.rfind("E001 ", 0), 0u) << result;
  result = unflatten_with("1 2", no_change);
  EXPECT_EQ(result.rfind("E001 Expected the end of the text after the JSON value", 0), 0u)
      << result;
}

// The default limit of 100000 is itself a valid index, so the array has 100001 elements: nulls
// from 0 to 99999 and then the 1. The result is parsed again so that single elements can be
// checked.
TEST(UnflattenLimits, HighestDefaultIndexIsMaterialised) {
  std::string result = unflatten_with(R"({"a.100000":1})", no_change);
  auto parsed = read_json_value(result);
  ASSERT_TRUE(parsed.ok()) << result;
  // Both references point into parsed, which must stay alive while they are used. std::get throws
  // if the alternative is a different one, so a wrong shape fails the test here.
  const auto& root = std::get<JsonObject>(parsed.value().data);
  const auto& array = std::get<JsonArray>(root.at(0).second.data);
  ASSERT_EQ(array.size(), 100001u);
  EXPECT_TRUE(std::holds_alternative<JsonValue::Null>(array[99999].data));
  EXPECT_EQ(std::get<uint64_t>(array[100000].data), 1u);
}

// A key with a million separators builds and writes a million levels
// without recursion.
TEST(UnflattenLimits, MillionSegmentKey) {
  // The key has kDepth segments k and a final v, which makes 2 * kDepth + 1 characters, the size
  // reserved below.
  constexpr size_t kDepth = 1000000;
  std::string key;
  key.reserve(2 * kDepth + 1);
  for (size_t i = 0; i < kDepth; ++i) key += "k.";
  key += 'v';
  std::string result = unflatten_with("{\"" + key + "\":1}", no_change);
  std::string expected;
  for (size_t i = 0; i < kDepth; ++i) expected += "{\"k\":";
  expected += "{\"v\":1";
  // One brace closes each of the kDepth objects holding k, and one more closes the object holding
  // v.
  expected.append(kDepth + 1, '}');
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, so that a failure prints 200 characters
  // and not two texts of several megabytes.
  EXPECT_TRUE(result == expected) << result.substr(0, 200);

  // The second half tests removal at the same depth. The null is dropped, then the innermost array
  // is empty, and so on up through a million levels until only the root is left.
  std::string indices;
  for (size_t i = 0; i < kDepth; ++i) indices += "0.";
  indices += '0';
  result = unflatten_with("{\"a." + indices + "\":null}", [](Config& c) {
    c.remove_nulls = true;
    c.remove_empty_arrays = true;
  });
  EXPECT_EQ(result, "{}");
}

// Flat objects as flatten writes them, and the same disordered: random
// documents of objects and arrays of many sizes (up to hundreds of members,
// so that objects that index their names meet small ones at the same depth),
// names that look like indices or not, escapes, separators inside names and
// empty names, walked into flat entries in document order; then, for some,
// an entry moved, repeated, removed or added through a value.
class FlatDocuments {
 public:
  // The raw generator output is reduced with %, not passed through a standard distribution, so a
  // seed gives the same sequence with any standard library. Each call to next() moves the
  // generator on, so a document depends on the seed and on the calls made before it.
  explicit FlatDocuments(uint64_t seed) : rng_(seed) {}

  // Returns a copy, so a document already handed out is unaffected when the next call clears
  // entries_.
  std::vector<std::pair<std::string, std::string>> next(bool disorder) {
    entries_.clear();
    object("", 0);
    // An empty document has nothing to disturb, and the remainders below would divide by zero.
    if (disorder && !entries_.empty()) {
      // Both picks may be the same entry, in which case the swap changes nothing and the document
      // stays in order.
      const size_t i = rng_() % entries_.size();
      const size_t j = rng_() % entries_.size();
      switch (rng_() % 5) {
        case 0: std::swap(entries_[i], entries_[j]); break;
        case 1:
          // Repeats key i in front of entry j. The new pair holds its own copy of the key before
          // insert starts moving the elements.
          entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(j), {entries_[i].first, "7"});
          break;
        case 2: entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i)); break;
        // Adds a path that leads through an entry which already has a value, as in the
        // through_leaf case. Both writers must then report the same error.
        case 3: entries_.push_back({entries_[i].first + ".z", "8"}); break;
        case 4: {
          // The reference points into the vector and is usable only until push_back, which may
          // reallocate; the new pair is complete by then.
          const std::string& key = entries_[i].first;
          // Cuts off the last segment, so a.b.c adds a value at a.b, where a container was built
          // before. A key without a dot gives the empty key.
          entries_.push_back(
              {key.substr(0, key.rfind('.') == std::string::npos ? 0 : key.rfind('.')), "9"});
          break;
        }
      }
    }
    return entries_;
  }

  // Writes no blanks, which the plain reader depends on. Keys are escaped here; values are copied
  // as they are and must already be JSON.
  static std::string text(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "{";
    for (const auto& [key, value] : entries) {
      // The text is longer than its opening brace once an entry has been written, since even an
      // empty key adds its quotes.
      if (out.size() > 1) out += ',';
      append_json_string(out, key);
      out += ':';
      out += value;
    }
    return out + "}";
  }

 private:
  // A container's size; past a budget of entries a document stays small.
  size_t size_of(const size_t* sizes, size_t count, int depth) {
    // Past these bounds a new container gets 0 to 2 members. Loops already running further up
    // still finish, so a document can grow well beyond 1500 entries.
    if (depth >= 4 || entries_.size() > 1500) return rng_() % 3;
    return sizes[rng_() % count];
  }

  // One name in eight comes from the list, and the rest are m with the member's position. List
  // names can come up twice in one object, which produces repeated keys. The % 9 has to match the
  // length of the list.
  std::string name(size_t i) {
    static const char* const kNames[] = {"0", "1", "01", "+1", "a", "b.c", "", "q\"", "t\n"};
    if (rng_() % 8 == 0) return kNames[rng_() % 9];
    return "m" + std::to_string(i);
  }

  // From depth 5 on, the choice is limited to 2 to 5, which are the leaves, and this is what ends
  // the recursion between value, object and array.
  void value(const std::string& key, int depth) {
    switch (depth >= 5 ? 2 + rng_() % 4 : rng_() % 6) {
      case 0: object(key, depth + 1); break;
      case 1: array(key, depth + 1); break;
      case 2: entries_.push_back({key, "null"}); break;
      case 3: entries_.push_back({key, "\"\""}); break;
      case 4: entries_.push_back({key, "1"}); break;
      default: entries_.push_back({key, rng_() % 2 ? "{}" : "[]"}); break;
    }
  }

  void object(const std::string& prefix, int depth) {
    static const size_t kSizes[] = {0, 1, 2, 5, 9, 12, 40, 300};
    // The root draws from the first seven sizes only and so has at most 40 members; the 300 is
    // kept for nested objects.
    const size_t members = size_of(kSizes, depth == 0 ? 7 : 8, depth);
    // An empty nested object is a leaf of its own in flat form. An empty root has no key to stand
    // under, so it adds nothing and the text becomes {}.
    if (members == 0 && depth > 0) entries_.push_back({prefix, "{}"});
    for (size_t i = 0; i < members; ++i) {
      // Only the root leaves out the separator. A nested object whose own name is empty also has
      // an empty prefix, but its members must read .m0 and not m0, hence the check on depth.
      value(prefix.empty() && depth == 0 ? name(i) : prefix + "." + name(i), depth);
    }
  }

  // Reached only through value(), so there is always a key for an empty array to stand under.
  // Elements are numbered from 0 without gaps; only the disorder step can create some.
  void array(const std::string& prefix, int depth) {
    static const size_t kSizes[] = {0, 1, 2, 3, 11};
    const size_t elements = size_of(kSizes, 5, depth);
    if (elements == 0) entries_.push_back({prefix, "[]"});
    for (size_t i = 0; i < elements; ++i) value(prefix + "." + std::to_string(i), depth);
  }

  std::mt19937_64 rng_;
  // Filled in document order by the recursive calls. Its length is also the budget that size_of
  // looks at, so it must be cleared before a new document starts.
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Uses the same form as unflatten_with, so comparing two outcomes also compares the error code and
// message.
std::string outcome(const Result<std::string>& result) {
  if (result.ok()) return result.value();
  return std::string(error_code(result.error().kind)) + " " + result.error().message;
}

// The text written straight from grouped keys is the tree's, filters and all;
// where the keys are not grouped, the tree writes (and reports the errors).
TEST(UnflattenGrouped, WritesWhatTheTreeWrites) {
  // With the index limit at 2, an array of 3 elements still passes and one of 11 fails, so the
  // writers are compared on the limit error too.
  const Tweak tweaks[] = {
      no_change,
      [](Config& c) {
        c.remove_nulls = true;
        c.remove_empty_arrays = true;
        c.remove_empty_objects = true;
      },
      [](Config& c) { c.remove_empty_strings = true; },
      [](Config& c) { c.handle_key_collision = true; },
      [](Config& c) { c.max_array_index = 2; },
  };
  FlatDocuments documents(20261214);
  // These counts guard the comparison itself. If the grouped writer declined everything, Any would
  // fall back to the tree and match it without testing anything, so more than a third of the
  // ordered documents must be written grouped.
  size_t grouped = 0;
  size_t ordered = 0;
  for (int round = 0; round < 600; ++round) {
    const bool disorder = round % 2 == 1;
    const auto entries = documents.next(disorder);
    const std::string text = FlatDocuments::text(entries);
    for (const Tweak& tweak : tweaks) {
      // Each tweak starts from a fresh config, so the filters of one do not carry over to the
      // next.
      Config config = default_config();
      config.mode = OperationMode::Unflatten;
      tweak(config);
      ResolvedConfig resolved(config);
      const std::string any = outcome(unflatten_document(text, resolved, NestedWriter::Any));
      const std::string tree = outcome(unflatten_document(text, resolved, NestedWriter::Tree));
      ASSERT_EQ(any, tree) << text;
      // Written plainly, the text is read and written in one pass; with a
      // space in it, through the tape and a list of entries.
      std::string spaced = " " + text;
      // Turns {"a":1} into the same text with a blank before the first and the last brace. The
      // plain reader accepts the leading blank, so it is the one before the closing brace that
      // makes it decline.
      spaced.back() = ' ';
      spaced += '}';
      ASSERT_EQ(outcome(unflatten_document(spaced, resolved, NestedWriter::Any)), tree) << spaced;
    }
    if (!disorder) {
      // How often the grouped writer took the keys as they come from a
      // document (names with escapes read as written here, which is
      // harmless: they only need to be grouped).
      std::vector<FlatEntry> flat;
      for (const auto& [key, value] : entries) flat.push_back({key, value});
      Config config = default_config();
      TextWriter out{std::string()};
      ++ordered;
      if (write_grouped(flat, config, nullptr, out) == GroupedOutcome::Written) ++grouped;
    }
  }
  // An ordered document is written grouped unless it has an empty name, a
  // name twice in one object, or an object whose first name is an index
  // (read as an array, which its other names then contradict): about half.
  EXPECT_GT(grouped * 3, ordered);
}

// The entries of a flat object as the tape gives them, and as the plain
// reader does ("declined" when it leaves the text to the tape). A key known
// to need no escape is followed by '=', any other by '~'.
std::string entries_text(const std::vector<FlatEntry>& entries) {
  // An entry with key a, value 1 and plain_key set is written <a>=<1>. The flag is part of the
  // text, so comparing two texts compares the flags as well.
  std::string out;
  for (const FlatEntry& entry : entries) {
    out += '<';
    out += entry.key;
    out += entry.plain_key ? ">=<" : ">~<";
    out += entry.value;
    out += '>';
  }
  return out;
}

std::string tape_entries(const std::string& text, const ResolvedConfig& resolved) {
  Result<StructuralTape> tape = build_tape(text);
  // This word differs from "declined" and from any list of entries, so two equal results mean that
  // both readers took the text.
  if (!tape.ok()) return "error";
  // The arena outlives the entries, and the result is turned into a string of its own before
  // either goes out of scope.
  TextArena arena;
  std::vector<FlatEntry> entries;
  collect_flat_entries(text, tape.value(), resolved, arena, entries);
  return entries_text(entries);
}

std::string plain_entries(const std::string& text, const ResolvedConfig& resolved) {
  TextArena arena;
  std::vector<FlatEntry> entries;
  // Entries gathered before the reader gave up are thrown away with the vector, so a half-read
  // text cannot pass for a short one.
  if (!collect_plain_flat_entries(text, resolved, arena, entries)) return "declined";
  return entries_text(entries);
}

const Tweak kReaderTweaks[] = {
    no_change,
    [](Config& c) {
      // With these rules M7 becomes m7, then n7, and is dropped by r'7$', while m8 is kept as n8.
      // One of the cases below has these keys.
      c.lowercase_keys = true;
      c.key_replacements.push_back({"r'^m'", "n"});
      c.key_exclusions.push_back("r'7$'");
    },
    [](Config& c) {
      // The string "11" becomes "xx" and so no longer converts to a number; the plain reader has
      // to replace before converting, just as the tape does.
      c.value_replacements.push_back({"1", "x"});
      c.conversion.convert_numbers = true;
      c.conversion.convert_booleans = true;
    },
};

// What the plain reader takes, it reads as the tape does; what it declines
// is left to the tape, faults included.
TEST(UnflattenPlainReader, ReadsWhatTheTapeReads) {
  struct Case {
    const char* text;
    // Whether the plain reader is expected to take the text. False does not mean faulty JSON:
    // {"a": 1} and {"a":[1]} are valid and are merely left to the tape.
    bool plain;
  };
  // The plain reader allows blanks before the opening brace and after the closing one, but not
  // between tokens. It takes {} and [] as values, and declines a container with something in it.
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":{},"d":[],"e":true,"f":null,"g":-2.5e3})", true},
      {"{}", true},
      {"{} ", true},
      {"{}x", false},
      {"{\"a\\\"b\":\"q\\\\\",\"\":\"\\u00e9\"}  \n", true},
      {R"({"A":"True","M7":"1","m8":"11"})", true},
      {R"({"a":1x,"b":tru})", false},
      {R"({"a":1x})", false},  // runs, strings and escapes the tape rejects
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {"{\"a\":\"x\ty\"}", false},
      {"{\"a\x01\":1}", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":12345678901234567890123456789,"b":0.000000000000000001})", true},
      {R"( {"a":1})", true},
      {R"({"a": 1})", false},
      {R"({"a":1 })", false},
      {R"({ "a":1})", false},
      {R"({"a":1,})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":{"b":1}})", false},
      {R"({"a":[1]})", false},
      {R"({"a":1,,"b":2})", false},
      {R"({"a"1})", false},
      {R"({"a":})", false},
      {R"({"a":1)", false},
      {R"({"a":"1)", false},
      {R"({"a)", false},
      {R"({"a":_})", false},
      {R"({"a":1]})", false},
      {"{\"a\":\"x\\", false},
  };
  for (const Tweak& tweak : kReaderTweaks) {
    Config config = default_config();
    config.mode = OperationMode::Unflatten;
    tweak(config);
    ResolvedConfig resolved(config);
    for (const Case& c : cases) {
      const std::string plain = plain_entries(c.text, resolved);
      // The expectation is the same for each tweak: whether a text is taken depends on its form
      // and not on the config.
      EXPECT_EQ(plain != "declined", c.plain) << c.text;
      if (plain != "declined") {
        EXPECT_EQ(plain, tape_entries(c.text, resolved)) << c.text;
      }
    }
    // Created inside the loop over tweaks, so each tweak is tried on the same 200 documents.
    FlatDocuments documents(7);
    for (int round = 0; round < 200; ++round) {
      const std::string text = FlatDocuments::text(documents.next(round % 2 == 1));
      // Documents as flatten writes them, in any order: all plain.
      ASSERT_EQ(plain_entries(text, resolved), tape_entries(text, resolved)) << text;
    }
  }
}

// The plain reader finds a key's end and whether it needs an escape in one
// pass of 16 bytes at a time. Keys with a byte the escapers mark (the lead
// byte 0xED, an escape) at every place around those steps,
// ending at every distance from the text's end, are held to the tape's
// reading and to may_need_escape.
TEST(UnflattenPlainReader, MarksKeysAsTheTapeDoes) {
  Config config = default_config();
  config.mode = OperationMode::Unflatten;
  const ResolvedConfig resolved(config);
  const std::vector<std::string> marked = {"\\u0001", "\\n",  "\xED\x9F\xBF",
                                           "\\\"",    "\\\\", "\\u0041"};
  // A two-byte character with another lead byte, DEL and a blank can stand in a JSON string as
  // they are, so these keys must stay plain.
  const std::vector<std::string> unmarked = {"\xC3\xA9", "\x7f", " "};
  // The tails move the key away from the end of the text. With the empty one, only :[]} follows
  // the closing quote, so a 16-byte step near the end has few bytes left to read.
  const std::string tails[] = {"", ",\"z\":2", ",\"zzzzzzzzzzzzzzzz\":\"a long value\""};
  size_t plain_keys = 0;
  size_t marked_keys = 0;
  // Lengths up to 36 go past two steps of 16 bytes. The inner loop includes at == length, which
  // puts the sequence right before the closing quote.
  for (size_t length = 0; length <= 36; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const auto* set : {&marked, &unmarked}) {
        for (const std::string& byte : *set) {
          std::string key(length, 'k');
          key.insert(at, byte);
          for (const std::string& tail : tails) {
            // The entry a comes first, so the key under test is entries[1] and starts at byte 8 of
            // the text.
            const std::string text = "{\"a\":1,\"" + key + "\":[]" + tail + "}";
            TextArena arena;
            std::vector<FlatEntry> entries;
            ASSERT_TRUE(collect_plain_flat_entries(text, resolved, arena, entries)) << text;
            ASSERT_EQ(entries_text(entries), tape_entries(text, resolved)) << text;
            ASSERT_GE(entries.size(), 2u);
            // Compares addresses, which works because the loop runs over pointers to the two
            // vectors and not over copies.
            const bool expect_plain = set == &unmarked;
            EXPECT_EQ(entries[1].plain_key, expect_plain) << text;
            (expect_plain ? plain_keys : marked_keys) += 1;
          }
        }
      }
    }
  }
  // Shows that both kinds of key were really met, so the check on plain_key has been tried in both
  // directions.
  EXPECT_GT(plain_keys, 0u);
  EXPECT_GT(marked_keys, 0u);
}

}  // namespace
}  // namespace plyfold
