// execute(normalise=True): every document is flattened in one batch run and
// the flattened objects become the rows of one wide table, built by the
// library the caller names or the first one found.
//
// The result texts are laid out column by column: a column appears in the
// order its key was first met, rows without the key hold None. A column
// whose values mix booleans, numbers and text is turned to text, since no
// library infers one type for such a column; a column holding lists has its
// bare values wrapped in one-element lists, and its elements are turned to
// text on the same condition. Each library then gets one dict of lists in
// one constructor call.
#include "python/normalise.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/driver.h"
#include "python/arguments.h"
#include "python/codecs.h"
#include "python/exceptions.h"
#include "python/json_output_type.h"
#include "python/plyfold_type.h"
#include "python/process_once.h"
#include "python/py_ref.h"
#include "python/tabular_input.h"
#include "tape/json_text.h"

namespace plyfold::python {
namespace {

enum class Target { Auto, Pandas, Polars, Pyarrow, Pyspark };

constexpr std::string_view kSparkPandasMessage =
    "Reconstructing a PySpark DataFrame (via execute() or normalise(target=\"pyspark\")) "
    "requires pandas to be installed -- it's used internally to build the DataFrame handed to "
    "Spark's Arrow-optimized createDataFrame() bridge";

// ---------------------------------------------------------------------------
// Library modules, imported once per process. A failed import leaves its slot
// empty, so installing a library later in the same process is noticed.

enum ModuleSlot : size_t { kPandas, kPolars, kPyarrow, kSparkSql, kSparkTypes, kModuleCount };

constexpr std::array<const char*, kModuleCount> kModuleNames = {"pandas", "polars", "pyarrow",
                                                                "pyspark.sql", "pyspark.sql.types"};

std::array<std::atomic<PyObject*>, kModuleCount> module_slots{};
std::array<std::mutex, kModuleCount> module_guards;

// Borrowed reference to the module (kept for the life of the process), or
// nullptr with the import's exception set.
PyObject* cached_module(ModuleSlot slot) {
  return get_or_create(module_slots[slot], module_guards[slot],
                       [slot] { return PyImport_ImportModule(kModuleNames[slot]); });
}

PyObject* import_target(ModuleSlot slot) {
  PyObject* module = cached_module(slot);
  if (module == nullptr) {
    std::string message = "normalise(target=\"";
    message += kModuleNames[slot];
    message += "\") requires the '";
    message += kModuleNames[slot];
    message += "' package to be installed";
    replace_ordinary_error(message);
  }
  return module;
}

// The first of pandas, polars and pyarrow that imports; the failures of those
// tried before it are discarded.
std::optional<Target> detect_target() {
  constexpr std::array<std::pair<ModuleSlot, Target>, 3> kCandidates = {
      {{kPandas, Target::Pandas}, {kPolars, Target::Polars}, {kPyarrow, Target::Pyarrow}}};
  for (const auto& [slot, target] : kCandidates) {
    if (cached_module(slot) != nullptr) return target;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
    PyErr_Clear();
  }
  raise_plyfold_error(
      "normalise=True could not auto-detect a target DataFrame library: none of pandas, polars, "
      "pyarrow are installed. Pass target=\"pandas\"|\"polars\"|\"pyarrow\"|\"pyspark\" "
      "explicitly, or install one of these libraries.");
  return std::nullopt;
}

// The active SparkSession (new reference), or nullptr with an exception set.
// A session is never created here: that is the caller's decision.
PyObject* active_spark_session() {
  PyObject* sql = cached_module(kSparkSql);
  if (sql == nullptr) {
    replace_ordinary_error(
        "normalise(target=\"pyspark\") requires the 'pyspark' package to be installed");
    return nullptr;
  }
  PyRef session_class = PyRef::steal(PyObject_GetAttrString(sql, "SparkSession"));
  if (!session_class) return nullptr;
  PyRef name = PyRef::steal(PyUnicode_FromString("getActiveSession"));
  if (!name) return nullptr;
  PyRef session = PyRef::steal(PyObject_CallMethodNoArgs(session_class.get(), name.get()));
  if (!session) return nullptr;
  if (session.get() == Py_None) {
    raise_plyfold_error(
        "normalise(target=\"pyspark\") requires an active SparkSession "
        "(SparkSession.getActiveSession() returned None); create one first, e.g. "
        "SparkSession.builder.getOrCreate()");
    return nullptr;
  }
  return session.release();
}

// ---------------------------------------------------------------------------
// Gathering the documents.

bool append_dict(PyObject* dict, std::string_view failure_prefix, TextRows& rows) {
  JsonText json;
  if (!python_to_json_text(dict, json)) {
    rewrap_ordinary_error(failure_prefix);
    return false;
  }
  rows.owners.push_back(std::move(json.owner));
  rows.texts.push_back(json.text);
  return true;
}

constexpr ItemMessages kListItems{
    "Failed to convert item: ",
    "List/Series items must be either JSON strings or Python dictionaries"};

bool gather_rows(PyObject* input, const InputClass& input_class, TextRows& rows) {
  if (input_class.kind == InputKind::DataFrame) {
    return dataframe_to_rows(input, input_class.library, rows) && expand_json_string_columns(rows);
  }
  if (input_class.kind == InputKind::Series) {
    PyRef items = PyRef::steal(series_to_list(input, input_class.library));
    return items && append_list_documents(items.get(), kListItems, rows);
  }
  std::string_view text;
  if (try_take_text(input, text)) {
    rows.owners.push_back(PyRef::borrow(input));
    rows.texts.push_back(text);
    return true;
  }
  if (PyDict_Check(input)) return append_dict(input, "Failed to convert Python dict: ", rows);
  if (PyList_Check(input)) return append_list_documents(input, kListItems, rows);
  PyErr_SetString(PyExc_ValueError,
                  "json_input must be a JSON string, Python dict, list of JSON strings/dicts, "
                  "DataFrame, or Series");
  return false;
}

// The library of a tabular input as a target; Auto for generic objects and
// plain input, which go to detection.
Target target_of_input(const InputClass& input_class) {
  if (input_class.kind == InputKind::Other) return Target::Auto;
  switch (input_class.library) {
    case TabularLibrary::Pandas: return Target::Pandas;
    case TabularLibrary::Polars: return Target::Polars;
    case TabularLibrary::Pyarrow: return Target::Pyarrow;
    case TabularLibrary::Pyspark: return Target::Pyspark;
    case TabularLibrary::Generic: break;
  }
  return Target::Auto;
}

std::optional<Target> parse_target(std::string_view name) {
  if (name == "pandas") return Target::Pandas;
  if (name == "polars") return Target::Polars;
  if (name == "pyarrow") return Target::Pyarrow;
  if (name == "pyspark") return Target::Pyspark;
  return std::nullopt;
}

void raise_unknown_target(std::string_view name) {
  // The list rendering quotes and escapes each text as JsonOutput shows it;
  // a one-element list minus its brackets is the quoted name alone.
  std::string rendered = render_text_list({std::string(name)});
  std::string message = "Unknown normalise target ";
  message.append(rendered, 1, rendered.size() - 2);
  message += "; expected one of \"pandas\", \"polars\", \"pyarrow\", \"pyspark\"";
  raise_plyfold_error(message);
}

// ---------------------------------------------------------------------------
// The column table.

struct Column {
  PyRef name;
  std::string key;  // the name's UTF-8 bytes (surrogatepass for a lone surrogate)
  PyRef values;     // list with one slot per row, None where the row lacks the key
  bool has_list = false;
};

struct ColumnTable {
  std::vector<Column> columns;
  Py_ssize_t rows = 0;
};

// Value categories: a column is kept as it is while its values stay within
// one of them (None and the rest count for none).
enum Category : unsigned { kBoolean = 1, kNumber = 2, kText = 4 };

unsigned category_of(PyObject* value) {
  if (PyBool_Check(value)) return kBoolean;
  if (PyLong_Check(value) || PyFloat_Check(value)) return kNumber;
  if (PyUnicode_Check(value)) return kText;
  return 0;
}

bool spans_categories(unsigned seen) { return (seen & (seen - 1)) != 0; }

// A new list holding str() of every item of `list` that is not None.
PyObject* stringified_list(PyObject* list) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  PyRef out = PyRef::steal(PyList_New(size));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    PyObject* converted = item == Py_None ? Py_NewRef(Py_None) : PyObject_Str(item);
    if (converted == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), i, converted);
  }
  return out.release();
}

