#include "python/tabular_input.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/driver.h"
#include "convert/white_space.h"
#include "python/arguments.h"
#include "python/codecs.h"
#include "python/exceptions.h"
#include "python/normalise.h"
#include "python/plyfold_type.h"
#include "tape/json_text.h"
#include "tape/json_value.h"
#include "tape/tape.h"
#include "tape/text_hash.h"

namespace plyfold::python {
namespace {

// ---------------------------------------------------------------------------
// Small Python helpers

// Tests whether obj has the attribute: an AttributeError means no and is
// cleared; any other exception is left set and the result is false.
bool test_attribute(PyObject* obj, const char* name, bool& has) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (value) {
    has = true;
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  has = false;
  return true;
}

// obj.<method>(), with no argument.
PyRef call_method(PyObject* obj, const char* method) {
  PyRef bound = PyRef::steal(PyObject_GetAttrString(obj, method));
  if (!bound) return PyRef();
  return PyRef::steal(PyObject_CallNoArgs(bound.get()));
}

// obj.<method>(orient="records"), plus lines=True when `lines` is set and
// double_precision=<digits> when `digits` is above zero.
PyRef call_records_method(PyObject* obj, const char* method, bool lines, long digits = 0) {
  PyRef bound = PyRef::steal(PyObject_GetAttrString(obj, method));
  if (!bound) return PyRef();
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs) return PyRef();
  PyRef orient = PyRef::steal(PyUnicode_FromString("records"));
  if (!orient || PyDict_SetItemString(kwargs.get(), "orient", orient.get()) < 0) return PyRef();
  if (lines && PyDict_SetItemString(kwargs.get(), "lines", Py_True) < 0) return PyRef();
  if (digits > 0) {
    PyRef precision = PyRef::steal(PyLong_FromLong(digits));
    if (!precision || PyDict_SetItemString(kwargs.get(), "double_precision", precision.get()) < 0) {
      return PyRef();
    }
  }
  return PyRef::steal(PyObject_Call(bound.get(), args.get(), kwargs.get()));
}

// TypeError for a library method whose result has the wrong type.
void raise_wrong_result(const char* method, PyObject* result, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s() returned %.200s, expected %s", method,
               Py_TYPE(result)->tp_name, expected);
}

// ---------------------------------------------------------------------------
// Classification

// The value of obj.__class__.<attribute> when it is a str; an empty PyRef
// when it is anything else (the value then matches no test). False with the
// exception of a failed read.
bool read_class_text(PyObject* obj, const char* attribute, PyRef& out) {
  PyRef cls = PyRef::steal(PyObject_GetAttrString(obj, "__class__"));
  if (!cls) return false;
  PyRef value = PyRef::steal(PyObject_GetAttrString(cls.get(), attribute));
  if (!value) return false;
  if (!PyUnicode_Check(value.get())) return true;
  if (PyUnicode_READY(value.get()) < 0) return false;
  out = std::move(value);
  return true;
}

// Exact, case-sensitive comparisons of a class's module or name with ASCII
// words, by code point (the str need not be encodable as UTF-8).
class ClassText {
 public:
  explicit ClassText(PyObject* text) : text_(text) {}

  bool equals(std::string_view word) const {
    return text_ != nullptr && length() == word.size() && matches_at(0, word);
  }
  bool starts_with(std::string_view word) const {
    return text_ != nullptr && length() >= word.size() && matches_at(0, word);
  }
  bool contains(std::string_view word) const {
    if (text_ == nullptr || length() < word.size()) return false;
    for (size_t start = 0; start + word.size() <= length(); ++start) {
      if (matches_at(start, word)) return true;
    }
    return false;
  }

 private:
  size_t length() const { return static_cast<size_t>(PyUnicode_GET_LENGTH(text_)); }
  bool matches_at(size_t start, std::string_view word) const {
    for (size_t k = 0; k < word.size(); ++k) {
      if (PyUnicode_READ_CHAR(text_, static_cast<Py_ssize_t>(start + k)) !=
          static_cast<Py_UCS4>(static_cast<unsigned char>(word[k]))) {
        return false;
      }
    }
    return true;
  }

  PyObject* text_;
};

// ---------------------------------------------------------------------------
// Rows of a DataFrame

