// The column store exported as Arrow columns: the type each column gets
// from all its cells, the values read back by the Arrow rows reader (an
// independent reader of the same interface, which checks every buffer and
// offset it reads), and the ownership of every struct handed out: each is
// released once, by its parent or on its own after being moved out, and an
// error hands out nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_data.h"
#include "arrow/json_rows.h"
#include "arrow/table_export.h"
#include "table/column_store.h"

namespace plyfold::arrow {
namespace {

// Builds a store from JSON texts, one row each. A row that is not stored fails the test with its
// text but does not stop the loop, because gtest's fatal ASSERT macros cannot be used in a
// function that returns a value. finish() comes after the last row and before the store is handed
// to an export.
table::ColumnStore store_of(const std::vector<std::string>& rows) {
  table::ColumnStore store;
  for (const std::string& row : rows) {
    EXPECT_EQ(store.add_row(row), table::ColumnStore::RowStatus::Stored) << row;
  }
  store.finish();
  return store;
}

// The type of a field as Arrow's format texts: "+l<l>" for a list of
// int64, "u{json}" for the JSON extension type (its metadata checked).
std::string type_of(const ArrowSchema& field) {
  std::string out = field.format;
  if (field.metadata != nullptr) {
    // The expected bytes follow Arrow's metadata layout: a count of pairs (2), then each key and
    // value behind its 32-bit length, here in little-endian order. 0x14 is 20 for
    // "ARROW:extension:name", 0x0a is 10 for "arrow.json", 0x18 is 24 for the second key, and the
    // last value has length 0. The string constructor takes explicit lengths because these
    // literals contain NUL bytes, at which a plain conversion would stop.
    const std::string expected = std::string("\x02\0\0\0\x14\0\0\0", 8) + "ARROW:extension:name" +
                                 std::string("\x0a\0\0\0", 4) + "arrow.json" +
                                 std::string("\x18\0\0\0", 4) + "ARROW:extension:metadata" +
                                 std::string("\0\0\0\0", 4);
    // The metadata block carries no total length of its own, so the number of bytes to compare
    // comes from the expected text.
    EXPECT_EQ(std::string(field.metadata, expected.size()), expected);
    out += "{json}";
  }
  // The recursion below applies this check to list items too: a field at any level must be
  // nullable and carry no other flag.
  EXPECT_EQ(field.flags, ARROW_FLAG_NULLABLE);
  // A list has one child, its item, while a leaf has none and ends the recursion. A list of lists
  // of int64 gives "+l<+l<l>>", the notation that list_type() builds.
  if (field.n_children == 1) out += "<" + type_of(*field.children[0]) + ">";
  return out;
}

// A one-batch stream over an exported table, for the rows reader; the
// schema and array move into the reader, which releases them.
struct OneBatch {
  // Zero-initialised, so release starts as null, which in Arrow's C interface marks a struct that
  // holds nothing.
  ArrowSchema schema{};
  ArrowArray array{};
  // Set once the array has been handed out, so that the next get_next call reports the end of the
  // stream.
  bool given = false;