bool normalise_list_column(Column& column) {
  PyObject* values = column.values.get();
  const Py_ssize_t rows = PyList_GET_SIZE(values);
  unsigned seen = 0;
  for (Py_ssize_t row = 0; row < rows; ++row) {
    PyObject* value = PyList_GET_ITEM(values, row);
    if (value == Py_None) continue;
    if (!PyList_Check(value)) {
      PyObject* wrapped = PyList_New(1);
      if (wrapped == nullptr) return false;
      PyList_SET_ITEM(wrapped, 0, Py_NewRef(value));
      PyList_SetItem(values, row, wrapped);  // steals `wrapped`, releases `value`
      value = wrapped;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      seen |= category_of(PyList_GET_ITEM(value, i));
    }
  }
  if (!spans_categories(seen)) return true;
  for (Py_ssize_t row = 0; row < rows; ++row) {
    PyObject* value = PyList_GET_ITEM(values, row);
    if (value == Py_None) continue;
    PyObject* converted = stringified_list(value);
    if (converted == nullptr) return false;
    PyList_SetItem(values, row, converted);
  }
  return true;
}

bool normalise_column(Column& column) {
  if (column.has_list) return normalise_list_column(column);
  PyObject* values = column.values.get();
  unsigned seen = 0;
  for (Py_ssize_t row = 0; row < PyList_GET_SIZE(values); ++row) {
    seen |= category_of(PyList_GET_ITEM(values, row));
  }
  if (!spans_categories(seen)) return true;
  PyRef converted = PyRef::steal(stringified_list(values));
  if (!converted) return false;
  column.values = std::move(converted);
  return true;
}

