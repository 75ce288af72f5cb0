// execute and execute_to_output: Python input to JSON text, one run of the
// configuration with the interpreter lock released, JSON text back to the
// Python type of the input.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "batch/driver.h"
#include "batch/result_slabs.h"
#include "engine/pool.h"
#include "python/arguments.h"
#include "python/codecs.h"
#include "python/documents.h"
#include "python/exceptions.h"
#include "python/json_output_type.h"
#include "python/normalise.h"
#include "python/plyfold_methods.h"
#include "python/plyfold_type.h"
#include "python/py_ref.h"
#include "python/tabular_input.h"
#include "tape/recycled_buffers.h"
#include "tape/utf8_text.h"

namespace plyfold::python {
namespace {

constexpr std::string_view kStringPrefix = "Failed to process JSON string: ";
constexpr std::string_view kDictPrefix = "Failed to process Python dict: ";
constexpr std::string_view kListPrefix = "Failed to process JSON list: ";

using RunOutcome = std::optional<Result<JsonOutput>>;

RunOutcome run_document(PyObject* self, std::string_view text) {
  return config_cell(self).run_released<JsonOutput>(
      text.size(), [text](const Config& config, const CancelFlag* cancel) {
        return validate_and_run(config, text, cancel);
      });
}

RunOutcome run_batch(PyObject* self, const std::vector<std::string_view>& texts) {
  size_t bytes = 0;
  for (std::string_view text : texts) bytes += text.size();
  return config_cell(self).run_released<JsonOutput>(
      bytes, [&texts](const Config& config, const CancelFlag* cancel) {
        return validate_and_run(config, texts, cancel);
      });
}

// What turning a batch's result texts into strs needs from the run: each
// text's measure, taken as it is made, the text itself, moved into the slabs
// as it is made when it measured well-formed, and the run's thread count.
struct ResultMeasures {
  std::vector<Utf8Measure> measures;
  std::vector<std::string_view> stored;  // by item; empty where not stored
  std::optional<ResultSlabs> slabs;      // sized by run_list_batch for the batch
  std::optional<uint64_t> num_threads;
  uint64_t parallel_threshold = 0;
};

// Runs a list's batch: the deferred str items are encoded first and each str
// result measured right after it is made, all with the interpreter lock
// released and on the pool, so that a batch of small documents keeps both
// cores busy. A well-formed result is then copied into the slabs and its
// string handed back to the thread's kept buffers for its next document.
RunOutcome run_list_batch(PyObject* self, TextRows& batch, ResultMeasures& measured) {
  size_t bytes = 0;
  for (std::string_view text : batch.texts) bytes += text.size();
  for (const TextRows::Pending& pending : batch.pending) bytes += pending.units.utf8_length;
  // A result is about the size of its document.
  measured.slabs.emplace(ResultSlabs::block_bytes_for(bytes));
  // A text left unmeasured reads as malformed, which text_to_str decodes
  // (and checks) itself.
  measured.measures.assign(batch.texts.size(), Utf8Measure{.valid = false});
  measured.stored.assign(batch.texts.size(), std::string_view());
  const ResultHook measure = [&](size_t i, std::string& result) {
    if (!batch.is_text[i]) return;
    measured.measures[i] = measure_utf8(result);
    if (!measured.measures[i].valid) return;
    measured.stored[i] = measured.slabs->store(result).text;
    recycle_text_buffer(result);
  };
  return config_cell(self).run_released<JsonOutput>(
      bytes, [&](const Config& config, const CancelFlag* cancel) {
        encode_pending(batch, config.num_threads, config.parallel_threshold);
        measured.num_threads = config.num_threads;
        measured.parallel_threshold = config.parallel_threshold;
        return validate_and_run(config, batch.texts, cancel, &measure);
      });
}

// Unwraps a run: the JsonOutput, or nullopt with the exception raised.
std::optional<JsonOutput> take_output(RunOutcome outcome, std::string_view prefix) {
  if (!outcome) return std::nullopt;
  if (!outcome->ok()) {
    raise_core_error(prefix, outcome->error());
    return std::nullopt;
  }
  return std::move(outcome->value());
}

bool dict_to_text(PyObject* dict, std::string_view failure_prefix, JsonText& out) {
  if (python_to_json_text(dict, out)) return true;
  rewrap_ordinary_error(failure_prefix);
  return false;
}

// Converts every item of a list input before anything is processed.
bool collect_batch(PyObject* list, TextRows& batch) {
  return append_list_documents(list,
                               {"Failed to convert dict in list: ",
                                "List items must be either JSON strings or Python dictionaries"},
                               batch);
}

PyObject* single_result_text(std::optional<JsonOutput> output, const char* multiple_message) {
  if (!output) return nullptr;
  if (!output->is_single()) {
    PyErr_SetString(PyExc_ValueError, multiple_message);
    return nullptr;
  }
  return text_to_str_freeing(std::get<0>(output->texts));
}

// The input's own UTF-8 copy, when its str needed one, is let go once the run
// is done, before the result str is built.
PyObject* execute_string(PyObject* self, StrText text) {
  std::optional<JsonOutput> output = take_output(run_document(self, text.text), kStringPrefix);
  text = StrText();
  return single_result_text(std::move(output), "Unexpected multiple results for single JSON input");
}

PyObject* execute_dict(PyObject* self, PyObject* input) {
  JsonText json;
  if (!dict_to_text(input, "Failed to convert Python dict: ", json)) return nullptr;
  std::optional<JsonOutput> output = take_output(run_document(self, json.text), kDictPrefix);
  if (!output) return nullptr;
  if (!output->is_single()) {
    PyErr_SetString(PyExc_ValueError, "Unexpected multiple results for single dict input");
    return nullptr;
  }
  PyObject* value = json_text_to_python(std::get<0>(output->texts));
  recycle_text_buffer(std::get<0>(output->texts));
  if (value == nullptr) rewrap_ordinary_error("Failed to convert to Python: ");
  return value;
}

// Runs a collected batch; the result texts, one per item, or nullopt with an
// exception set.
std::optional<std::vector<std::string>> process_batch(PyObject* self, TextRows& batch,
                                                      ResultMeasures& measured) {
  std::optional<JsonOutput> output =
      take_output(run_list_batch(self, batch, measured), kListPrefix);
  if (!output) return std::nullopt;
  if (output->is_single()) {
    PyErr_SetString(PyExc_ValueError, "Unexpected single result for multiple input");
    return std::nullopt;
  }
  std::vector<std::string>& results = std::get<1>(output->texts);
  if (results.size() != batch.texts.size()) {
    raise_internal_fault("batch result count differs from the number of documents");
    return std::nullopt;
  }
  return std::move(results);
}

// The filling of a batch's result strs, shared by the thread that allocates
// them and the pool's workers. The strs must be allocated one by one with
// the interpreter lock held; copying the texts in needs no lock. So workers
// copy each text into its str as soon as the str is published, while the
// allocating thread goes on, and that thread joins the copying once it has
// allocated the last. Done one after the other, allocating and filling took
// half the two-thread time of a batch of 10,000 statuses.
//
// A worker's task may start late, even after the call has returned: it
// holds the share by a shared_ptr, and reads a text and writes a str only
// for a claim below total() whose str is published. The call returns only
// once every such claim is filled (finish) or none is being copied
// (abandon).
class SharedFill {
 public:
  struct Target {
    std::string_view text;
    const Utf8Measure* measure;
    void* units;  // the str's data
  };