// Keeps `text` (a str of line-delimited JSON) in rows.owners and appends one
// view per line that holds anything but white space. A line loses its line
// feed and a carriage return just before it; nothing else is trimmed.
bool append_lines(PyRef text, const char* method, TextRows& rows) {
  if (!PyUnicode_Check(text.get())) {
    raise_wrong_result(method, text.get(), "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return false;
  std::string_view rest(data, static_cast<size_t>(size));
  rows.owners.push_back(std::move(text));
  while (!rest.empty()) {
    const size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (trim_white_space(line).empty()) continue;
    rows.texts.push_back(line);
  }
  return true;
}

// One row per element of a record list, each serialised by the codecs.
bool append_records(PyRef records, const char* method, TextRows& rows) {
  if (!PyList_Check(records.get())) {
    raise_wrong_result(method, records.get(), "list");
    return false;
  }
  PyObject* list = records.get();
  const Py_ssize_t initial = PyList_GET_SIZE(list);
  rows.owners.reserve(rows.owners.size() + static_cast<size_t>(initial));
  rows.texts.reserve(rows.texts.size() + static_cast<size_t>(initial));
  // The codecs may run Python code (json's fallback), which could shrink the
  // list: its length is read again before each element.
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
    if (!check_signals()) return false;
    PyRef record = PyRef::borrow(PyList_GET_ITEM(list, i));
    JsonText json;
    if (!python_to_json_text(record.get(), json)) {
      rewrap_ordinary_error("Failed to convert record: ");
      return false;
    }
    rows.owners.push_back(std::move(json.owner));
    rows.texts.push_back(json.text);
  }
  return true;
}

// pandas writes floats with 10 significant digits unless asked for more;
// 15 is the most its writer accepts. That is still short of the 17 a double
// may need (0.30000000000000004 comes out as 0.3), so the float cells are
// written again from the frame's own values (below); the 15 digits only
// serve values that rewriting does not reach, such as floats nested in a
// dict cell.
constexpr long kPandasFloatDigits = 15;

// ---------------------------------------------------------------------------
// Exact floats in pandas rows
//
// Everything else to_json writes is kept as it stands (dates, missing values
// as null, the key and place of every column): after it has run, the member
// of every float cell is replaced by the shortest text that reads back as
// the same double. A row of to_json holds one member per column in column
// order, so a cell's member is found by its place. The float cells are those
// of columns whose dtype is of the float kind (numpy, nullable, sparse or
// Arrow-backed) or categorical over floats, and the Python floats of plain
// object columns. A frame with none of them pays only for reading its dtypes.

struct ExactColumn {
  size_t place = 0;            // the column's place, and its member's in every row
  std::vector<double> values;  // one per row
  std::vector<bool> present;   // rows holding a float (empty: every row)
};

// obj.<attribute> == word, for an attribute that is a str. A missing
// attribute or one of another type compares unequal; other read failures
// are raised.
bool attribute_equals(PyObject* obj, const char* attribute, std::string_view word, bool& equal) {
  equal = false;
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, attribute));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (!PyUnicode_Check(value.get())) return true;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (data == nullptr) {
    if (!clear_ordinary_error()) return false;
    return true;
  }
  equal = std::string_view(data, static_cast<size_t>(size)) == word;
  return true;
}

// frame.iloc[:, place]: the column at that place, whatever its name (names
// need not be unique or str).
PyRef column_at(PyObject* frame, size_t place) {
  PyRef iloc = PyRef::steal(PyObject_GetAttrString(frame, "iloc"));
  if (!iloc) return PyRef();
  PyRef all = PyRef::steal(PySlice_New(nullptr, nullptr, nullptr));
  PyRef index = PyRef::steal(PyLong_FromSize_t(place));
  if (!all || !index) return PyRef();
  PyRef key = PyRef::steal(PyTuple_Pack(2, all.get(), index.get()));
  if (!key) return PyRef();
  return PyRef::steal(PyObject_GetItem(iloc.get(), key.get()));
}

// The values of a float column as doubles, missing values as NaN, through
// column.to_numpy(dtype="float64", na_value=nan) and the buffer protocol.
bool float_column_values(PyObject* column, size_t rows, std::vector<double>& values) {
  PyRef to_numpy = PyRef::steal(PyObject_GetAttrString(column, "to_numpy"));
  if (!to_numpy) return false;
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef dtype = PyRef::steal(PyUnicode_FromString("float64"));
  PyRef nan = PyRef::steal(PyFloat_FromDouble(std::nan("")));
  if (!args || !kwargs || !dtype || !nan ||
      PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "na_value", nan.get()) < 0) {
    return false;
  }
  PyRef array = PyRef::steal(PyObject_Call(to_numpy.get(), args.get(), kwargs.get()));
  if (!array) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_RECORDS_RO) < 0) return false;
  const std::string_view format = view.format != nullptr ? view.format : "B";
  const bool doubles = view.ndim == 1 && view.itemsize == 8 &&
                       (format == "d" || format == "=d" || format == "@d" ||
                        (format == "<d" && std::endian::native == std::endian::little));
  if (!doubles || static_cast<size_t>(view.shape[0]) != rows) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_TypeError, "to_numpy(dtype=\"float64\") gave an unexpected array");
    return false;
  }
  values.resize(rows);
  const char* at = static_cast<const char*>(view.buf);
  for (size_t r = 0; r < rows; ++r, at += view.strides[0]) {
    std::memcpy(&values[r], at, sizeof(double));
  }
  PyBuffer_Release(&view);
  return true;
}

// The Python floats of an object column (np.float64 is one); false with an
// exception set. Leaves `values` empty when the column holds none.
bool object_column_floats(PyObject* column, size_t rows, ExactColumn& out) {
  PyRef list = call_method(column, "tolist");
  if (!list) return false;
  if (!PyList_Check(list.get()) || static_cast<size_t>(PyList_GET_SIZE(list.get())) != rows) {
    PyErr_SetString(PyExc_TypeError, "tolist() of a DataFrame column gave an unexpected result");
    return false;
  }
  for (size_t r = 0; r < rows; ++r) {
    PyObject* cell = PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(r));
    if (!PyFloat_Check(cell)) continue;
    if (out.values.empty()) {
      out.values.assign(rows, 0.0);
      out.present.assign(rows, false);
    }
    out.values[r] = PyFloat_AS_DOUBLE(cell);
    out.present[r] = true;
  }
  return true;
}