// Reading flattened rows straight from their text.
//
// A flattened row is an object of scalars, with the odd list (grouped
// colliding keys) or empty container. Reading it into a dict first would
// build a key string and a dict entry per cell only to look each key up
// again; RowReader instead yields (key bytes, value object) pairs, and keys
// are matched to columns by their bytes. It accepts only what it reads
// exactly as the JSON codec would (ints within 64 bits, finite floats,
// strings without lone surrogates, containers at most one level deep) and
// declines anything else, so that row is read by the codec instead: the
// values are the same objects either way.

enum class ReadOutcome { Done, Declined, Failed };

struct Member {
  std::string key;  // UTF-8, escapes resolved
  PyRef value;
};

class RowReader {
 public:
  explicit RowReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Reads one object into members[0, count). Failed means a Python error is
  // set (an allocation failed); Declined leaves none.
  ReadOutcome read_object(std::vector<Member>& members, size_t& count) {
    count = 0;
    skip_space();
    if (!take('{')) return ReadOutcome::Declined;
    skip_space();
    if (!take('}')) {
      while (true) {
        if (count == members.size()) members.emplace_back();
        Member& member = members[count];
        skip_space();
        // A key must be UTF-8 to be matched by its bytes: raw bytes could
        // otherwise spell a lone surrogate key read by the codec.
        if (!read_string(member.key) || !is_valid_utf8(member.key)) return ReadOutcome::Declined;
        skip_space();
        if (!take(':')) return ReadOutcome::Declined;
        ReadOutcome outcome = read_value(member.value, true);
        if (outcome != ReadOutcome::Done) return outcome;
        ++count;
        skip_space();
        if (take(',')) continue;
        if (take('}')) break;
        return ReadOutcome::Declined;
      }
    }
    skip_space();
    return at_ == end_ ? ReadOutcome::Done : ReadOutcome::Declined;
  }

 private:
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take_word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // A value; containers only when `container_allowed` (the members of the
  // row, not the elements of a list) and then holding scalars or empty
  // containers.
  ReadOutcome read_value(PyRef& out, bool container_allowed) {
    skip_space();
    if (at_ == end_) return ReadOutcome::Declined;
    switch (*at_) {
      case '"': {
        if (!read_string(scratch_)) return ReadOutcome::Declined;
        PyObject* text = PyUnicode_DecodeUTF8(scratch_.data(),
                                              static_cast<Py_ssize_t>(scratch_.size()), "strict");
        if (text == nullptr) return decline_ordinary_error();
        out = PyRef::steal(text);
        return ReadOutcome::Done;
      }
      case 't':
        if (!take_word("true")) return ReadOutcome::Declined;
        out = PyRef::borrow(Py_True);
        return ReadOutcome::Done;
      case 'f':
        if (!take_word("false")) return ReadOutcome::Declined;
        out = PyRef::borrow(Py_False);
        return ReadOutcome::Done;
      case 'n':
        if (!take_word("null")) return ReadOutcome::Declined;
        out = PyRef::borrow(Py_None);
        return ReadOutcome::Done;
      case '{': {
        ++at_;
        skip_space();
        if (!take('}')) return ReadOutcome::Declined;
        out = PyRef::steal(PyDict_New());
        return out ? ReadOutcome::Done : ReadOutcome::Failed;
      }
      case '[': return read_list(out, container_allowed);
      default: return read_number(out);
    }
  }

  ReadOutcome read_list(PyRef& out, bool container_allowed) {
    ++at_;
    out = PyRef::steal(PyList_New(0));
    if (!out) return ReadOutcome::Failed;
    skip_space();
    if (take(']')) return ReadOutcome::Done;
    if (!container_allowed) return ReadOutcome::Declined;
    while (true) {
      PyRef element;
      ReadOutcome outcome = read_value(element, false);
      if (outcome != ReadOutcome::Done) return outcome;
      if (PyList_Append(out.get(), element.get()) < 0) return ReadOutcome::Failed;
      skip_space();
      if (take(',')) continue;
      if (take(']')) return ReadOutcome::Done;
      return ReadOutcome::Declined;
    }
  }

