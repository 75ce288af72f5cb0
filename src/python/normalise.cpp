// execute(normalise=True): every document is flattened in one batch run and
// the flattened objects become the rows of one wide table, built by the
// library the caller names or the first one found.
//
// The results are read into a column store as they are made: a column for
// each key, in the order it was first met, rows without the key null. For
// pandas, polars and pyarrow the core then types every column from all its
// cells and exports the columns through the Arrow C data interface
// (arrow/table_export.h, frame_of_store below); the library takes them as
// Arrow data and infers nothing. A Spark frame is still built from the
// column table further down: Python values per column, a column mixing
// booleans, numbers and text turned to text, and bare values among lists
// wrapped in one-element lists, with a pyarrow Array where the column is of
// one simple kind (see Typed columns).
#include "python/normalise.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/driver.h"
#include "python/arguments.h"
#include "python/codecs.h"
#include "python/exceptions.h"
#include "python/fed_run.h"
#include "python/json_output_type.h"
#include "python/plyfold_type.h"
#include "python/process_once.h"
#include "python/py_ref.h"
#include "python/released_run.h"
#include "python/table_export.h"
#include "python/tabular_input.h"
#include "table/column_store.h"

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

// Items per gathered chunk, and the text that closes a chunk early.
constexpr size_t kFedDocuments = 2048;
constexpr size_t kFedBytes = size_t{8} << 20;
// Chunks handed over and not yet processed, beyond which gathering waits.
constexpr size_t kFedInFlight = 2;
// Shorter lists are gathered whole and run as before: a thread is not worth
// starting for them.
constexpr Py_ssize_t kFedMinimumItems = 2 * static_cast<Py_ssize_t>(kFedDocuments);

// The rows of `input`. A list of at least kFedMinimumItems items (the
// input, or a Series' items) is left to be gathered while it is processed:
// it goes to `long_list` instead, when that is given.
bool gather_rows(PyObject* input, const InputClass& input_class, TextRows& rows,
                 PyRef* long_list = nullptr) {
  auto list_rule = [&](PyObject* list) {
    if (long_list != nullptr && PyList_GET_SIZE(list) >= kFedMinimumItems) {
      *long_list = PyRef::borrow(list);
      return true;
    }
    return append_list_documents(list, kListItems, rows);
  };
  if (input_class.kind == InputKind::DataFrame) {
    return dataframe_to_rows(input, input_class.library, rows) && expand_json_string_columns(rows);
  }
  if (input_class.kind == InputKind::Series) {
    PyRef items = PyRef::steal(series_to_list(input, input_class.library));
    return items && list_rule(items.get());
  }
  OwnedText text;
  switch (try_take_text(input, text)) {
    case TextTake::Taken: rows.append_str(std::move(text)); return true;
    case TextTake::Failed: return false;
    case TextTake::NotText: break;
  }
  if (PyDict_Check(input)) return append_dict(input, "Failed to convert Python dict: ", rows);
  if (PyList_Check(input)) return list_rule(input);
  PyErr_SetString(PyExc_ValueError,
                  "json_input must be a JSON string, Python dict, list of JSON strings/dicts, "
                  "DataFrame, or Series");
  return false;
}

// A library as a target; Auto for a generic one, which goes to detection.
Target target_of(TabularLibrary library) {
  switch (library) {
    case TabularLibrary::Pandas: return Target::Pandas;
    case TabularLibrary::Polars: return Target::Polars;
    case TabularLibrary::Pyarrow: return Target::Pyarrow;
    case TabularLibrary::Pyspark: return Target::Pyspark;
    case TabularLibrary::Generic: break;
  }
  return Target::Auto;
}