// Whether a dtype is categorical with float categories, whose cells the
// writer writes as floats too.
bool categories_are_floats(PyObject* dtype, bool& floats) {
  floats = false;
  bool categorical = false;
  if (!attribute_equals(dtype, "name", "category", categorical)) return false;
  if (!categorical) return true;
  PyRef categories = PyRef::steal(PyObject_GetAttrString(dtype, "categories"));
  if (!categories) return false;
  PyRef inner = PyRef::steal(PyObject_GetAttrString(categories.get(), "dtype"));
  if (!inner) return false;
  return attribute_equals(inner.get(), "kind", "f", floats);
}

// The columns of `frame` whose cells are to be written exactly, in column
// order. `columns` receives the number of columns.
bool exact_columns(PyObject* frame, size_t rows, size_t& columns, std::vector<ExactColumn>& out) {
  PyRef dtypes = PyRef::steal(PyObject_GetAttrString(frame, "dtypes"));
  if (!dtypes) return false;
  PyRef list = call_method(dtypes.get(), "tolist");
  if (!list) return false;
  if (!PyList_Check(list.get())) {
    raise_wrong_result("dtypes.tolist", list.get(), "list");
    return false;
  }
  columns = static_cast<size_t>(PyList_GET_SIZE(list.get()));
  for (size_t c = 0; c < columns; ++c) {
    PyRef dtype = PyRef::borrow(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(c)));
    bool is_float = false;
    bool is_object = false;
    if (!attribute_equals(dtype.get(), "kind", "f", is_float)) return false;
    if (!is_float && !attribute_equals(dtype.get(), "name", "object", is_object)) return false;
    if (!is_float && !is_object && !categories_are_floats(dtype.get(), is_float)) return false;
    if (!is_float && !is_object) continue;
    PyRef column = column_at(frame, c);
    if (!column) return false;
    ExactColumn exact;
    exact.place = c;
    if (is_float ? !float_column_values(column.get(), rows, exact.values)
                 : !object_column_floats(column.get(), rows, exact)) {
      return false;
    }
    if (!exact.values.empty()) out.push_back(std::move(exact));
  }
  return true;
}

// Where the value of every top-level member of a row lies: [begin, end)
// byte offsets, and whether it is a bare scalar. The row is the writer's
// own output, so a light scan of its structure does (strings skipped by
// their quotes and escapes, containers by their depth); false when the text
// is not one object of members.
struct ValueSpan {
  size_t begin = 0;
  size_t end = 0;
  bool scalar = false;
};

class MemberScan {
 public:
  explicit MemberScan(std::string_view row) : row_(row) {}