  // JSON number grammar; an int beyond 64 bits, a float out of the double
  // range and every malformed number are declined.
  ReadOutcome read_number(PyRef& out) {
    const char* start = at_;
    auto digits = [&] {
      const char* first = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return at_ - first;
    };
    take('-');
    const char* integer = at_;
    const auto integer_digits = digits();
    if (integer_digits == 0 || (*integer == '0' && integer_digits > 1)) {
      return ReadOutcome::Declined;
    }
    bool is_float = false;
    if (take('.')) {
      if (digits() == 0) return ReadOutcome::Declined;
      is_float = true;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (!take('+')) take('-');
      if (digits() == 0) return ReadOutcome::Declined;
      is_float = true;
    }
    if (is_float) {
      double value = 0;
      auto [end, error] = std::from_chars(start, at_, value);
      if (error != std::errc() || end != at_ || !std::isfinite(value)) {
        return ReadOutcome::Declined;
      }
      out = PyRef::steal(PyFloat_FromDouble(value));
    } else {
      long long value = 0;
      auto [end, error] = std::from_chars(start, at_, value);
      if (error != std::errc() || end != at_) return ReadOutcome::Declined;
      out = PyRef::steal(PyLong_FromLongLong(value));
    }
    return out ? ReadOutcome::Done : ReadOutcome::Failed;
  }

  bool read_hex4(uint32_t& code) {
    if (end_ - at_ < 4) return false;
    const int32_t unit = plyfold::read_hex4(at_);
    if (unit < 0) return false;
    code = static_cast<uint32_t>(unit);
    at_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // A string's content with its escapes resolved, as UTF-8 bytes (checked
  // when they become a str). Control characters, unknown escapes and lone
  // surrogates are declined.
  bool read_string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (true) {
      const char* run = at_;
      while (at_ != end_ && *at_ != '"' && *at_ != '\\' &&
             static_cast<unsigned char>(*at_) >= 0x20) {
        ++at_;
      }
      out.append(run, static_cast<size_t>(at_ - run));
      if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
      if (*at_++ == '"') return true;
      if (at_ == end_) return false;
      const char escape = *at_++;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (!read_hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return false;
      }
    }
  }

  // Invalid UTF-8 is the codec's to report: the row is declined.
  static ReadOutcome decline_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return ReadOutcome::Failed;
    PyErr_Clear();
    return ReadOutcome::Declined;
  }

  const char* at_;
  const char* end_;
  std::string scratch_;
};

// Columns by name, in the order first met.
class ColumnIndex {
 public:
  explicit ColumnIndex(ColumnTable& table) : table_(table) {}

  // The column of `key` (UTF-8 bytes), created when new; `name` gives its
  // str when already made (nullptr: made here). -1 with an exception set.
  Py_ssize_t find(std::string_view key, PyObject* name) {
    auto found = by_key_.find(std::string(key));
    if (found != by_key_.end()) return static_cast<Py_ssize_t>(found->second);
    Column column;
    column.name = name != nullptr ? PyRef::borrow(name) : PyRef::steal(text_to_str(key));
    if (!column.name) return -1;
    column.key.assign(key);
    column.values = PyRef::steal(PyList_New(table_.rows));
    if (!column.values) return -1;
    for (Py_ssize_t r = 0; r < table_.rows; ++r) {
      PyList_SET_ITEM(column.values.get(), r, Py_NewRef(Py_None));
    }
    const size_t at = table_.columns.size();
    table_.columns.push_back(std::move(column));
    by_key_.emplace(std::string(key), at);
    return static_cast<Py_ssize_t>(at);
  }

  // Rows mostly repeat their keys in the same order: the column of the
  // member at the same place in the previous row is tried before the map.
  Py_ssize_t find_at(size_t place, std::string_view key) {
    if (place < recent_.size()) {
      const Py_ssize_t guess = recent_[place];
      if (guess >= 0 && key == table_.columns[static_cast<size_t>(guess)].key) return guess;
    } else {
      recent_.resize(place + 1, -1);
    }
    const Py_ssize_t at = find(key, nullptr);
    if (at >= 0) recent_[place] = at;
    return at;
  }

 private:
  ColumnTable& table_;
  std::unordered_map<std::string, size_t> by_key_;
  std::vector<Py_ssize_t> recent_;
};