  explicit SharedFill(size_t total) : targets_(total) {}

  size_t total() const { return targets_.size(); }

  // The allocating thread, in claim order: str k is ready to be filled. It
  // is handed to the filling threads with the others of its claim: a count
  // read by another core while it is written costs more than a small str.
  void publish(size_t k, const Target& target) {
    targets_[k] = target;
    if ((k + 1) % kClaim == 0) published_.store(k + 1, std::memory_order_release);
  }

  // Fills claimed strs until every str is claimed or the fill is abandoned.
  // Strs are claimed kClaim at a time: the counters are shared by every
  // filling thread, and a small str takes less time to copy than a counter
  // takes to pass between cores.
  void fill_claimed() {
    while (true) {
      const size_t first = next_.fetch_add(kClaim, std::memory_order_relaxed);
      if (first >= total()) return;
      const size_t end = std::min(first + kClaim, total());
      // Ordered against abandon(): either it sees these copies under way
      // and waits for them, or this sees the fill abandoned.
      copying_.fetch_add(1);
      for (size_t k = first; k < end; ++k) {
        if (!wait_published(k)) {
          copying_.fetch_sub(1);
          return;
        }
        const Target& target = targets_[k];
        widen_utf8(target.text, *target.measure, target.units);
      }
      copying_.fetch_sub(1);
      filled_.fetch_add(end - first, std::memory_order_release);
    }
  }

