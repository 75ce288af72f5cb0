// Arrow C streams to JSON rows, from hand-built arrays: the exact rows of
// small valid ones, and for malformed ones an error, never a read out of
// bounds (the sanitizer build runs these too). Every test also counts the
// releases: the schema and every batch handed out are released once, on
// every path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_data.h"
#include "arrow/json_rows.h"

namespace plyfold::arrow {
namespace {

// Drives stream_to_json_rows with hand-built Arrow C structs and checks the rows or the error it
// returns. Field and Array own the strings, pointer tables and nested nodes; build() fills a C
// struct that points into them, so the owners must outlive the read. Stream serves those structs
// through callbacks that find it by private_data, and read() zeroes both counters, converts, and
// compares them with what was handed out. The counters are globals because the release callbacks
// are plain function pointers and cannot capture. A Stream keeps its position after a read, so
// next and handed_out must be reset before it is read again.
int g_schemas_released = 0;
int g_arrays_released = 0;

// A field and its children, as an ArrowSchema that points into it.
struct Field {
  // The built struct points at the characters of format and name, so neither may change between
  // build() and the end of the read.
  std::string format;
  std::string name;
  std::vector<std::unique_ptr<Field>> children;
  std::unique_ptr<Field> dictionary;

  // The table that c.children points at. It is a member because it has to live on after build()
  // returns.
  std::vector<ArrowSchema*> child_pointers;
  ArrowSchema c{};

  Field(std::string f, std::string n = "") : format(std::move(f)), name(std::move(n)) {}
  // The returned reference stays good while more siblings are added, because each child sits in
  // its own heap block and only the pointers move when the vector grows.
  Field& add(std::string f, std::string n = "") {
    children.push_back(std::make_unique<Field>(std::move(f), std::move(n)));
    return *children.back();
  }

  // Fills c for this field and, by recursion, for everything below it. Only the top call installs
  // the counting release: in the Arrow C interface releasing a parent covers its children, so a
  // whole tree counts as one release. A repeated call refills the same struct.
  ArrowSchema* build(bool top = true) {
    // Without this a second build() would append the children again and leave the table longer
    // than n_children.
    child_pointers.clear();
    for (auto& child : children) child_pointers.push_back(child->build(false));
    c.format = format.c_str();
    c.name = name.c_str();
    c.metadata = nullptr;
    c.flags = ARROW_FLAG_NULLABLE;
    c.n_children = static_cast<int64_t>(children.size());
    c.children = child_pointers.empty() ? nullptr : child_pointers.data();
    c.dictionary = dictionary ? dictionary->build(false) : nullptr;
    // The unary plus turns each lambda into a function pointer. The two lambdas have different
    // types, and the conditional needs one common type for its arms. A null release is how the
    // interface marks a struct as released.
    c.release = top ? +[](ArrowSchema* s) {
      s->release = nullptr;
      ++g_schemas_released;
    }
                    : +[](ArrowSchema* s) { s->release = nullptr; };
    c.private_data = nullptr;
    return &c;
  }
};

// An array over buffers the test keeps alive.
struct Array {
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<Array>> children;
  std::unique_ptr<Array> dictionary;

  std::vector<ArrowArray*> child_pointers;
  ArrowArray c{};

  Array& add(std::unique_ptr<Array> child) {
    children.push_back(std::move(child));
    return *children.back();
  }

  // Works as Field::build does. The length, null count and offset are copied unchecked, which lets
  // a test declare values that its buffers contradict.
  ArrowArray* build(bool top = true) {
    child_pointers.clear();
    for (auto& child : children) child_pointers.push_back(child->build(false));
    c.length = length;
    c.null_count = null_count;
    c.offset = offset;
    // Counts the entries of the vector, null ones included. A buffer that is present but null is
    // therefore a different fault from a buffer left off the list.
    c.n_buffers = static_cast<int64_t>(buffers.size());
    c.n_children = static_cast<int64_t>(children.size());
    c.buffers = buffers.empty() ? nullptr : buffers.data();
    c.children = child_pointers.empty() ? nullptr : child_pointers.data();
    c.dictionary = dictionary ? dictionary->build(false) : nullptr;
    c.release = top ? +[](ArrowArray* a) {
      a->release = nullptr;
      ++g_arrays_released;
    }
                    : +[](ArrowArray* a) { a->release = nullptr; };
    c.private_data = nullptr;
    return &c;
  }
};

// The null count and the offset stay 0; a test that wants others sets them on the result. The
// first buffer of most layouts is the validity bitmap, and a null there means that every slot is
// valid.
std::unique_ptr<Array> array(int64_t length, std::vector<const void*> buffers) {
  auto a = std::make_unique<Array>();
  a->length = length;
  a->buffers = std::move(buffers);
  return a;
}

// A stream of one schema and its batches; fail_at makes that get_next fail.
struct Stream {
  Field* schema;
  std::vector<Array*> batches;
  // Compared with next, the number of batches already handed out, so 1 lets the first batch
  // through and fails the second call. The default of -1 matches no position.
  int fail_at = -1;
  size_t next = 0;
  int handed_out = 0;

