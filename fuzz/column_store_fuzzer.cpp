// Reads arbitrary bytes as flattened rows (split at newlines) into a column
// store, one at a time and through the parallel reader. Both must agree, a
// row must be stored or refused whole, and every column must account for
// each of its cells: one kind per row, one value per Int, Float, String and
// Raw cell.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/column_store.h"

namespace {

void check_column(const plyfold::table::StoredColumn& column, size_t rows) {
  using plyfold::table::CellKind;
  if (column.kinds.size() != rows) std::abort();
  size_t ints = 0, floats = 0, texts = 0;
  for (CellKind kind : column.kinds) {
    ints += kind == CellKind::Int;
    floats += kind == CellKind::Float;
    texts += kind == CellKind::String || kind == CellKind::Raw;
  }
  if (ints != column.ints.size() || floats != column.floats.size() ||
      texts != column.text_ends.size()) {
    std::abort();
  }
  uint64_t previous = 0;
  for (uint64_t end : column.text_ends) {
    if (end < previous) std::abort();
    previous = end;
  }
  if (previous != column.text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> rows;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    rows.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  // Repeat the rows so the parallel reader splits them into parts.
  const size_t distinct = rows.size();
  while (rows.size() < 600) rows.push_back(rows[rows.size() % distinct]);

  plyfold::table::ColumnStore one_by_one;
  std::optional<size_t> refused;
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t columns_before = one_by_one.columns().size();
    const size_t rows_before = one_by_one.rows();
    if (one_by_one.add_row(rows[i]) == plyfold::table::ColumnStore::RowStatus::NotObject) {
      if (one_by_one.rows() != rows_before || one_by_one.columns().size() != columns_before) {
        std::abort();
      }
      refused = i;
      break;
    }
  }
  one_by_one.finish();
  for (const auto& column : one_by_one.columns()) check_column(column, one_by_one.rows());

  plyfold::table::ColumnStore parallel;
  if (plyfold::table::read_rows(parallel, rows, 2) != refused) std::abort();
  parallel.finish();
  if (parallel.rows() != one_by_one.rows() ||
      parallel.columns().size() != one_by_one.columns().size()) {
    std::abort();
  }
  for (size_t c = 0; c < parallel.columns().size(); ++c) {
    const auto& a = parallel.columns()[c];
    const auto& b = one_by_one.columns()[c];
    if (a.name != b.name || a.kinds != b.kinds || a.ints != b.ints || a.text != b.text ||
        a.text_ends != b.text_ends || a.seen != b.seen) {
      std::abort();
    }
    for (size_t k = 0; k < a.floats.size(); ++k) {
      if (std::memcmp(&a.floats[k], &b.floats[k], sizeof(double)) != 0) std::abort();
    }
  }
  return 0;
}