  bool values(std::vector<ValueSpan>& out) {
    out.clear();
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (!take('}')) {
      while (true) {
        skip_space();
        if (!skip_string()) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        ValueSpan span;
        span.begin = at_;
        if (at_ == row_.size()) return false;
        const char c = row_[at_];
        if (c == '"') {
          if (!skip_string()) return false;
        } else if (c == '{' || c == '[') {
          if (!skip_container()) return false;
        } else {
          while (at_ < row_.size() && row_[at_] != ',' && row_[at_] != '}' &&
                 !is_space(row_[at_])) {
            ++at_;
          }
          if (at_ == span.begin) return false;
          span.scalar = true;
        }
        span.end = at_;
        out.push_back(span);
        skip_space();
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    skip_space();
    return at_ == row_.size();
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (at_ < row_.size() && is_space(row_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ == row_.size() || row_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool skip_string() {
    if (!take('"')) return false;
    while (at_ < row_.size()) {
      const char c = row_[at_++];
      if (c == '"') return true;
      if (c == '\\') ++at_;
    }
    return false;
  }
  bool skip_container() {
    size_t depth = 0;
    while (at_ < row_.size()) {
      const char c = row_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  std::string_view row_;
  size_t at_ = 0;
};

// The shortest text that reads back as `value` (finite), always with a
// fraction or an exponent so that it reads back as a float: 2.0, not 2.
std::string_view exact_float_text(double value, char (&buffer)[32]) {
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer) - 2, value);
  char* end = result.ptr;
  if (std::find_if(buffer, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

// Rewrites the float members of the rows [first, first + rows) from the
// exact column values. A row whose shape is not one member per column is an
// error: its floats could not be placed.
bool write_exact_floats(const std::vector<ExactColumn>& exact, size_t columns, size_t first,
                        size_t rows, TextRows& out) {
  std::vector<ValueSpan> spans;
  char buffer[32];
  std::string text;
  for (size_t r = 0; r < rows; ++r) {
    if (!check_signals()) return false;
    const std::string_view row = out.texts[first + r];
    if (!MemberScan(row).values(spans) || spans.size() != columns) {
      raise_plyfold_error("Failed to convert DataFrame: to_json() row " + std::to_string(r) +
                          " does not hold one member per column");
      return false;
    }
    size_t copied = 0;
    text.clear();
    for (const ExactColumn& column : exact) {
      if (!column.present.empty() && !column.present[r]) continue;
      const ValueSpan& span = spans[column.place];
      if (!span.scalar) {
        raise_plyfold_error("Failed to convert DataFrame: to_json() wrote a float cell of row " +
                            std::to_string(r) + " as something other than a number");
        return false;
      }
      const double value = column.values[r];
      // null is the writer's own choice for NaN and infinities.
      const std::string_view number =
          std::isfinite(value) ? exact_float_text(value, buffer) : std::string_view("null");
      const std::string_view written = row.substr(span.begin, span.end - span.begin);
      if (written == number) continue;
      if (copied == 0) text.reserve(row.size() + 16);
      text.append(row, copied, span.begin - copied);
      text += number;
      copied = span.end;
    }
    if (copied == 0) continue;
    text.append(row, copied);
    out.texts[first + r] = out.rewritten.emplace_back(std::move(text));
    text = std::string();
  }
  return true;
}

bool pandas_rows(PyObject* frame, TextRows& rows) {
  PyRef text = call_records_method(frame, "to_json", true, kPandasFloatDigits);
  if (!text) return false;
  const size_t first = rows.texts.size();
  if (!append_lines(std::move(text), "to_json", rows)) return false;
  // The column dtypes tell where floats are; an object without them (one
  // that only writes records like a pandas frame) keeps the text as written.
  bool has_dtypes = false;
  if (!test_attribute(frame, "dtypes", has_dtypes)) return false;
  if (!has_dtypes) return true;
  const Py_ssize_t length = PyObject_Length(frame);
  if (length < 0) return false;
  const size_t count = static_cast<size_t>(length);
  size_t columns = 0;
  std::vector<ExactColumn> exact;
  if (!exact_columns(frame, count, columns, exact)) return false;
  const size_t written = rows.texts.size() - first;
  if (written == 0 && columns == 0) {
    // A frame of rows without columns is written as no text at all; each of
    // its rows is the empty object.
    rows.texts.insert(rows.texts.end(), count, std::string_view("{}"));
    return true;
  }
  if (exact.empty()) return true;
  if (written != count) {
    raise_plyfold_error("Failed to convert DataFrame: to_json() wrote " + std::to_string(written) +
                        " rows for a frame of " + std::to_string(count));
    return false;
  }
  return write_exact_floats(exact, columns, first, count, rows);
}

bool generic_rows(PyObject* frame, TextRows& rows) {
  bool has = false;
  if (!test_attribute(frame, "to_json", has)) return false;
  if (has) {
    // A to_json that fails or gives something other than text only means
    // the record list has to be asked for instead.
    PyRef text = call_records_method(frame, "to_json", true);
    if (text && PyUnicode_Check(text.get())) return append_lines(std::move(text), "to_json", rows);
    if (!text && !clear_ordinary_error()) return false;
  }
  if (!test_attribute(frame, "to_dict", has)) return false;
  if (!has) {
    raise_plyfold_error("Generic DataFrame must have to_dict() method");
    return false;
  }
  PyRef records = call_records_method(frame, "to_dict", false);
  if (!records) return false;
  return append_records(std::move(records), "to_dict", rows);
}

// ---------------------------------------------------------------------------
// Expansion of JSON-string columns

// How many rows decide which columns are expanded.
constexpr size_t kSampleRows = 20;

// Counts per column name, iterated in the order in which each name was first
// counted. The names live in a deque so that the index's views stay valid.
class OrderedCounts {
 public:
  void add(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) {
      const std::string& name = names_.emplace_back(key);
      index_.emplace(name, counts_.size());
      counts_.push_back(1);
    } else {
      ++counts_[found->second];
    }
  }
  size_t count(std::string_view key) const {
    auto found = index_.find(key);
    return found == index_.end() ? 0 : counts_[found->second];
  }
  bool empty() const { return counts_.empty(); }
  size_t size() const { return counts_.size(); }
  std::string_view name(size_t i) const { return names_[i]; }
  size_t count_at(size_t i) const { return counts_[i]; }

 private:
  TextMap<size_t> index_;
  std::deque<std::string> names_;
  std::vector<size_t> counts_;
};

// One top-level member of a row: its decoded key and its raw value text.
struct Member {
  std::string_view key;
  std::string_view raw;
  bool is_string = false;
};

// Splits the text of one JSON object into its top-level members, in order;
// a repeated key replaces the earlier value in place, as the JSON reader
// does. The structural scan accepts some texts the reader refuses, so a
// caller that acts on a row first confirms it with row_parses(). Keys with
// escapes are decoded into buffers kept until the next read.
class RowMembers {
 public:
  bool read(std::string_view row) {
    members_.clear();
    index_.clear();
    used_keys_ = 0;
    if (row.empty() || row.size() >= UINT32_MAX) return false;
    Result<StructuralTape> built = build_tape(row);
    if (!built) return false;
    const StructuralTape& tape = built.value();
    if (tape.size() < 2 || tape.kind(0) != TokenKind::ObjectStart) return false;
    const size_t end = tape.matching(0);
    if (end != tape.size() - 1) return false;
    size_t i = 1;
    if (i == end) return true;
    while (true) {
      if (i + 2 >= end || tape.kind(i) != TokenKind::String ||
          tape.kind(i + 1) != TokenKind::Colon) {
        return false;
      }
      Member member;
      member.key = decode_key(tape.string_content(row, i), tape.has_backslash(i));
      const size_t value = i + 2;
      size_t next = value + 1;
      switch (tape.kind(value)) {
        case TokenKind::String:
          member.raw = tape.string_token_text(row, value);
          member.is_string = true;
          break;
        case TokenKind::Scalar: member.raw = tape.scalar_text(row, value); break;
        case TokenKind::ObjectStart:
        case TokenKind::ArrayStart: {
          const size_t close = tape.matching(value);
          member.raw = row.substr(tape.offset(value), tape.offset(close) - tape.offset(value) + 1);
          next = close + 1;
          break;
        }
        default: return false;
      }
      add(member);
      if (next == end) return true;
      if (next > end || tape.kind(next) != TokenKind::Comma) return false;
      i = next + 1;
    }
  }

  const std::vector<Member>& members() const { return members_; }

 private:
  std::string_view decode_key(std::string_view content, bool escaped) {
    if (!escaped) return content;
    if (used_keys_ == key_buffers_.size()) key_buffers_.emplace_back();
    std::string& buffer = key_buffers_[used_keys_++];
    std::string_view decoded = decode_string_content(content, buffer);
    return decoded;
  }

  void add(const Member& member) {
    auto [found, inserted] = index_.try_emplace(member.key, members_.size());
    if (inserted) {
      members_.push_back(member);
    } else {
      members_[found->second].raw = member.raw;
      members_[found->second].is_string = member.is_string;
    }
  }

  std::vector<Member> members_;
  TextMap<size_t> index_;
  // A deque, so that views of earlier keys stay valid as buffers are added.
  std::deque<std::string> key_buffers_;
  size_t used_keys_ = 0;
};

// The reader's verdict on a whole row (the structural scan has already
// found an object in it).
bool row_parses(std::string_view row) { return read_json_value(row).ok(); }

// True when the text is exactly one JSON object or array with nothing but
// trailing white space, starting right at its first character.
bool holds_json_container(std::string_view text) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
  return read_json_value(text).ok();
}

// The decoded content of a string member's raw text (quotes included).
std::string_view decode_string_value(std::string_view raw, std::string& scratch) {
  return decode_string_content(raw.substr(1, raw.size() - 2), scratch);
}

bool has_string_member(const std::vector<Member>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const Member& member) { return member.is_string; });
}

// Issues one warning per column whose strings failed to parse in the full
// pass. The first warning that raises stops the others.
bool warn_failures(const OrderedCounts& failed) {
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  for (size_t i = 0; i < failed.size(); ++i) {
    std::string message = "JSON-string column expansion: " + std::to_string(failed.count_at(i)) +
                          " row(s) in column \"" + std::string(failed.name(i)) +
                          "\" looked like JSON in a sample but failed to parse and were left "
                          "as their original string value";
    PyRef text = PyRef::steal(text_to_str(message));
    if (!text) return false;
    PyRef warn = PyRef::steal(PyObject_GetAttrString(warnings.get(), "warn"));
    if (!warn) return false;
    PyRef result = PyRef::steal(PyObject_CallOneArg(warn.get(), text.get()));
    if (!result) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Running a batch

// The result texts of a batch, one per document, or nullopt with the
// exception raised (prefix: the "Failed to process ..." text of the input).
std::optional<std::vector<std::string>> run_batch(PyObject* self,
                                                  const std::vector<std::string_view>& texts,
                                                  std::string_view prefix,
                                                  const char* single_message) {
  size_t bytes = 0;
  for (std::string_view text : texts) bytes += text.size();
  std::optional<Result<JsonOutput>> outcome = config_cell(self).run_released<JsonOutput>(
      bytes, [&texts](const Config& config, const CancelFlag* cancel) {
        return validate_and_run(config, texts, cancel);
      });
  if (!outcome) return std::nullopt;
  if (!outcome->ok()) {
    raise_core_error(prefix, outcome->error());
    return std::nullopt;
  }
  JsonOutput& output = outcome->value();
  if (output.is_single()) {
    PyErr_SetString(PyExc_ValueError, single_message);
    return std::nullopt;
  }
  std::vector<std::string>& results = std::get<1>(output.texts);
  if (results.size() != texts.size()) {
    raise_internal_fault("batch result count differs from the number of documents");
    return std::nullopt;
  }
  return std::move(results);
}

// ---------------------------------------------------------------------------
// Rebuilding in the input's library

// module.<attribute>(argument) with the module imported afresh. An ordinary
// error of the import or of the constructor gives the plain list instead;
// with `raise_attribute`, a failure to read the attribute is raised.
PyObject* construct_or_list(const char* module_name, const char* attribute, const char* factory,
                            PyRef list, bool raise_attribute = false) {
  PyRef name = PyRef::steal(PyUnicode_FromString(module_name));
  if (!name) return nullptr;
  PyRef module = PyRef::steal(PyImport_Import(name.get()));
  if (!module) return clear_ordinary_error() ? list.release() : nullptr;
  PyRef target = PyRef::steal(PyObject_GetAttrString(module.get(), attribute));
  if (!target) {
    if (raise_attribute) return nullptr;
    return clear_ordinary_error() ? list.release() : nullptr;
  }
  if (factory != nullptr) {
    target = PyRef::steal(PyObject_GetAttrString(target.get(), factory));
    if (!target) return clear_ordinary_error() ? list.release() : nullptr;
  }
  PyRef built = PyRef::steal(PyObject_CallOneArg(target.get(), list.get()));
  if (!built) return clear_ordinary_error() ? list.release() : nullptr;
  return built.release();
}

// True when a record holds, at its top level, an int of 2**127 or more.
// polars types such a column Int128 from the records and turns those values
// into nulls without a word (from a dict of columns, or nested, it makes
// them UInt128 or raises); the caller keeps the plain list instead, as for
// a value polars refuses.
bool has_int_beyond_polars_records(PyObject* records, bool& beyond) {
  beyond = false;
  PyRef limit;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    PyObject* record = PyList_GET_ITEM(records, i);
    if (!PyDict_Check(record)) continue;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(record, &position, &key, &value)) {
      if (!PyLong_Check(value) || PyBool_Check(value)) continue;
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow <= 0) continue;  // within 64 bits, or negative
      if (!limit) {
        limit =
            PyRef::steal(PyLong_FromString("170141183460469231731687303715884105728", nullptr, 10));
        if (!limit) return false;
      }
      const int at_least = PyObject_RichCompareBool(value, limit.get(), Py_GE);
      if (at_least < 0) return false;
      if (at_least == 1) {
        beyond = true;
        return true;
      }
    }
  }
  return true;
}

// Table.from_pylist makes no row of a record without keys, so records that
// are all empty objects would come back as an empty table: such a table is
// made again with one row per record and no column.
PyObject* pyarrow_keep_rows(PyRef built, PyObject* records) {
  const Py_ssize_t count = PyList_GET_SIZE(records);
  if (count == 0) return built.release();
  PyRef width = PyRef::steal(PyObject_GetAttrString(built.get(), "num_columns"));
  if (!width) return nullptr;
  const long columns = PyLong_AsLong(width.get());
  if (columns == -1 && PyErr_Occurred()) return nullptr;
  if (columns != 0) return built.release();
  return pyarrow_table_without_columns(reinterpret_cast<PyObject*>(Py_TYPE(built.get())), count);
}

PyObject* rebuild_frame(PyRef records, TabularLibrary library) {
  switch (library) {
    case TabularLibrary::Pandas:
      return construct_or_list("pandas", "DataFrame", nullptr, std::move(records));
    case TabularLibrary::Polars: {
      bool beyond = false;
      if (!has_int_beyond_polars_records(records.get(), beyond)) return nullptr;
      if (beyond) return records.release();
      return construct_or_list("polars", "DataFrame", nullptr, std::move(records));
    }
    case TabularLibrary::Pyarrow: {
      PyRef list = PyRef::borrow(records.get());
      PyRef built = PyRef::steal(
          construct_or_list("pyarrow", "Table", "from_pylist", std::move(records), true));
      if (!built || built.get() == list.get()) return built.release();
      return pyarrow_keep_rows(std::move(built), list.get());
    }
    default: return records.release();
  }
}

PyObject* rebuild_series(PyRef items, TabularLibrary library) {
  switch (library) {
    case TabularLibrary::Pandas:
      return construct_or_list("pandas", "Series", nullptr, std::move(items));
    case TabularLibrary::Polars:
      return construct_or_list("polars", "Series", nullptr, std::move(items));
    case TabularLibrary::Pyarrow:
      return construct_or_list("pyarrow", "array", nullptr, std::move(items));
    default: return items.release();
  }
}

// ---------------------------------------------------------------------------
// The two paths of execute()

PyObject* execute_frame(PyObject* self, PyObject* frame, TabularLibrary library) {
  TextRows rows;
  if (!dataframe_to_rows(frame, library, rows)) return nullptr;
  std::optional<OperationMode> mode;
  if (!config_cell(self).update([&mode](Config& config) { mode = config.mode; })) return nullptr;
  if (mode == OperationMode::Flatten && !expand_json_string_columns(rows)) return nullptr;

  std::optional<std::vector<std::string>> results =
      run_batch(self, rows.texts,
                "Failed to process DataFrame: ", "Unexpected single result for DataFrame input");
  if (!results) return nullptr;
  rows = TextRows();  // the inputs are no longer needed
  if (library == TabularLibrary::Pyspark) return spark_dataframe_from_results(*results);

  PyRef records = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results->size())));
  if (!records) return nullptr;
  CollectorPause pause;
  for (size_t i = 0; i < results->size(); ++i) {
    if (!check_signals()) return nullptr;
    PyObject* record = json_text_to_python((*results)[i]);
    if (record == nullptr) {
      rewrap_ordinary_error("Failed to convert to Python: ");
      return nullptr;
    }
    PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i), record);
  }
  pause.resume();
  return rebuild_frame(std::move(records), library);
}

