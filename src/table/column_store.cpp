#include "table/column_store.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "batch/pool.h"
#include "tape/json_text.h"
#include "tape/tape.h"

namespace plyfold::table {
namespace {

// True when `content` (a string's bytes as written between its quotes) is
// valid UTF-8 without surrogates or raw control bytes, and each of its
// escapes is one JSON allows. Such content decodes to valid UTF-8, except
// that a \u escape may spell a lone surrogate.
bool is_well_formed_content(std::string_view content) {
  if (!is_valid_utf8(content)) return false;
  // Look closer only at words holding a byte below 0x20 or a backslash.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero_byte = [](uint64_t word) { return ((word - kOnes) & ~word & kHigh) != 0; };
  size_t i = 0;
  const size_t n = content.size();
  while (true) {
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, content.data() + i, 8);
      // A byte below 0x20 has none of the bits 0xE0; a backslash is 0x5C.
      if (has_zero_byte(word & (kOnes * 0xE0)) || has_zero_byte(word ^ (kOnes * 0x5C))) break;
      i += 8;
    }
    if (i >= n) return true;
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const auto byte = static_cast<unsigned char>(content[i]);
      if (byte < 0x20) return false;
      if (byte != '\\') continue;
      if (++i == n) return false;
      switch (content[i]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u':
          if (n - i < 5 || read_hex4(content.data() + i + 1) < 0) return false;
          i += 4;
          break;
        default: return false;
      }
    }
  }
}

// A number literal of JSON's grammar, the whole of `text`.
enum class Number { Malformed, Integer, Fraction };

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

void push_text(StoredColumn& column, std::string_view text) {
  column.text.append(text);
  column.text_ends.push_back(column.text.size());
}

}  // namespace

StoredColumn& ColumnStore::column_at(size_t place, std::string_view key) {
  if (place < recent_.size()) {
    StoredColumn& guess = columns_[recent_[place]];
    if (guess.name == key) return guess;
  } else {
    recent_.resize(place + 1, 0);
  }
  auto [found, added] = by_name_.try_emplace(std::string(key), columns_.size());
  if (added) {
    columns_.emplace_back();
    columns_.back().name.assign(key);
  }
  recent_[place] = found->second;
  return columns_[found->second];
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
}

