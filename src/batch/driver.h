// The execution driver: validates a configuration and runs its mode over one
// document or a batch, sequentially or on the oneTBB pool, results in input
// order. Never touches Python objects; callers release the interpreter lock.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "builder/config.h"
#include "errors/cancellation.h"
#include "errors/core_error.h"

namespace plyfold {

// The result of a run: Single (one text) or Multiple (texts in input order).
struct JsonOutput {
  std::variant<std::string, std::vector<std::string>> texts;
  bool is_single() const { return texts.index() == 0; }
};

// A raised `cancel` flag stops the run early and returns cancelled_error();
// no partial output is ever returned.
Result<JsonOutput> validate_and_run(const Config& config, std::string_view document,
                                    const CancelFlag* cancel = nullptr);
// Looks at a batch's result text as soon as it is made, on the thread that
// made it (a worker of the pool for a parallel batch): work per result that
// would otherwise take a pass of its own over the pool. It may take the text
// (the batch then returns that result as whatever the hook leaves in the
// string). It must be safe to call from several threads at once for
// different indexes.
using ResultHook = std::function<void(size_t index, std::string& result)>;

// Whether a batch of `documents` runs on the pool rather than document after
// document on the calling thread.
bool runs_in_parallel(const Config& config, size_t documents);

Result<JsonOutput> validate_and_run(const Config& config,
                                    const std::vector<std::string_view>& batch,
                                    const CancelFlag* cancel = nullptr,
                                    const ResultHook* after_each = nullptr);

// Receives the own error of a batch's document that failed (not wrapped in
// E006), on the thread that ran it; it may take the error.
using FailureHook = std::function<void(size_t index, CoreError& error)>;

// The batch run of validate_and_run that does not stop at a failing
// document: every document runs (in parallel as a batch would), each result
// goes to after_each and each failure to on_failure, both of which must be
// safe to call from several threads at once for different indexes. Returns
// an error only when the whole run fails: an invalid configuration, a
// cancelled run, the pool. For a stream of documents that reports every bad
// one.
std::optional<CoreError> validate_and_run_each(const Config& config,
                                               const std::vector<std::string_view>& batch,
                                               const ResultHook& after_each,
                                               const FailureHook& on_failure,
                                               const CancelFlag* cancel = nullptr);

// Bounds of one chunk of validate_and_run_in_chunks: a chunk holds at most
// `documents` documents and, past its first document, at most `bytes` bytes
// of input.
struct ChunkLimits {
  size_t documents = std::numeric_limits<size_t>::max();
  size_t bytes = std::numeric_limits<size_t>::max();
};

// Where the documents given to validate_and_run_in_chunks sit in a larger
// batch that arrives in pieces: `first` is the index of the first of them,
// `whole_size` the size of the whole batch (0: just these documents), which
// decides sequential or parallel running as it would for the whole batch.
struct BatchPlacement {
  size_t first = 0;
  size_t whole_size = 0;
};

// Receives the results of documents [first, first + results.size()) of the
// batch (indexes counted as `placement` says), in order; it may move them out. It runs on the
// calling thread.
using ChunkConsumer = std::function<void(size_t first, std::vector<std::string>& results)>;

// The batch run of validate_and_run, handed over chunk by chunk so that only
// one chunk's results are alive at a time: each chunk is run (in parallel
// when the whole batch reaches parallel_threshold) and given to `consume`
// before the next one starts. A failing document stops the run with the
// E006 error naming its index in the whole batch (placed by `placement`); chunks consumed before it
// stay consumed, so the caller must discard what it built on failure.
std::optional<CoreError> validate_and_run_in_chunks(const Config& config,
                                                    const std::vector<std::string_view>& batch,
                                                    const ChunkLimits& limits,
                                                    const ChunkConsumer& consume,
                                                    const CancelFlag* cancel = nullptr,
                                                    const BatchPlacement& placement = {});

}  // namespace plyfold
