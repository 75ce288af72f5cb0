/*
 * Parses flattened JSON rows into typed columns without building an object per cell. add_row makes
 * two passes over a row: the first records where each member lies and refuses text without the
 * shape of an object, the second finds each member's column and stores the value as an int, a
 * double, decoded text or raw JSON. rows_ is the index of the row being read, and a column's kinds
 * may lag behind it until store, append or finish pads them with Null. ParallelRowReader fills
 * separate stores at once and appends them in row order.
 */
#include "table/column_store.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "engine/pool.h"
#include "tape/json_text.h"
#include "tape/tape.h"  // decode_string_content

namespace plyfold::table {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Tells whether some byte of the word is zero, not which one: subtracting 1 sets the high bit of a
// zero byte, and ~word discards bytes whose high bit was set before. A borrow can also mark a byte
// above a true zero, which does not change the answer.
constexpr bool has_zero_byte(uint64_t word) { return ((word - kOnes) & ~word & kHigh) != 0; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the UTF-8 sequence starting at text[i] (a byte >= 0x80), or 0
// when it is not a valid one: overlong forms, surrogates and code points
// beyond U+10FFFF are invalid, as in is_valid_utf8.
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  const size_t extra = (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : 0;
  if (extra == 0 || i + extra >= text.size()) return 0;
  uint32_t code = lead & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // C0 80 gives code 0, an overlong form, and ED A0 80 gives 0xD800, a surrogate. Both pass the
  // bit-pattern checks above and are caught only here.
  if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) ||
      (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return extra + 1;
}

// One string of a row, scanned from its opening quote.
struct StringScan {
  size_t close = std::string_view::npos;  // the closing quote; npos: none
  bool has_backslash = false;
  // Valid UTF-8 without surrogates or raw control bytes, and escapes that
  // JSON allows. Such content decodes to valid UTF-8, except that a \u
  // escape may spell a lone surrogate.
  bool well_formed = true;
};

// Ill-formed content clears the flag but does not stop the scan, so the caller still learns where
// the string ends.
StringScan scan_string(std::string_view text, size_t open) {
  StringScan scan;
  size_t i = open + 1;
  const size_t n = text.size();
  while (i < n) {
    // Plain ASCII eight bytes at a time: no quote, backslash, control byte
    // (none of the bits 0xE0) or byte of a multi-byte character.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & kHigh) != 0 || has_zero_byte(word ^ (kOnes * '"')) ||
          has_zero_byte(word ^ (kOnes * '\\')) || has_zero_byte(word & (kOnes * 0xE0))) {
        break;
      }
      i += 8;
    }
    // After about eight single steps the word loop gets another try, so one accent or escape does
    // not slow the rest of a long string. A multi-byte step may pass stop, but not n.
    const size_t stop = std::min(n, i + 8);
    while (i < stop) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte == '"') {
        scan.close = i;
        return scan;
      }
      if (byte >= 0x80) {
        const size_t length = utf8_sequence(text, i);
        if (length == 0) {
          scan.well_formed = false;
          ++i;
        } else {
          i += length;
        }
        continue;
      }
      if (byte < 0x20) scan.well_formed = false;
      if (byte == '\\') {
        scan.has_backslash = true;
        // Stepping onto the escaped character here, and past it at the end of the loop, keeps an
        // escaped quote from closing the string. A backslash as the last byte leaves close at
        // npos.
        if (++i == n) return scan;
        if (text[i] == 'u') {
          // Five bytes are the u and its four hex digits. When they are not all there, only the u
          // is passed, so a quote among them is still seen.
          if (n - i < 5 || read_hex4(text.data() + i + 1) < 0) {
            scan.well_formed = false;
          } else {
            i += 4;
          }
        } else if (simple_escape(text[i]) == 0) {
          scan.well_formed = false;
        }
      }
      ++i;
    }
  }
  return scan;
}