  // The allocating thread, every str published and the interpreter lock
  // released: fills what no worker has claimed, then waits for the workers'
  // last strs.
  void finish() {
    published_.store(total(), std::memory_order_release);
    fill_claimed();
    while (filled_.load(std::memory_order_acquire) < total()) std::this_thread::yield();
  }

  // The allocating thread, on a failure before every str is published: no
  // str is filled from here on; returns once no copy is under way, so the
  // strs can be freed.
  void abandon() {
    abandoned_.store(true);
    while (copying_.load() != 0) std::this_thread::yield();
  }

 private:
  static constexpr size_t kClaim = 16;
  static constexpr int kSpins = 1000;

  // Waits until str k is published; false when the fill is abandoned
  // first. The allocating thread publishes a str every microsecond or so,
  // but may also stop for longer (a signal handler runs Python code).
  bool wait_published(size_t k) {
    for (int spins = 0; published_.load(std::memory_order_acquire) <= k; ++spins) {
      if (abandoned_.load()) return false;
      if (spins < kSpins) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    return !abandoned_.load();
  }

  std::vector<Target> targets_;
  // Written by the allocating thread alone, read by the others.
  alignas(64) std::atomic<size_t> published_{0};
  std::atomic<bool> abandoned_{false};
  // Written by every filling thread.
  alignas(64) std::atomic<size_t> next_{0};
  std::atomic<size_t> filled_{0};
  std::atomic<size_t> copying_{0};
};

// Shares the fill with the pool's other threads when the texts come to
// kShareBytes or more. Below that, waking a worker and sharing the counters
// with it cost as much as the copies it would take over (the 793 lines of
// amazon_cellphones.ndjson, 0.3 MB, filled no sooner). What no worker takes
// (a small batch, a pool of one thread, a pool whose workers are all busy)
// the allocating thread fills itself.
constexpr size_t kShareBytes = size_t{1} << 20;

void share_fill(const std::shared_ptr<SharedFill>& fill, size_t bytes,
                const ResultMeasures& measured) {
  if (bytes < kShareBytes || fill->total() < measured.parallel_threshold) return;
  const uint64_t workers = pool_thread_count(measured.num_threads) - 1;
  for (uint64_t w = 0; w < workers && w < fill->total(); ++w) {
    if (!enqueue_in_pool(measured.num_threads, [fill] { fill->fill_claimed(); })) return;
  }
}

// The result list. Strs are allocated in item order at their measured width
// (a text that measured malformed goes through text_to_str, which raises the
// decoder's error) and filled from the slabs without the interpreter lock,
// by the pool's workers while the allocation goes on when there are many
// (SharedFill), else by this thread once all are allocated. The slabs go
// when measured does, a few blocks rather than a text an item.
PyObject* batch_results_to_list(const TextRows& batch, std::vector<std::string>& results,
                                const ResultMeasures& measured) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  // A valid measure means the text is in the slabs (measured.stored).
  auto is_stored = [&](size_t i) {
    return batch.is_text[i] && i < measured.measures.size() && measured.measures[i].valid;
  };
  size_t stored = 0;
  size_t stored_bytes = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!is_stored(i)) continue;
    ++stored;
    stored_bytes += measured.stored[i].size();
  }
  auto fill = std::make_shared<SharedFill>(stored);
  // Whatever ends the call before the fill is finished (a failed item, or
  // an exception thrown through here) abandons it first, before the list
  // and its strs go: no worker then waits for strs or writes into them.
  struct Settle {
    SharedFill& fill;
    bool finished = false;
    ~Settle() {
      if (!finished) fill.abandon();
    }
  } settle{*fill};
  share_fill(fill, stored_bytes, measured);
  size_t published = 0;
  auto make_item = [&](size_t i) -> PyObject* {
    if (!check_signals()) return nullptr;
    if (!batch.is_text[i]) {
      PyObject* dict = json_text_to_python(results[i]);
      if (dict == nullptr) rewrap_ordinary_error("Failed to convert to Python dict: ");
      return dict;
    }
    if (!is_stored(i)) return text_to_str(results[i]);
    const Utf8Measure& measure = measured.measures[i];
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points),
                                  static_cast<Py_UCS4>(measure.max_code_point));
    if (str != nullptr) {
      fill->publish(published++, {measured.stored[i], &measure, PyUnicode_DATA(str)});
    }
    return str;
  };
  for (size_t i = 0; i < results.size(); ++i) {
    PyObject* item = make_item(i);
    if (item == nullptr) return nullptr;  // the strs made so far go with the list
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  if (stored != 0) {
    PyThreadState* saved = PyEval_SaveThread();
    fill->finish();
    PyEval_RestoreThread(saved);
  }
  settle.finished = true;
  return list.release();
}