PyObject* execute_series(PyObject* self, PyObject* series, TabularLibrary library) {
  PyRef items = PyRef::steal(series_to_list(series, library));
  if (!items) return nullptr;
  TextRows documents;
  if (!append_list_documents(items.get(),
                             {"Failed to convert dict in series: ",
                              "Series items must be either JSON strings or Python dictionaries"},
                             documents)) {
    return nullptr;
  }
  const std::vector<bool>& is_text = documents.is_text;

  std::optional<std::vector<std::string>> results =
      run_batch(self, documents.texts,
                "Failed to process Series: ", "Unexpected single result for Series input");
  if (!results) return nullptr;
  documents.owners.clear();  // the inputs are no longer needed
  items = PyRef();

  const bool any_dict = std::find(is_text.begin(), is_text.end(), false) != is_text.end();
  const bool all_dict = std::find(is_text.begin(), is_text.end(), true) == is_text.end();
  const char* failure_prefix =
      all_dict ? "Failed to convert to Python dict: " : "Failed to convert to Python: ";
  PyRef values = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results->size())));
  if (!values) return nullptr;
  CollectorPause pause;
  for (size_t i = 0; i < results->size(); ++i) {
    if (!check_signals()) return nullptr;
    PyObject* value = nullptr;
    if (!any_dict || is_text[i]) {
      value = text_to_str((*results)[i]);
    } else {
      value = json_text_to_python((*results)[i]);
      if (value == nullptr) rewrap_ordinary_error(failure_prefix);
    }
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value);
  }
  pause.resume();
  return rebuild_series(std::move(values), library);
}

}  // namespace