void store(ColumnTable& table, Py_ssize_t column, Py_ssize_t row, PyObject* value) {
  PyList_SetItem(table.columns[static_cast<size_t>(column)].values.get(), row, Py_NewRef(value));
}

// Row `row` through the JSON codec into a dict, then into the columns.
bool store_decoded_row(const std::string& text, size_t row, ColumnIndex& index,
                       ColumnTable& table) {
  PyRef decoded = PyRef::steal(json_text_to_python(text));
  if (!decoded) {
    rewrap_ordinary_error("Failed to parse flattened row " + std::to_string(row) + ": ");
    return false;
  }
  if (!PyDict_Check(decoded.get())) {
    raise_plyfold_error("normalise=True requires every flattened row to be a JSON object; row " +
                        std::to_string(row) + " produced a different type instead");
    return false;
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(decoded.get(), &position, &key, &value)) {
    // Keys are matched by their UTF-8 bytes; a key holding a lone surrogate
    // has none, and its surrogatepass bytes cannot equal another key's.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    PyRef encoded;
    if (utf8 == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
      PyErr_Clear();
      encoded = PyRef::steal(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
      if (!encoded) return false;
      utf8 = PyBytes_AS_STRING(encoded.get());
      size = PyBytes_GET_SIZE(encoded.get());
    }
    const Py_ssize_t column = index.find(std::string_view(utf8, static_cast<size_t>(size)), key);
    if (column < 0) return false;
    store(table, column, static_cast<Py_ssize_t>(row), value);
  }
  return true;
}

// The column table of the result texts: each row read directly where it
// can be, through the codec otherwise; a key met twice in a row keeps its
// first place and its last value, as a dict would.
// Pauses the cyclic garbage collector for its lifetime (and restores it only
// if it was on). A table of n rows creates up to one object per cell, and
// every allocation counts toward the collector's trigger, so a large table
// sets off full collections that walk every cell already stored, again and
// again. The cells are scalars and flat lists of scalars: they form no
// cycles, and nothing the collector could free is made here.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

bool build_column_table(const std::vector<std::string>& results, ColumnTable& table) {
  table.rows = static_cast<Py_ssize_t>(results.size());
  ColumnIndex index(table);
  std::vector<Member> members;
  for (size_t row = 0; row < results.size(); ++row) {
    if (!check_signals()) return false;
    size_t count = 0;
    RowReader reader(results[row]);
    const ReadOutcome outcome = reader.read_object(members, count);
    if (outcome == ReadOutcome::Failed) return false;
    if (outcome == ReadOutcome::Declined) {
      if (!store_decoded_row(results[row], row, index, table)) return false;
      continue;
    }
    for (size_t m = 0; m < count; ++m) {
      const Py_ssize_t column = index.find_at(m, members[m].key);
      if (column < 0) return false;
      store(table, column, static_cast<Py_ssize_t>(row), members[m].value.get());
    }
  }
  for (Column& column : table.columns) {
    const Py_ssize_t rows = PyList_GET_SIZE(column.values.get());
    for (Py_ssize_t r = 0; r < rows && !column.has_list; ++r) {
      column.has_list = PyList_Check(PyList_GET_ITEM(column.values.get(), r));
    }
    if (!normalise_column(column)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Builders.

// The dict handed to a library: column name -> list of values, in column
// order. `adjust`, when given, may replace a column's list (new reference) or
// return it unchanged (new reference too).
template <class Adjust>
PyObject* columns_dict(const ColumnTable& table, Adjust&& adjust) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const Column& column : table.columns) {
    PyRef values = PyRef::steal(adjust(column));
    if (!values || PyDict_SetItem(dict.get(), column.name.get(), values.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

PyObject* columns_dict(const ColumnTable& table) {
  return columns_dict(table, [](const Column& column) { return column.values.new_reference(); });
}

PyObject* call_with_columns(PyObject* constructor, PyObject* columns) {
  return PyObject_CallOneArg(constructor, columns);
}

// A table without columns still has its rows (documents that flattened to
// empty objects), but a dict of no lists tells a library no length: the
// builders below give it the row count another way.
bool rows_without_columns(const ColumnTable& table) {
  return table.columns.empty() && table.rows > 0;
}

// constructor(columns, **{keyword: rows}).
PyObject* call_with_length(PyObject* constructor, PyObject* columns, const char* keyword,
                           PyObject* rows) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), keyword, rows) < 0) return nullptr;
  PyRef args = PyRef::steal(columns != nullptr ? PyTuple_Pack(1, columns) : PyTuple_New(0));
  if (!args) return nullptr;
  return PyObject_Call(constructor, args.get(), kwargs.get());
}

PyObject* build_pandas(const ColumnTable& table) {
  PyObject* pandas = cached_module(kPandas);
  if (pandas == nullptr) return nullptr;
  PyRef constructor = PyRef::steal(PyObject_GetAttrString(pandas, "DataFrame"));
  if (!constructor) return nullptr;
  PyRef columns = PyRef::steal(columns_dict(table));
  if (!columns) return nullptr;
  if (rows_without_columns(table)) {
    // pandas.DataFrame({}, index=range(rows))
    PyRef count = PyRef::steal(PyLong_FromSsize_t(table.rows));
    if (!count) return nullptr;
    PyRef index =
        PyRef::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), count.get()));
    if (!index) return nullptr;
    return call_with_length(constructor.get(), columns.get(), "index", index.get());
  }
  return call_with_columns(constructor.get(), columns.get());
}

