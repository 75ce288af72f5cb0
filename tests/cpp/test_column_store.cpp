// The column store: each value's cell kind and exact value, column order,
// repeated keys, rows that are not objects, and the parallel reader against
// the one-row-at-a-time reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/driver.h"
#include "builder/config.h"
#include "table/column_store.h"

namespace plyfold::table {
namespace {

// The text of the k-th String or Raw cell of `column`.
std::string text_cell(const StoredColumn& column, size_t k) {
  // text_ends holds end offsets, so a cell starts where the one before it ended: ends {1, 3} put
  // cell 1 at bytes 1 and 2. k counts text cells, not rows.
  const size_t start = k == 0 ? 0 : column.text_ends[k - 1];
  return column.text.substr(start, column.text_ends[k] - start);
}

// One value and the cell it must give. A String's text is the decoded content without quotes; a
// Raw cell's is the JSON as written, quotes included.
struct CellCase {
  const char* value;  // as written in the row
  CellKind kind;
  const char* text;  // the String or Raw cell's text ("" for other kinds)
};

class CellKinds : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellKinds, EachValueIsStoredAsItsReaderWouldReadIt) {
  const CellCase& c = GetParam();
  ColumnStore store;
  // The value is spliced in as it stands, so malformed ones such as 01 reach the reader; the row
  // must still be Stored, with the bad value kept in a Raw cell.
  ASSERT_EQ(store.add_row(std::string("{\"v\":") + c.value + "}"), ColumnStore::RowStatus::Stored);
  store.finish();
  ASSERT_EQ(store.columns().size(), 1u);
  const StoredColumn& column = store.columns()[0];
  ASSERT_EQ(column.kinds.size(), 1u);
  EXPECT_EQ(column.kinds[0], c.kind) << c.value;
  if (c.kind == CellKind::String || c.kind == CellKind::Raw) {
    EXPECT_EQ(text_cell(column, 0), c.text) << c.value;
  }
}

// Spelling decides between Int and Float: -0 is an Int, while 1E+2 is a Float though its value is
// whole. Int reaches to both ends of int64_t; one past the upper end goes to Raw.
INSTANTIATE_TEST_SUITE_P(
    Values, CellKinds,
    ::testing::Values(
        CellCase{"null", CellKind::Null, ""}, CellCase{"true", CellKind::True, ""},
        CellCase{"false", CellKind::False, ""}, CellCase{"0", CellKind::Int, ""},
        CellCase{"-0", CellKind::Int, ""}, CellCase{"9223372036854775807", CellKind::Int, ""},
        CellCase{"-9223372036854775808", CellKind::Int, ""},
        // Beyond 64 bits, or beyond the double range: the caller's reader.
        CellCase{"9223372036854775808", CellKind::Raw, "9223372036854775808"},
        CellCase{"1e400", CellKind::Raw, "1e400"}, CellCase{"1e-400", CellKind::Raw, "1e-400"},
        CellCase{"1.5", CellKind::Float, ""}, CellCase{"-0.0", CellKind::Float, ""},
        CellCase{"1E+2", CellKind::Float, ""},
        // Malformed numbers are not guessed at.
        CellCase{"01", CellKind::Raw, "01"}, CellCase{"1.", CellKind::Raw, "1."},
        CellCase{"-", CellKind::Raw, "-"}, CellCase{"1e", CellKind::Raw, "1e"},
        CellCase{"\"plain\"", CellKind::String, "plain"}, CellCase{"\"\"", CellKind::String, ""},
        CellCase{"\"a\\n\\\"\\/\\u00e9\"", CellKind::String, "a\n\"/\xC3\xA9"},
        CellCase{"\"\\ud83d\\ude00\"", CellKind::String, "\xF0\x9F\x98\x80"},
        CellCase{"\"\xE6\x97\xA5\xE6\x9C\xAC\"", CellKind::String, "\xE6\x97\xA5\xE6\x9C\xAC"},
        // A lone surrogate, a bad escape, a raw control byte, broken UTF-8.
        CellCase{"\"\\ud800\"", CellKind::Raw, "\"\\ud800\""},
        CellCase{"\"\\x\"", CellKind::Raw, "\"\\x\""},
        CellCase{"\"a\x01\"", CellKind::Raw, "\"a\x01\""},
        CellCase{"\"\xC3\"", CellKind::Raw, "\"\xC3\""},
        CellCase{"[1,\"x\"]", CellKind::Raw, "[1,\"x\"]"}, CellCase{"{}", CellKind::Raw, "{}"},
        CellCase{"[]", CellKind::Raw, "[]"}));

TEST(ColumnStore, ValuesAreExact) {
  ColumnStore store;
  ASSERT_EQ(store.add_row(R"({"i":-9223372036854775808,"f":0.1,"g":5e-324,"h":-0.0})"),
            ColumnStore::RowStatus::Stored);
  store.finish();
  auto& columns = store.columns();
  EXPECT_EQ(columns[0].ints.at(0), std::numeric_limits<int64_t>::min());
  // The magnitude of the smallest int64_t is 2^63, one more than int64_t can hold, hence the
  // unsigned comparison.
  EXPECT_EQ(columns[0].max_int_magnitude, uint64_t{1} << 63);
  // Compared with ==, without a tolerance: the reader must arrive at the same double as the C++
  // literal, down to 5e-324, the smallest subnormal.
  EXPECT_EQ(columns[1].floats.at(0), 0.1);
  EXPECT_EQ(columns[2].floats.at(0), 5e-324);
  // -0.0 == 0.0 holds, so the sign bit has to be checked by itself.
  EXPECT_TRUE(std::signbit(columns[3].floats.at(0)));
}

TEST(ColumnStore, ColumnsInFirstSeenOrderWithGapsAsNull) {
  ColumnStore store;
  for (const char* row : {R"({"a":1})", R"({"b":"x","a":2})", "{}", R"({"c":null,"b":"y"})"}) {
    ASSERT_EQ(store.add_row(row), ColumnStore::RowStatus::Stored) << row;
  }
  store.finish();
  ASSERT_EQ(store.rows(), 4u);
  const auto& columns = store.columns();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "a");
  EXPECT_EQ(columns[1].name, "b");
  EXPECT_EQ(columns[2].name, "c");
  using K = CellKind;
  EXPECT_EQ(columns[0].kinds, (std::vector<K>{K::Int, K::Int, K::Null, K::Null}));
  // b first appears in row 1, so its cell for row 0 has to be filled in afterwards.
  EXPECT_EQ(columns[1].kinds, (std::vector<K>{K::Null, K::String, K::Null, K::String}));
  EXPECT_EQ(columns[2].kinds, (std::vector<K>{K::Null, K::Null, K::Null, K::Null}));
  // A stored null is seen; a missing key is not.
  EXPECT_EQ(columns[2].seen, kind_bit(K::Null));
  EXPECT_EQ(columns[1].seen, kind_bit(K::String));
}