// One past the bracket that closes the container opening at text[open], or
// npos. Brackets are counted, not paired by kind: a container the count
// accepts but JSON does not is kept as Raw, for the caller's reader to
// refuse.
size_t scan_container(std::string_view text, size_t open) {
  // text[open] must be a bracket: it raises depth to 1, so the decrement below cannot wrap around
  // before the container closes. In [{"a":1}] depth goes 1, 2, 1, 0.
  size_t depth = 0;
  size_t i = open;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const size_t close = scan_string(text, i).close;
      if (close == std::string_view::npos) return close;
      i = close + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// A number literal of JSON's grammar, the whole of `text`.
enum class Number { Malformed, Integer, Fraction };

// The grammar is checked before from_chars sees the text, since from_chars takes forms that JSON
// forbids, such as 01 or nan. Here -0 is Integer, 1e5 is Fraction, and 1. and a lone minus are
// Malformed.
Number classify_number(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto digits = [&] {
    const size_t first = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - first;
  };
  if (i < n && text[i] == '-') ++i;
  const size_t integer_start = i;
  const size_t integer_digits = digits();
  if (integer_digits == 0 || (text[integer_start] == '0' && integer_digits > 1)) {
    return Number::Malformed;
  }
  Number kind = Number::Integer;
  if (i < n && text[i] == '.') {
    ++i;
    if (digits() == 0) return Number::Malformed;
    kind = Number::Fraction;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return Number::Malformed;
    kind = Number::Fraction;
  }
  return i == n ? kind : Number::Malformed;
}

// Cells lie end to end in text: storing ab, an empty string and c in a new column gives the ends
// 2, 2 and 3.
void push_text(StoredColumn& column, std::string_view text) {
  column.text.append(text);
  column.text_ends.push_back(column.text.size());
}

}  // namespace

// The returned reference holds only until a later call adds a column, which can move the elements
// of columns_.
StoredColumn& ColumnStore::column_at(size_t place, std::string_view key) {
  if (place < recent_.size()) {
    StoredColumn& guess = columns_[recent_[place]];
    if (guess.name == key) return guess;
  } else {
    recent_.resize(place + 1, 0);
  }
  size_t at = columns_.size();
  if (auto found = by_name_.find(absl::string_view(key.data(), key.size()));
      found != by_name_.end()) {
    at = found->second;
  } else {
    by_name_.emplace(std::string(key), at);
    columns_.emplace_back();
    columns_.back().name.assign(key);
  }
  recent_[place] = at;
  return columns_[at];
}

// Undoes the cell just stored for this row (a key repeated in the row).
void ColumnStore::drop_last_cell(StoredColumn& column) {
  switch (column.kinds.back()) {
    case CellKind::Int: column.ints.pop_back(); break;
    case CellKind::Float: column.floats.pop_back(); break;
    case CellKind::String:
    case CellKind::Raw:
      column.text_ends.pop_back();
      column.text.resize(column.text_ends.empty() ? 0 : column.text_ends.back());
      break;
    default: break;
  }
  column.kinds.pop_back();
  // The dropped cell may have been the only one of its kind or the largest integer, which only a
  // look at the other cells can tell.
  column.summary_stale = true;
}

// Stores the value of `slot` as this row's cell of `column`.
void ColumnStore::store(StoredColumn& column, std::string_view text, const Slot& slot) {
  // Before this row's first cell, kinds holds at most rows_ entries, so a longer vector means the
  // row has already stored a cell here.
  if (column.kinds.size() > rows_) drop_last_cell(column);
  // Rows since the column's last cell lacked the key. With rows_ at 5 and two cells held, three
  // Nulls are added and the new cell lands at index 5.
  column.kinds.resize(rows_, CellKind::Null);
  const std::string_view value = text.substr(slot.value, slot.value_end - slot.value);
  const bool has_backslash = slot.value_backslash;
  // Raw is the fallback: a branch changes kind only once it has stored or recognised the value,
  // and whatever is left goes in as its JSON text below.
  CellKind kind = CellKind::Raw;
  if (value[0] == '"') {
    const std::string_view content = value.substr(1, value.size() - 2);
    if (slot.value_well_formed) {
      const std::string_view decoded =
          has_backslash ? decode_string_content(content, scratch_) : content;
      // Well-formed content decodes to valid UTF-8 unless an escape spells
      // a lone surrogate, which only the caller's reader can represent.
      if (!has_backslash || is_valid_utf8(decoded)) {
        push_text(column, decoded);
        kind = CellKind::String;
      }
    }
  } else if (value == "null") {
    kind = CellKind::Null;
  } else if (value == "true") {
    kind = CellKind::True;
  } else if (value == "false") {
    kind = CellKind::False;
  } else if (value[0] == '[' || value[0] == '{') {
    kind = CellKind::Raw;
  } else {
    switch (classify_number(value)) {
      case Number::Integer: {
        int64_t number = 0;
        // 9223372036854775808 has the shape of an integer but is out of range for int64, so it
        // stays Raw with all its digits.
        auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error == std::errc() && stop == value.data() + value.size()) {
          column.ints.push_back(number);
          // Negating as unsigned avoids the overflow that negating INT64_MIN would be, and gives
          // 2^63 for it.
          const uint64_t magnitude = number < 0 ? uint64_t{0} - static_cast<uint64_t>(number)
                                                : static_cast<uint64_t>(number);
          if (magnitude > column.max_int_magnitude) column.max_int_magnitude = magnitude;
          kind = CellKind::Int;
        }
        break;
      }
      case Number::Fraction: {
        double number = 0;
        auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error == std::errc() && stop == value.data() + value.size() && std::isfinite(number)) {
          column.floats.push_back(number);
          kind = CellKind::Float;
        }
        break;
      }
      case Number::Malformed: break;
    }
  }
  if (kind == CellKind::Raw) push_text(column, value);
  column.kinds.push_back(kind);
  column.seen |= kind_bit(kind);
}