// The library of a tabular input as a target; Auto for generic objects and
// plain input, which go to detection.
Target target_of_input(const InputClass& input_class) {
  if (input_class.kind == InputKind::Other) return Target::Auto;
  return target_of(input_class.library);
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

// Imports the target's library through the cache, or finds the active
// Spark session; an automatic target becomes the first library that
// imports. False with the Part's error set.
bool resolve_target(Target& target, PyRef& session) {
  switch (target) {
    case Target::Pyspark:
      session = PyRef::steal(active_spark_session());
      return static_cast<bool>(session);
    case Target::Pandas: return import_target(kPandas) != nullptr;
    case Target::Polars: return import_target(kPolars) != nullptr;
    case Target::Pyarrow: return import_target(kPyarrow) != nullptr;
    case Target::Auto: {
      std::optional<Target> detected = detect_target();
      if (!detected) return false;
      target = *detected;
      return true;
    }
  }
  return true;
}

// The pending exception, taken aside until restore() (or dropped).
class SavedError {
 public:
  SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~SavedError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  void restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// ---------------------------------------------------------------------------
// The column table.

// A column holds either `values`, a list with one object per row (None
// where the row lacks the key), or `typed`, a pyarrow Array of the same
// values (see Typed columns).
struct Column {
  PyRef name;
  PyRef values;
  PyRef typed;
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

// Reading the flattened rows.
//
// The batch runs in chunks (validate_and_run_in_chunks) and each chunk's
// results are read into a table::ColumnStore as soon as they exist, with the
// interpreter lock still released; then they are dropped. So the texts of
// one chunk at most are alive beside the store, which holds the values
// packed by kind. Python objects are made afterwards, per column, and only
// for the columns a library needs as objects (see Builders).

// Results per chunk: enough documents to keep the workers busy, few enough
// bytes that the chunk's texts stay small beside the table.
constexpr ChunkLimits kChunkLimits{4096, size_t{16} << 20};

// The first row the store could not read as an object (it is reported once
// every document has been processed, as the processing errors come first).
struct UnreadRow {
  std::optional<size_t> index;
  std::string text;
};

// Raises the error of a row the store could not read, as the JSON codec
// reading the row reports it.
void raise_unread_row(const UnreadRow& unread) {
  const std::string row = std::to_string(*unread.index);
  PyRef decoded = PyRef::steal(json_text_to_python(unread.text));
  if (!decoded) {
    rewrap_ordinary_error("Failed to parse flattened row " + row + ": ");
  } else if (!PyDict_Check(decoded.get())) {
    raise_plyfold_error("normalise=True requires every flattened row to be a JSON object; row " +
                        row + " produced a different type instead");
  } else {
    raise_internal_fault("flattened row " + row + " could not be read into the table");
  }
}

// Reads a batch's results into a store as the chunks of the run arrive
// (consume() is the run's ChunkConsumer), and completes the store once the
// run is over.
class StoreFill {
 public:
  StoreFill(table::ColumnStore& store, std::optional<uint64_t> num_threads)
      : store_(store), reader_(num_threads) {}

  void consume(size_t first, std::vector<std::string>& results) {
    if (unread_.index) return;  // nothing after a bad row is kept
    if (const std::optional<size_t> bad = reader_.read(store_, results)) {
      unread_.index = first + *bad;
      unread_.text = std::move(results[*bad]);
    }
  }

  // The run's outcome turned into the call's: its error, else the error of
  // a row that is not an object, else the finished store. False with an
  // exception set.
  bool complete(const std::optional<Result<bool>>& outcome) {
    if (!outcome) return false;
    if (!outcome->ok()) {
      raise_core_error("Failed to process JSON: ", outcome->error());
      return false;
    }
    if (unread_.index) {
      raise_unread_row(unread_);
      return false;
    }
    store_.finish();
    return true;
  }

 private:
  table::ColumnStore& store_;
  table::ParallelRowReader reader_;
  UnreadRow unread_;
};

// Runs the batch over `rows` with the interpreter lock released and reads
// every result into `store`. False with an exception set.
bool process_into_store(PyObject* self, const TextRows& rows, table::ColumnStore& store) {
  size_t bytes = 0;
  for (std::string_view text : rows.texts) bytes += text.size();
  const std::vector<std::string_view>& texts = rows.texts;
  std::optional<StoreFill> fill;
  std::optional<Result<bool>> outcome = config_cell(self).run_released<bool>(
      bytes, [&](const Config& config, const CancelFlag* cancel) -> Result<bool> {
        fill.emplace(store, config.num_threads);
        auto consume = [&](size_t first, std::vector<std::string>& results) {
          fill->consume(first, results);
        };
        if (auto error = validate_and_run_in_chunks(config, texts, kChunkLimits, consume, cancel)) {
          return std::move(*error);
        }
        return true;
      });
  if (!fill) return StoreFill(store, std::nullopt).complete(outcome);
  return fill->complete(outcome);
}

// A long list is gathered while its first parts are processed (fed_run.h):
// its items are serialised into chunks on this thread, and a helper thread
// runs each chunk and reads its results into the store as the chunk
// arrives. Only a few chunks of serialised text are alive at once.

// The chunks between the gathering thread and the processing thread. The
// gathering thread owns them: it makes them and frees them (their texts
// belong to Python objects), always with the interpreter lock held; the
// processing thread only reads them, in order, and says when it is done.
class FeedQueue {
 public:
  enum class Pushed { Accepted, Stopped, Interrupted };

  // Gathering side, interpreter lock held. Hands `rows` over, frees the
  // chunks already processed, and, when `bounded`, waits (interpreter lock
  // released) while kFedInFlight chunks are pending, running pending signal
  // handlers every kSignalPoll. Stopped when the processing has stopped (the
  // rows are dropped); Interrupted, with the handler's exception set, when a
  // handler raised.
  Pushed push(TextRows rows, bool bounded) {
    std::deque<std::unique_ptr<TextRows>> processed;
    bool accepted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (freed_ < done_) {
        processed.push_back(std::move(owned_.front()));
        owned_.pop_front();
        ++freed_;
      }
      if (!stopped_) {
        owned_.push_back(std::make_unique<TextRows>(std::move(rows)));
        ++handed_;
        accepted = true;
      }
    }
    changed_.notify_all();
    processed.clear();
    if (!accepted) return Pushed::Stopped;
    if (!bounded) return Pushed::Accepted;
    auto room = [&] { return stopped_ || handed_ - done_ < kFedInFlight; };
    while (true) {
      bool ready = false;
      Py_BEGIN_ALLOW_THREADS;
      {
        // Unlocked before the interpreter lock is taken back, so the
        // processing thread never waits for it to take its next chunk.
        std::unique_lock<std::mutex> lock(mutex_);
        ready = changed_.wait_for(lock, kSignalPoll, room);
      }
      Py_END_ALLOW_THREADS;
      if (ready) return Pushed::Accepted;
      if (PyErr_CheckSignals() < 0) return Pushed::Interrupted;
    }
  }

  // No more chunks will come.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Processing side, no interpreter lock. The next chunk, or nullptr once
  // every chunk has been taken and the queue is closed, or it was stopped.
  const TextRows* next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || taken_ < handed_ || closed_; });
    if (stopped_ || taken_ == handed_) return nullptr;
    return owned_[taken_++ - freed_].get();
  }

  // The chunk last returned by next() is processed.
  void finished() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
    }
    changed_.notify_all();
  }

  // Either side: nothing more is handed over or taken.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<TextRows>> owned_;  // chunks [freed_, handed_)
  size_t handed_ = 0;
  size_t taken_ = 0;
  size_t done_ = 0;
  size_t freed_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