  // The result holds a pointer to this object, so the Stream must stay in place and alive for as
  // long as the result is used.
  ArrowArrayStream c() {
    ArrowArrayStream s{};
    // Copies the struct but not what it points at. The reader releases its own copy, while the
    // strings and child tables remain with the Field.
    s.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) {
      *out = *static_cast<Stream*>(self->private_data)->schema->build();
      return 0;
    };
    s.get_next = [](ArrowArrayStream* self, ArrowArray* out) {
      auto* me = static_cast<Stream*>(self->private_data);
      // Tested before the end of the batches, so a fail_at equal to their number gives a failure
      // in place of a normal end.
      if (static_cast<int>(me->next) == me->fail_at) return EIO;
      // The end of a stream is a successful call that leaves a released array in out, as the Arrow
      // C stream interface defines it.
      if (me->next == me->batches.size()) {
        out->release = nullptr;
        return 0;
      }
      *out = *me->batches[me->next++]->build();
      ++me->handed_out;
      return 0;
    };
    s.get_last_error = [](ArrowArrayStream*) -> const char* { return "the disk went away"; };
    s.release = [](ArrowArrayStream* self) { self->release = nullptr; };
    s.private_data = this;
    return s;
  }
};

// Reads the stream and checks that the schema and every batch handed out
// were released once.
Result<JsonRows> read(Stream& stream, const CancelFlag* cancel = nullptr) {
  g_schemas_released = 0;
  g_arrays_released = 0;
  // A local struct over the caller's Stream. The counts are checked for failed reads as well: one
  // schema release is expected whether rows or an error come back.
  ArrowArrayStream s = stream.c();
  Result<JsonRows> rows = stream_to_json_rows(s, cancel);
  EXPECT_EQ(g_schemas_released, 1);
  EXPECT_EQ(g_arrays_released, stream.handed_out);
  // Releasing the stream is left to the caller of stream_to_json_rows. Had that function released
  // it, release would be null here and this call would crash.
  s.release(&s);
  return rows;
}

std::vector<std::string> texts(const JsonRows& rows) {
  std::vector<std::string> out;
  for (size_t i = 0; i < rows.size(); ++i) out.emplace_back(rows.row(i));
  return out;
}

// A batch (struct array) of the given columns.
std::unique_ptr<Array> batch(int64_t length, std::vector<std::unique_ptr<Array>> columns) {
  auto b = array(length, {nullptr});
  for (auto& column : columns) b->add(std::move(column));
  return b;
}

// Builds the vector by push_back because a braced list would have to copy its elements, and a
// unique_ptr cannot be copied.
std::vector<std::unique_ptr<Array>> one(std::unique_ptr<Array> column) {
  std::vector<std::unique_ptr<Array>> columns;
  columns.push_back(std::move(column));
  return columns;
}

TEST(ArrowJsonRows, BatchesSlicesAndNulls) {
  Field schema("+s");
  schema.add("l", "n");
  schema.add("u", "s");
  // Batch one: rows from slot 1 of its columns, one null string.
  const int64_t ints[] = {100, 1, 2, 3};
  // Slot i is the bytes from offsets[i] up to offsets[i + 1]. Slot 1 is bytes 1 to 3, a letter b
  // and a quote that must be escaped; slot 3 is bytes 3 to 7, where the last two form one UTF-8
  // character.
  const int32_t offsets[] = {0, 1, 3, 3, 7};
  const char data[] = "ab\"cd\xc3\xa9";
  // Validity bits count from the lowest, so the clear bit is slot 2, the middle row of the slice.
  // The bitmap must be read at slot numbers, not at row numbers.
  const uint8_t valid[] = {0b1011};
  std::vector<std::unique_ptr<Array>> columns;
  columns.push_back(array(4, {nullptr, ints}));
  columns.push_back(array(4, {valid, offsets, data}));
  columns[1]->null_count = 1;
  auto first = batch(4, std::move(columns));
  // An offset on the struct shifts its columns too. Row 0 is slot 1 of each, so the 100 and the
  // letter a must not appear, and three rows use up all four slots.
  first->offset = 1;
  first->length = 3;
  // Batch two: empty.
  std::vector<std::unique_ptr<Array>> none;
  // Null buffers are accepted here because no slot is ever read; the same null values buffer under
  // two rows is an error in the malformed cases.
  none.push_back(array(0, {nullptr, nullptr}));
  none.push_back(array(0, {nullptr, nullptr, nullptr}));
  auto second = batch(0, std::move(none));
  Stream stream{&schema, {first.get(), second.get()}};
  Result<JsonRows> rows = read(stream);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(texts(rows.value()), (std::vector<std::string>{
                                     R"({"n":1,"s":"b\""})",
                                     R"({"n":2,"s":null})",
                                     "{\"n\":3,\"s\":\"cd\xc3\xa9\"}",
                                 }));
}

