#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cache/expression_syntax.h"
#include "cache/pattern_cache.h"
#include "cache/patterns.h"
#include "cache/prefilter.h"

namespace plyfold {
namespace {

// Expressions in the users' syntax: the shapes the analysis models (anchors,
// alternations, classes, Unicode ranges, repetitions, flags), the ones it
// must decline or treat loosely (case folding, sloppy UTF-8 classes, \C,
// Unicode categories, POSIX classes, literal braces), empty matches, and a
// few that do not compile.
const std::vector<std::string> kExpressions = {
    R"(\s+)",
    R"(\s)",
    R"(^(user|admin)_)",
    R"(_id$)",
    R"((user|admin)_)",
    R"(^\s+|\s+$)",
    R"(\d+)",
    R"([^a-z])",
    R"(.)",
    R"((?s).)",
    R"(x*)",
    R"(a|)",
    R"((?i)user_)",
    R"((?i)^user_)",
    R"((?i)k)",
    R"((?i)[^k])",
    R"((?i)ſ)",
    R"((?i:A)b)",
    R"(\bid\b)",
    R"((?m)^id)",
    R"((?m)id$)",
    R"(\Aab)",
    R"(ab\z)",
    R"(a$b)",
    R"(^$)",
    R"($)",
    R"(^)",
    R"(\b)",
    R"([\x{3000}-\x{3002}]+)",
    R"([\x{d000}-\x{e000}])",
    R"([\x{80}-\x{10ffff}])",
    R"([a\x{80}-\x{10ffff}])",
    R"(\x{1F600})",
    R"(😀+)",
    R"(é)",
    R"([éè]x)",
    R"(\C)",
    R"(a\Cb)",
    R"((a|b)*c)",
    R"((ab){2})",
    R"((ab){0}c)",
    R"(a{2,3})",
    R"(x?y)",
    R"((?:ab|cd)?ef)",
    R"(\p{L}+)",
    R"(\P{L})",
    R"([^\p{L}])",
    R"(\pN)",
    R"(\p{Greek})",
    R"([^\p{Greek}a])",
    R"([[:digit:]]+)",
    R"(\Qa.b\E)",
    R"(\Qab\E+)",
    R"(x\Qab\E{2}c)",
    R"((?P<k>key)_(?P<v>\d+))",
    R"((?<name>\w+)@)",
    R"(\.)",
    R"([.])",
    R"([]a])",
    R"([a-])",
    R"([-a])",
    R"([a-c-e])",
    R"(\n)",
    R"(\x41)",
    R"((?U)a+)",
    R"(a+?)",
    R"(((((a)))))",
    R"((|a)b)",
    R"(\w+$)",
    R"(^\w)",
    R"([\s\d]+)",
    R"([^\s])",
    R"(\S+)",
    R"(\W)",
    R"(u|us|use|user_)",
    R"(alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho)",
    R"(\$\d+)",
    R"(€\d+)",
    R"([\x{85}\x{a0}])",
    R"(\x{2028})",
    R"((user|admin)_+)",
    R"(a{,2})",
    R"(a{)",
    R"({)",
    R"(\{\})",
    R"(_(id|at)$|^(is|has)_)",
    R"((?m:^a|b$)c)",
    R"([\x{7f}-\x{81}])",
    R"(\x{ffff}|\x{10000})",
    R"(\x{7ff}\x{800})",
    R"(\s*$)",
    R"(^\s*)",
    R"((a)|(b))",
    R"(()",
    R"((?=x))",
    R"((?i)\x{212a})",
    R"([^\x00-\x{10ffff}])",
};

// Pieces the generated texts are built from: ASCII and Unicode white space,
// kana (whose lead byte 0xE3 U+3000 shares), letters that fold across
// scripts, keys and suffixes the expressions look for, and malformed UTF-8
// (lone continuation and lead bytes, overlong and surrogate sequences).
const std::vector<std::string> kPieces = {
    "a",
    "b",
    "c",
    "x",
    "y",
    "k",
    "K",
    "s",
    "id",
    "_id",
    "_",
    "user_",
    "admin_",
    "User_",
    "key",
    "_12",
    "ab",
    "abb",
    "ef",
    "0",
    "7",
    "42",
    " ",
    "  ",
    "\t",
    "\n",
    "\r\n",
    "\v",
    ".",
    "$",
    "{",
    "}",
    "]",
    "-",
    "@",
    "é",
    "è",
    "ſ",
    "\u212a",
    "\u00a0",
    "\u0085",
    "\u3000",
    "\u3001",
    "\u2028",
    "\u2003",
    "\u1680",
    "日本",
    "テキスト",
    "ぁ",
    "😀",
    "€",
    "α",
    "\u0663",
    "\u07ff",
    "\u0800",
    "\uffff",
    "\x80",
    "\xe3",
    "\xc2",
    "\xff",
    "\xc0\x80",
    "\xe0\x80\x80",
    "\xed\xa0\x80",
    "\xf4\x90\x80\x80",
};

// Texts of up to max_pieces pieces, after a few fixed ones.
std::vector<std::string> generated_texts(uint32_t seed, size_t count, size_t max_pieces = 8) {
  std::mt19937 random(seed);
  std::vector<std::string> texts = {"",       " ",     "user_",  "_id",      "a",
                                    "\u3000", "xabbc", "xababc", "a\nid\nb", "k\u212a"};
  while (texts.size() < count) {
    const size_t length = random() % (max_pieces + 1);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += kPieces[random() % kPieces.size()];
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out;
}

// The prefilter's promise, checked against the engine itself at every start
// position: no match starts before next_start's answer, and npos means none
// starts at all.
void check_never_skips(const std::vector<std::string>& texts) {
  for (const std::string& expression : kExpressions) {
    const CompiledExpressionRef compiled =
        CompiledPatternCache::instance().get_expression(expression);
    if (!compiled) continue;
    SCOPED_TRACE(expression);
    const Prefilter& prefilter = compiled->prefilter;
    for (const std::string& text : texts) {
      const re2::StringPiece subject(text);
      for (size_t from = 0; from <= text.size(); ++from) {
        re2::StringPiece match;
        const bool found =
            compiled->engine.Match(subject, from, text.size(), re2::RE2::UNANCHORED, &match, 1);
        const size_t start = prefilter.next_start(text, from);
        if (!found) continue;
        const size_t match_start = static_cast<size_t>(match.data() - text.data());
        ASSERT_NE(start, Prefilter::npos) << printable(text) << " from " << from;
        ASSERT_LE(start, match_start) << printable(text) << " from " << from;
        ASSERT_GE(start, from);
      }
    }
  }
}

TEST(Prefilter, NeverSkipsAPositionWhereTheEngineFindsAMatch) {
  check_never_skips(generated_texts(20240611, 400));
}

// Longer texts, where the scan passes over runs of bytes four at a time and
// meets members, lead bytes whose second byte fits no member, and malformed
// sequences at every offset of such a run.
TEST(Prefilter, NeverSkipsAPositionInLongTexts) {
  check_never_skips(generated_texts(4099, 120, 40));
}

// The prefiltered rules and patterns against the plain engine path, on the
// same texts, with templates that show where each match begins and ends.
TEST(Prefilter, PreparedListsAnswerAsThePlainEngine) {
  std::vector<std::string> texts = generated_texts(7, 300);
  for (std::string& text : generated_texts(11, 60, 40)) texts.push_back(std::move(text));
  for (const std::string& expression : kExpressions) {
    const std::string pattern = "r'" + expression + "'";
    SCOPED_TRACE(expression);
    for (const char* replacement : {"[$0]", "<$1|$2>", "", " ", "-"}) {
      const RuleList rules = {{pattern, replacement}};
      const PreparedRules plain(rules, Screening::Plain);
      const PreparedRules prefiltered(rules);
      std::string plain_out, plain_spare, out, spare;
      for (const std::string& text : texts) {
        const Rewrite plain_rewrite = plain.apply(text, plain_out, plain_spare);
        const Rewrite rewrite = prefiltered.apply(text, out, spare);
        ASSERT_EQ(rewrite, plain_rewrite) << printable(text);
        // What the text became: Same leaves it as it was.
        const std::string_view result = plain_rewrite == Rewrite::Changed ? plain_out : text;
        if (rewrite == Rewrite::Changed) {
          ASSERT_EQ(out, plain_out) << printable(text);
        }
        std::string free_out;
        ASSERT_EQ(apply_replacement_rules(rules, text, free_out), plain_rewrite != Rewrite::None);
        if (plain_rewrite != Rewrite::None) {
          ASSERT_EQ(free_out, result) << printable(text);
        }
      }
    }
    const TextList patterns = {pattern};
    const PreparedPatterns plain(patterns, Screening::Plain);
    const PreparedPatterns prefiltered(patterns);
    for (const std::string& text : texts) {
      const bool expected = plain.matches(text);
      ASSERT_EQ(prefiltered.matches(text), expected) << printable(text);
      ASSERT_EQ(matches_any_pattern(patterns, text), expected) << printable(text);
    }
  }
}

// Rules whose replacement is one byte that is itself a match pass over the
// matches that are that byte alone and stop only where the text changes,
// reading blocks of 32 bytes: held to the plain engine on texts thick with
// whitespace, wide spaces, the letters that share their lead bytes, and
// broken sequences, at every offset across the blocks.
TEST(Prefilter, ReplacementsThatKeepMostMatchesAnswerAsThePlainEngine) {
  const std::vector<std::string> pieces = {
      " ",      "  ",     "\t",       "\n ",    "\u3000", "\u3042", "\u3081",
      "\u2000", "\u205f", "\u2060",   "\u00a0", "\u0085", "\u00e9", "a",
      "bc",     "\xe3",   "\xe3\x80", "\x80",   "\xc2",   "xyz",    std::string(1, '\0')};
  const std::vector<std::pair<std::string, std::string>> rules = {
      {R"(\s+)", " "},
      {R"(\s)", " "},
      {R"(\s+)", "\t"},
      {R"( +)", " "},
      {R"([ab]+)", "a"},
      {R"(\s+?)", " "},
      {R"([\x{3000} ]+)", " "},
      {R"([^\s])", "x"},
      // A byte of zero, which also fills the block past a text's end.
      {R"([\x00 ]+)", std::string(1, '\0')}};
  std::mt19937 random(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 40, 'z');
    const size_t count = random() % 48;
    for (size_t k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    texts.push_back(std::move(text));
  }
  for (const auto& [expression, replacement] : rules) {
    SCOPED_TRACE(expression + " -> " + replacement);
    const RuleList list = {{"r'" + expression + "'", replacement}};
    const PreparedRules plain(list, Screening::Plain);
    const PreparedRules prefiltered(list);
    std::string plain_out, plain_spare, out, spare;
    for (const std::string& text : texts) {
      const Rewrite expected = plain.apply(text, plain_out, plain_spare);
      ASSERT_EQ(prefiltered.apply(text, out, spare), expected) << printable(text);
      if (expected == Rewrite::Changed) {
        ASSERT_EQ(out, plain_out) << printable(text);
      }
    }
  }
}

TEST(Prefilter, RuleListsChainThroughBothBuffers) {
  // Each rule reads what the one before it wrote; three changes in a row
  // pass the text back and forth between out and spare.
  const RuleList rules = {
      {"r'\\s+'", " "}, {"r'^(user|admin)_'", ""}, {"a", "A"}, {"zz", "y"}, {"", "|"}};
  const PreparedRules plain(rules, Screening::Plain);
  const PreparedRules prefiltered(rules);
  std::string plain_out, plain_spare, out = "old", spare;
  for (const std::string& text : generated_texts(99, 200)) {
    ASSERT_EQ(plain.apply(text, plain_out, plain_spare), Rewrite::Changed);
    ASSERT_EQ(prefiltered.apply(text, out, spare), Rewrite::Changed);
    ASSERT_EQ(out, plain_out) << printable(text);
  }
  const PreparedRules none({{"r'\\d'", "#"}, {"q", "Q"}});
  out = "untouched";
  EXPECT_EQ(none.apply("abc", out, spare), Rewrite::None);
  EXPECT_EQ(out, "untouched");
  // Matches that are their own replacement leave the text where it was, and
  // a later rule's change still comes out whole.
  const PreparedRules spaces(RuleList{{"r'\\s+'", " "}});
  EXPECT_EQ(spaces.apply("a b c", out, spare), Rewrite::Same);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(spaces.apply("a  b c", out, spare), Rewrite::Changed);
  EXPECT_EQ(out, "a b c");
  const PreparedRules then_upper({{"r'\\s+'", " "}, {"b", "B"}});
  EXPECT_EQ(then_upper.apply("a b c", out, spare), Rewrite::Changed);
  EXPECT_EQ(out, "a B c");
}

// Texts that cannot match are answered without the engine: the cases the
// rules of a typical run lean on, which would silently lose their speed if
// the analysis grew more cautious.
TEST(Prefilter, DeclinesTextsThatCannotMatch) {
  struct Case {
    std::string expression;
    std::string text;
    size_t from;
    size_t start;
  };
  constexpr size_t npos = Prefilter::npos;
  const std::vector<Case> cases = {
      {R"(\s+)", "日本語のテキスト", 0, npos},  // kana share U+3000's lead byte
      {R"(\s+)", "tab\there", 0, 3},
      {R"(\s+)", "a\u3000b", 0, 1},
      {R"(\s+)", "a b c", 2, 3},
      {R"(^(user|admin)_)", "statuses.0.user_id", 0, npos},
      {R"(^(user|admin)_)", "admin_level", 0, 0},
      {R"(^(user|admin)_)", "admin_level", 1, npos},
      {R"(_id$)", "user_id_str", 0, npos},
      {R"(_id$)", "in_reply_to_id", 0, 11},
      {R"(_id$)", "in_reply_to_id", 12, npos},
      {R"((user|admin)_)", "the admin_ and", 0, 4},
      {R"(\d+)", "no digits", 0, npos},
      {R"(€\d+)", "price 5", 0, npos},
      {R"(x*)", "abc", 1, 1},  // matches the empty string anywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression + " on " + c.text);
    const CompiledExpressionRef compiled =
        CompiledPatternCache::instance().get_expression(c.expression);
    ASSERT_TRUE(compiled);
    EXPECT_TRUE(compiled->prefilter.active());
    EXPECT_EQ(compiled->prefilter.next_start(c.text, c.from), c.start);
  }
}

TEST(Prefilter, DecidesNothingForOtherOptionsOrUnmodelledSyntax) {
  re2::RE2::Options latin1;
  latin1.set_encoding(re2::RE2::Options::EncodingLatin1);
  re2::RE2::Options folding;
  folding.set_case_sensitive(false);
  re2::RE2::Options longest;
  longest.set_longest_match(true);
  for (const re2::RE2::Options& options : {latin1, folding, longest}) {
    const re2::RE2 engine(to_engine_syntax(R"(_id$)"), options);
    ASSERT_TRUE(engine.ok());
    const Prefilter prefilter = Prefilter::analyse(engine);
    EXPECT_FALSE(prefilter.active());
    EXPECT_EQ(prefilter.next_start("no match here", 3), 3u);
  }
  for (const char* expression : {"[[:digit:]]", "a{", "\\101", "\\Qa\\E*"}) {
    const re2::RE2 engine(to_engine_syntax(expression));
    ASSERT_TRUE(engine.ok()) << expression;
    EXPECT_FALSE(Prefilter::analyse(engine).active()) << expression;
  }
}

}  // namespace
}  // namespace plyfold