  // The stream keeps a pointer to this object, so the OneBatch must stay alive and in place until
  // the reader is done. The callbacks are lambdas without captures, which convert to the plain
  // function pointers of the C interface and reach their state through private_data.
  ArrowArrayStream stream() {
    ArrowArrayStream s{};
    s.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) {
      auto* me = static_cast<OneBatch*>(self->private_data);
      *out = me->schema;
      // A move in this interface is a plain copy of the struct followed by clearing the source's
      // release. Without the second step both copies would claim the same memory and it would be
      // freed twice.
      me->schema.release = nullptr;
      return 0;
    };
    s.get_next = [](ArrowArrayStream* self, ArrowArray* out) {
      auto* me = static_cast<OneBatch*>(self->private_data);
      if (me->given) {
        // An array with a null release, returned together with code 0, is how an Arrow stream says
        // that it has ended without an error.
        out->release = nullptr;
        return 0;
      }
      me->given = true;
      *out = me->array;
      me->array.release = nullptr;
      return 0;
    };
    s.get_last_error = [](ArrowArrayStream*) -> const char* { return nullptr; };
    // The stream owns no memory, since the batch belongs to the caller. Clearing release is all
    // that is needed to mark it released.
    s.release = [](ArrowArrayStream* self) { self->release = nullptr; };
    s.private_data = this;
    return s;
  }
};

// What a test compares, held in strings of its own, so it stays valid after the Arrow structs and
// the reader's rows are gone.
struct Table {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::string> rows;
};

// Exports the texts and reads them back through the rows reader. On a failed export it records the
// failure and returns an empty Table, so a caller that indexes the result has to assert its size
// first.
Table export_and_read(const std::vector<std::string>& texts) {
  table::ColumnStore store = store_of(texts);
  OneBatch batch;
  Result<bool> done = export_table(store, batch.schema, batch.array);
  EXPECT_TRUE(done.ok()) << done.error().message;
  Table table;
  if (!done.ok()) return table;
  EXPECT_STREQ(batch.schema.format, "+s");
  EXPECT_EQ(batch.array.length, static_cast<int64_t>(texts.size()));
  // A row without any key is still a valid struct. Missing values count as nulls of the columns
  // and not of the top level.
  EXPECT_EQ(batch.array.null_count, 0);
  // Names and types have to be read before the stream is used, because get_schema moves the schema
  // out of the batch.
  for (int64_t k = 0; k < batch.schema.n_children; ++k) {
    table.names.emplace_back(batch.schema.children[k]->name);
    table.types.push_back(type_of(*batch.schema.children[k]));
  }
  ArrowArrayStream stream = batch.stream();
  Result<JsonRows> rows = stream_to_json_rows(stream);
  stream.release(&stream);
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  if (rows.ok()) {
    for (size_t i = 0; i < rows.value().size(); ++i) {
      table.rows.emplace_back(rows.value().row(i));
    }
  }
  return table;
}

// One column's cells, its type and the rows as the reader writes them back.
struct RuleCase {
  // Also becomes the name of the test, so two cases must still differ after their punctuation and
  // spaces have turned into underscores.
  const char* what;
  // An empty string stands for a row without the key, written as "{}". At least one cell has to be
  // non-empty, or the store would have no column "a" at all.
  std::vector<std::string> cells;  // the values of column "a", one row each
  std::string type;
  std::vector<std::string> values;  // each row's value of "a" read back
};

class Rule : public testing::TestWithParam<RuleCase> {};

// Turns each cell into a one-key row, then checks the column's type and the rows as text.
// Comparing text makes the spelling count: an int that was exported as a double must read back as
// 3.0 and not as 3.
TEST_P(Rule, EveryCellDecidesTheColumnsType) {
  const RuleCase& c = GetParam();
  std::vector<std::string> texts;
  for (const std::string& cell : c.cells) {
    texts.push_back(cell.empty() ? "{}" : "{\"a\":" + cell + "}");
  }
  Table table = export_and_read(texts);
  // Fatal, because the next check indexes the first type.
  ASSERT_EQ(table.types.size(), 1u);
  EXPECT_EQ(table.types[0], c.type);
  std::vector<std::string> expected;
  for (const std::string& value : c.values) expected.push_back("{\"a\":" + value + "}");
  EXPECT_EQ(table.rows, expected);
}

// nested(2, "7") gives "[[7]]".
std::string nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Builds the text that type_of() gives for such a column: list_type(2, "l") is "+l<+l<l>>".
std::string list_type(size_t depth, const std::string& leaf) {
  std::string out;
  for (size_t k = 0; k < depth; ++k) out += "+l<";
  return out + leaf + std::string(depth, '>');
}

// Arrow's formats here are n null, b bool, l int64, L uint64, g double, d:38,0 decimal, u text and
// +l list. A column takes one type that keeps the values of all its cells. 9007199254740992 is
// 2^53 and exact as a double, so beside 0.5 it gives "g", while 9007199254740993 would be rounded
// and turns the whole column into text. In the depth-limit case the leaves are "[[[1]]]" and 2,
// which are mixed kinds and so become text; with only lists and objects left below the limit they
// stay JSON.
INSTANTIATE_TEST_SUITE_P(
    TableExport, Rule,
    testing::Values(
        RuleCase{"only nulls", {"null", "", "null"}, "n", {"null", "null", "null"}},
        RuleCase{"booleans with gaps", {"true", "", "false"}, "b", {"true", "null", "false"}},
        RuleCase{"ints with gaps",
                 {"1", "", "-9223372036854775808", "9223372036854775807"},
                 "l",
                 {"1", "null", "-9223372036854775808", "9223372036854775807"}},
        RuleCase{"ints beyond int64 fit uint64",
                 {"18446744073709551615", "0", "", "9223372036854775808"},
                 "L",
                 {"18446744073709551615", "0", "null", "9223372036854775808"}},
        RuleCase{"a negative int beside uint64 makes decimal",
                 {"18446744073709551615", "-1"},
                 "d:38,0",
                 {"18446744073709551615", "-1"}},
        RuleCase{
            "38 digits are decimal",
            {"99999999999999999999999999999999999999", "-123456789012345678901234567890", "", "7"},
            "d:38,0",
            {"99999999999999999999999999999999999999", "-123456789012345678901234567890", "null",
             "7"}},
        RuleCase{"39 digits are text",
                 {"100000000000000000000000000000000000000", "7", "-1"},
                 "u",
                 {"\"100000000000000000000000000000000000000\"", "\"7\"", "\"-1\""}},
        RuleCase{"floats", {"1.5", "", "-0.0", "1e-320"}, "g", {"1.5", "null", "-0.0", "1e-320"}},
        RuleCase{"underflow reads as a zero of its sign",
                 {"1e-400", "-1e-400", "2.5"},
                 "g",
                 {"0.0", "-0.0", "2.5"}},
        RuleCase{"ints exact as doubles beside floats",
                 {"9007199254740992", "0.5", "-9007199254740992"},
                 "g",
                 {"9007199254740992.0", "0.5", "-9007199254740992.0"}},
        RuleCase{"an int beyond 2^53 beside floats makes text",
                 {"9007199254740993", "0.5", ""},
                 "u",
                 {"\"9007199254740993\"", "\"0.5\"", "null"}},
        RuleCase{"a big int beside floats makes text",
                 {"18446744073709551615", "1.25"},
                 "u",
                 {"\"18446744073709551615\"", "\"1.25\""}},
        RuleCase{"a float beyond the double range is JSON",
                 {"1e400", "1.5", "", "2"},
                 "u{json}",
                 {"1e400", "1.5", "null", "2"}},
        RuleCase{"strings", {"\"x\"", "\"\\u00e9\\n\"", ""}, "u", {"\"x\"", "\"é\\n\"", "null"}},
        RuleCase{"a lone surrogate makes the strings JSON",
                 {"\"x\\\"\"", "\"\\ud800\""},
                 "u{json}",
                 {"\"x\\\"\"", "\"\\ud800\""}},
        RuleCase{"mixed kinds are text",
                 {"true", "1", "\"x\"", "1.5", "false", "", "{\"k\": [1]}", "1e400"},
                 "u",
                 {"\"True\"", "\"1\"", "\"x\"", "\"1.5\"", "\"False\"", "null",
                  "\"{\\\"k\\\": [1]}\"", "\"1e400\""}},
        RuleCase{"a lone surrogate among mixed kinds makes JSON",
                 {"true", "\"\\udc00\"", "\"y\""},
                 "u{json}",
                 {"true", "\"\\udc00\"", "\"y\""}},
        RuleCase{
            "objects are JSON", {"{\"k\":1}", "", "{}"}, "u{json}", {"{\"k\":1}", "null", "{}"}},
        RuleCase{"lists of ints, empty and null ones",
                 {"[1,2]", "[]", "null", "[null,3]"},
                 "+l<l>",
                 {"[1,2]", "[]", "null", "[null,3]"}},
        RuleCase{"lists of ints and floats", {"[1,2.5]", "[3]"}, "+l<g>", {"[1.0,2.5]", "[3.0]"}},
        RuleCase{"only empty lists", {"[]", "[]"}, "+l<n>", {"[]", "[]"}},
        RuleCase{"bare values beside lists become lists of one",
                 {"[1]", "2", "", "\"x\""},
                 "+l<u>",
                 {"[\"1\"]", "[\"2\"]", "null", "[\"x\"]"}},
        RuleCase{"lists of mixed kinds hold text",
                 {"[true,1,\"x\",null]"},
                 "+l<u>",
                 {"[\"True\",\"1\",\"x\",null]"}},
        RuleCase{"lists of objects hold JSON",
                 {"[{\"k\":1},{}]", "{\"j\":2}"},
                 "+l<u{json}>",
                 {"[{\"k\":1},{}]", "[{\"j\":2}]"}},
        RuleCase{"nested lists, bare elements wrapped at each level",
                 {"[[1],[2,[3]]]", "4", "[null,[]]"},
                 "+l<+l<+l<l>>>",
                 {"[[[1]],[[2],[3]]]", "[[[4]]]", "[null,[]]"}},
        RuleCase{"lists of big numbers",
                 {"[18446744073709551615]", "[1]"},
                 "+l<L>",
                 {"[18446744073709551615]", "[1]"}},
        RuleCase{"lists at the depth limit, deeper ones as JSON",
                 {nested(kMaxListDepth + 3, "1"), nested(kMaxListDepth, "2")},
                 list_type(kMaxListDepth, "u"),
                 {nested(kMaxListDepth, "\"[[[1]]]\""), nested(kMaxListDepth, "\"2\"")}},
        RuleCase{"lists below the depth limit alone are JSON",
                 {nested(kMaxListDepth + 2, "1"), nested(kMaxListDepth + 1, "{}")},
                 list_type(kMaxListDepth, "u{json}"),
                 {nested(kMaxListDepth, "[[1]]"), nested(kMaxListDepth, "[{}]")}}),
    [](const testing::TestParamInfo<RuleCase>& info) {
      // gtest accepts only letters, digits and underscores in these names: "floats" stays as it is
      // and "only nulls" becomes "only_nulls". The cast matters because isalnum is undefined for
      // negative char values.
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// With 200000 brackets, code that used a stack frame for each level would be likely to overflow.
// The first kMaxListDepth levels become Arrow lists and the rest stays in the leaf as JSON text.
TEST(TableExport, DeepListsCostNoStack) {
  const size_t depth = 200000;
  const std::string deep = nested(depth, "7");
  Table table = export_and_read({"{\"a\":" + deep + "}"});
  ASSERT_EQ(table.types.size(), 1u);
  EXPECT_EQ(table.types[0], list_type(kMaxListDepth, "u{json}"));
  // The brackets left for the leaf. Wrapped again in kMaxListDepth lists they give back the
  // input's own text.
  const std::string inner = nested(depth - kMaxListDepth, "7");
  EXPECT_EQ(table.rows, (std::vector<std::string>{"{\"a\":" + nested(kMaxListDepth, inner) + "}"}));
}

// The dropped value must not influence the type either. If "x" still counted, the column would
// hold mixed kinds and come out as "u" instead of "l".
TEST(TableExport, ARepeatedKeyKeepsItsLastValue) {
  Table table = export_and_read({"{\"a\":\"x\",\"a\":1}", "{\"a\":2}"});
  EXPECT_EQ(table.types, (std::vector<std::string>{"l"}));
  EXPECT_EQ(table.rows, (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}"}));
}

// Columns stand in the order in which their keys were first met. "late" appears first in row 4999,
// so the rows before it must be filled with nulls, and row 9999, which has its keys the other way
// round, reads back in column order.
TEST(TableExport, ColumnsInStoreOrderWithKeysMetLate) {
  std::vector<std::string> rows(10000, "{\"a\":1}");
  rows[4999] = "{\"a\":2,\"late\":\"x\"}";
  rows[9999] = "{\"late\":\"y\",\"a\":3}";
  Table table = export_and_read(rows);
  EXPECT_EQ(table.names, (std::vector<std::string>{"a", "late"}));
  EXPECT_EQ(table.types, (std::vector<std::string>{"l", "u"}));
  ASSERT_EQ(table.rows.size(), rows.size());
  EXPECT_EQ(table.rows[0], "{\"a\":1,\"late\":null}");
  EXPECT_EQ(table.rows[4999], "{\"a\":2,\"late\":\"x\"}");
  EXPECT_EQ(table.rows[9999], "{\"a\":3,\"late\":\"y\"}");
}

// A single cell out of 300 decides here. The 0.5 in row 250 makes "n" a double column, so the ints
// before it read back as 1.0, and the false beside strings makes "s" text.
TEST(TableExport, KindsThatChangeLateDecideTheTypeToo) {
  std::vector<std::string> rows(300, "{\"n\":1,\"s\":\"x\"}");
  rows[250] = "{\"n\":0.5,\"s\":false}";
  Table table = export_and_read(rows);
  EXPECT_EQ(table.types, (std::vector<std::string>{"g", "u"}));
  EXPECT_EQ(table.rows[0], "{\"n\":1.0,\"s\":\"x\"}");
  EXPECT_EQ(table.rows[250], "{\"n\":0.5,\"s\":\"False\"}");
}

TEST(TableExport, TheStoresValuesMoveIntoTheArrays) {
  table::ColumnStore store = store_of({"{\"i\":1,\"f\":0.5,\"s\":\"longer than a short string\"}",
                                       "{\"i\":2,\"f\":1.5,\"s\":\"cd\"}"});
  // The addresses are taken before the export. Finding the same ones in the Arrow buffers
  // afterwards shows that the values were handed over without a copy.
  const void* ints = store.columns()[0].ints.data();
  const void* floats = store.columns()[1].floats.data();
  const void* text = store.columns()[2].text.data();
  ArrowSchema schema{};
  ArrowArray array{};
  ASSERT_TRUE(export_table(store, schema, array).ok());
  // In Arrow's layout buffer 0 is the validity bitmap. Fixed-width values follow in buffer 1,
  // while text has its offsets in buffer 1 and its bytes in buffer 2.
  EXPECT_EQ(array.children[0]->buffers[1], ints);
  EXPECT_EQ(array.children[1]->buffers[1], floats);
  EXPECT_EQ(array.children[2]->buffers[2], text);
  // The bitmap may be left out when a column has no nulls.
  for (int64_t k = 0; k < 3; ++k) EXPECT_EQ(array.children[k]->buffers[0], nullptr);  // no nulls
  const auto* offsets = static_cast<const int32_t*>(array.children[2]->buffers[1]);
  // Two rows need three offsets: the first string has 26 bytes and the second 2, so they are 0, 26
  // and 28.
  EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 3), (std::vector<int32_t>{0, 26, 28}));
  EXPECT_EQ(store.columns()[0].name, "i");
  // A successful export empties the columns' cells and leaves their names, so the store cannot be
  // read for its values afterwards.
  EXPECT_TRUE(store.columns()[0].kinds.empty());
  schema.release(&schema);
  array.release(&array);
}

TEST(TableExport, EmptyStoresAndColumnsWithoutCells) {
  Table none = export_and_read({});
  EXPECT_TRUE(none.types.empty());
  EXPECT_TRUE(none.rows.empty());
  // Rows without any key give no columns, yet their number must survive. It is carried by the
  // length of the top-level array, so the reader still returns two "{}".
  Table empty_rows = export_and_read({"{}", "{}"});
  EXPECT_TRUE(empty_rows.types.empty());
  EXPECT_EQ(empty_rows.rows, (std::vector<std::string>{"{}", "{}"}));

  // A hand-made column that has only missing rows.
  table::ColumnStore store = store_of({"{}", "{}", "{}"});
  table::StoredColumn missing;
  missing.name = "gone";
  // The number of cells has to equal the store's three rows, or the export would refuse the column
  // as unfinished.
  missing.kinds.assign(3, table::CellKind::Null);
  store.columns().push_back(missing);
  OneBatch batch;
  ASSERT_TRUE(export_table(store, batch.schema, batch.array).ok());
  EXPECT_EQ(type_of(*batch.schema.children[0]), "n");
  EXPECT_EQ(batch.array.children[0]->null_count, 3);
  // Arrow's null type has no buffers at all, not even a validity bitmap. The length and the null
  // count say everything.
  EXPECT_EQ(batch.array.children[0]->n_buffers, 0);
  ArrowArrayStream stream = batch.stream();
  Result<JsonRows> rows = stream_to_json_rows(stream);
  stream.release(&stream);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().row(2), "{\"gone\":null}");
}

// Counts the releases of every struct of an exported tree: each release is
// wrapped, the original kept by the struct's private data (which moves with
// the struct).
std::map<void*, void (*)(ArrowArray*)> g_array_releases;
// Keyed by private data, so the structs of one tree must each have a value of their own there.
// With a shared one, a later entry would replace the earlier one.
std::map<void*, void (*)(ArrowSchema*)> g_schema_releases;
// Counts schema and array releases together and is reset for each round of the test.
int g_released = 0;

void count_array(ArrowArray* array) {
  // Looked up before the call, since the original release may free the private data that serves as
  // the key.
  auto original = g_array_releases.at(array->private_data);
  original(array);
  EXPECT_EQ(array->release, nullptr);
  ++g_released;
}

void count_schema(ArrowSchema* schema) {
  auto original = g_schema_releases.at(schema->private_data);
  original(schema);
  EXPECT_EQ(schema->release, nullptr);
  ++g_released;
}

// Replaces the release of a struct and of everything below it, and returns how many structs that
// was. It has to run after the export and before the first release.
int wrap(ArrowArray& array) {
  g_array_releases[array.private_data] = array.release;
  array.release = count_array;
  int count = 1;
  for (int64_t k = 0; k < array.n_children; ++k) count += wrap(*array.children[k]);
  return count;
}

int wrap(ArrowSchema& schema) {
  g_schema_releases[schema.private_data] = schema.release;
  schema.release = count_schema;
  int count = 1;
  for (int64_t k = 0; k < schema.n_children; ++k) count += wrap(*schema.children[k]);
  return count;
}

TEST(TableExport, EveryStructIsReleasedOnceAndChildrenOnTheirOwn) {
  const std::vector<std::string> rows = {"{\"a\":[[1],[2]],\"b\":\"x\",\"c\":{\"k\":1},\"d\":true}",
                                         "{\"a\":null,\"b\":null,\"d\":1}"};
  // Round -1 moves nothing out, and rounds 0 to 3 move out column a, b, c or d.
  for (int moved = -1; moved < 4; ++moved) {
    table::ColumnStore store = store_of(rows);
    ArrowSchema schema{};
    ArrowArray array{};
    ASSERT_TRUE(export_table(store, schema, array).ok());
    g_released = 0;
    const int structs = wrap(schema) + wrap(array);
    // That makes 7 structs in each tree and 14 together.
    EXPECT_EQ(structs, 2 * (1 + 3 + 3));  // top, a (two lists and a leaf), b, c, d
    // One column moved out of each tree, released after its parents.
    ArrowSchema field{};
    ArrowArray column{};
    if (moved >= 0) {
      // Moves a child as a consumer would: copy the struct, then clear the release of the one left
      // in the parent, which tells the parent to skip it.
      field = *schema.children[moved];
      schema.children[moved]->release = nullptr;
      column = *array.children[moved];
      array.children[moved]->release = nullptr;
    }
    // The parents go first on purpose. The moved column must not depend on anything they owned,
    // which is why its name is read only after this.
    schema.release(&schema);
    array.release(&array);
    if (moved >= 0) {
      EXPECT_STREQ(field.name, std::string(1, static_cast<char>('a' + moved)).c_str());
      field.release(&field);
      column.release(&column);
    }
    // The total has to be the same in each round. A child skipped by its parent and then forgotten
    // would make it smaller, a second release larger.
    EXPECT_EQ(g_released, structs) << "column moved out: " << moved;
  }
  // The maps are global and hold keys whose memory is already freed.
  g_array_releases.clear();
  g_schema_releases.clear();
}

// What a failed export leaves: nothing handed out, and (for a fault of the
// data) the store's cells in place.
void expect_refused(table::ColumnStore& store, const std::string& message,
                    const CancelFlag* cancel = nullptr) {
  ArrowSchema schema{};
  ArrowArray array{};
  std::vector<size_t> cells;
  // Counts the cells before the attempt. Since a successful export empties them, equal counts
  // afterwards show that nothing had been moved out when the error was found.
  for (auto& column : store.columns()) cells.push_back(column.kinds.size());
  Result<bool> done = export_table(store, schema, array, cancel);
  // A fatal failure leaves this helper but not the test that called it.
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message.find(message), std::string::npos) << done.error().message;
  EXPECT_EQ(schema.release, nullptr);
  EXPECT_EQ(array.release, nullptr);
  for (size_t k = 0; k < cells.size(); ++k) EXPECT_EQ(store.columns()[k].kinds.size(), cells[k]);
}