TEST(ArrowJsonRows, IntervalsAndHalfFloats) {
  Field schema("+s");
  schema.add("tiM", "m");
  schema.add("tiD", "d");
  schema.add("e", "h");
  const int32_t months[] = {3, -1};
  // Two numbers to a row, days and then milliseconds: the first row is 1 day and 500 ms, the
  // second is all zero and still needs a text, PT0S.
  const int32_t day_time[] = {1, 500, 0, 0};
  // JSON has no number for infinity, so the second row is expected to be null.
  const uint16_t halves[] = {0x3C00, 0x7C00};  // 1.0, infinity
  std::vector<std::unique_ptr<Array>> columns;
  columns.push_back(array(2, {nullptr, months}));
  columns.push_back(array(2, {nullptr, day_time}));
  columns.push_back(array(2, {nullptr, halves}));
  auto b = batch(2, std::move(columns));
  Stream stream{&schema, {b.get()}};
  Result<JsonRows> rows = read(stream);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(texts(rows.value()), (std::vector<std::string>{
                                     R"({"m":"P3M","d":"P1DT0.5S","h":1.0})",
                                     R"({"m":"P-1M","d":"PT0S","h":null})",
                                 }));
}

// One column of a malformed array: each must end in an input error that
// names the column and says what is wrong.
class MalformedArrays : public ::testing::TestWithParam<int> {};

// Buffers shared by the cases below.
const int32_t kDecreasing[] = {0, 3, 1};
// The last list would end at value 9 of a child that has 3.
const int32_t kPastChild[] = {0, 1, 9};
const int32_t kOffsets[] = {0, 1, 2};
const int64_t kValues[] = {1, 2, 3};
const char kData[] = "abcdef";
const uint8_t kIndices[] = {0, 7};
// The union below declares only the type id 0, so the 5 in its second slot leads to no child.
const int8_t kTypeIds[] = {0, 5};
// One run that ends at row 1, under a column of two rows.
const int32_t kRunEnds[] = {1};
const int64_t kSeven[] = {7};

struct Case {
  std::string name;
  std::unique_ptr<Field> field;
  std::unique_ptr<Array> column;
  std::string expected;
};