PyObject* pyarrow_table_without_columns(PyObject* table_class, Py_ssize_t rows) {
  // pyarrow makes a table's length from its columns: one placeholder column
  // of nulls gives the length, and selecting no column keeps it.
  PyRef nulls = PyRef::steal(PyList_New(rows));
  if (!nulls) return nullptr;
  for (Py_ssize_t r = 0; r < rows; ++r) PyList_SET_ITEM(nulls.get(), r, Py_NewRef(Py_None));
  PyRef columns = PyRef::steal(PyDict_New());
  if (!columns || PyDict_SetItemString(columns.get(), "_", nulls.get()) < 0) return nullptr;
  PyRef from_pydict = PyRef::steal(PyObject_GetAttrString(table_class, "from_pydict"));
  if (!from_pydict) return nullptr;
  PyRef placeholder = PyRef::steal(PyObject_CallOneArg(from_pydict.get(), columns.get()));
  if (!placeholder) return nullptr;
  PyRef select = PyRef::steal(PyObject_GetAttrString(placeholder.get(), "select"));
  PyRef none = PyRef::steal(PyList_New(0));
  if (!select || !none) return nullptr;
  return PyObject_CallOneArg(select.get(), none.get());
}

bool classify_input(PyObject* input, InputClass& out) {
  out = InputClass{};
  PyRef module_ref;
  PyRef name_ref;
  if (!read_class_text(input, "__module__", module_ref)) return false;
  if (!read_class_text(input, "__name__", name_ref)) return false;
  const ClassText module(module_ref.get());
  const ClassText name(name_ref.get());

  if (module.starts_with("pyarrow") && name.equals("Table")) {
    out = {InputKind::DataFrame, TabularLibrary::Pyarrow};
    return true;
  }

  bool has_to_dict = false;
  bool has_columns = false;
  if (!test_attribute(input, "to_dict", has_to_dict)) return false;
  if (!test_attribute(input, "columns", has_columns)) return false;
  if ((has_to_dict || has_columns) && name.equals("DataFrame")) {
    std::optional<TabularLibrary> library;
    if (module.starts_with("pandas")) {
      library = TabularLibrary::Pandas;
    } else if (module.starts_with("polars")) {
      library = TabularLibrary::Polars;
    } else if (module.contains("pyspark.sql")) {
      library = TabularLibrary::Pyspark;
    } else if (has_to_dict) {
      library = TabularLibrary::Generic;
    } else {
      bool has_to_json = false;
      if (!test_attribute(input, "to_json", has_to_json)) return false;
      if (has_to_json) library = TabularLibrary::Generic;
    }
    if (library) {
      out = {InputKind::DataFrame, *library};
      return true;
    }
  }

  if (module.starts_with("pyarrow")) {
    bool has_to_pylist = false;
    if (!name.contains("Array") && !test_attribute(input, "to_pylist", has_to_pylist)) return false;
    if (name.contains("Array") || has_to_pylist) {
      out = {InputKind::Series, TabularLibrary::Pyarrow};
      return true;
    }
  }

  bool has_to_list = false;
  bool has_tolist = false;
  bool has_dtype = false;
  if (!test_attribute(input, "to_list", has_to_list)) return false;
  if (!has_to_list && !test_attribute(input, "tolist", has_tolist)) return false;
  if (!test_attribute(input, "dtype", has_dtype)) return false;
  if ((has_to_list || has_tolist || has_dtype) && name.equals("Series")) {
    std::optional<TabularLibrary> library;
    if (module.starts_with("pandas")) {
      library = TabularLibrary::Pandas;
    } else if (module.starts_with("polars")) {
      library = TabularLibrary::Polars;
    } else if (module.contains("pyspark")) {
      library = TabularLibrary::Pyspark;
    } else if (has_to_list || has_tolist) {
      library = TabularLibrary::Generic;
    }
    if (library) out = {InputKind::Series, *library};
  }
  return true;
}

