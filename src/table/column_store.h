// The column store: flattened rows read into typed columns.
//
// A wide table has one column per flattened key, in the order the keys are
// first met (rows in order, the members of each row in order), and one cell
// per row and column. ColumnStore reads each flattened row (a JSON object of
// scalars, with the odd list or empty container) once, straight from its
// text, into compact per-column storage: a kind per cell and the values of
// each kind packed in row order. No per-cell object is made, so the store
// fills with the interpreter lock released and the rows can be dropped as
// soon as they are read.
//
// Cells hold what a JSON reader would make of the value, exactly:
//   Null, False, True   the literals
//   Int                 an integer literal that fits int64 ("-0" is 0)
//   Float               a literal with a fraction or exponent whose double is
//                       finite (the correctly rounded double of the text)
//   String              a string whose content, escapes resolved, is valid
//                       UTF-8 without surrogates
//   Raw                 anything else, kept as its JSON text for the caller's
//                       reader: lists, objects, integers beyond 64 bits,
//                       floats beyond the double range, strings holding a lone
//                       surrogate (and any malformed value, which the
//                       caller's reader then reports)
// A key met twice in one row keeps its column (its first place) and the
// value met last, as a dict built from the row would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace plyfold::table {

enum class CellKind : uint8_t { Null, False, True, Int, Float, String, Raw };

constexpr uint32_t kind_bit(CellKind kind) { return 1u << static_cast<unsigned>(kind); }

struct StoredColumn {
  // The key with its escapes resolved; a lone surrogate escape appears in its
  // three-byte form (decode it with surrogates allowed).
  std::string name;
  // One kind per row once the store is finished (rows before the column's
  // first cell and rows without the key are Null).
  std::vector<CellKind> kinds;
  // The values of Int, Float, and String or Raw cells, each in row order:
  // the k-th Int cell's value is ints[k], and so on. String and Raw cells
  // share `text`; text_ends[k] is where the k-th of them ends.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<uint64_t> text_ends;
  std::string text;
  // kind_bit() of every kind among the cells. Whether Null is among them
  // says little: a row without the key is a Null cell too.
  uint32_t seen = 0;
  // The largest magnitude of an Int cell (as unsigned, so INT64_MIN fits).
  uint64_t max_int_magnitude = 0;
  // A repeated key replaced a cell: `seen` and `max_int_magnitude` may still
  // count the replaced value until finish() recomputes them from the cells.
  bool summary_stale = false;
};

class ColumnStore {
 public:
  enum class RowStatus { Stored, NotObject };

  // Reads one flattened row as the next row. NotObject (nothing stored, the
  // row not counted) when the text is not a well-formed JSON object; the
  // caller reports it with its own reader. The text need not outlive the
  // call.
  RowStatus add_row(std::string_view text);

  // Appends the rows of `part` after this store's rows, as if each had been
  // added here; columns new to this store follow its own, in part's order.
  // A column of `part` without cells adds nothing but its place.
  void append(const ColumnStore& part);

  // Empties every column and counts no rows, keeping the columns (and the
  // memory their values took) for the next rows: a store reused as a part.
  void clear_rows();

  // Pads every column to rows() cells. Call once, after the last row.
  void finish();

  size_t rows() const { return rows_; }
  std::vector<StoredColumn>& columns() { return columns_; }

 private:
  // A member of the row being read: where its key's content and its value
  // lie in the row's text, and what the scan found in them.
  struct Slot {
    size_t key = 0;
    size_t key_end = 0;
    size_t value = 0;
    size_t value_end = 0;
    bool key_backslash = false;
    bool value_backslash = false;
    bool value_well_formed = true;
  };

  StoredColumn& column_at(size_t place, std::string_view key);
  void store(StoredColumn& column, std::string_view text, const Slot& slot);
  void drop_last_cell(StoredColumn& column);

  std::vector<StoredColumn> columns_;
  absl::flat_hash_map<std::string, size_t> by_name_;
  // The column of the member at each place of the previous row: rows mostly
  // repeat their keys in the same order, so this guess usually spares the
  // hash lookup.
  std::vector<size_t> recent_;
  size_t rows_ = 0;
  std::string scratch_;
  std::vector<Slot> slots_;
  std::vector<std::string_view> keys_;
  std::vector<std::string> decoded_keys_;
};

// Adds rows to a store in order, as add_row would one by one, reading parts
// of them at once on the pool of `num_threads` threads (see engine/pool.h)
// and appending the parts in order. The part stores are kept from one call
// to the next, with their memory: use one reader for the chunks of a batch.
class ParallelRowReader {
 public:
  explicit ParallelRowReader(std::optional<uint64_t> num_threads);

  // Returns the index in `rows` of the first row that is not an object, the
  // store then holding every row before it; or nullopt. A pool that cannot
  // be built makes the rows read on this thread.
  std::optional<size_t> read(ColumnStore& store, std::span<const std::string> rows);

 private:
  std::optional<uint64_t> num_threads_;
  std::vector<ColumnStore> parts_;
  std::vector<std::optional<size_t>> not_object_;
};

// One ParallelRowReader(num_threads).read(store, rows).
std::optional<size_t> read_rows(ColumnStore& store, std::span<const std::string> rows,
                                std::optional<uint64_t> num_threads);

}  // namespace plyfold::table