// Builds case number which with a column of two slots. Case owns unique_ptrs and cannot be copied,
// so the tests are parameterised by number and build the case when they run. The default is case
// 10, the last of the range given below; a new case needs its own label and a wider range.
Case make_case(int which) {
  Case c;
  switch (which) {
    case 0:
      c.name = "string offsets decrease";
      c.field = std::make_unique<Field>("u", "s");
      c.column = array(2, {nullptr, kDecreasing, kData});
      c.expected = "the offsets decrease";
      break;
    case 1:
      c.name = "list offsets past the child";
      c.field = std::make_unique<Field>("+l", "s");
      c.field->add("l");
      c.column = array(2, {nullptr, kPastChild});
      c.column->add(array(3, {nullptr, kValues}));
      c.expected = "holds 3 values where its parent needs 9";
      break;
    case 2:
      c.name = "struct child shorter than the struct";
      c.field = std::make_unique<Field>("+s", "s");
      c.field->add("l", "x");
      c.column = array(2, {nullptr});
      c.column->add(array(1, {nullptr, kValues}));
      c.expected = "holds 1 values where its parent needs 2";
      break;
    case 3:
      c.name = "nulls counted without a bitmap";
      c.field = std::make_unique<Field>("l", "s");
      c.column = array(2, {nullptr, kValues});
      c.column->null_count = 1;
      c.expected = "no validity bitmap";
      break;
    case 4:
      c.name = "a buffer short";
      c.field = std::make_unique<Field>("u", "s");
      c.column = array(2, {nullptr, kOffsets});
      c.expected = "2 buffers where its type has 3";
      break;
    case 5:
      c.name = "dictionary index outside";
      c.field = std::make_unique<Field>("C", "s");
      c.field->dictionary = std::make_unique<Field>("l");
      c.column = array(2, {nullptr, kIndices});
      c.column->dictionary = array(3, {nullptr, kValues});
      c.expected = "dictionary index 7 is outside";
      break;
    case 6:
      c.name = "a union type id naming no child";
      c.field = std::make_unique<Field>("+ud:0", "s");
      c.field->add("l");
      // A dense union has no validity bitmap, so the type ids come first and the offsets second.
      c.column = array(2, {kTypeIds, kOffsets});
      c.column->add(array(3, {nullptr, kValues}));
      c.expected = "a type id names no child (5)";
      break;
    case 7:
      c.name = "run ends stopping short";
      c.field = std::make_unique<Field>("+r", "s");
      c.field->add("i", "run_ends");
      c.field->add("l", "values");
      // A run-end encoded array has no buffers of its own; its rows come from the two children.
      c.column = array(2, {});
      c.column->add(array(1, {nullptr, kRunEnds}));
      c.column->add(array(1, {nullptr, kValues}));
      c.expected = "the run ends stop short";
      break;
    case 8:
      c.name = "a values buffer missing";
      c.field = std::make_unique<Field>("l", "s");
      c.column = array(2, {nullptr, nullptr});
      c.expected = "the values buffer is missing";
      break;
    case 9:
      c.name = "a negative offset";
      c.field = std::make_unique<Field>("l", "s");
      c.column = array(2, {nullptr, kValues});
      c.column->offset = -1;
      c.expected = "negative";
      break;
    default:
      c.name = "a child missing";
      c.field = std::make_unique<Field>("+l", "s");
      c.field->add("l");
      c.column = array(2, {nullptr, kOffsets});
      c.expected = "children where its type has 1";
      break;
  }
  return c;
}

TEST_P(MalformedArrays, AreInputErrors) {
  Case c = make_case(GetParam());
  Field schema("+s");
  schema.children.push_back(std::move(c.field));
  // The batch and the column both have two rows, so the fault inside the column is the only thing
  // to report.
  auto b = batch(2, one(std::move(c.column)));
  Stream stream{&schema, {b.get()}};
  Result<JsonRows> rows = read(stream);
  ASSERT_FALSE(rows.ok()) << c.name;
  EXPECT_EQ(rows.error().kind, ErrorKind::InputValidation) << c.name;
  EXPECT_NE(rows.error().message.find("Column \"s\""), std::string::npos) << rows.error().message;
  EXPECT_NE(rows.error().message.find(c.expected), std::string::npos)
      << c.name << ": " << rows.error().message;
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedArrays, ::testing::Range(0, 11));

TEST(ArrowJsonRows, ViewsReachingPastTheirBuffer) {
  Field schema("+s");
  schema.add("vu", "v");
  // A 20-byte view into buffer 0 at offset 0, where the buffer holds 6 bytes.
  uint8_t view[16] = {};
  const int32_t length = 20;
  // A view is 16 bytes: the length in bytes 0 to 3, the buffer number at byte 8 and the offset at
  // byte 12. Views of up to 12 bytes keep their text inline, so 20 forces a look at the data
  // buffer.
  std::memcpy(view, &length, 4);
  // The last buffer of a view array lists the sizes of its data buffers, which is where the limit
  // of 6 comes from.
  const int64_t sizes[] = {6};
  auto b = batch(1, one(array(1, {nullptr, view, kData, sizes})));
  Stream stream{&schema, {b.get()}};
  Result<JsonRows> rows = read(stream);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message.find("reaches past its data buffer"), std::string::npos)
      << rows.error().message;
  // Naming a buffer that is not there.
  const int32_t buffer = 3;
  // The built array points at this same view, so the change reaches the second read without
  // building a new batch. Buffer 3 is asked for where only buffer 0 exists.
  std::memcpy(view + 8, &buffer, 4);
  stream.next = 0;
  stream.handed_out = 0;
  rows = read(stream);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message.find("names no data buffer"), std::string::npos);
}

