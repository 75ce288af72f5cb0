// The column store's columns as Arrow arrays: one type per column, decided
// from every cell of it by one rule, and exported through the Arrow C data
// interface (c_data.h) for any library that imports it.
//
// The type of a column, from all its cells (a row without the key is a null
// cell; every column is nullable):
// - nothing but nulls, or no cells: null;
// - booleans: bool;
// - 64-bit integers: int64. Integers beyond int64 (Raw cells in the store):
//   uint64 while every integer of the column is >= 0 and fits 64 bits
//   unsigned; else decimal128(38, 0) while every one has at most 38 digits;
//   else text (below);
// - floats: float64; integers and floats together: float64 while every
//   integer is exact as a double (|i| <= 2^53), else text. An integer beyond
//   64 bits beside floats makes text too. A fraction whose double underflows
//   is the double a JSON reader makes of it (a zero of its sign);
// - strings: utf8, large_utf8 once the column's text passes 2^31 - 1 bytes;
// - lists (and nulls): list<element>, the element type by this same rule
//   over every element of every list of the column, nested lists in turn,
//   down to kMaxListDepth levels of lists; a list deeper than that is a
//   value of its own, kept as JSON text like an object. Where lists meet
//   bare values (in a column, or among the elements of one level), each
//   bare value becomes a list of that one value. A level whose lists hold
//   more than 2^31 - 1 elements in all is a large_list;
// - objects, and values the rule gives no single type (a float beyond the
//   double range, or a string holding a lone surrogate, beside values of
//   its own kind or alone): Arrow's JSON extension type (storage utf8, field
//   metadata ARROW:extension:name = arrow.json, ARROW:extension:metadata
//   empty), each value's JSON text, exact. Objects are not made structs:
//   their members vary from row to row, and the text keeps them all;
// - mixed kinds (booleans, numbers, strings, objects, side by side): text,
//   utf8 holding each value's text: a string as it is, a number as its JSON
//   text (an integer's digits, a float's shortest round-trip form as
//   format_json_double writes it, a big number as it was written), a boolean
//   as True / False (Python's str(), which wide tables have always shown),
//   an object (or a list deeper than kMaxListDepth) its JSON text as
//   written; a null stays null. A string with a lone surrogate has no utf8
//   text: a column that would be text and holds one is the JSON extension
//   type instead.
//
// export_table fills a struct schema with one child field per column, in
// the store's order, named by the column's name, and a struct array of
// store.rows() rows, no nulls at the top, whose children are the columns.
// Every struct handed out owns what it points to through its own release
// callback: the buffers live in the struct's private data, a parent's
// release releases the children not yet moved out, each child can be moved
// out and released on its own, and a release sets release to NULL. Values
// are 8-byte aligned (64-byte alignment is not promised); bitmaps hold
// validity and booleans, bit i for row i.
//
// The store's packed values move into the arrays where the layout allows:
// the ints of an int64 column without nulls, the floats of a float64 column
// of floats without nulls, and the text of a utf8 column (with new
// offsets); other columns are written out once, with no allocation per
// value. So export_table consumes the store: afterwards its columns are
// emptied (names and rows kept), whatever the outcome.
//
// Errors (CoreError, nothing exported, nothing leaked):
// - a Raw cell that is not one well-formed JSON value (the store keeps any
//   malformed value as Raw): input error 'Column "a", row 3: ...' with the
//   reader's message, rows counted from 0;
// - a column name that is not UTF-8 (the store keeps a key's lone surrogate
//   in its three-byte form, which Arrow's UTF-8 names cannot hold):
//   serialization error naming the column, the surrogate shown as \uXXXX;
// - a store whose columns are not padded to its rows (finish() not called);
// - a raised cancel flag: cancelled_error(), polled once per column and
//   every few thousand cells and list elements.
// Every cell is classified (and the names checked) before any value moves,
// so an error of the data leaves the store whole; only cancellation or a
// failed allocation can stop the export once values have started to move.
//
// Lists are read with the structural tape and walked with a level counter,
// not by recursion, so a list's depth costs no stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "arrow/c_data.h"
#include "errors/cancellation.h"
#include "errors/core_error.h"
#include "table/column_store.h"

namespace plyfold::arrow {

// Levels of lists a column's type may have; a list below them is JSON text.
constexpr size_t kMaxListDepth = 32;

// The type of the values at the bottom of a column's lists (or of the
// column itself when it has none).
enum class LeafType : uint8_t {
  Null,
  Bool,
  Int64,
  UInt64,
  Decimal128,  // decimal128(38, 0)
  Float64,
  Utf8,  // strings, each as it is
  Json,  // the JSON extension type: each value's JSON text
  Text,  // mixed kinds: each value's text (see above)
};

// A column's type: list_depth levels of lists around the leaf type. Whether
// a utf8 leaf or a list level is large is decided once the values are
// written, from their sizes.
struct ColumnShape {
  size_t list_depth = 0;
  LeafType leaf = LeafType::Null;
};

// The shape of one column by the rule above, from all its cells. The errors
// of a malformed Raw cell and cancellation, as export_table reports them.
Result<ColumnShape> column_shape(const table::StoredColumn& column,
                                 const CancelFlag* cancel = nullptr);

// The shape's type as pyarrow names types ("list<item: int64>", "double",
// "extension<arrow.json>"; text as "string (text)"), large forms not told
// apart. For messages and tests.
std::string describe_shape(const ColumnShape& shape);

// Exports the store as described above. On success schema and array are
// filled and the caller owns them (release each once); on error they are
// left untouched. Nothing is read from them.
Result<bool> export_table(table::ColumnStore& store, ArrowSchema& schema, ArrowArray& array,
                          const CancelFlag* cancel = nullptr);

}  // namespace plyfold::arrow