TEST(ColumnStore, KeysAreDecodedAndALoneSurrogateKeyKeepsItsThreeByteForm) {
  ColumnStore store;
  ASSERT_EQ(store.add_row(R"({"\u00e9":1,"\ud800":2,"a\"b":3})"), ColumnStore::RowStatus::Stored);
  const auto& columns = store.columns();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "\xC3\xA9");
  // U+D800 has no valid UTF-8 form; its bits put into the three-byte pattern give ED A0 80. A
  // value with the same escape is kept Raw instead.
  EXPECT_EQ(columns[1].name, "\xED\xA0\x80");
  EXPECT_EQ(columns[2].name, "a\"b");
}

TEST(ColumnStore, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
  ColumnStore store;
  ASSERT_EQ(store.add_row(R"({"a":"first","b":1,"a":2.5})"), ColumnStore::RowStatus::Stored);
  ASSERT_EQ(store.add_row(R"({"a":[1],"a":"x","a":"y"})"), ColumnStore::RowStatus::Stored);
  store.finish();
  const StoredColumn& a = store.columns()[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.kinds, (std::vector<CellKind>{CellKind::Float, CellKind::String}));
  EXPECT_EQ(a.floats, std::vector<double>{2.5});
  // Four text values pass through a ("first", [1], "x", "y") and one end is left, so replacing a
  // cell must take back its text as well as its kind.
  ASSERT_EQ(a.text_ends.size(), 1u);
  EXPECT_EQ(text_cell(a, 0), "y");
  // The replaced values (a string, a list) no longer count among the kinds.
  EXPECT_EQ(a.seen, kind_bit(CellKind::Float) | kind_bit(CellKind::String));
}