PyObject* build_pyarrow(const ColumnTable& table) {
  PyObject* pyarrow = cached_module(kPyarrow);
  if (pyarrow == nullptr) return nullptr;
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Table"));
  if (!table_class) return nullptr;
  if (rows_without_columns(table)) {
    return pyarrow_table_without_columns(table_class.get(), table.rows);
  }
  PyRef from_pydict = PyRef::steal(PyObject_GetAttrString(table_class.get(), "from_pydict"));
  if (!from_pydict) return nullptr;
  PyRef columns = PyRef::steal(columns_dict(table));
  if (!columns) return nullptr;
  return call_with_columns(from_pydict.get(), columns.get());
}

// polars builds a column strictly from the type of its first number, so a
// column where int and float meet fails to build (TypeError) or, for numbers
// inside lists, has its floats cut to integers. Such numbers are given to
// polars as floats, the Float64 column pandas and pyarrow make of them. The
// table itself is not changed: the other builders see the values as read.
// Flattened values come from the JSON reader, so an int is exactly int and a
// float exactly float.
struct NumberMix {
  bool has_int = false;
  bool has_float = false;
  void see(PyObject* value) {
    if (PyLong_CheckExact(value)) has_int = true;
    if (PyFloat_CheckExact(value)) has_float = true;
  }
  bool mixed() const { return has_int && has_float; }
};

// `item` with an int made float (new reference). An int that no double
// holds exactly (beyond 2**53 and not a multiple of the spacing there, or
// beyond the float range) gives OverflowError, reported as nullptr with the
// error set: the value would otherwise change without a word.
PyObject* as_float_if_int(PyObject* item) {
  if (!PyLong_CheckExact(item)) return Py_NewRef(item);
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(item, &overflow);
  constexpr long long kExactLimit = 1LL << 53;
  if (overflow == 0 && small >= -kExactLimit && small <= kExactLimit) {
    return PyFloat_FromDouble(static_cast<double>(small));
  }
  PyRef converted = PyRef::steal(PyNumber_Float(item));
  if (!converted) return nullptr;
  PyRef back = PyRef::steal(PyLong_FromDouble(PyFloat_AS_DOUBLE(converted.get())));
  if (!back) return nullptr;
  const int same = PyObject_RichCompareBool(back.get(), item, Py_EQ);
  if (same < 0) return nullptr;
  if (same == 0) {
    PyErr_SetString(PyExc_OverflowError, "int not exactly representable as a float");
    return nullptr;
  }
  return converted.release();
}

PyObject* floated_list(PyObject* list) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  PyRef out = PyRef::steal(PyList_New(size));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = as_float_if_int(PyList_GET_ITEM(list, i));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), i, item);
  }
  return out.release();
}

PyObject* polars_values(const Column& column) {
  PyObject* values = column.values.get();
  const Py_ssize_t rows = PyList_GET_SIZE(values);
  NumberMix mix;
  for (Py_ssize_t row = 0; row < rows; ++row) {
    PyObject* value = PyList_GET_ITEM(values, row);
    if (!column.has_list) {
      mix.see(value);
    } else if (value != Py_None) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) mix.see(PyList_GET_ITEM(value, i));
    }
  }
  if (!mix.mixed()) return Py_NewRef(values);
  PyRef out = PyRef::steal(PyList_New(rows));
  if (!out) return nullptr;
  for (Py_ssize_t row = 0; row < rows; ++row) {
    PyObject* value = PyList_GET_ITEM(values, row);
    PyObject* converted =
        column.has_list && value != Py_None ? floated_list(value) : as_float_if_int(value);
    if (converted == nullptr) {
      // An int that no float holds exactly: the column goes to polars as
      // it is, and polars reports the mix rather than a changed value.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
      PyErr_Clear();
      return Py_NewRef(values);
    }
    PyList_SET_ITEM(out.get(), row, converted);
  }
  return out.release();
}