ColumnStore::RowStatus ColumnStore::add_row(std::string_view text) {
  // Read the members' places first, storing none, so that a malformed row
  // leaves the store as it was.
  const size_t n = text.size();
  size_t i = 0;
  auto skip_space = [&] {
    while (i < n && is_space(text[i])) ++i;
  };
  auto take = [&](char c) {
    skip_space();
    if (i == n || text[i] != c) return false;
    ++i;
    return true;
  };
  slots_.clear();
  if (!take('{')) return RowStatus::NotObject;
  // An empty object is a row too: it stores no cell, and later padding makes it Null in every
  // column.
  if (!take('}')) {
    while (true) {
      Slot slot;
      skip_space();
      if (i == n || text[i] != '"') return RowStatus::NotObject;
      const StringScan key = scan_string(text, i);
      // A malformed key makes the row the caller's to report.
      if (key.close == std::string_view::npos || !key.well_formed) return RowStatus::NotObject;
      slot.key = i + 1;
      slot.key_end = key.close;
      slot.key_backslash = key.has_backslash;
      i = key.close + 1;
      if (!take(':')) return RowStatus::NotObject;
      skip_space();
      if (i == n) return RowStatus::NotObject;
      slot.value = i;
      if (text[i] == '"') {
        const StringScan value = scan_string(text, i);
        if (value.close == std::string_view::npos) return RowStatus::NotObject;
        slot.value_backslash = value.has_backslash;
        slot.value_well_formed = value.well_formed;
        i = value.close + 1;
      } else if (text[i] == '[' || text[i] == '{') {
        i = scan_container(text, i);
        if (i == std::string_view::npos) return RowStatus::NotObject;
      } else {
        // The end of a bare value is found without judging it: 12x is taken whole here and becomes
        // Raw in store.
        while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) {
          ++i;
        }
        if (i == slot.value) return RowStatus::NotObject;
      }
      slot.value_end = i;
      slots_.push_back(slot);
      // After a comma the loop demands a quote, so a trailing comma, as in {"a":1,}, is refused.
      if (take(',')) continue;
      if (take('}')) break;
      return RowStatus::NotObject;
    }
  }
  skip_space();
  if (i != n) return RowStatus::NotObject;

  // A key is a view of the row's text, or of its decoded form in
  // decoded_keys_ (sized up front, so no view moves).
  keys_.resize(slots_.size());
  if (decoded_keys_.size() < slots_.size()) decoded_keys_.resize(slots_.size());
  for (size_t m = 0; m < slots_.size(); ++m) {
    const std::string_view content = text.substr(slots_[m].key, slots_[m].key_end - slots_[m].key);
    if (slots_[m].key_backslash) {
      decoded_keys_[m].assign(decode_string_content(content, scratch_));
      keys_[m] = decoded_keys_[m];
    } else {
      keys_[m] = content;
    }
  }
  for (size_t m = 0; m < slots_.size(); ++m) store(column_at(m, keys_[m]), text, slots_[m]);
  // store takes rows_ as the index of the current row, so it may grow only after the last member
  // is stored.
  ++rows_;
  return RowStatus::Stored;
}

// by_name_ and recent_ stay as they are, since the columns keep their indexes.
void ColumnStore::clear_rows() {
  for (StoredColumn& column : columns_) {
    column.kinds.clear();
    column.ints.clear();
    column.floats.clear();
    column.text_ends.clear();
    column.text.clear();
    column.seen = 0;
    column.max_int_magnitude = 0;
    column.summary_stale = false;
  }
  rows_ = 0;
}