// process_into_store for the items of `list`, gathered (as the list rule
// says) while they are processed. False with an exception set; a gathering
// failure is reported before a processing one, as if everything had been
// gathered first.
bool process_list_into_store(PyObject* self, PyObject* list, table::ColumnStore& store) {
  std::optional<Result<Config>> copy = config_cell(self).copy_for_run();
  if (!copy) return false;
  if (!copy->ok()) {
    raise_core_error("Failed to process JSON: ", copy->error());
    return false;
  }
  const Config& config = copy->value();
  const Py_ssize_t initial = PyList_GET_SIZE(list);
  FeedQueue queue;
  StoreFill fill(store, config.num_threads);
  auto work = [&](const CancelFlag* cancel) -> Result<bool> {
    auto consume = [&](size_t first, std::vector<std::string>& results) {
      fill.consume(first, results);
    };
    const BatchPlacement whole{0, static_cast<size_t>(initial)};
    BatchPlacement placement = whole;
    while (const TextRows* chunk = queue.next()) {
      std::optional<CoreError> error = validate_and_run_in_chunks(
          config, chunk->texts, kChunkLimits, consume, cancel, placement);
      placement.first += chunk->texts.size();
      queue.finished();
      if (error) {
        queue.stop();
        return std::move(*error);
      }
    }
    if (cancel_requested(cancel)) return cancelled_error();
    return true;
  };
  auto feed = [&](bool bounded) {
    TextRows chunk;
    size_t chunk_bytes = 0;
    bool processing = true;  // false once the processing has stopped
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
      if (!check_signals() || !append_list_item(PyList_GET_ITEM(list, i), kListItems, chunk)) {
        return false;
      }
      chunk_bytes += chunk.texts.back().size();
      // After a processing failure the items are still gathered, only to
      // find a failure of their own, which would be reported first.
      if (!processing || chunk.texts.size() >= kFedDocuments || chunk_bytes >= kFedBytes) {
        if (processing) {
          const FeedQueue::Pushed pushed = queue.push(std::move(chunk), bounded);
          if (pushed == FeedQueue::Pushed::Interrupted) return false;
          processing = pushed == FeedQueue::Pushed::Accepted;
        }
        chunk = TextRows();
        chunk_bytes = 0;
      }
    }
    if (processing && !chunk.texts.empty() &&
        queue.push(std::move(chunk), bounded) == FeedQueue::Pushed::Interrupted) {
      return false;
    }
    queue.close();
    return true;
  };
  return fill.complete(run_fed<bool>(work, feed, [&queue] { queue.stop(); }));
}