PyObject* execute_list(PyObject* self, PyObject* input) {
  if (PyList_GET_SIZE(input) == 0) return PyList_New(0);
  TextRows batch;
  batch.defer_encoding = true;
  if (!collect_batch(input, batch)) return nullptr;
  ResultMeasures measured;
  std::optional<std::vector<std::string>> results = process_batch(self, batch, measured);
  if (!results) return nullptr;
  return batch_results_to_list(batch, *results, measured);
}

}  // namespace

PyObject* plyfold_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const ParameterList parameters{
      "Plyfold.execute()", {"json_input", "normalise", "target"}, 1};
  PyObject* values[kMaxParameters];
  if (!parse_arguments(parameters, args, nargs, kwnames, values)) return nullptr;
  PyObject* input = values[0];
  bool normalise = false;
  if (values[1] != nullptr && !convert_bool(values[1], "normalise", normalise)) return nullptr;
  std::optional<std::string_view> target;
  if (!convert_optional_text(values[2], "target", target)) return nullptr;

  if (normalise) return execute_normalised(self, input, target);
  if (target) {
    raise_plyfold_error("target is only valid when normalise=True");
    return nullptr;
  }
  if (!PyUnicode_CheckExact(input) && !PyDict_CheckExact(input) && !PyList_CheckExact(input)) {
    InputClass input_class;
    if (!classify_input(input, input_class)) return nullptr;
    if (input_class.kind != InputKind::Other) return execute_tabular(self, input, input_class);
  }
  StrText text;
  if (try_take_text(input, text)) return execute_string(self, std::move(text));
  if (PyDict_Check(input)) return execute_dict(self, input);
  if (PyList_Check(input)) return execute_list(self, input);
  PyErr_SetString(PyExc_ValueError,
                  "json_input must be a JSON string, Python dict, list of JSON strings, or list "
                  "of Python dicts");
  return nullptr;
}

PyObject* plyfold_execute_to_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const ParameterList parameters{"Plyfold.execute_to_output()", {"json_input"}, 1};
  PyObject* values[kMaxParameters];
  if (!parse_arguments(parameters, args, nargs, kwnames, values)) return nullptr;
  PyObject* input = values[0];
  PyRef keep = PyRef::borrow(input);
  std::optional<JsonOutput> output;
  StrText text;
  if (try_take_text(input, text)) {
    output = take_output(run_document(self, text.text), kStringPrefix);
  } else if (PyDict_Check(input)) {
    JsonText json;
    if (!dict_to_text(input, "Failed to convert Python dict: ", json)) return nullptr;
    output = take_output(run_document(self, json.text), kDictPrefix);
  } else if (PyList_Check(input)) {
    if (PyList_GET_SIZE(input) == 0)
      return wrap_json_output(JsonOutput{std::vector<std::string>{}});
    TextRows batch;
    if (!collect_batch(input, batch)) return nullptr;
    output = take_output(run_batch(self, batch.texts), kListPrefix);
  } else {
    PyErr_SetString(PyExc_ValueError,
                    "json_input must be a JSON string, Python dict, DataFrame, Series, list of "
                    "JSON strings, or list of Python dicts");
    return nullptr;
  }
  if (!output) return nullptr;
  return wrap_json_output(std::move(*output));
}

}  // namespace plyfold::python