bool dataframe_to_rows(PyObject* frame, TabularLibrary library, TextRows& rows) {
  switch (library) {
    case TabularLibrary::Pandas: return pandas_rows(frame, rows);
    case TabularLibrary::Polars: {
      PyRef text = call_method(frame, "write_ndjson");
      if (!text) return false;
      return append_lines(std::move(text), "write_ndjson", rows);
    }
    case TabularLibrary::Pyarrow: {
      PyRef records = call_method(frame, "to_pylist");
      if (!records) return false;
      return append_records(std::move(records), "to_pylist", rows);
    }
    case TabularLibrary::Pyspark: {
      PyRef pandas_frame = call_method(frame, "toPandas");
      if (!pandas_frame) return false;
      return pandas_rows(pandas_frame.get(), rows);
    }
    case TabularLibrary::Generic: return generic_rows(frame, rows);
  }
  raise_internal_fault("unknown tabular library");
  return false;
}

PyObject* series_to_list(PyObject* series, TabularLibrary library) {
  PyRef list;
  const char* method = "to_list";
  switch (library) {
    case TabularLibrary::Pandas:
    case TabularLibrary::Generic: {
      bool has = false;
      if (!test_attribute(series, "to_list", has)) return nullptr;
      if (!has) {
        if (!test_attribute(series, "tolist", has)) return nullptr;
        if (!has && library == TabularLibrary::Generic) {
          raise_plyfold_error("Generic Series must have to_list() or tolist() method");
          return nullptr;
        }
        method = "tolist";
      }
      list = call_method(series, method);
      break;
    }
    case TabularLibrary::Polars: list = call_method(series, method); break;
    case TabularLibrary::Pyarrow:
      method = "to_pylist";
      list = call_method(series, method);
      break;
    case TabularLibrary::Pyspark: {
      // pandas-on-Spark names its collecting method to_pandas; toPandas
      // (the DataFrame spelling) is used whenever the object has it.
      bool has = false;
      if (!test_attribute(series, "toPandas", has)) return nullptr;
      PyRef local = call_method(series, has ? "toPandas" : "to_pandas");
      if (!local) return nullptr;
      method = "tolist";
      list = call_method(local.get(), method);
      break;
    }
  }
  if (!list) return nullptr;
  if (!PyList_Check(list.get())) {
    raise_wrong_result(method, list.get(), "list");
    return nullptr;
  }
  return list.release();
}