TEST(ArrowJsonRows, UnsupportedFormatsNameColumnAndRow) {
  Field schema("+s");
  schema.add("l", "ok");
  schema.add("tDx", "odd");
  // With no rows there is no value to write, so the unsupported column must pass through this
  // batch without an error.
  auto empty = batch(0, {});
  empty->add(array(0, {nullptr, nullptr}));
  empty->add(array(0, {}));
  std::vector<std::unique_ptr<Array>> columns;
  columns.push_back(array(3, {nullptr, kValues}));
  columns.push_back(array(3, {}));
  auto full = batch(3, std::move(columns));
  // The first row written is slot 1 of the columns, yet the message must say row 0: rows are
  // counted as output, not as slots.
  full->offset = 1;
  full->length = 2;
  Stream stream{&schema, {empty.get(), full.get()}};
  Result<JsonRows> rows = read(stream);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message,
            "Column \"odd\", row 0: the Arrow format \"tDx\" has no JSON text");
}

TEST(ArrowJsonRows, StreamFailuresCancellationAndBadSchemas) {
  Field schema("+s");
  schema.add("l", "n");
  auto b = batch(3, one(array(3, {nullptr, kValues})));
  // The first batch is handed out and the second call fails, so a batch already taken must still
  // be released on the error path.
  Stream failing{&schema, {b.get(), b.get()}, 1};
  Result<JsonRows> rows = read(failing);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message.find("the disk went away"), std::string::npos);

  CancelFlag cancel;
  cancel.raise();
  Stream cancelled{&schema, {b.get()}};
  rows = read(cancelled, &cancel);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, cancelled_error().message);

  Field not_struct("l");
  Stream flat{&not_struct, {}};
  rows = read(flat);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message.find("not a struct of columns"), std::string::npos);

  // A batch whose column count is not the schema's.
  auto wide = batch(3, {});
  wide->add(array(3, {nullptr, kValues}));
  wide->add(array(3, {nullptr, kValues}));
  Stream mismatched{&schema, {wide.get()}};
  rows = read(mismatched);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message.find("schema's 1 columns"), std::string::npos);
}

// A list nested `depth` levels, one element at each, around the int 7.
struct DeepList {
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<std::unique_ptr<Array>> arrays;
  Field schema{"+s"};
  std::unique_ptr<Array> top;

  // The loop keeps one field and one array, each time wrapping them in a new list. Only the
  // construction avoids recursion: build() and the destructors still go one call deeper for each
  // level.
  explicit DeepList(size_t depth) {
    // Built from the leaf up, without recursion, then linked.
    fields.push_back(std::make_unique<Field>("l"));
    arrays.push_back(array(1, {nullptr, kSeven}));
    for (size_t d = 0; d < depth; ++d) {
      auto field = std::make_unique<Field>("+l");
      field->children.push_back(std::move(fields.back()));
      fields.back() = std::move(field);
      // A length of 1 uses only the offsets 0 and 1, so each list holds one element.
      auto list = array(1, {nullptr, kOffsets});
      list->add(std::move(arrays.back()));
      arrays.back() = std::move(list);
    }
    fields.back()->name = "deep";
    schema.children.push_back(std::move(fields.back()));
    top = batch(1, one(std::move(arrays.back())));
  }
};

TEST(ArrowJsonRows, DeepNestingBoundedWithoutRecursion) {
  // The row's object and 999 lists make 1000 open containers, which is accepted. One more list
  // makes 1001, and that must be refused.
  DeepList fine(999);
  Stream stream{&fine.schema, {fine.top.get()}};
  Result<JsonRows> rows = read(stream);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(std::string(rows.value().row(0)),
            "{\"deep\":" + std::string(999, '[') + "7" + std::string(999, ']') + "}");
  DeepList deep(1000);
  Stream too_deep{&deep.schema, {deep.top.get()}};
  rows = read(too_deep);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message.find("deeper than 1000 levels"), std::string::npos);
}

}  // namespace
}  // namespace plyfold::arrow