// The cells of `column` as Python objects (a new list): what the JSON codec
// makes of each value, None for a row without the key.
PyObject* cell_objects(const table::StoredColumn& column) {
  using table::CellKind;
  const auto rows = static_cast<Py_ssize_t>(column.kinds.size());
  PyRef list = PyRef::steal(PyList_New(rows));
  if (!list) return nullptr;
  size_t next_int = 0;
  size_t next_float = 0;
  size_t next_text = 0;
  size_t text_start = 0;
  for (Py_ssize_t row = 0; row < rows; ++row) {
    PyObject* value = nullptr;
    const CellKind kind = column.kinds[static_cast<size_t>(row)];
    switch (kind) {
      case CellKind::Null: value = Py_NewRef(Py_None); break;
      case CellKind::False: value = Py_NewRef(Py_False); break;
      case CellKind::True: value = Py_NewRef(Py_True); break;
      case CellKind::Int: value = PyLong_FromLongLong(column.ints[next_int++]); break;
      case CellKind::Float: value = PyFloat_FromDouble(column.floats[next_float++]); break;
      case CellKind::String:
      case CellKind::Raw: {
        const size_t end = column.text_ends[next_text++];
        const std::string_view text(column.text.data() + text_start, end - text_start);
        text_start = end;
        if (kind == CellKind::String) {
          value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        } else {
          value = json_text_to_python(text);
          if (value == nullptr) {
            rewrap_ordinary_error("Failed to parse flattened row " + std::to_string(row) + ": ");
          }
        }
        break;
      }
    }
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), row, value);
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// Typed columns.
//
// For the Spark frame, a column whose cells are all of one simple kind
// (booleans, 64-bit ints, floats, ints and floats together, strings, or
// nothing but nulls) goes over as a pyarrow Array made over the store's own
// buffers, without an object per cell, which Array.to_pandas() turns into
// the column pandas infers from the list of the same values: int64, or
// float64 with NaN where an int column has gaps, float64, bool, or object
// for booleans with gaps and for nulls only, and its string dtype (checked
// per call, since an option can turn string inference off).
// A column of ints and floats is typed only while every int is exact as a
// double (|i| <= 2**53): beyond that the libraries differ on the list, and
// the column keeps its objects. Every other column (lists, objects, values
// mixing kinds, big ints, lone surrogates) is built from objects and
// normalised as before.

enum class Physical { Objects, Null, Bool, Int64, Double, String };

Physical physical_of(const table::StoredColumn& column) {
  using table::CellKind;
  using table::kind_bit;
  const uint32_t seen = column.seen & ~kind_bit(CellKind::Null);
  const uint32_t booleans = kind_bit(CellKind::False) | kind_bit(CellKind::True);
  const uint32_t numbers = kind_bit(CellKind::Int) | kind_bit(CellKind::Float);
  constexpr uint64_t kExactInDouble = uint64_t{1} << 53;
  if (seen == 0) return Physical::Null;
  if ((seen & ~booleans) == 0) return Physical::Bool;
  if (seen == kind_bit(CellKind::Int)) return Physical::Int64;
  if ((seen & ~numbers) == 0) {
    return column.max_int_magnitude <= kExactInDouble ? Physical::Double : Physical::Objects;
  }
  if (seen == kind_bit(CellKind::String) &&
      column.text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return Physical::String;
  }
  return Physical::Objects;
}

// What typed columns need of pyarrow, looked up once per call.
struct ArrowKit {
  PyRef from_buffers;    // pyarrow.Array.from_buffers
  PyRef foreign_buffer;  // pyarrow.foreign_buffer
  PyRef nulls;           // pyarrow.nulls
  PyRef bool_type, int64_type, double_type, string_type;
  bool strings = true;  // string columns may be typed
  // Strings as views (pyarrow's string_view) rather than offsets: polars
  // keeps its strings as views and takes such an array without copying it.
  PyRef string_view_type;  // set for the polars target when pyarrow has it
};

PyObject* call_attr(PyObject* owner, const char* name) {
  PyRef callable = PyRef::steal(PyObject_GetAttrString(owner, name));
  if (!callable) return nullptr;
  return PyObject_CallNoArgs(callable.get());
}

// pandas gives a list of str the dtype Array.to_pandas() gives a string
// Array unless string inference is turned off: asked once per call.
bool pandas_agrees_on_strings(PyObject* pandas, PyObject* pyarrow) {
  PyRef sample = PyRef::steal(Py_BuildValue("[s]", "a"));
  if (!sample) return false;
  PyRef series_class = PyRef::steal(PyObject_GetAttrString(pandas, "Series"));
  PyRef array_function = PyRef::steal(PyObject_GetAttrString(pyarrow, "array"));
  if (!series_class || !array_function) return false;
  PyRef from_list = PyRef::steal(PyObject_CallOneArg(series_class.get(), sample.get()));
  PyRef array = PyRef::steal(PyObject_CallOneArg(array_function.get(), sample.get()));
  if (!from_list || !array) return false;
  PyRef from_array = PyRef::steal(call_attr(array.get(), "to_pandas"));
  if (!from_array) return false;
  PyRef list_dtype = PyRef::steal(PyObject_GetAttrString(from_list.get(), "dtype"));
  PyRef array_dtype = PyRef::steal(PyObject_GetAttrString(from_array.get(), "dtype"));
  if (!list_dtype || !array_dtype) return false;
  return PyObject_RichCompareBool(list_dtype.get(), array_dtype.get(), Py_EQ) == 1;
}

