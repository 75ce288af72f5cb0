/*
 * Pins down how rule lists rewrite a text and how pattern lists match one, mostly through tables
 * of input and expected result. A pattern wrapped as r'...' is an expression and anything else is
 * literal text; rules run in order, each on what the one before it produced. Rewrite tables go
 * through check_rewrites, which compares both the resulting text and the returned flag. That flag
 * means a match was replaced, not that the text differs, and the output string is to be read only
 * when it is true.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/patterns.h"

namespace plyfold {
namespace {

struct RewriteCase {
  RuleList rules;
  std::string text;
  std::string expected;
  // True as soon as one match was replaced, even if the text comes out identical; false means that
  // no rule matched.
  bool changed;
};

std::string rewrite(const RuleList& rules, std::string_view text, bool* changed = nullptr) {
  std::string out = "untouched";
  bool did_change = apply_replacement_rules(rules, text, out);
  if (changed != nullptr) *changed = did_change;
  // On false the input is returned in place of out, so a case without a match lists its own text
  // as expected. Whether out itself stays untouched is checked by the last test.
  return did_change ? out : std::string(text);
}

void check_rewrites(const std::vector<RewriteCase>& cases) {
  for (const RewriteCase& c : cases) {
    // Needs at least one rule in each case, since front() on an empty list is undefined. In a
    // chain, only the first rule is named in the trace.
    SCOPED_TRACE(c.rules.front().first + " -> " + c.rules.front().second + " on " + c.text);
    bool changed = false;
    EXPECT_EQ(rewrite(c.rules, c.text, &changed), c.expected);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(PatternForm, ExpressionNeedsLowerRQuotesAndThreeBytes) {
  struct Case {
    std::string pattern;
    bool expression;
    std::string inner;
  };
  // Three bytes is the minimum because the opening and closing quotes must be separate: in r' a
  // single quote would have to serve as both. Only the last byte closes the expression, so r'''
  // has one quote as its inner text.
  const std::vector<Case> cases = {
      {"r'^id_'", true, "^id_"}, {"r''", true, ""},     {"r'''", true, "'"},
      {"r'", false, ""},         {"R'x'", false, ""},   {"r'abc", false, ""},
      {"xr'a'", false, ""},      {"r\"a\"", false, ""}, {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string_view inner;
    EXPECT_EQ(is_expression_pattern(c.pattern, &inner), c.expression);
    if (c.expression) {
      EXPECT_EQ(inner, c.inner);
    }
  }
}

TEST(LiteralRules, ReplaceEveryOccurrenceLeftToRight) {
  // Scanning resumes after each match and never rereads its replacement: in "aaa" the first two
  // bytes become b and the lone a left over stays. A following rule does see the replacement,
  // which is how a becomes b and then c.
  check_rewrites({
      {{{"user_", ""}}, "user_user_x", "x", true},
      {{{"aa", "b"}}, "aaa", "ba", true},
      {{{"a", "b"}, {"b", "c"}}, "a", "c", true},
      {{{"x", "y"}}, "abc", "abc", false},
      {{{"a", "a"}}, "a", "a", true},        // a replaced match counts even when equal
      {{{".", "$1"}}, "a.b", "a$1b", true},  // literal replace text is verbatim
      {{{"r'", "x"}}, "r'r", "xr", true},    // too short to be an expression
      {{{"é", "e"}}, "café é", "cafe e", true},
  });
}

TEST(LiteralRules, EmptyFindInsertsAroundEveryCharacter) {
  // A text of n characters gets n + 1 insertions. "é日" is five bytes but two characters, hence
  // three dashes; stepping by bytes would break the UTF-8.
  check_rewrites({
      {{{"", "-"}}, "ab", "-a-b-", true},
      {{{"", "-"}}, "", "-", true},
      {{{"", "-"}}, "é日", "-é-日-", true},  // whole characters, never split
      {{{"r''", "-"}}, "é日", "-é-日-", true},
  });
}

TEST(ExpressionRules, MatchAndReplace) {
  // An empty match directly after a previous match is dropped. In "abxd", x* matches empty before
  // a and before b, then takes the x, skips the empty match right behind it, and matches empty
  // once more at the end: four dashes, not five.
  check_rewrites({
      {{{"r'^user_'", ""}}, "user_name", "name", true},
      {{{"r'^user_'", ""}}, "username", "username", false},
      {{{"r'a|ab'", "X"}}, "ab", "Xb", true},  // leftmost-first alternation
      {{{"r'a+?'", "X"}}, "aaa", "XXX", true},
      {{{"r'\\d{2}'", "X"}}, "12345", "XX5", true},
      {{{"r'abc'", "X"}}, "ABC", "ABC", false},
      {{{"r'(?i)abc'", "X"}}, "ABC", "X", true},
      {{{"r'a.b'", "X"}}, "a\nb", "a\nb", false},
      {{{"r'(?s)a.b'", "X"}}, "a\nb", "X", true},
      {{{"r'^'", ">"}, {"r'$'", "<"}}, "ab", ">ab<", true},
      {{{"r'x*'", "-"}}, "abxd", "-a-b-d-", true},
      {{{"r'\\s*'", "_"}}, "a b", "_a_b_", true},
      {{{"r'\\Q\\d.\\E'", "x"}}, "\\d.1", "x1", true},
  });
}

TEST(ExpressionRules, ShorthandClassesAreUnicodeAware) {
  // RE2 by itself reads \\d, \\s and \\w as ASCII only, so these cases need wider classes, both
  // standing alone and inside brackets. Negation has to survive the widening: [^\\W\\d] is word
  // characters without digits, which turns "ab12cd" into "L12L". A ] placed first in a class is a
  // member and does not close it.
  check_rewrites({
      {{{"r'\\d+'", "#"}}, "\u0663\u0664 and 12", "# and #", true},  // Arabic-Indic digits
      {{{"r'\\D+'", ""}}, "x\u0663y", "\u0663", true},
      {{{"r'\\w+'", "W"}}, "é-ü_1", "W-W", true},
      {{{"r'\\W'", ""}}, "a-é b", "aéb", true},
      {{{"r'\\s'", "_"}}, "a\u00a0b\u3000c\td", "a_b_c_d", true},
      {{{"r'\\S+'", "X"}}, "ab\u2003cd", "X\u2003X", true},
      {{{"r'[^\\w\\s]'", ""}}, "héllo, wörld!", "héllo wörld", true},
      {{{"r'[\\W]+'", "|"}}, "a-,b", "a|b", true},
      {{{"r'[^\\W\\d]+'", "L"}}, "ab12cd", "L12L", true},
      {{{"r'[\\S]+'", "X"}}, "a\u00a0b", "X\u00a0X", true},
      {{{"r'[\\D]'", ""}}, "a1\u0663", "1\u0663", true},
      {{{"r'\\\\d'", "x"}}, "\\d1", "x1", true},  // an escaped backslash before d
      {{{"r'[]\\d]'", "x"}}, "]5", "xx", true},
      {{{"r'\\(?<a>'", "x"}}, "(<a>", "x", true},  // an escaped paren is no group
      {{{"r'[(?<]'", "x"}}, "?<(", "xxx", true},
      {{{"r'[[:digit:]\\s]+'", "x"}}, "1 \u00a02a", "xa", true},
  });
}

TEST(ExpressionRules, TemplatesReferToGroups) {
  // An unbraced name runs on over letters, digits and underscores, so "$1a" asks for a group
  // called 1a and writes nothing, while "${1}a" ends the name early. Digits are read as a number,
  // which makes $01 the first group, and a number too large for 64 bits counts as a missing group.
  // A $ that starts no complete reference stays as it is.
  check_rewrites({
      {{{"r'(\\w+)-(\\w+)'", "${2}_${1}"}}, "ab-cd", "cd_ab", true},
      {{{"r'(\\w+)-(\\w+)'", "$2_$1"}}, "ab-cd", "ab", true},  // group "2_" does not exist
      {{{"r'(\\w+)-(\\w+)'", "$$1"}}, "ab-cd", "$1", true},
      {{{"r'(\\w+)-(\\w+)'", "$1a"}}, "ab-cd", "", true},
      {{{"r'(\\w+)-(\\w+)'", "${1}a"}}, "ab-cd", "aba", true},
      {{{"r'(\\w+)-(\\w+)'", "<$0>"}}, "ab-cd", "<ab-cd>", true},
      {{{"r'(\\w+)-(\\w+)'", "$9$01"}}, "ab-cd", "ab", true},
      {{{"r'(?<first>\\w+) (?P<last>\\w+)'", "$last, ${first}"}}, "Ada Byron", "Byron, Ada", true},
      {{{"r'(?<first>\\w+)'", "$missing."}}, "x", ".", true},
      {{{"r'(a)|(b)'", "[$1|$2]"}}, "b", "[|b]", true},  // non-participating group
      {{{"r'b'", "$"}}, "abc", "a$c", true},
      {{{"r'b'", "$-${x"}}, "abc", "a$-${xc", true},
      {{{"r'b'", "${}"}}, "abc", "a${}c", true},
      {{{"r'b'", "$99999999999999999999"}}, "abc", "ac", true},
  });
}

TEST(ExpressionRules, ExpressionsThatDoNotCompileAreInert) {
  // Some of these are malformed; others, such as the backreference and the lookarounds, are
  // constructs RE2 does not support. The last still counts as an expression, because a backslash
  // does not escape the closing quote of the wrapping.
  for (std::string expression : {"(", "(a)\\1", "(?=x)", "(?!x)", "(?<=a)b", "(?<!a)b", "[a",
                                 "a{2,1}", "\\Z", "a**", "\\"}) {
    SCOPED_TRACE(expression);
    const std::string pattern = "r'" + expression + "'";
    EXPECT_EQ(rewrite({{pattern, "x"}}, "a(b)ax"), "a(b)ax");
    EXPECT_FALSE(matches_any_pattern({pattern}, "a(b)ax"));
    // Later rules still apply.
    EXPECT_EQ(rewrite({{pattern, "x"}, {"a", "z"}}, "ab"), "zb");
  }
}

TEST(PatternLists, MatchAnyPattern) {
  struct Case {
    TextList patterns;
    std::string text;
    bool matches;
  };
  // One matching pattern is enough, and neither a broken expression nor a literal that misses ends
  // the search: "qa" is accepted by the third entry. Expressions may match anywhere unless they
  // carry anchors. An empty list matches nothing.
  const std::vector<Case> cases = {
      {{""}, "anything", true},
      {{""}, "", true},
      {{"r''"}, "anything", true},
      {{"r'"}, "xr'y", true},
      {{"r'"}, "r", false},
      {{"r'^abc$'"}, "abc", true},
      {{"r'^abc$'"}, "xabc", false},
      {{"abc"}, "xabc", true},
      {{"ABC"}, "abc", false},
      {{"r'(?<n>\\d)x'"}, "a\u0663x", true},
      {{"r'('", "zz", "r'^q'"}, "qa", true},
      {{"r'('", "zz"}, "qa", false},
      {{}, "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(matches_any_pattern(c.patterns, c.text), c.matches);
  }
}

// A match that is already its expansion still counts as a replacement; the
// text runs on through it rather than being rebuilt, and the matches around
// it that do change are placed as before.
TEST(ExpressionRules, MatchesThatAreTheirExpansionStillCount) {
  // In "a b  c d" the first and last blanks already equal their replacement, and only the double
  // blank between them is shortened. "a$" becomes "$$" because the a turns into one dollar sign
  // beside the one already there.
  check_rewrites({
      {{{"r'\\s+'", " "}}, "a b c", "a b c", true},
      {{{"r'\\s+'", " "}}, "a b  c d", "a b c d", true},
      {{{"r'\\s+'", " "}}, "  a b", " a b", true},
      {{{"r'\\s+'", " "}}, "a b\t", "a b ", true},
      {{{"r'x'", "x"}}, "axbx", "axbx", true},
      {{{"r'q*'", ""}}, "ab", "ab", true},       // only empty matches, each its expansion
      {{{"r'x*'", ""}}, "abxd", "abd", true},    // empty matches beside one that changes
      {{{"r'(a)'", "$1"}}, "bab", "bab", true},  // a group: expanded as ever
      {{{"r'a'", "$$"}}, "a$", "$$", true},      // "$$" writes one "$"
      {{{"r'\\s+'", " "}, {"r'b'", "B"}}, "a b", "a B", true},
  });
}

TEST(ExpressionRules, UnchangedTextLeavesOutputAlone) {
  std::string out = "untouched";
  // Neither z nor q occurs in "abc", so an expression and a literal both miss. A caller that
  // ignores the returned false would read whatever the string held before.
  EXPECT_FALSE(apply_replacement_rules({{"r'z'", "y"}, {"q", "y"}}, "abc", out));
  EXPECT_FALSE(apply_replacement_rules({}, "abc", out));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace plyfold