void ColumnStore::append(const ColumnStore& part) {
  for (const StoredColumn& from : part.columns_) {
    auto [found, added] = by_name_.try_emplace(from.name, columns_.size());
    if (added) {
      columns_.emplace_back();
      columns_.back().name = from.name;
    }
    StoredColumn& to = columns_[found->second];
    // The cells of part must begin at index rows_, so rows this column missed are filled first.
    // from.kinds may itself be shorter than part's row count; the next padding makes up for that.
    to.kinds.resize(rows_, CellKind::Null);
    to.kinds.insert(to.kinds.end(), from.kinds.begin(), from.kinds.end());
    to.ints.insert(to.ints.end(), from.ints.begin(), from.ints.end());
    to.floats.insert(to.floats.end(), from.floats.begin(), from.floats.end());
    // The ends in part count from its own text. With 5 bytes already here, ends 2 and 3 become 7
    // and 8, so the base must be read before the text is appended.
    const uint64_t base = to.text.size();
    for (uint64_t end : from.text_ends) to.text_ends.push_back(base + end);
    to.text.append(from.text);
    to.seen |= from.seen;
    to.summary_stale |= from.summary_stale;
    if (from.max_int_magnitude > to.max_int_magnitude) {
      to.max_int_magnitude = from.max_int_magnitude;
    }
  }
  rows_ += part.rows_;
}

void ColumnStore::finish() {
  for (StoredColumn& column : columns_) {
    column.kinds.resize(rows_, CellKind::Null);
    // A column that is not stale keeps the kinds store recorded, so Nulls added by padding are
    // missing from its seen; a recomputed column counts them.
    if (!column.summary_stale) continue;
    column.seen = 0;
    for (CellKind kind : column.kinds) column.seen |= kind_bit(kind);
    column.max_int_magnitude = 0;
    for (int64_t number : column.ints) {
      const uint64_t magnitude =
          number < 0 ? uint64_t{0} - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
      column.max_int_magnitude = std::max(column.max_int_magnitude, magnitude);
    }
    column.summary_stale = false;
  }
}

ParallelRowReader::ParallelRowReader(std::optional<uint64_t> num_threads)
    : num_threads_(num_threads) {}

std::optional<size_t> ParallelRowReader::read(ColumnStore& store,
                                              std::span<const std::string> rows) {
  auto read_on_this_thread = [&]() -> std::optional<size_t> {
    for (size_t row = 0; row < rows.size(); ++row) {
      if (store.add_row(rows[row]) == ColumnStore::RowStatus::NotObject) return row;
    }
    return std::nullopt;
  };
  // Parts of a few hundred rows at least: each part's values are copied once
  // more when it is appended.
  constexpr size_t kRowsPerPart = 256;
  const uint64_t threads = pool_thread_count(num_threads_);
  // 1000 rows on 2 threads make 3 parts, the smaller of 1000 / 256 and 8. Fewer than 512 rows are
  // read on this thread.
  const size_t part_count = std::min<size_t>(rows.size() / kRowsPerPart, threads * 4);
  if (threads < 2 || part_count < 2) return read_on_this_thread();
  if (parts_.size() < part_count) parts_.resize(part_count);
  not_object_.assign(part_count, std::nullopt);
  auto bounds = [&](size_t part) { return rows.size() * part / part_count; };
  const std::optional<CoreError> failed = run_in_pool(num_threads_, [&] {
    tbb::parallel_for(size_t{0}, part_count, [&](size_t p) {
      // A task writes only to its own parts_[p] and not_object_[p], so no lock is needed. Clearing
      // first drops the rows of the previous call.
      parts_[p].clear_rows();
      for (size_t row = bounds(p); row < bounds(p + 1); ++row) {
        if (parts_[p].add_row(rows[row]) == ColumnStore::RowStatus::NotObject) {
          not_object_[p] = row;
          return;
        }
      }
    });
  });
  // The tasks wrote only to the parts, so store is untouched and reading again from the first row
  // adds nothing twice.
  if (failed) return read_on_this_thread();
  for (size_t p = 0; p < part_count; ++p) {
    store.append(parts_[p]);
    // The part stopped at its bad row and holds the rows before it, which have just been appended.
    // Going through the parts in order makes this the first bad row of all, and later parts are
    // left out.
    if (not_object_[p]) return not_object_[p];
  }
  return std::nullopt;
}

std::optional<size_t> read_rows(ColumnStore& store, std::span<const std::string> rows,
                                std::optional<uint64_t> num_threads) {
  return ParallelRowReader(num_threads).read(store, rows);
}

}  // namespace plyfold::table
