// execute and execute_to_output: Python input to JSON text, one run of the
// configuration with the interpreter lock released, JSON text back to the
// Python type of the input.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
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

// What a caller learns of the configuration a run had.
struct RunFacts {
  TextThreads threads;  // how the result may be converted to a str
  // Type conversion was on: the result may hold numbers the input had not.
  bool converts_values = false;
};

RunOutcome run_document(PyObject* self, std::string_view text, RunFacts* facts = nullptr) {
  return config_cell(self).run_released<JsonOutput>(
      text.size(), [text, facts](const Config& config, const CancelFlag* cancel) {
        if (facts != nullptr) {
          const ConversionSettings& conversion = config.conversion;
          facts->threads = TextThreads{true, config.num_threads};
          facts->converts_values = conversion.convert_dates || conversion.convert_nulls ||
                                   conversion.convert_booleans || conversion.convert_numbers;
        }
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

PyObject* single_result_text(std::optional<JsonOutput> output, const char* multiple_message,
                             const TextThreads& threads = {}) {
  if (!output) return nullptr;
  if (!output->is_single()) {
    PyErr_SetString(PyExc_ValueError, multiple_message);
    return nullptr;
  }
  return text_to_str_freeing(std::get<0>(output->texts), threads);
}

// The input's own UTF-8 copy, when its str needed one, is let go once the run
// is done, before the result str is built.
PyObject* execute_string(PyObject* self, OwnedText text) {
  RunFacts facts;
  std::optional<JsonOutput> output =
      take_output(run_document(self, text.text(), &facts), kStringPrefix);
  text = OwnedText();
  return single_result_text(std::move(output), "Unexpected multiple results for single JSON input",
                            facts.threads);
}

PyObject* execute_dict(PyObject* self, PyObject* input) {
  JsonText json;
  if (!dict_to_text(input, "Failed to convert Python dict: ", json)) return nullptr;
  RunFacts facts;
  std::optional<JsonOutput> output =
      take_output(run_document(self, json.text, &facts), kDictPrefix);
  if (!output) return nullptr;
  if (!output->is_single()) {
    PyErr_SetString(PyExc_ValueError, "Unexpected multiple results for single dict input");
    return nullptr;
  }
  // The result's numbers are the input's, as written, unless conversion made
  // some: the fast encoder's integers all fit 64 bits. An unflattened result
  // can hold many containers.
  PyObject* value = nullptr;
  {
    const CollectorPause pause;
    value = json_text_to_python(std::get<0>(output->texts),
                                json.integers_fit && !facts.converts_values);
  }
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

// The result list. Strs are allocated in item order at their measured width
// (a text that measured malformed goes through text_to_str, which raises the
// decoder's error), then all filled at once from the slabs with the
// interpreter lock released, on the pool when there are many. The slabs go
// when measured does, a few blocks rather than a text an item. Dicts are
// decoded with the collector paused: a list of 100,000 flattened statuses
// took 5.8-7.3 s with it running, 3.3 s without.
PyObject* batch_results_to_list(const TextRows& batch, std::vector<std::string>& results,
                                const ResultMeasures& measured) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  CollectorPause pause(std::find(batch.is_text.begin(), batch.is_text.end(), false) !=
                       batch.is_text.end());
  std::vector<size_t> unfilled;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!check_signals()) return nullptr;
    PyObject* item = nullptr;
    if (!batch.is_text[i]) {
      item = json_text_to_python(results[i]);
      if (item == nullptr) rewrap_ordinary_error("Failed to convert to Python dict: ");
    } else if (i < measured.measures.size() && measured.measures[i].valid) {
      // A valid measure means the text is in the slabs (measured.stored).
      const Utf8Measure& measure = measured.measures[i];
      item = PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points),
                           static_cast<Py_UCS4>(measure.max_code_point));
      if (item != nullptr) unfilled.push_back(i);
    } else {
      item = text_to_str(results[i]);
    }
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  pause.resume();  // before the lock is released to fill the strs
  if (!unfilled.empty()) {
    // The strs are nobody else's yet: filling them needs no lock.
    PyObject* const owner = list.get();
    auto fill = [&](size_t k) {
      const size_t i = unfilled[k];
      PyObject* str = PyList_GET_ITEM(owner, static_cast<Py_ssize_t>(i));
      widen_utf8(measured.stored[i], measured.measures[i], PyUnicode_DATA(str));
    };
    PyThreadState* saved = PyEval_SaveThread();
    if (unfilled.size() < measured.parallel_threshold ||
        parallel_each(measured.num_threads, unfilled.size(), fill)) {
      for (size_t k = 0; k < unfilled.size(); ++k) fill(k);
    }
    PyEval_RestoreThread(saved);
  }
  return list.release();
}

PyObject* execute_list(PyObject* self, PyObject* input) {
  if (PyList_GET_SIZE(input) == 0) return PyList_New(0);
  config_cell(self).wake_pool_for(static_cast<size_t>(PyList_GET_SIZE(input)));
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
  OwnedText text;
  switch (try_take_text(input, text, config_cell(self).text_threads())) {
    case TextTake::Taken: return execute_string(self, std::move(text));
    case TextTake::Failed: return nullptr;
    case TextTake::NotText: break;
  }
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
  OwnedText text;
  const TextTake take = try_take_text(input, text);
  if (take == TextTake::Failed) return nullptr;
  if (take == TextTake::Taken) {
    output = take_output(run_document(self, text.text()), kStringPrefix);
  } else if (PyDict_Check(input)) {
    JsonText json;
    if (!dict_to_text(input, "Failed to convert Python dict: ", json)) return nullptr;
    output = take_output(run_document(self, json.text), kDictPrefix);
  } else if (PyList_Check(input)) {
    if (PyList_GET_SIZE(input) == 0)
      return wrap_json_output(JsonOutput{std::vector<std::string>{}});
    config_cell(self).wake_pool_for(static_cast<size_t>(PyList_GET_SIZE(input)));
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