// The kit, or nullopt when pyarrow is not there (typed columns are a way of
// building, not a requirement: every column then keeps its objects). False
// only for an error that must propagate.
bool make_arrow_kit(Target target, std::optional<ArrowKit>& kit) {
  if (target == Target::Pyspark) return true;
  PyObject* pyarrow = cached_module(kPyarrow);
  if (pyarrow == nullptr) return clear_ordinary_error();
  ArrowKit made;
  PyRef array_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Array"));
  if (!array_class) return clear_ordinary_error();
  made.from_buffers = PyRef::steal(PyObject_GetAttrString(array_class.get(), "from_buffers"));
  made.foreign_buffer = PyRef::steal(PyObject_GetAttrString(pyarrow, "foreign_buffer"));
  made.nulls = PyRef::steal(PyObject_GetAttrString(pyarrow, "nulls"));
  if (!made.from_buffers || !made.foreign_buffer || !made.nulls) return clear_ordinary_error();
  made.bool_type = PyRef::steal(call_attr(pyarrow, "bool_"));
  made.int64_type = PyRef::steal(call_attr(pyarrow, "int64"));
  made.double_type = PyRef::steal(call_attr(pyarrow, "float64"));
  made.string_type = PyRef::steal(call_attr(pyarrow, "string"));
  if (!made.bool_type || !made.int64_type || !made.double_type || !made.string_type) {
    return clear_ordinary_error();
  }
  if (target == Target::Polars) {
    made.string_view_type = PyRef::steal(call_attr(pyarrow, "string_view"));
    if (!made.string_view_type && !clear_ordinary_error()) return false;
  }
  if (target == Target::Pandas) {
    PyObject* pandas = cached_module(kPandas);
    if (pandas == nullptr) return false;
    made.strings = pandas_agrees_on_strings(pandas, pyarrow);
    if (PyErr_Occurred() && !clear_ordinary_error()) return false;
  }
  kit = std::move(made);
  return true;
}

// A pyarrow Buffer over `data`, which moves into a capsule the Buffer keeps
// alive: no copy is made.
template <class Container>
PyObject* owned_buffer(const ArrowKit& kit, Container&& data) {
  using Owned = std::remove_cvref_t<Container>;
  auto* owned = new (std::nothrow) Owned(std::move(data));
  if (owned == nullptr) return PyErr_NoMemory();
  owned->reserve(1);  // data() must point somewhere even when empty
  PyRef capsule = PyRef::steal(PyCapsule_New(owned, "plyfold.table_buffer", [](PyObject* self) {
    delete static_cast<Owned*>(PyCapsule_GetPointer(self, "plyfold.table_buffer"));
  }));
  if (!capsule) {
    delete owned;
    return nullptr;
  }
  PyRef address = PyRef::steal(PyLong_FromVoidPtr(owned->data()));
  PyRef size = PyRef::steal(PyLong_FromSize_t(owned->size() * sizeof(typename Owned::value_type)));
  if (!address || !size) return nullptr;
  PyObject* args[] = {address.get(), size.get(), capsule.get()};
  return PyObject_Vectorcall(kit.foreign_buffer.get(), args, 3, nullptr);
}

// Bit i set for row i when `test(kind of row i)`; arrow's bitmap layout.
template <class Test>
std::vector<uint8_t> bitmap(const std::vector<table::CellKind>& kinds, Test&& test) {
  std::vector<uint8_t> bits((kinds.size() + 7) / 8, 0);
  for (size_t row = 0; row < kinds.size(); ++row) {
    if (test(kinds[row])) bits[row / 8] |= static_cast<uint8_t>(1u << (row % 8));
  }
  return bits;
}

// Arrow's string view of each row of a String column (16 bytes each): the
// length, then the whole string when it has at most 12 bytes, else its first
// four bytes, data buffer 0 and the offset there. Null rows are empty.
std::vector<std::array<int32_t, 4>> string_views(const table::StoredColumn& column) {
  std::vector<std::array<int32_t, 4>> views(column.kinds.size(), {0, 0, 0, 0});
  size_t start = 0;
  for (size_t row = 0, next = 0; row < views.size(); ++row) {
    if (column.kinds[row] != table::CellKind::String) continue;
    const size_t end = column.text_ends[next++];
    const size_t length = end - start;
    views[row][0] = static_cast<int32_t>(length);
    if (length <= 12) {
      std::memcpy(&views[row][1], column.text.data() + start, length);
    } else {
      std::memcpy(&views[row][1], column.text.data() + start, 4);
      views[row][2] = 0;
      views[row][3] = static_cast<int32_t>(start);
    }
    start = end;
  }
  return views;
}

