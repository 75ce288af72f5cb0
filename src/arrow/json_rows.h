// Arrow record batches to JSON rows: one JSON object per row, every value
// written exactly.
//
// stream_to_json_rows reads an Arrow C stream (c_data.h) whose schema is a
// struct, each field a column, and writes each row as
// {"col":value,...}: the columns in schema order, every column present (a
// null cell is null), keys with the engines' escapes (json_text.h). The work
// goes column by column within a batch: each column, and each nested child
// below it, is written once into a packed text of its cells, by one loop
// chosen by the column's type, and the parents (and then the rows) are
// assembled from those texts. Every level of the type tree is visited in a
// fixed order computed once from the schema, with no recursion, so nesting
// costs no stack; since each level's text is copied into its parent's, a
// type nested deeper than 1000 levels is refused (E007).
//
// Values:
// - null: null; bool: true / false;
// - integers of every width: the exact decimal integer;
// - float16, float32 (both widened exactly) and float64: the shortest text
//   that reads back to the same double, with a point or an exponent
//   (format_json_double); NaN and the infinities: null;
// - decimal32/64/128/256: a number holding every digit of the unscaled
//   integer, the point placed by the scale ("123.40" for 12340 at scale 2,
//   trailing zeros kept), a negative scale written as trailing zeros;
// - utf8 (plain, large, view): the JSON string; a string that is not
//   well-formed UTF-8 has no text;
// - binary (plain, large, view, fixed-size): standard base64 with padding,
//   as a JSON string;
// - dates, times, timestamps, durations, intervals: the JSON string of their
//   text (temporal.h); a timestamp column's zone is resolved once;
// - dictionary-encoded columns (any index type): the dictionary's values;
// - lists (plain, large, fixed-size, views): arrays; structs: objects with
//   the fields in order; maps: objects whose keys are the entries' keys as
//   text (a key that writes as a JSON string as it is, any other its JSON
//   text as a string: 1 -> "1"), entries in order, repeated keys kept;
//   run-end encoded: the run's value; unions: the selected child's value.
//
// Every array's offset and validity are honoured at every level, and what a
// producer could get wrong cheaply is checked before anything is read: the
// buffer and child counts of each type, the buffers a non-empty range needs,
// offsets that are negative, decrease, or reach past the child they index,
// children shorter than their parent needs, view buffers and their sizes,
// run ends, union type ids and dictionary indices. The C data interface
// gives no sizes for the data buffers of plain strings and binaries, so
// those are taken to hold the bytes their last offset names, as the format
// requires. Of the values under a null slot (a null list's child range, a
// null struct's fields, an unselected union child, an unused dictionary
// value) only their shape is checked, since nothing of them is written.
//
// Errors are CoreErrors of the input kind (E007), and no rows are returned
// with them. A value with no JSON text (an unsupported type, an unknown time
// zone, a string that is not UTF-8, a timestamp outside years 0000-9999) is
// reported at the first row that needs it: 'Column "ts", row 3: the
// timestamp has no RFC 3339 text (...)', rows counted from 0 across all
// batches, with the path inside a nested value (".field", "[index]") when
// it lies below the column. A malformed array names its column and the rows
// of its batch. A failure of the stream itself carries its get_last_error
// text. A raised cancel flag stops the read within a few thousand cells and
// returns cancelled_error().
//
// Ownership: the schema and every array the stream hands out are released
// before the function returns, on every path; the stream itself stays the
// caller's, to release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_data.h"
#include "errors/cancellation.h"
#include "errors/core_error.h"

namespace plyfold::arrow {

// The rows of a stream, packed in one text: row i is text[begin(i), ends[i]).
struct JsonRows {
  std::string text;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  std::string_view row(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

Result<JsonRows> stream_to_json_rows(ArrowArrayStream& stream, const CancelFlag* cancel = nullptr);

}  // namespace plyfold::arrow