// Stores the value text[begin, end) as this row's cell of `column`.
void ColumnStore::store(StoredColumn& column, std::string_view text, size_t begin, size_t end,
                        bool is_string, bool has_backslash) {
  if (column.kinds.size() > rows_) drop_last_cell(column);
  column.kinds.resize(rows_, CellKind::Null);
  const std::string_view value = text.substr(begin, end - begin);
  CellKind kind = CellKind::Raw;
  if (is_string) {
    const std::string_view content = value.substr(1, value.size() - 2);
    if (is_well_formed_content(content)) {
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
  } else if (!value.empty() && (value[0] == '[' || value[0] == '{')) {
    kind = CellKind::Raw;
  } else {
    switch (classify_number(value)) {
      case Number::Integer: {
        int64_t number = 0;
        auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error == std::errc() && stop == value.data() + value.size()) {
          column.ints.push_back(number);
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
  if (text.empty() || text.size() >= (uint64_t{1} << 32)) return RowStatus::NotObject;
  Result<StructuralTape> built = build_tape(text);
  if (!built) return RowStatus::NotObject;
  const StructuralTape& tape = built.value();
  const size_t size = tape.size();
  if (size < 2 || tape.kind(0) != TokenKind::ObjectStart || tape.matching(0) != size - 1) {
    return RowStatus::NotObject;
  }
  // Check the members' shape before storing any, so that a malformed row
  // leaves the store as it was.
  slots_.clear();
  size_t i = 1;
  while (i < size - 1) {
    if (tape.kind(i) != TokenKind::String || i + 2 >= size ||
        tape.kind(i + 1) != TokenKind::Colon) {
      return RowStatus::NotObject;
    }
    const size_t value = i + 2;
    size_t end = value + 1;
    switch (tape.kind(value)) {
      case TokenKind::String:
      case TokenKind::Scalar: break;
      case TokenKind::ObjectStart:
      case TokenKind::ArrayStart: end = tape.matching(value) + 1; break;
      default: return RowStatus::NotObject;
    }
    slots_.push_back(Slot{i, value, end});
    i = end;
    if (i < size - 1) {
      if (tape.kind(i) != TokenKind::Comma || i + 1 == size - 1) return RowStatus::NotObject;
      ++i;
    }
  }
  // Keys first: a malformed key makes the row the caller's to report.
  // A key is a view of the row's text, or of its decoded form in
  // decoded_keys_ (reserved up front, so no view moves).
  keys_.resize(slots_.size());
  if (decoded_keys_.size() < slots_.size()) decoded_keys_.resize(slots_.size());
  for (size_t m = 0; m < slots_.size(); ++m) {
    const std::string_view content = tape.string_content(text, slots_[m].key);
    if (!is_well_formed_content(content)) return RowStatus::NotObject;
    if (tape.has_backslash(slots_[m].key)) {
      decoded_keys_[m].assign(decode_string_content(content, scratch_));
      keys_[m] = decoded_keys_[m];
    } else {
      keys_[m] = content;
    }
  }
  for (size_t m = 0; m < slots_.size(); ++m) {
    const Slot& slot = slots_[m];
    StoredColumn& column = column_at(m, keys_[m]);
    const size_t begin = tape.offset(slot.value);
    size_t end = 0;
    switch (tape.kind(slot.value)) {
      case TokenKind::String: end = begin + tape.string_length(slot.value) + 2; break;
      case TokenKind::Scalar: end = begin + tape.scalar_length(slot.value); break;
      default: end = tape.offset(slot.end - 1) + 1; break;
    }
    store(column, text, begin, end, tape.kind(slot.value) == TokenKind::String,
          tape.kind(slot.value) == TokenKind::String && tape.has_backslash(slot.value));
  }
  ++rows_;
  return RowStatus::Stored;
}

void ColumnStore::append(ColumnStore&& part) {
  for (StoredColumn& from : part.columns_) {
    auto [found, added] = by_name_.try_emplace(from.name, columns_.size());
    if (added) {
      columns_.emplace_back();
      columns_.back().name = std::move(from.name);
    }
    StoredColumn& to = columns_[found->second];
    to.kinds.resize(rows_, CellKind::Null);
    to.kinds.insert(to.kinds.end(), from.kinds.begin(), from.kinds.end());
    to.ints.insert(to.ints.end(), from.ints.begin(), from.ints.end());
    to.floats.insert(to.floats.end(), from.floats.begin(), from.floats.end());
    const uint64_t base = to.text.size();
    for (uint64_t end : from.text_ends) to.text_ends.push_back(base + end);
    to.text.append(from.text);
    to.seen |= from.seen;
    if (from.max_int_magnitude > to.max_int_magnitude) {
      to.max_int_magnitude = from.max_int_magnitude;
    }
  }
  rows_ += part.rows_;
  part = ColumnStore();
}

void ColumnStore::finish() {
  for (StoredColumn& column : columns_) column.kinds.resize(rows_, CellKind::Null);
}

std::optional<size_t> read_rows(ColumnStore& store, std::span<const std::string> rows,
                                std::optional<uint64_t> num_threads) {
  auto read_on_this_thread = [&](size_t first) -> std::optional<size_t> {
    for (size_t row = first; row < rows.size(); ++row) {
      if (store.add_row(rows[row]) == ColumnStore::RowStatus::NotObject) return row;
    }
    return std::nullopt;
  };
  // Parts of a few hundred rows at least: each part costs a store and its
  // append, which copies the part's values once more.
  constexpr size_t kRowsPerPart = 256;
  const uint64_t threads = pool_thread_count(num_threads);
  const size_t part_count = std::min<size_t>(rows.size() / kRowsPerPart, threads * 4);
  if (threads < 2 || part_count < 2) return read_on_this_thread(0);

  struct Part {
    ColumnStore store;
    std::optional<size_t> not_object;  // index in `rows`
  };
  std::vector<Part> parts(part_count);
  auto bounds = [&](size_t part) { return rows.size() * part / part_count; };
  const std::optional<CoreError> failed = run_in_pool(num_threads, [&] {
    tbb::parallel_for(size_t{0}, part_count, [&](size_t p) {
      for (size_t row = bounds(p); row < bounds(p + 1); ++row) {
        if (parts[p].store.add_row(rows[row]) == ColumnStore::RowStatus::NotObject) {
          parts[p].not_object = row;
          return;
        }
      }
    });
  });
  if (failed) return read_on_this_thread(0);
  for (Part& part : parts) {
    const std::optional<size_t> not_object = part.not_object;
    store.append(std::move(part.store));
    if (not_object) return not_object;
  }
  return std::nullopt;
}

}  // namespace plyfold::table