TEST(ColumnStore, AReplacedValueNoLongerDecidesTheColumnsKinds) {
  // Across parts too: the replaced false must not make a boolean column.
  std::vector<std::string> rows(600, R"({"k":null})");
  rows[300] = R"({"k":false,"k":null})";
  // Replacing -2^63 by 1 must also lower the magnitude: a maximum that only grows would stay at
  // 2^63 and fail the check for 1 below.
  rows[500] = R"({"k":-9223372036854775808,"k":1})";
  for (uint64_t threads : {1, 2}) {
    ColumnStore store;
    ParallelRowReader reader(threads);
    ASSERT_EQ(reader.read(store, rows), std::nullopt);
    store.finish();
    const StoredColumn& k = store.columns()[0];
    EXPECT_EQ(k.seen, kind_bit(CellKind::Null) | kind_bit(CellKind::Int));
    EXPECT_EQ(k.max_int_magnitude, 1u);
  }
}

// A malformed number or string value still gives a stored row with a Raw cell, as CellKinds shows;
// the rows refused here are broken in their outer shape or in a key.
TEST(ColumnStore, RowsThatAreNotObjectsLeaveTheStoreAsItWas) {
  for (const char* row : {"5", "\"x\"", "[1]", "null", "{", R"({"a":1,})", R"({"a" 1})",
                          R"({"a":1}{"b":2})", R"({"a\x":1})", ""}) {
    ColumnStore store;
    ASSERT_EQ(store.add_row(R"({"k":1})"), ColumnStore::RowStatus::Stored);
    EXPECT_EQ(store.add_row(row), ColumnStore::RowStatus::NotObject) << row;
    EXPECT_EQ(store.rows(), 1u) << row;
    // Some rows break after a good member, as {"a":1,} does, so a reader that stores as it goes
    // has to undo column a.
    EXPECT_EQ(store.columns().size(), 1u) << row;
    EXPECT_EQ(store.columns()[0].kinds.size(), 1u) << row;
  }
}

// Rows whose keys come and go, with every kind of value.
std::vector<std::string> varied_rows(size_t count) {
  // Each key has its own period, so columns start, pause and overlap in many patterns. Row 0 meets
  // all the conditions: {"k0":0,"s":"v0\n","late0":[0],"f":0.5,"b":true,"n":null}, where \n is an
  // escape to decode.
  std::vector<std::string> rows;
  for (size_t i = 0; i < count; ++i) {
    std::string row = "{";
    row += "\"k" + std::to_string(i % 7) + "\":" + std::to_string(i);
    if (i % 3 == 0) row += ",\"s\":\"v" + std::to_string(i) + "\\n\"";
    // i / 500 starts a new column every 500 rows: late9 first shows at row 4500, so with 5000 rows
    // a later part can be the first to see a column.
    if (i % 5 == 0) row += ",\"late" + std::to_string(i / 500) + "\":[" + std::to_string(i) + "]";
    if (i % 11 == 0) row += ",\"f\":" + std::to_string(i) + ".5";
    if (i % 13 == 0) row += ",\"b\":true,\"n\":null";
    row += "}";
    rows.push_back(row);
  }
  return rows;
}

// Columns are matched by position, so their order counts too. The ASSERTs leave this function when
// the counts differ, before b is indexed past its end; the calling test goes on.
void expect_same_store(ColumnStore& a, ColumnStore& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns().size(), b.columns().size());
  for (size_t c = 0; c < a.columns().size(); ++c) {
    const StoredColumn& x = a.columns()[c];
    const StoredColumn& y = b.columns()[c];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.kinds, y.kinds) << x.name;
    EXPECT_EQ(x.ints, y.ints) << x.name;
    EXPECT_EQ(x.floats, y.floats) << x.name;
    EXPECT_EQ(x.text, y.text) << x.name;
    EXPECT_EQ(x.text_ends, y.text_ends) << x.name;
    EXPECT_EQ(x.seen, y.seen) << x.name;
    EXPECT_EQ(x.max_int_magnitude, y.max_int_magnitude) << x.name;
  }
}