// The column as a pyarrow Array of `physical` (not Objects). The store's
// buffers move into the Array.
PyObject* typed_array(const ArrowKit& kit, table::StoredColumn& column, Physical physical) {
  using table::CellKind;
  const size_t rows = column.kinds.size();
  PyRef length = PyRef::steal(PyLong_FromSize_t(rows));
  if (!length) return nullptr;
  if (physical == Physical::Null) return PyObject_CallOneArg(kit.nulls.get(), length.get());
  size_t null_count = 0;
  for (CellKind kind : column.kinds) null_count += kind == CellKind::Null;
  PyRef validity = PyRef::borrow(Py_None);
  if (null_count > 0) {
    validity = PyRef::steal(owned_buffer(
        kit, bitmap(column.kinds, [](CellKind kind) { return kind != CellKind::Null; })));
    if (!validity) return nullptr;
  }
  PyObject* type = nullptr;
  PyRef values;
  PyRef offsets;
  switch (physical) {
    case Physical::Bool:
      type = kit.bool_type.get();
      values = PyRef::steal(owned_buffer(
          kit, bitmap(column.kinds, [](CellKind kind) { return kind == CellKind::True; })));
      break;
    case Physical::Int64: {
      type = kit.int64_type.get();
      if (null_count == 0) {
        values = PyRef::steal(owned_buffer(kit, std::move(column.ints)));
        break;
      }
      std::vector<int64_t> spread(rows, 0);
      for (size_t row = 0, next = 0; row < rows; ++row) {
        if (column.kinds[row] == CellKind::Int) spread[row] = column.ints[next++];
      }
      values = PyRef::steal(owned_buffer(kit, std::move(spread)));
      break;
    }
    case Physical::Double: {
      type = kit.double_type.get();
      if (null_count == 0 && column.ints.empty()) {
        values = PyRef::steal(owned_buffer(kit, std::move(column.floats)));
        break;
      }
      std::vector<double> spread(rows, 0.0);
      for (size_t row = 0, next_int = 0, next_float = 0; row < rows; ++row) {
        if (column.kinds[row] == CellKind::Int) {
          spread[row] = static_cast<double>(column.ints[next_int++]);
        } else if (column.kinds[row] == CellKind::Float) {
          spread[row] = column.floats[next_float++];
        }
      }
      values = PyRef::steal(owned_buffer(kit, std::move(spread)));
      break;
    }
    case Physical::String: {
      if (kit.string_view_type) {
        type = kit.string_view_type.get();
        offsets = PyRef::steal(owned_buffer(kit, string_views(column)));
        if (!offsets) return nullptr;
        values = PyRef::steal(owned_buffer(kit, std::move(column.text)));
        break;
      }
      type = kit.string_type.get();
      std::vector<int32_t> ends(rows + 1, 0);
      for (size_t row = 0, next = 0; row < rows; ++row) {
        ends[row + 1] = column.kinds[row] == CellKind::String
                            ? static_cast<int32_t>(column.text_ends[next++])
                            : ends[row];
      }
      offsets = PyRef::steal(owned_buffer(kit, std::move(ends)));
      if (!offsets) return nullptr;
      values = PyRef::steal(owned_buffer(kit, std::move(column.text)));
      break;
    }
    case Physical::Objects:
    case Physical::Null: break;
  }
  if (!values || type == nullptr) return nullptr;
  PyRef buffers = PyRef::steal(PyList_New(0));
  if (!buffers || PyList_Append(buffers.get(), validity.get()) < 0 ||
      (offsets && PyList_Append(buffers.get(), offsets.get()) < 0) ||
      PyList_Append(buffers.get(), values.get()) < 0) {
    return nullptr;
  }
  PyRef nulls = PyRef::steal(PyLong_FromSize_t(null_count));
  if (!nulls) return nullptr;
  PyObject* args[] = {type, length.get(), buffers.get(), nulls.get()};
  return PyObject_Vectorcall(kit.from_buffers.get(), args, 4, nullptr);
}

