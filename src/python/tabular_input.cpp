#include "python/tabular_input.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/driver.h"
#include "convert/white_space.h"
#include "python/arguments.h"
#include "python/arrow_rows.h"
#include "python/codecs.h"
#include "python/exceptions.h"
#include "python/normalise.h"
#include "python/plyfold_type.h"
#include "python/process_once.h"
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

std::atomic<PyObject*> frames_module_slot{nullptr};
std::mutex frames_module_guard;

// The rows of a pandas, polars or pyarrow frame: plyfold._frames picks the
// Arrow table that stands for it, and its C stream is read into one packed
// text, which rows keeps, with a view per row. `kept`, when given, receives
// that table (the columns a result may carry through unchanged).
bool arrow_rows(PyObject* frame, const char* library, TextRows& rows, PyRef* kept = nullptr) {
  PyObject* frames = frames_module();
  if (frames == nullptr) return false;
  PyRef source = PyRef::steal(PyObject_CallMethod(frames, "arrow_source", "Os", frame, library));
  if (!source) return false;
  arrow::JsonRows packed;
  if (!arrow_stream_rows(source.get(), packed)) return false;
  if (kept != nullptr) *kept = std::move(source);
  const std::string& text = rows.rewritten.emplace_back(std::move(packed.text));
  rows.texts.reserve(rows.texts.size() + packed.size());
  size_t begin = 0;
  for (const size_t end : packed.ends) {
    rows.texts.emplace_back(text.data() + begin, end - begin);
    begin = end;
  }
  return true;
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
                            PyRef list, bool raise_attribute = false,
                            PyObject* keywords = nullptr) {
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
  PyRef arguments = PyRef::steal(PyTuple_Pack(1, list.get()));
  if (!arguments) return nullptr;
  PyRef built = PyRef::steal(PyObject_Call(target.get(), arguments.get(), keywords));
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
      // Column types from every record: by default polars looks at the
      // first 100 and then casts or drops what does not fit (1.5 after
      // a hundred 1s became 1).
      PyRef keywords = PyRef::steal(Py_BuildValue("{s:O}", "infer_schema_length", Py_None));
      if (!keywords) return nullptr;
      return construct_or_list("polars", "DataFrame", nullptr, std::move(records), false,
                               keywords.get());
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

// A rebuilt result with the source's labels (plyfold._frames.keep_labels):
// the pandas index and Series name, a polars Series' name. A plain list (no
// library to rebuild in) has none. Takes result, which may be nullptr.
PyObject* with_labels(PyObject* result, PyObject* source, TabularLibrary library) {
  PyRef built = PyRef::steal(result);
  if (!built || PyList_CheckExact(built.get())) return built.release();
  if (library != TabularLibrary::Pandas && library != TabularLibrary::Polars) {
    return built.release();
  }
  PyObject* frames = frames_module();
  if (frames == nullptr) return nullptr;
  return PyObject_CallMethod(frames, "keep_labels", "OOs", built.get(), source,
                             library_name(library));
}

// ---------------------------------------------------------------------------
// The two paths of execute()

PyObject* execute_frame(PyObject* self, PyObject* frame, TabularLibrary library) {
  TextRows rows;
  PyRef source;  // the frame's Arrow table, for the columns a result carries through
  const bool through_arrow = library == TabularLibrary::Pandas ||
                             library == TabularLibrary::Polars ||
                             library == TabularLibrary::Pyarrow;
  if (through_arrow ? !arrow_rows(frame, library_name(library), rows, &source)
                    : !dataframe_to_rows(frame, library, rows)) {
    return nullptr;
  }
  std::optional<OperationMode> mode;
  if (!config_cell(self).update([&mode](Config& config) { mode = config.mode; })) return nullptr;
  if (mode == OperationMode::Flatten && !expand_json_string_columns(rows)) return nullptr;

  std::optional<std::vector<std::string>> results =
      run_batch(self, rows.texts,
                "Failed to process DataFrame: ", "Unexpected single result for DataFrame input");
  if (!results) return nullptr;
  rows = TextRows();  // the inputs are no longer needed
  if (library == TabularLibrary::Pyspark) return spark_dataframe_from_results(*results);
  if (mode == OperationMode::Flatten && through_arrow) {
    // Flat rows: a table typed from every row, as a wide table is, with the
    // frame's columns that come through unchanged in their own types.
    return with_labels(table_of_flat_results(*results, library, source.get()), frame, library);
  }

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
  return with_labels(rebuild_frame(std::move(records), library), frame, library);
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
  documents.strs.clear();  // the inputs are no longer needed
  documents.owners.clear();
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
  return with_labels(rebuild_series(std::move(values), library), series, library);
}

}  // namespace

const char* library_name(TabularLibrary library) {
  switch (library) {
    case TabularLibrary::Pandas: return "pandas";
    case TabularLibrary::Polars: return "polars";
    case TabularLibrary::Pyarrow: return "pyarrow";
    case TabularLibrary::Pyspark: return "pyspark";
    case TabularLibrary::Generic: break;
  }
  return nullptr;
}

PyObject* frames_module() {
  return get_or_create(frames_module_slot, frames_module_guard,
                       [] { return PyImport_ImportModule("plyfold._frames"); });
}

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
    case TabularLibrary::Pandas:
    case TabularLibrary::Polars:
    case TabularLibrary::Pyarrow: return arrow_rows(frame, library_name(library), rows);
    case TabularLibrary::Pyspark: {
      // Spark's own Arrow table where it has one (pyspark 4): its decimals,
      // timestamps and nested types as Spark holds them. Older ones go
      // through pandas.
      bool has_arrow = false;
      if (!test_attribute(frame, "toArrow", has_arrow)) return false;
      PyRef table = call_method(frame, has_arrow ? "toArrow" : "toPandas");
      if (!table) return false;
      return arrow_rows(table.get(), has_arrow ? "pyarrow" : "pandas", rows);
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