TEST(TableExport, MalformedRawCellsNameTheirColumnAndRow) {
  struct Case {
    const char* row;
    const char* message;
  };
  // store_of() expects each of these rows to be stored, so the broken value gets as far as the
  // export, which has to find it. Rows count from 0: the valid row is 0 and the broken one 1.
  for (const Case& c : {
           Case{"{\"a\":1,\"b\":01}", "Column \"b\", row 1: the value is not JSON: Invalid number"},
           Case{"{\"a\":1,\"b\":\"\x01\"}", "Column \"b\", row 1: the value is not JSON"},
           Case{"{\"a\":1,\"b\":[1,]}", "Column \"b\", row 1: the value is not JSON"},
           Case{"{\"a\":1,\"b\":[1,{\"x\":nan}]}", "Column \"b\", row 1: the value is not JSON"},
           Case{"{\"a\":1,\"b\":\"\xff\"}", "Column \"b\", row 1: the value is not UTF-8"},
       }) {
    table::ColumnStore store = store_of({"{\"a\":1,\"b\":[2]}", c.row});
    expect_refused(store, c.message);
  }
}

TEST(TableExport, ANameWithALoneSurrogateIsRefused) {
  // The escape is half of a surrogate pair and has no UTF-8 form, which Arrow requires of field
  // names. The message therefore shows the escape as it was written.
  table::ColumnStore store = store_of({"{\"ok\":1,\"x\\ud800\":2}"});
  expect_refused(store, "Column \"x\\ud800\" has no UTF-8 name");
}