// The column table of the store, column by column in first-met order: a
// typed Array where `kit` allows one, else the normalised objects. Each
// stored column is released once converted.
bool build_column_table(table::ColumnStore& store, const std::optional<ArrowKit>& kit,
                        ColumnTable& table) {
  table.rows = static_cast<Py_ssize_t>(store.rows());
  for (table::StoredColumn& stored : store.columns()) {
    if (!check_signals()) return false;
    Column column;
    column.name = PyRef::steal(PyUnicode_DecodeUTF8(
        stored.name.data(), static_cast<Py_ssize_t>(stored.name.size()), "surrogatepass"));
    if (!column.name) return false;
    const Physical physical = physical_of(stored);
    if (kit && physical != Physical::Objects && (physical != Physical::String || kit->strings)) {
      column.typed = PyRef::steal(typed_array(*kit, stored, physical));
      if (!column.typed) return false;
    } else {
      column.values = PyRef::steal(cell_objects(stored));
      if (!column.values) return false;
      const Py_ssize_t rows = PyList_GET_SIZE(column.values.get());
      for (Py_ssize_t r = 0; r < rows && !column.has_list; ++r) {
        column.has_list = PyList_Check(PyList_GET_ITEM(column.values.get(), r));
      }
      if (!normalise_column(column)) return false;
    }
    stored = table::StoredColumn();
    table.columns.push_back(std::move(column));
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

// pandas is given a typed column as the Series Array.to_pandas() makes.
PyObject* pandas_values(const Column& column) {
  if (!column.typed) return column.values.new_reference();
  return call_attr(column.typed.get(), "to_pandas");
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

// The typed columns become a frame in one Table.to_pandas() call, which
// converts them in parallel and groups them into blocks; the other columns
// are then inserted in their places, each inferred from its list as the
// constructor would. Each insert adds a block of its own, and pandas warns
// about a frame of over a hundred such blocks, so a table with more than
// kMostInserted object columns (or none typed) takes the constructor.
constexpr size_t kMostInserted = 64;

PyObject* build_pandas_from_typed(const ColumnTable& table) {
  PyObject* pyarrow = cached_module(kPyarrow);
  if (pyarrow == nullptr) return nullptr;
  PyRef typed = PyRef::steal(PyDict_New());
  if (!typed) return nullptr;
  for (const Column& column : table.columns) {
    if (column.typed && PyDict_SetItem(typed.get(), column.name.get(), column.typed.get()) < 0) {
      return nullptr;
    }
  }
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Table"));
  if (!table_class) return nullptr;
  PyRef from_pydict = PyRef::steal(PyObject_GetAttrString(table_class.get(), "from_pydict"));
  if (!from_pydict) return nullptr;
  PyRef arrow_table = PyRef::steal(PyObject_CallOneArg(from_pydict.get(), typed.get()));
  if (!arrow_table) return nullptr;
  typed.reset();
  PyRef frame = PyRef::steal(call_attr(arrow_table.get(), "to_pandas"));
  if (!frame) return nullptr;
  arrow_table.reset();
  PyRef insert = PyRef::steal(PyUnicode_FromString("insert"));
  if (!insert) return nullptr;
  for (size_t place = 0; place < table.columns.size(); ++place) {
    const Column& column = table.columns[place];
    if (column.typed) continue;
    PyRef at = PyRef::steal(PyLong_FromSize_t(place));
    if (!at) return nullptr;
    PyObject* args[] = {frame.get(), at.get(), column.name.get(), column.values.get()};
    PyRef done = PyRef::steal(PyObject_VectorcallMethod(insert.get(), args, 4, nullptr));
    if (!done) return nullptr;
  }
  return frame.release();
}

PyObject* build_pandas(const ColumnTable& table) {
  PyObject* pandas = cached_module(kPandas);
  if (pandas == nullptr) return nullptr;
  size_t typed_count = 0;
  for (const Column& column : table.columns) typed_count += column.typed ? 1 : 0;
  if (typed_count > 0 && table.columns.size() - typed_count <= kMostInserted) {
    return build_pandas_from_typed(table);
  }
  PyRef constructor = PyRef::steal(PyObject_GetAttrString(pandas, "DataFrame"));
  if (!constructor) return nullptr;
  PyRef columns = PyRef::steal(columns_dict(table, pandas_values));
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
  bool any_none = false;
  bool any_other = false;  // neither text nor a kind above: an empty object
  void see(PyObject* value) {
    if (value == Py_None) {
      any_none = true;
    } else if (PyBool_Check(value)) {
      any_bool = true;
    } else if (PyFloat_Check(value)) {
      any_float = true;
    } else if (PyLong_Check(value)) {
      any_int = true;
    } else if (PyList_Check(value)) {
      any_list = true;
    } else if (!PyUnicode_Check(value)) {
      any_other = true;
    }
  }
};

// How a column's values must be handed to pandas for Spark to read them
// exactly: as they are; as nullable Int64 (a LongType column with a missing
// value, which pandas would hold as float64 and so round beyond 2**53); or
// as their str() (a StringType column holding empty objects, which Arrow
// refuses as strings, and which Spark would otherwise read row by row).
enum class SparkValues { AsThey, NullableLong, Text };

PyObject* spark_column_type(PyObject* types, const Column& column, SparkValues& values_as) {
  PyObject* values = column.values.get();
  ValueKinds kinds;
  for (Py_ssize_t row = 0; row < PyList_GET_SIZE(values); ++row) {
    kinds.see(PyList_GET_ITEM(values, row));
  }
  if (kinds.any_bool || !kinds.any_list) {
    const char* name = spark_scalar_type(kinds.any_bool, kinds.any_float, kinds.any_int);
    if (kinds.any_none && std::string_view(name) == "LongType") {
      values_as = SparkValues::NullableLong;
    } else if (kinds.any_other && std::string_view(name) == "StringType") {
      values_as = SparkValues::Text;
    }
    return spark_type(types, name);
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

// pandas.array(values, dtype="Int64"): ints with gaps, every digit kept.
PyObject* nullable_int64(PyObject* values) {
  PyRef array = PyRef::steal(PyObject_GetAttrString(cached_module(kPandas), "array"));
  PyRef dtype = PyRef::steal(PyUnicode_FromString("Int64"));
  PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "dtype"));
  if (!array || !dtype || !kwnames) return nullptr;
  PyObject* args[] = {values, dtype.get()};
  return PyObject_Vectorcall(array.get(), args, 1, kwnames.get());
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
  std::vector<std::pair<const Column*, SparkValues>> recast;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& column = table.columns[i];
    SparkValues values_as = SparkValues::AsThey;
    PyRef type = PyRef::steal(spark_column_type(types, column, values_as));
    if (values_as != SparkValues::AsThey) recast.emplace_back(&column, values_as);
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
  for (const auto& [column, values_as] : recast) {
    PyRef values =
        PyRef::steal(values_as == SparkValues::Text ? stringified_list(column->values.get())
                                                    : nullable_int64(column->values.get()));
    if (!values || PyObject_SetItem(frame.get(), column->name.get(), values.get()) < 0) {
      return nullptr;
    }
  }
  return create_spark_frame(session, frame.get(), schema.get());
}

// The table of `target` (pandas, polars or pyarrow) of a finished store:
// every column typed from all its cells by the core and exported through
// the Arrow C data interface (arrow/table_export.h), then taken by the
// library as Arrow data (plyfold._frames.frame_of_arrow). No library infers
// a type.
PyObject* frame_of_store(table::ColumnStore& store, Target target, PyObject* source = nullptr) {
  const char* name = target == Target::Pandas   ? "pandas"
                     : target == Target::Polars ? "polars"
                                                : "pyarrow";
  PyRef exported = PyRef::steal(arrow_table_of_store(store));
  if (!exported) return nullptr;
  PyObject* frames = frames_module();
  if (frames == nullptr) return nullptr;
  // The library makes an object per cell of some columns (pandas' lists,
  // say): without the pause, each collection would walk the caller's input
  // (a list of 100,000 dicts) again.
  CollectorPause pause;
  return PyObject_CallMethod(frames, "frame_of_arrow", "OsO", exported.get(), name,
                             source == nullptr ? Py_None : source);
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
  PyRef long_list;  // a list gathered while it is processed
  if (!gather_rows(input, input_class, rows, &long_list)) return nullptr;

  if (target == Target::Auto) target = target_of_input(input_class);
  PyRef session;
  if (!resolve_target(target, session)) {
    // Every item is gathered before the target is resolved: a failing item
    // is reported rather than the target. An interruption is no fault of
    // the target (Ctrl-C while the library was imported): it goes up at
    // once, not after a long list has been gathered.
    if (!long_list || !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    SavedError target_error;
    if (!append_list_documents(long_list.get(), kListItems, rows)) return nullptr;
    target_error.restore();
    return nullptr;
  }

  std::optional<ArrowKit> kit;
  if (target == Target::Pyspark && !make_arrow_kit(target, kit)) return nullptr;
  table::ColumnStore store;
  if (long_list ? !process_list_into_store(self, long_list.get(), store)
                : !process_into_store(self, rows, store)) {
    return nullptr;
  }
  // The inputs (and their serialisations) are no longer needed: free them
  // before the table is made.
  rows = TextRows();
  if (target != Target::Pyspark) return frame_of_store(store, target);
  CollectorPause pause;
  ColumnTable table;
  if (!build_column_table(store, kit, table)) return nullptr;
  return build_spark(session.get(), table);
}

PyObject* table_of_flat_results(const std::vector<std::string>& results, TabularLibrary library,
                                PyObject* source) {
  table::ColumnStore store;
  std::optional<size_t> bad;
  CancelFlag cancel;
  if (!run_released(
          [&] {
            bad = table::read_rows(store, results, std::nullopt);
            if (!bad) store.finish();
          },
          cancel, "the results were read into a table")) {
    return nullptr;
  }
  if (bad) {
    raise_unread_row(UnreadRow{bad, results[*bad]});
    return nullptr;
  }
  return frame_of_store(store, target_of(library), source);
}

PyObject* spark_dataframe_from_results(const std::vector<std::string>& results) {
  PyRef session = PyRef::steal(active_spark_session());
  if (!session) return nullptr;
  table::ColumnStore store;
  if (const std::optional<size_t> bad = table::read_rows(store, results, 1)) {
    raise_unread_row(UnreadRow{bad, results[*bad]});
    return nullptr;
  }
  store.finish();
  CollectorPause pause;
  ColumnTable table;
  if (!build_column_table(store, std::nullopt, table)) return nullptr;
  return build_spark(session.get(), table);
}

}  // namespace plyfold::python