TEST(ReadRows, PartsReadInParallelGiveTheStoreOfOneRowAtATime) {
  const std::vector<std::string> rows = varied_rows(5000);
  ColumnStore one_by_one;
  for (const std::string& row : rows)
    ASSERT_EQ(one_by_one.add_row(row), ColumnStore::RowStatus::Stored);
  one_by_one.finish();
  for (uint64_t threads : {1, 2, 3, 8}) {
    ColumnStore parallel;
    // Three calls on one reader, as the chunks of a batch make them: its part
    // stores are reused with the columns of the calls before.
    const std::span<const std::string> all(rows);
    ParallelRowReader reader(threads);
    // The cuts at 1234 and 2734 fall inside the row ranges of late2 and late5, so each of these
    // spans two calls and must still end as one column.
    EXPECT_EQ(reader.read(parallel, all.first(1234)), std::nullopt);
    EXPECT_EQ(reader.read(parallel, all.subspan(1234, 1500)), std::nullopt);
    EXPECT_EQ(reader.read(parallel, all.subspan(2734)), std::nullopt);
    parallel.finish();
    expect_same_store(one_by_one, parallel);
  }
}

TEST(ReadRows, TheFirstRowThatIsNotAnObjectIsNamedAndNothingAfterItIsKept) {
  std::vector<std::string> rows = varied_rows(3000);
  // Two rows are refused so that the choice matters: with several threads row 2900 may be reached
  // before row 2100, yet the lower index must be reported.
  rows[2100] = "7";
  rows[2900] = "[]";
  ColumnStore expected;
  // Rows 2101 to 2899 are good objects but must be left out, even where another thread has already
  // read them.
  for (size_t i = 0; i < 2100; ++i)
    ASSERT_EQ(expected.add_row(rows[i]), ColumnStore::RowStatus::Stored);
  expected.finish();
  for (uint64_t threads : {1, 2, 4}) {
    ColumnStore store;
    EXPECT_EQ(read_rows(store, rows, threads), std::optional<size_t>(2100));
    store.finish();
    expect_same_store(expected, store);
  }
}

// The chunked batch run: chunks within their limits, results in order, and a
// failure named by its index in the whole batch.
TEST(ChunkedRun, ChunksFollowTheLimitsAndKeepTheOrder) {
  Config config;
  config.mode = OperationMode::Flatten;
  std::vector<std::string> documents;
  for (int i = 0; i < 50; ++i) documents.push_back(R"({"a":{"b":)" + std::to_string(i) + "}}");
  std::vector<std::string_view> batch(documents.begin(), documents.end());
  // Fifty documents lie between 1 and 1000, so both sides of parallel_threshold are run and must
  // give the same chunks.
  for (uint64_t threshold : {1, 1000}) {
    config.parallel_threshold = threshold;
    std::vector<std::string> seen;
    std::vector<size_t> firsts;
    auto error = validate_and_run_in_chunks(config, batch, ChunkLimits{8, 60},
                                            [&](size_t first, std::vector<std::string>& results) {
                                              firsts.push_back(first);
                                              EXPECT_LE(results.size(), 8u);
                                              for (std::string& r : results)
                                                seen.push_back(std::move(r));
                                            });
    ASSERT_FALSE(error.has_value());
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], R"({"a.b":)" + std::to_string(i) + "}");
    // 60 bytes hold four of the first documents (13 bytes each).
    EXPECT_EQ(firsts.front(), 0u);
    // Four documents take 52 bytes and a fifth would make 65, so the byte limit closes the chunk
    // before the limit of 8 documents does. At 8 a chunk, 50 documents need at least seven chunks,
    // so firsts[1] exists.
    EXPECT_EQ(firsts[1], 4u);
  }
}

TEST(ChunkedRun, AFailureIsNamedByItsIndexInTheWholeBatch) {
  Config config;
  config.mode = OperationMode::Flatten;
  std::vector<std::string_view> batch(30, R"({"a":1})");
  // With 4 documents a chunk, this is the second one of chunk 16 to 19; the message must say 17,
  // not 1.
  batch[17] = "{bad";
  for (uint64_t threshold : {1, 1000}) {
    config.parallel_threshold = threshold;
    size_t consumed = 0;
    auto error = validate_and_run_in_chunks(
        config, batch, ChunkLimits{4, 1000},
        [&](size_t, std::vector<std::string>& results) { consumed += results.size(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->display().find("at index 17"), std::string::npos) << error->display();
    // The four chunks before the failure give 4 * 4 = 16. Document 16 is good, but it shares a
    // chunk with the bad one and is not handed over.
    EXPECT_EQ(consumed, 16u);
  }
}

}  // namespace
}  // namespace plyfold::table