PyObject* build_polars(const ColumnTable& table) {
  PyObject* polars = cached_module(kPolars);
  if (polars == nullptr) return nullptr;
  PyRef constructor = PyRef::steal(PyObject_GetAttrString(polars, "DataFrame"));
  if (!constructor) return nullptr;
  if (rows_without_columns(table)) {
    // polars.DataFrame(height=rows): polars keeps a height of its own for a
    // frame without columns.
    PyRef height = PyRef::steal(PyLong_FromSsize_t(table.rows));
    if (!height) return nullptr;
    return call_with_length(constructor.get(), nullptr, "height", height.get());
  }
  PyRef columns = PyRef::steal(columns_dict(table, polars_values));
  if (!columns) return nullptr;
  return call_with_columns(constructor.get(), columns.get());
}

// A new instance of the pyspark.sql.types class `name`, built from `args`.
PyObject* spark_type(PyObject* types, const char* name, PyObject* const* args = nullptr,
                     size_t nargs = 0) {
  PyRef type_class = PyRef::steal(PyObject_GetAttrString(types, name));
  if (!type_class) return nullptr;
  return PyObject_Vectorcall(type_class.get(), args, nargs, nullptr);
}

// The Spark type of a column, read from its non-None values after the
// normalisation: booleans first, then lists (typed by their elements), then
// floats, ints, and text for everything else.
const char* spark_scalar_type(bool any_bool, bool any_float, bool any_int) {
  if (any_bool) return "BooleanType";
  if (any_float) return "DoubleType";
  if (any_int) return "LongType";
  return "StringType";
}

struct ValueKinds {
  bool any_bool = false;
  bool any_float = false;
  bool any_int = false;
  bool any_list = false;
  void see(PyObject* value) {
    if (PyBool_Check(value)) {
      any_bool = true;
    } else if (PyFloat_Check(value)) {
      any_float = true;
    } else if (PyLong_Check(value)) {
      any_int = true;
    } else if (PyList_Check(value)) {
      any_list = true;
    }
  }
};

PyObject* spark_column_type(PyObject* types, const Column& column) {
  PyObject* values = column.values.get();
  ValueKinds kinds;
  for (Py_ssize_t row = 0; row < PyList_GET_SIZE(values); ++row) {
    kinds.see(PyList_GET_ITEM(values, row));
  }
  if (kinds.any_bool || !kinds.any_list) {
    return spark_type(types, spark_scalar_type(kinds.any_bool, kinds.any_float, kinds.any_int));
  }
  ValueKinds elements;
  for (Py_ssize_t row = 0; row < PyList_GET_SIZE(values); ++row) {
    PyObject* value = PyList_GET_ITEM(values, row);
    if (!PyList_Check(value)) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) elements.see(PyList_GET_ITEM(value, i));
  }
  PyRef element_type = PyRef::steal(spark_type(
      types, spark_scalar_type(elements.any_bool, elements.any_float, elements.any_int)));
  if (!element_type) return nullptr;
  PyObject* args[] = {element_type.get()};
  return spark_type(types, "ArrayType", args, 1);
}

// session.createDataFrame(data, schema).
PyObject* create_spark_frame(PyObject* session, PyObject* data, PyObject* schema) {
  PyRef name = PyRef::steal(PyUnicode_FromString("createDataFrame"));
  if (!name) return nullptr;
  PyObject* args[] = {session, data, schema};
  return PyObject_VectorcallMethod(name.get(), args, 3, nullptr);
}

// Spark is given the schema rather than left to infer it: inference fails on
// a column of None only and reads an int column as long even where a later
// row holds a float. The frame goes over as pandas, which Spark can take
// through Arrow in one piece.
PyObject* build_spark(PyObject* session, const ColumnTable& table) {
  PyObject* types = cached_module(kSparkTypes);
  if (types == nullptr) return nullptr;
  if (table.columns.empty()) {
    // One empty tuple per row: Spark keeps rows without fields, and the
    // documents that flattened to empty objects stay counted.
    PyRef empty_rows = PyRef::steal(PyList_New(table.rows));
    if (!empty_rows) return nullptr;
    for (Py_ssize_t r = 0; r < table.rows; ++r) {
      PyObject* row = PyTuple_New(0);
      if (row == nullptr) return nullptr;
      PyList_SET_ITEM(empty_rows.get(), r, row);
    }
    PyRef schema = PyRef::steal(spark_type(types, "StructType"));
    if (!schema) return nullptr;
    return create_spark_frame(session, empty_rows.get(), schema.get());
  }
  if (cached_module(kPandas) == nullptr) {
    replace_ordinary_error(kSparkPandasMessage);
    return nullptr;
  }
  PyRef fields = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(table.columns.size())));
  if (!fields) return nullptr;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& column = table.columns[i];
    PyRef type = PyRef::steal(spark_column_type(types, column));
    if (!type) return nullptr;
    PyObject* args[] = {column.name.get(), type.get(), Py_True};
    PyObject* field = spark_type(types, "StructField", args, 3);
    if (field == nullptr) return nullptr;
    PyList_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(i), field);
  }
  PyObject* schema_args[] = {fields.get()};
  PyRef schema = PyRef::steal(spark_type(types, "StructType", schema_args, 1));
  if (!schema) return nullptr;
  PyRef frame = PyRef::steal(build_pandas(table));
  if (!frame) return nullptr;
  return create_spark_frame(session, frame.get(), schema.get());
}