bool expand_json_string_columns(TextRows& rows) {
  RowMembers reader;
  std::string scratch;

  // Which columns to expand: those whose every sampled string held JSON.
  OrderedCounts seen;
  OrderedCounts held;
  const size_t sample = std::min(rows.texts.size(), kSampleRows);
  for (size_t r = 0; r < sample; ++r) {
    const std::string_view row = rows.texts[r];
    if (!reader.read(row) || !has_string_member(reader.members()) || !row_parses(row)) continue;
    for (const Member& member : reader.members()) {
      if (!member.is_string) continue;
      seen.add(member.key);
      if (holds_json_container(decode_string_value(member.raw, scratch))) held.add(member.key);
    }
  }
  // Views into `seen`, which no longer changes.
  TextMap<bool> columns;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (held.count(seen.name(i)) == seen.count_at(i)) columns.emplace(seen.name(i), true);
  }
  if (columns.empty()) return true;

  // Every row: expanded values are inserted as the JSON they hold.
  OrderedCounts failed;
  std::deque<std::string> value_buffers;  // decoded values with escapes
  std::vector<std::string_view> values;   // the new text of each member
  for (size_t r = 0; r < rows.texts.size(); ++r) {
    if (!check_signals()) return false;
    const std::string_view row = rows.texts[r];
    if (!reader.read(row)) continue;
    const std::vector<Member>& members = reader.members();
    const bool relevant = std::any_of(members.begin(), members.end(), [&](const Member& member) {
      return member.is_string && columns.contains(member.key);
    });
    if (!relevant || !row_parses(row)) continue;
    values.clear();
    size_t used_buffers = 0;
    bool changed = false;
    for (const Member& member : members) {
      values.push_back(member.raw);
      if (!member.is_string || !columns.contains(member.key)) continue;
      if (used_buffers == value_buffers.size()) value_buffers.emplace_back();
      std::string& buffer = value_buffers[used_buffers];
      std::string_view decoded = decode_string_value(member.raw, buffer);
      if (decoded.data() == buffer.data()) ++used_buffers;
      if (holds_json_container(decoded)) {
        values.back() = decoded;
        changed = true;
      } else {
        failed.add(member.key);
      }
    }
    if (!changed) continue;
    std::string& text = rows.rewritten.emplace_back();
    text.reserve(row.size());
    text += '{';
    for (size_t m = 0; m < members.size(); ++m) {
      if (m > 0) text += ',';
      append_json_string(text, members[m].key);
      text += ':';
      text += values[m];
    }
    text += '}';
    rows.texts[r] = text;
  }
  if (!failed.empty() && !warn_failures(failed)) return false;
  return true;
}

PyObject* execute_tabular(PyObject* self, PyObject* input, const InputClass& input_class) {
  PyRef keep = PyRef::borrow(input);
  switch (input_class.kind) {
    case InputKind::DataFrame: return execute_frame(self, input, input_class.library);
    case InputKind::Series: return execute_series(self, input, input_class.library);
    case InputKind::Other: break;
  }
  raise_internal_fault("execute_tabular called with an input that is not tabular");
  return nullptr;
}

}  // namespace plyfold::python
