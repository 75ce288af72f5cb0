/*
 * Runs JSON texts through flatten_document and through the batch driver, and compares the output
 * or the error text exactly or by its start. Most tests are tables whose rows carry a function
 * that changes a default Config before it is resolved. Flattening has a streaming path, a path
 * that collects entries first and a version of the latter split across threads; the later tables
 * run the same input down these paths and state where the texts must agree and where key spelling
 * may differ. The Driver tests cover validation, order, hooks and failures, for batches below and
 * above the parallel threshold.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "batch/driver.h"
#include "engine/resolved_config.h"
#include "flatten/flatten.h"

namespace plyfold {
namespace {

// Gives success and failure back as one string, a failure behind the prefix "ERROR ", so a table
// row can expect either. The tweak has to run before ResolvedConfig is built, since that is what
// flatten_document reads.
std::string flatten_with(const std::string& text, const std::function<void(Config&)>& tweak) {
  Config config = default_config();
  config.mode = OperationMode::Flatten;
  tweak(config);
  ResolvedConfig resolved(config);
  auto result = flatten_document(text, resolved);
  return result.ok() ? result.value() : "ERROR " + result.error().message;
}

struct FlattenCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold just
  // letters, digits and underscores.
  const char* name;
  const char* input;
  const char* expected;
  std::function<void(Config&)> tweak;
};

// A plain function rather than a lambda, so that it serves both as a std::function in the tables
// and as a function pointer in the path lists further down.
void no_change(Config&) {}

class Flatten : public ::testing::TestWithParam<FlattenCase> {};

TEST_P(Flatten, GivesExpectedText) {
  EXPECT_EQ(flatten_with(GetParam().input, GetParam().tweak), GetParam().expected);
}

// With the default settings keys and numbers keep the document's spelling and a repeated key is
// written twice. With handle_key_collision the repeats are gathered at the place of the first:
// `{"a":1,"b":2,"a":3}` gives `{"a":[1,3],"b":2}`. Lowercasing without it lets the last value win.
// A number that is the whole text is treated differently from one inside a container: ` 1.50 `
// gives `1.5`, while `{"x":1.50}` keeps its zero. An object whose members were all removed leaves
// nothing, not even `{}`.
INSTANTIATE_TEST_SUITE_P(
    Documents, Flatten,
    ::testing::Values(
        FlattenCase{"nested", R"({"a":{"b":1,"c":[2,3]}})", R"({"a.b":1,"a.c.0":2,"a.c.1":3})",
                    no_change},
        FlattenCase{"root_array", "[1,[2,3]]", R"({"0":1,"1.0":2,"1.1":3})", no_change},
        FlattenCase{"empties", " [ ] ", "{}", no_change},
        FlattenCase{"empty_then_text", "{} trailing",
                    "ERROR Expected the end of the text after the JSON value, found 't' at line 1, "
                    "column 4 (byte offset 3)",
                    no_change},
        FlattenCase{"array_of_objects", R"({"a":[{"b":1}]})", R"({"a.0.b":1})", no_change},
        FlattenCase{"long_separator", R"({"a":[{"b":1}]})", R"({"a::0::b":1})",
                    [](Config& c) { c.separator = "::"; }},
        FlattenCase{"empty_containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})", no_change},
        FlattenCase{"remove_empty_objects", R"({"a":{},"b":[]})", R"({"b":[]})",
                    [](Config& c) { c.remove_empty_objects = true; }},
        FlattenCase{"remove_empty_arrays", R"({"a":{},"b":[]})", R"({"a":{}})",
                    [](Config& c) { c.remove_empty_arrays = true; }},
        FlattenCase{"no_cascade", R"({"a":{"b":null}})", "{}",
                    [](Config& c) { c.remove_nulls = true; }},
        FlattenCase{"numbers_as_written", R"({"x":1.50,"y":1e3})", R"({"x":1.50,"y":1e3})",
                    no_change},
        FlattenCase{"bare_number", " 1.50 ", "1.5", no_change},
        FlattenCase{"bare_string_escapes", R"("a\u0041\ud800\/")", R"("aA\ud800/")", no_change},
        // A text that ends in a string's backslash: an escape cut short.
        FlattenCase{"bare_ending_in_backslash", "\"\\",
                    "ERROR Invalid escape `\\` in a string (expected \\\" \\\\ \\/ \\b \\f \\n \\r "
                    "\\t or \\u and four hex digits) at line 1, column 2 (byte offset 1)",
                    no_change},
        FlattenCase{"bare_string", R"("abc")", R"("abc")", no_change},
        FlattenCase{"bare_true", "true", "true", no_change},
        FlattenCase{"bare_replaced", R"("abc")", R"("aXc")",
                    [](Config& c) {
                      // Replacement rules reach a text that is a bare string, with no key around
                      // it.
                      c.value_replacements.push_back({"b", "X"});
                    }},
        FlattenCase{"empty_root_key", R"({"":{"a":1}})", R"({"a":1})", no_change},
        FlattenCase{"empty_inner_key", R"({"a":{"":1}})", R"({"a.":1})", no_change},
        FlattenCase{"empty_scalar_key", R"({"":1})", R"({"":1})", no_change},
        FlattenCase{"streaming_repeats", R"({"a":1,"a":2})", R"({"a":1,"a":2})", no_change},
        FlattenCase{"lowercase_last_wins", R"({"a":1,"A":2})", R"({"a":2})",
                    [](Config& c) { c.lowercase_keys = true; }},
        FlattenCase{"collision_array", R"({"a":1,"b":2,"a":3})", R"({"a":[1,3],"b":2})",
                    [](Config& c) { c.handle_key_collision = true; }},
        FlattenCase{"lowercase_past_a_word", "{\"abcdefgh\xC3\x89Z\":{\"xxxxxxxxxxxYxxxQ\":1}}",
                    "{\"abcdefgh\xC3\x89z.xxxxxxxxxxxyxxxq\":1}",
                    [](Config& c) { c.lowercase_keys = true; }},
        FlattenCase{"lowercase_before_replace", R"({"Key":1})", R"({"key":1})",
                    [](Config& c) {
                      // Lowercasing comes before the key rules: `Key` is already `key` when the
                      // rule looks for `Key`, so the rule finds nothing.
                      c.lowercase_keys = true;
                      c.key_replacements.push_back({"Key", "x"});
                    }},
        FlattenCase{"escaped_key_streaming", R"({"caf\u00e9":1})", R"({"caf\u00e9":1})", no_change},
        FlattenCase{"escaped_key_collecting", R"({"caf\u00e9":1})", "{\"caf\xC3\xA9\":1}",
                    [](Config& c) { c.handle_key_collision = true; }},
        FlattenCase{"lone_surrogate_survives_rewrite", R"({"s":"a\ud800b","k\udc00":1})",
                    R"({"s":"A\ud800b","k\udc00":1})",
                    [](Config& c) {
                      // Both settings force decoding, of the value and of the key. A lone
                      // surrogate has no valid UTF-8 form, so it has to be carried through the
                      // decoded text and written back as the escape it was, while the `a` beside
                      // it is replaced.
                      c.value_replacements.push_back({"a", "A"});
                      c.handle_key_collision = true;
                    }},
        FlattenCase{"hangul_is_not_a_surrogate", "{\"\xED\x95\x9C\":\"x\"}",
                    "{\"\xED\x95\x9C\":\"y\"}",
                    [](Config& c) {
                      // This syllable is ED 95 9C in UTF-8, and a surrogate put into three bytes
                      // would start with ED as well, followed by A0 or higher. The second byte has
                      // to be looked at, or the key would come out as an escape.
                      c.value_replacements.push_back({"x", "y"});
                      c.handle_key_collision = true;
                    }},
        FlattenCase{"key_exclusion_whole_path", R"({"a":{"b":1},"c":2})", R"({"c":2})",
                    [](Config& c) { c.key_exclusions.push_back("a"); }},
        FlattenCase{"key_exclusion_nested", R"({"a":{"b":1,"x":2}})", R"({"a.x":2})",
                    [](Config& c) { c.key_exclusions.push_back("a.b"); }},
        FlattenCase{"replace_to_empty_removed", R"({"s":"x"})", "{}",
                    [](Config& c) {
                      // Replacement runs before the check for empty strings: `x` is replaced by
                      // nothing, and the member is then dropped.
                      c.value_replacements.push_back({"x", ""});
                      c.remove_empty_strings = true;
                    }},
        FlattenCase{"replaced_value_escaped", R"({"s":"a\"b"})", R"({"s":"a\"c"})",
                    [](Config& c) {
                      // The rule works on the decoded value a"b, and the quote is escaped again
                      // when the result is written.
                      c.value_replacements.push_back({"b", "c"});
                    }},
        FlattenCase{"replaced_key_escaped", R"({"a":{"b":1}})", R"({"a.\"\n":1})",
                    [](Config& c) {
                      // The replacement is decoded text as well, so its quote and line feed must
                      // be escaped on the way into the key, or the output would not be JSON.
                      c.key_replacements.push_back({"b", "\"\n"});
                    }},
        FlattenCase{"untouched_string_kept_escaped", R"({"s":"a\u0041"})", R"({"s":"a\u0041"})",
                    [](Config& c) {
                      c.value_replacements.push_back({"zz", "c"});
                    }},
        FlattenCase{"value_exclusion_scalar", R"({"a":1e3,"b":2})", R"({"b":2})",
                    [](Config& c) { c.value_exclusions.push_back("1e3"); }},
        FlattenCase{"value_exclusion_decoded", R"({"a":"x\ty","b":"z"})", R"({"b":"z"})",
                    [](Config& c) { c.value_exclusions.push_back("x\ty"); }},
        FlattenCase{"remove_empty_strings", R"({"a":"","b":"c"})", R"({"b":"c"})",
                    [](Config& c) { c.remove_empty_strings = true; }},
        FlattenCase{"missing_value", R"({"a":})",
                    "ERROR Expected a value after ':', found '}' at line 1, column 6 (byte offset "
                    "5)",
                    no_change},
        FlattenCase{"scalar_after_space", "[1 2]",
                    "ERROR Expected ',' or ']' after an array element, found '2' at line 1, "
                    "column 4 (byte offset 3)",
                    no_change},
        FlattenCase{"dotted_key_collision", R"({"a.b":1,"a":{"b":2},"c":3})",
                    R"({"a.b":[1,2],"c":3})", [](Config& c) { c.handle_key_collision = true; }},
        FlattenCase{"collected_empty_containers", R"({"k":{},"K":[]})", R"({"k":[{},[]]})",
                    [](Config& c) {
                      // The keys collide only once lowercased, so the collision check has to see
                      // the lowercased key. Empty containers are gathered like other values, in
                      // document order.
                      c.lowercase_keys = true;
                      c.handle_key_collision = true;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* input;
  ErrorKind kind;
  const char* message;
};

class FlattenErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FlattenErrors, ReportsError) {
  Config config = default_config();
  config.mode = OperationMode::Flatten;
  ResolvedConfig resolved(config);
  auto result = flatten_document(GetParam().input, resolved);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, GetParam().kind);
  EXPECT_EQ(result.error().message, GetParam().message);
}

// Whitespace alone counts as empty input. An unclosed container is placed at its opening brace,
// not at the end of the text, and an escape cut short at its backslash: byte 2 of `["\`.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FlattenErrors,
    ::testing::Values(
        ErrorCase{"", ErrorKind::InputValidation, "Empty JSON input"},
        ErrorCase{" \n\t ", ErrorKind::InputValidation, "Empty JSON input"},
        ErrorCase{"{", ErrorKind::InvalidStructure,
                  "Unclosed object or array in JSON input: the '{' here is never closed at line "
                  "1, column 1 (byte offset 0)"},
        ErrorCase{"1 2", ErrorKind::JsonParse,
                  "Expected the end of the text after the JSON value, found '2' at line 1, "
                  "column 3 (byte offset 2)"},
        ErrorCase{"[\"\\", ErrorKind::InvalidStructure,
                  "Invalid escape `\\` in a string (expected \\\" \\\\ \\/ \\b \\f \\n \\r \\t or "
                  "\\u and four hex digits) at line 1, column 3 (byte offset 2)"}));

// A walk that called itself once per level would run out of stack here. The single key is a
// million letters and 999,999 dots, and `{"` with `":1}` adds 6 bytes, 2,000,005 in all.
TEST(FlattenDeep, MillionLevelsGiveAResult) {
  std::string text;
  for (int i = 0; i < 1000000; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(1000000, '}');
  auto result = flatten_with(text, no_change);
  ASSERT_EQ(result.size(), 2 * 1000000 - 1 + 6);
  EXPECT_EQ(result.substr(0, 6), "{\"a.a.");
  EXPECT_EQ(result.substr(result.size() - 4), "\":1}");
}

// A byte order mark at the very start of a text is skipped in every mode;
// anywhere else it is a stray character.
TEST(Driver, SkipsALeadingByteOrderMark) {
  for (const OperationMode mode :
       {OperationMode::Flatten, OperationMode::Unflatten, OperationMode::Normal}) {
    Config config = default_config();
    config.mode = mode;
    auto result = validate_and_run(config, std::string_view("\xEF\xBB\xBF{\"a\":1}"));
    ASSERT_TRUE(result.ok()) << result.error().message;
    // A single text gives the string alternative of texts; a batch gives the vector, which the
    // tests below take by index 1.
    EXPECT_EQ(std::get<std::string>(result.value().texts), R"({"a":1})");
    auto twice = validate_and_run(config, std::string_view("\xEF\xBB\xBF\xEF\xBB\xBF{}"));
    ASSERT_FALSE(twice.ok());
    auto inside = validate_and_run(config, std::string_view("{\"a\":1}\xEF\xBB\xBF"));
    ASSERT_FALSE(inside.ok());
    // A fault after the mark is placed in the text as given: the mark is
    // its first character and its first three bytes.
    auto placed = validate_and_run(config, std::string_view("\xEF\xBB\xBF{\"a\" 1}"));
    ASSERT_FALSE(placed.ok());
    const std::string& message = placed.error().message;
    // The `1` found in place of a colon has eight bytes before it, three of them the mark, hence
    // offset 8. In characters there are six before it, the mark counting as one, hence column 7.
    EXPECT_EQ(message.substr(message.find(" at line ")), " at line 1, column 7 (byte offset 8)");
  }
}

TEST(Driver, ValidatesBeforeRunning) {
  // default_config leaves the mode unset, and that must be reported although the input is fine.
  // The text is compared whole, with its code and its suggestion.
  Config config = default_config();
  auto result = validate_and_run(config, std::string_view("{}"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "[E005] Operation mode not configured: Operation mode not set. Call .flatten(), "
            ".unflatten(), or .normal() before .execute()\n\U0001F4A1 Suggestion: Call "
            ".flatten() or .unflatten() on your Plyfold instance before calling .execute() to "
            "set the operation mode.");
  config.mode = OperationMode::Flatten;
  config.separator = "";
  EXPECT_EQ(validate_and_run(config, std::string_view("{}")).error().message.size(), 74u);
}

TEST(Driver, BatchReportsFailingIndexInBothModes) {
  // Four documents are below a threshold of 100 and above one of 1, so the same batch runs on the
  // calling thread and then on the pool. Index 2 holds the one bad document, so both must name it.
  for (uint64_t threshold : {100u, 1u}) {
    Config config = default_config();
    config.mode = OperationMode::Flatten;
    config.parallel_threshold = threshold;
    std::vector<std::string_view> batch = {"{\"a\":1}", "[2]", "{", "{}"};
    auto result = validate_and_run(config, batch);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::BatchItemFailed);
    EXPECT_EQ(result.error().index, 2u);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "starts with". The tests below use it the same way.
    EXPECT_EQ(
        result.error().display().rfind(
            "[E006] Batch processing failed at index 2: Failed to process item at index 2\n", 0),
        0u);
  }
}

TEST(Driver, ParallelBatchKeepsInputOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 500; ++i) texts.push_back("{\"n\":" + std::to_string(i) + "}");
  // The batch holds views into texts, so texts must stay alive and unchanged until the run is
  // over.
  std::vector<std::string_view> batch(texts.begin(), texts.end());
  for (std::optional<uint64_t> threads : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
    Config config = default_config();
    config.mode = OperationMode::Flatten;
    config.parallel_threshold = 10;
    config.num_threads = threads;
    auto result = validate_and_run(config, batch);
    ASSERT_TRUE(result.ok());
    const auto& out = std::get<1>(result.value().texts);
    ASSERT_EQ(out.size(), 500u);
    // These documents are flat already, so each output must equal its input. A result stored in
    // order of completion instead of by index would show up here.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(out[i], texts[i]);
  }
}

// The hook sees every result once, as the batch returns it, whether the
// batch runs on this thread or on the pool.
TEST(Driver, ResultHookSeesEachResultOnce) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("{\"n\":{\"m\":" + std::to_string(i) + "}}");
  std::vector<std::string_view> batch(texts.begin(), texts.end());
  // With 300 documents, a threshold of 1000 keeps the batch on this thread and one of 10 sends it
  // to the pool.
  for (uint64_t threshold : {1000u, 10u}) {
    Config config = default_config();
    config.mode = OperationMode::Flatten;
    config.parallel_threshold = threshold;
    config.num_threads = 2;
    std::vector<std::string> seen(texts.size());
    // Atomics can be neither copied nor moved, so the vector is made at its full size at once and
    // never grows.
    std::vector<std::atomic<int>> calls(texts.size());
    // On the pool the hook runs on several threads at a time. Calls for different documents write
    // different strings, so seen needs no lock; the counters are atomic so that a second call for
    // the same index would be counted too.
    const ResultHook hook = [&](size_t i, const std::string& result) {
      seen[i] = result;
      calls[i].fetch_add(1);
    };
    auto result = validate_and_run(config, batch, nullptr, &hook);
    ASSERT_TRUE(result.ok());
    const auto& out = std::get<1>(result.value().texts);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(calls[i].load(), 1) << i;
      EXPECT_EQ(seen[i], out[i]) << i;
      EXPECT_EQ(out[i], "{\"n.m\":" + std::to_string(i) + "}");
    }
  }
}

// Every document runs, bad ones or not: each result and each failure is
// seen once, with its index, on the calling thread or on the pool.
TEST(Driver, RunEachGoesOnPastFailingDocuments) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    // Indices 3, 10, 17 and so on get an unclosed array: 43 bad documents spread over the batch,
    // with good ones after them that must still run.
    texts.push_back(i % 7 == 3 ? "{\"a\":[" : "{\"n\":{\"m\":" + std::to_string(i) + "}}");
  }
  const std::vector<std::string_view> batch(texts.begin(), texts.end());
  for (uint64_t threshold : {1000u, 10u}) {
    Config config = default_config();
    config.mode = OperationMode::Flatten;
    config.parallel_threshold = threshold;
    std::vector<std::string> seen(texts.size());
    std::vector<std::atomic<int>> calls(texts.size());
    // This hook gets the result as a string it may change, and takes it over by moving it instead
    // of copying.
    const ResultHook keep = [&](size_t i, std::string& result) {
      seen[i] = std::move(result);
      calls[i].fetch_add(1);
    };
    const FailureHook failed = [&](size_t i, CoreError& error) {
      seen[i] = error.display();
      calls[i].fetch_add(1);
    };
    // Failing documents go to the failure hook and do not make the call itself fail, so nothing is
    // returned here.
    ASSERT_FALSE(validate_and_run_each(config, batch, keep, failed));
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(calls[i].load(), 1) << i;
      if (i % 7 == 3) {
        EXPECT_EQ(seen[i].rfind("[E004] Invalid JSON structure: ", 0), 0u) << seen[i];
      } else {
        EXPECT_EQ(seen[i], "{\"n.m\":" + std::to_string(i) + "}");
      }
    }
  }
  Config unset = default_config();
  // The generic second parameter lets one lambda serve as both hooks. With no mode set the fault
  // lies in the configuration, so it must come back as the return value before either hook is
  // called.
  auto nothing = [](size_t, auto&) { ADD_FAILURE() << "a document ran without a mode"; };
  const std::optional<CoreError> error =
      validate_and_run_each(unset, batch, ResultHook(nothing), FailureHook(nothing));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::ModeNotConfigured);
}

TEST(Driver, OversizedDedicatedPoolIsAnError) {
  Config config = default_config();
  config.mode = OperationMode::Flatten;
  // A threshold of 0 sends even this batch of one to the pool, so the pool has to be built. 1 <<
  // 40 is the 1099511627776 in the message; what follows the colon is left open.
  config.parallel_threshold = 0;
  config.num_threads = uint64_t{1} << 40;
  std::vector<std::string_view> batch = {"{}"};
  auto result = validate_and_run(config, batch);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error().message.rfind("failed to build thread pool with 1099511627776 threads: ", 0),
      0u);
}

}  // namespace
}  // namespace plyfold

namespace plyfold {
namespace {

// A large root is split across threads and must give the sequential result.
TEST(FlattenSplit, MatchesSequentialWalk) {
  std::string text = "{";
  // After lowercasing, Name and name are the same key, so values that different threads produced
  // must meet in one array in document order. The excluded members and the escaped key at the end
  // make each part apply the other key rules as well.
  for (int i = 0; i < 300; ++i) {
    if (i > 0) text += ',';
    std::string key = (i % 2 == 0 ? "Name" : "name");
    text += "\"" + key + "\":{\"v\":" + std::to_string(i) + ",\"skip\":1}";
  }
  text += ",\"drop\":{\"x\":1},\"\\u00e9\":[1,[]]}";
  for (std::optional<uint64_t> threads :
       {std::optional<uint64_t>(), std::optional<uint64_t>(1), std::optional<uint64_t>(3)}) {
    auto configure = [&](uint64_t threshold) {
      // Captures by copy, because threshold is a parameter of configure and is gone by the time
      // the returned function runs.
      return [=](Config& c) {
        c.lowercase_keys = true;
        c.handle_key_collision = true;
        c.key_exclusions.push_back("skip");
        c.key_exclusions.push_back("drop");
        c.nested_parallel_threshold = threshold;
        c.num_threads = threads;
      };
    };
    // The root has 302 members, 300 from the loop and two more. A threshold of 1000 therefore
    // keeps the walk sequential, while 0 and 301 split it, 301 being just below the count.
    std::string sequential = flatten_with(text, configure(1000));
    EXPECT_EQ(flatten_with(text, configure(0)), sequential);
    EXPECT_EQ(flatten_with(text, configure(301)), sequential);
    EXPECT_EQ(sequential.rfind("{\"name.v\":[0,1,2,", 0), 0u);
    EXPECT_NE(sequential.find("\"\xC3\xA9.0\":1,\"\xC3\xA9.1\":[]}"), std::string::npos);
    EXPECT_EQ(sequential.find("drop"), std::string::npos);
  }
}

TEST(FlattenSplit, RootArrayKeepsPositions) {
  std::string text = "[";
  std::string expected = "{";
  for (int i = 0; i < 1000; ++i) {
    const std::string number = std::to_string(i);
    if (i > 0) {
      text += ',';
      expected += ',';
    }
    // Element i has the value i, so the key must be the position in the whole array. If each
    // thread counted from 0, the keys would repeat and collision handling would gather their
    // values into arrays.
    text += number;
    expected += "\"" + number + "\":" + number;
  }
  text += "]";
  expected += "}";
  EXPECT_EQ(flatten_with(text,
                         [](Config& c) {
                           c.handle_key_collision = true;
                           c.nested_parallel_threshold = 10;
                           c.num_threads = 4;
                         }),
            expected);
}

}  // namespace
}  // namespace plyfold

namespace plyfold {
namespace {

// Forces the collecting path without changing any key: a key rule whose find
// text occurs in no document below.
void collect_entries(Config& c) { c.key_replacements.push_back({"\x7F\x7F", ""}); }

// The collecting path split across threads from the first root entry on.
void split_root(Config& c) {
  collect_entries(c);
  c.nested_parallel_threshold = 0;
  c.num_threads = 2;
}

// The streaming path writes key segments as the document spells them, so its
// separator must go into the key escaped; the collecting paths escape the
// whole decoded key when they write it. For keys written without escapes all
// paths give the same text.
struct SeparatorCase {
  const char* name;
  const char* separator;
  const char* expected;  // for {"a":{"b":1,"c":[2]}}
};

class SeparatorText : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(SeparatorText, IsEscapedOnEveryPath) {
  const std::string text = R"({"a":{"b":1,"c":[2]}})";
  for (const auto& path :
       {std::function<void(Config&)>(no_change), std::function<void(Config&)>(collect_entries),
        std::function<void(Config&)>(split_root)}) {
    EXPECT_EQ(flatten_with(text,
                           [&](Config& c) {
                             // The separator is set before the path's own changes, which leave it
                             // alone, so the three runs differ in nothing but the path.
                             c.separator = GetParam().separator;
                             path(c);
                           }),
              GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Separators, SeparatorText,
    ::testing::Values(
        SeparatorCase{"quote", "\"", R"({"a\"b":1,"a\"c\"0":2})"},
        SeparatorCase{"backslash", "\\", R"({"a\\b":1,"a\\c\\0":2})"},
        SeparatorCase{"escape_lookalike", "\\u0041", R"({"a\\u0041b":1,"a\\u0041c\\u00410":2})"},
        SeparatorCase{"line_feed", "\n", R"({"a\nb":1,"a\nc\n0":2})"},
        SeparatorCase{"control_byte", "\x01", R"({"a\u0001b":1,"a\u0001c\u00010":2})"},
        SeparatorCase{"mixed", "\t\"/", R"({"a\t\"/b":1,"a\t\"/c\t\"/0":2})"},
        SeparatorCase{"dot", ".", R"({"a.b":1,"a.c.0":2})"},
        SeparatorCase{"two_bytes", "::", R"({"a::b":1,"a::c::0":2})"},
        SeparatorCase{"non_ascii", "\xC3\xA9",
                      "{\"a\xC3\xA9"
                      "b\":1,\"a\xC3\xA9"
                      "c\xC3\xA9"
                      "0\":2}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw control bytes in keys (which the tape lets through) are escaped
// wherever keys are rewritten, and only in the keys below the segment that
// holds one: the unique streaming walk, unchanged keys and lowercased ones
// alike, gives the collecting walk's text.
// Control characters in keys come escaped (raw ones are not JSON, on every
// path) and are written escaped, each in its own segment.
TEST(RawKeyBytes, EscapedOnlyBelowTheirSegment) {
  const std::string text = R"({"a\u0001":{"b\u0002":1,"C":2},"D":{"e":3},"\u001f":[4]})";
  const std::string expected = R"({"a\u0001.b\u0002":1,"a\u0001.c":2,"d.e":3,"\u001f.0":4})";
  for (const auto& path :
       {std::function<void(Config&)>(no_change), std::function<void(Config&)>(collect_entries),
        std::function<void(Config&)>(split_root)}) {
    EXPECT_EQ(flatten_with(text,
                           [&](Config& c) {
                             c.lowercase_keys = true;
                             path(c);
                           }),
              expected);
    // Here the byte 01 stands raw in the key, which is an error on the three paths alike, before
    // any key is rewritten.
    EXPECT_EQ(flatten_with("{\"a\x01\":1}", path).rfind("ERROR Unescaped control character", 0),
              0u);
  }
}

// Key exclusion sees the decoded key joined with the separator as configured,
// on every path and whatever escapes spell the document's keys; the streaming
// path still writes each key as the document spells it.
struct ExclusionCase {
  const char* name;
  const char* input;
  const char* separator;
  // A literal matches anywhere in the key, not just a whole one; text written as r'...' is an
  // expression, so `^` can tie it to the start.
  const char* exclusion;
  // The streamed text keeps the document's spelling of a key and the collected text has it
  // decoded, so the two differ where a surviving key holds an escape that its character does not
  // need.
  const char* streamed;
  const char* collected;
};

class DecodedKeyExclusion : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(DecodedKeyExclusion, GivesExpectedText) {
  const auto& param = GetParam();
  auto configure = [&](void (*path)(Config&)) {
    // param is captured by reference because it outlives the test's calls, path by copy because it
    // ends with the call to configure.
    return [&param, path](Config& c) {
      c.separator = param.separator;
      c.key_exclusions.push_back(param.exclusion);
      path(c);
    };
  };
  EXPECT_EQ(flatten_with(param.input, configure(no_change)), param.streamed);
  EXPECT_EQ(flatten_with(param.input, configure(collect_entries)), param.collected);
  EXPECT_EQ(flatten_with(param.input, configure(split_root)), param.collected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DecodedKeyExclusion,
    ::testing::Values(
        ExclusionCase{"escaped_literal", R"({"caf\u00e9":1,"n":2})", ".", "caf\xC3\xA9",
                      R"({"n":2})", R"({"n":2})"},
        ExclusionCase{"escaped_anchored_expression", R"({"\u00e9":1,"n":2})", ".", "r'^\xC3\xA9'",
                      R"({"n":2})", R"({"n":2})"},
        ExclusionCase{"escaped_parent", R"({"\u0061":{"b":1,"c":2}})", ".", "a.b",
                      R"({"\u0061.c":2})", R"({"a.c":2})"},
        ExclusionCase{"escape_spells_the_separator", R"({"a\u002eb":1,"a":{"b":2},"c":3})", ".",
                      "a.b", R"({"c":3})", R"({"c":3})"},
        ExclusionCase{"escaped_key_below_an_array", R"({"x":[{"\"q":1,"k":2}]})", ".", "x.0.\"q",
                      R"({"x.0.k":2})", R"({"x.0.k":2})"},
        ExclusionCase{"escapes_among_plain_siblings",
                      R"({"a":{"\u0062":{"c":1},"b":{"c":2,"d":3},"\u0063":5}})", ".", "a.b.c",
                      R"({"a.b.d":3,"a.\u0063":5})", R"({"a.b.d":3,"a.c":5})"},
        ExclusionCase{"escapes_below_different_parents",
                      R"({"a":{"\u0062":1},"x":{"\u0063":{"d":1},"e":2}})", ".", "x.c.d",
                      R"({"a.\u0062":1,"x.e":2})", R"({"a.b":1,"x.e":2})"},
        ExclusionCase{"search_window_in_decoded_bytes", R"({"\u0061\u0062":{"c":{"d":1,"e":2}}})",
                      ".", "b.c.d", R"({"\u0061\u0062.c.e":2})", R"({"ab.c.e":2})"},
        ExclusionCase{"separator_needing_escape", R"({"a":{"b":1,"c":2}})", "\"", "a\"b",
                      R"({"a\"c":2})", R"({"a\"c":2})"},
        ExclusionCase{"separator_needing_escape_below_arrays", R"({"a":[{"b":1},[{"c":2,"d":3}]]})",
                      "\"", "a\"1\"0\"c", R"({"a\"0\"b":1,"a\"1\"0\"d":3})",
                      R"({"a\"0\"b":1,"a\"1\"0\"d":3})"},
        ExclusionCase{"root_array_separator_needing_escape", R"([{"b":1,"c":2}])", "\"", "0\"b",
                      R"({"0\"c":2})", R"({"0\"c":2})"},
        ExclusionCase{"escaped_separator_text_is_not_the_key", R"({"a":{"b":1}})", "\"", "a\\\"b",
                      R"({"a\"b":1})", R"({"a\"b":1})"},
        ExclusionCase{"unmatched_key_keeps_its_spelling", R"({"caf\u00e9":{"x":1},"y":2})", ".",
                      "z", R"({"caf\u00e9.x":1,"y":2})", "{\"caf\xC3\xA9.x\":1,\"y\":2}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A literal exclusion pattern is searched only past the part of the key that
// was already tested; these put a match across that boundary, inside array
// indices that are never tested, behind an empty segment, and among patterns
// of several lengths and kinds. Keys have no escapes, so every path agrees.
struct WindowCase {
  const char* name;
  const char* input;
  std::vector<std::string> exclusions;
  const char* expected;
};

class LiteralExclusionWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(LiteralExclusionWindow, MatchesAWholeKeySearch) {
  for (void (*path)(Config&) : {no_change, collect_entries, split_root}) {
    EXPECT_EQ(flatten_with(GetParam().input,
                           [&](Config& c) {
                             for (const std::string& p : GetParam().exclusions) {
                               c.key_exclusions.push_back(p);
                             }
                             path(c);
                           }),
              GetParam().expected);
  }
}

// In the first row ab.cd has been tested when .ef is added. The pattern b.cd.e starts at byte 1,
// inside the tested part, so the search has to step back by up to the pattern's length less one.
// With several patterns the longest sets that distance. In the array rows the match ends in an
// index and is found when the member below it is tested, as a.0 is in a.0.b.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LiteralExclusionWindow,
    ::testing::Values(
        WindowCase{
            "across_segments", R"({"ab":{"cd":{"ef":1,"g":2}}})", {"b.cd.e"}, R"({"ab.cd.g":2})"},
        WindowCase{"inside_array_index", R"({"a":[{"b":1}],"c":2})", {"a.0"}, R"({"c":2})"},
        WindowCase{"inside_nested_indices", R"({"k":[[{"x":1}],2]})", {"0.0"}, R"({"k.1":2})"},
        WindowCase{"after_empty_segment", R"({"":{"a":{"b":1}},"c":2})", {"a.b"}, R"({"c":2})"},
        WindowCase{"several_lengths",
                   R"({"abc":{"d":{"e":1,"x":0}},"f":{"gh":2,"g":3}})",
                   {"c.d.e", "xyz", "f.gh"},
                   R"({"abc.d.x":0,"f.g":3})"},
        WindowCase{
            "with_expression", R"({"a":{"b":1,"bb":2}})", {"zz", R"(r'^a\.b$')"}, R"({"a.bb":2})"},
        WindowCase{"empty_pattern", R"({"a":{"b":1}})", {""}, "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deep chain whose only excluded member sits far down, matched across the
// boundary between the tested prefix and the new segment.
TEST(LiteralExclusionWindow, DeepChainMatchesReference) {
  constexpr int kDepth = 100000;
  constexpr int kCut = 70000;
  std::string text;
  std::string key;
  for (int i = 0; i < kDepth; ++i) {
    // At level 70,000 a member drop comes before the chain goes on. Its key ends in k.drop, whose
    // k belongs to the part already tested. Searching the whole key again at each level would read
    // about ten billion bytes, since the key grows to 199,999.
    text += i == kCut ? "{\"drop\":{\"v\":1},\"k\":" : "{\"k\":";
    key += i == 0 ? "k" : ".k";
  }
  text += "2";
  // The drop object closes itself, so one brace for each level of the chain is enough.
  text += std::string(kDepth, '}');
  const std::string expected = "{\"" + key + "\":2}";
  for (void (*path)(Config&) : {no_change, collect_entries}) {
    EXPECT_EQ(flatten_with(text,
                           [&](Config& c) {
                             c.key_exclusions.push_back("k.drop");
                             path(c);
                           }),
              expected);
  }
}

}  // namespace
}  // namespace plyfold