TEST(TableExport, AnUnfinishedStoreIsRefused) {
  table::ColumnStore store = store_of({"{\"a\":1}", "{\"a\":2}"});
  // Both vectors lose an entry, so the column still agrees with itself and differs only from the
  // store's count of rows.
  store.columns().front().kinds.pop_back();
  store.columns().front().ints.pop_back();
  expect_refused(store, "Column \"a\" holds 1 cells for 2 rows");
}

TEST(TableExport, ACancelledExportHandsOutNothing) {
  CancelFlag cancel;
  // Raised before the export begins, so the refusal must come without any cell having moved.
  cancel.raise();
  table::ColumnStore store = store_of({"{\"a\":[1,2],\"b\":1}"});
  expect_refused(store, cancelled_error().message, &cancel);
  // Within the cells of one long column of lists.
  std::vector<std::string> rows(20000, "{\"a\":[1,2,3]}");
  table::ColumnStore long_store = store_of(rows);
  // Calls the shape step directly, so the flag has to be noticed while the cells are being
  // examined and not by some other part of the export.
  Result<ColumnShape> shape = column_shape(long_store.columns()[0], &cancel);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().message, cancelled_error().message);
}

TEST(TableExport, ShapesDescribeThemselves) {
  // The number is the count of lists around the leaf: 2 gives two nested "list<item: ...>", and 0
  // gives the bare leaf type.
  EXPECT_EQ(describe_shape({2, LeafType::Json}), "list<item: list<item: extension<arrow.json>>>");
  EXPECT_EQ(describe_shape({0, LeafType::Decimal128}), "decimal128(38, 0)");
}

}  // namespace
}  // namespace plyfold::arrow