// Runs the batch with the interpreter lock released; the result texts, one
// per row, or nullopt with an exception set.
std::optional<std::vector<std::string>> run_rows(PyObject* self, const TextRows& rows) {
  size_t bytes = 0;
  for (std::string_view text : rows.texts) bytes += text.size();
  const std::vector<std::string_view>& texts = rows.texts;
  std::optional<Result<JsonOutput>> outcome = config_cell(self).run_released<JsonOutput>(
      bytes, [&texts](const Config& config, const CancelFlag* cancel) {
        return validate_and_run(config, texts, cancel);
      });
  if (!outcome) return std::nullopt;
  if (!outcome->ok()) {
    raise_core_error("Failed to process JSON: ", outcome->error());
    return std::nullopt;
  }
  JsonOutput& output = outcome->value();
  if (output.is_single() || std::get<1>(output.texts).size() != texts.size()) {
    raise_internal_fault("batch result count differs from the number of documents");
    return std::nullopt;
  }
  return std::move(std::get<1>(output.texts));
}

}  // namespace

PyObject* execute_normalised(PyObject* self, PyObject* input,
                             std::optional<std::string_view> target_name) {
  bool flatten_mode = false;
  if (!config_cell(self).update([&flatten_mode](const Config& config) {
        flatten_mode = config.mode == OperationMode::Flatten;
      })) {
    return nullptr;
  }
  if (!flatten_mode) {
    raise_plyfold_error(
        "normalise=True requires .flatten() mode -- unflattened/nested JSON can't produce clean "
        "scalar columns for a wide DataFrame");
    return nullptr;
  }
  Target target = Target::Auto;
  if (target_name) {
    std::optional<Target> named = parse_target(*target_name);
    if (!named) {
      raise_unknown_target(*target_name);
      return nullptr;
    }
    target = *named;
  }

  InputClass input_class;
  if (!classify_input(input, input_class)) return nullptr;
  PyRef keep = PyRef::borrow(input);  // owns the text of a str input
  TextRows rows;
  if (!gather_rows(input, input_class, rows)) return nullptr;

  if (target == Target::Auto) target = target_of_input(input_class);
  PyRef session;
  switch (target) {
    case Target::Pyspark:
      session = PyRef::steal(active_spark_session());
      if (!session) return nullptr;
      break;
    case Target::Pandas:
      if (import_target(kPandas) == nullptr) return nullptr;
      break;
    case Target::Polars:
      if (import_target(kPolars) == nullptr) return nullptr;
      break;
    case Target::Pyarrow:
      if (import_target(kPyarrow) == nullptr) return nullptr;
      break;
    case Target::Auto: {
      std::optional<Target> detected = detect_target();
      if (!detected) return nullptr;
      target = *detected;
      break;
    }
  }

  std::optional<std::vector<std::string>> results = run_rows(self, rows);
  if (!results) return nullptr;
  // The inputs (and their serialisations) are no longer needed: free them
  // before the table is built, and the results before the library copies the
  // table, so that the peak holds one form of the data less each time.
  rows = TextRows();
  CollectorPause pause;
  ColumnTable table;
  if (!build_column_table(*results, table)) return nullptr;
  results.reset();
  switch (target) {
    case Target::Pandas: return build_pandas(table);
    case Target::Polars: return build_polars(table);
    case Target::Pyarrow: return build_pyarrow(table);
    case Target::Pyspark: return build_spark(session.get(), table);
    case Target::Auto: break;
  }
  raise_internal_fault("wide table target left unresolved");
  return nullptr;
}

PyObject* spark_dataframe_from_results(const std::vector<std::string>& results) {
  PyRef session = PyRef::steal(active_spark_session());
  if (!session) return nullptr;
  CollectorPause pause;
  ColumnTable table;
  if (!build_column_table(results, table)) return nullptr;
  return build_spark(session.get(), table);
}

}  // namespace plyfold::python
