/*
 * Runs the configured engine over one document or many and gathers the texts in input order. Each
 * run first validates the configuration, then builds one ResolvedConfig that its documents share,
 * together with the cancel flag. Documents pass through run_document, which wraps the engine call
 * with the cancel checks and the byte order mark handling. Batches go through a plain loop or a
 * oneTBB loop in the pool, chosen by document count. A batch stops at a failure, except in
 * validate_and_run_each, which hands failures to a hook and carries on.
 */
#include "batch/driver.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <span>

#include "engine/pool.h"
#include "engine/resolved_config.h"
#include "flatten/flatten.h"
#include "transform/normal.h"
#include "unflatten/unflatten.h"

namespace plyfold {
namespace {

// A UTF-8 byte order mark at the very start of a text is not part of the
// document: a reader may skip it, and editors on some systems write one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The mode is dereferenced unchecked, so it must be set by now. The error after the switch is
// reached only by a value outside the three cases.
Result<std::string> run_engine(std::string_view text, const ResolvedConfig& resolved) {
  switch (*resolved.config.mode) {
    case OperationMode::Flatten: return flatten_document(text, resolved);
    case OperationMode::Unflatten: return unflatten_document(text, resolved);
    case OperationMode::Normal: return normal_document(text, resolved);
  }
  return config_error("Operation mode not set");
}

Result<std::string> run_mode(std::string_view text, const ResolvedConfig& resolved) {
  if (!text.starts_with(kByteOrderMark)) return run_engine(text, resolved);
  // The engines read what follows the mark; a fault's place is told in the
  // text as given, where the mark is the first character.
  Result<std::string> result = run_engine(text.substr(kByteOrderMark.size()), resolved);
  // The engine's text began 3 bytes into the given one, so its byte 0 is byte 3 here.
  if (!result) relocate_error(result.error(), text, kByteOrderMark.size());
  return result;
}

// An engine that sees the cancel flag stops where it stands and returns what
// it has, which may look like a result or an error; either is replaced here,
// so a cancelled document never yields output or a misleading error.
Result<std::string> run_document(std::string_view text, const ResolvedConfig& resolved) {
  // Spares a document that has not started the engine's work once the flag is up; the sequential
  // loop relies on this to stop early.
  if (resolved.cancelled()) return cancelled_error();
  Result<std::string> result = run_mode(text, resolved);
  if (resolved.cancelled()) return cancelled_error();
  return result;
}

// `batch` is documents [first, first + batch.size()) of the caller's batch;
// a failure is reported with its index there.
Result<JsonOutput> run_sequential(std::span<const std::string_view> batch, size_t first,
                                  const ResolvedConfig& resolved,
                                  const ResultHook* after_each = nullptr) {
  std::vector<std::string> results;
  results.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    Result<std::string> result = run_document(batch[i], resolved);
    if (!result) {
      // Cancellation is no one document's fault, so its error goes back without an index.
      if (resolved.cancelled()) return std::move(result.error());
      return batch_item_error(first + i, std::move(result.error()));
    }
    results.push_back(std::move(result.value()));
    // The hook gets the index within this span, without first added; the callers that pass a hook
    // pass first as 0, so the two agree.
    if (after_each != nullptr) (*after_each)(i, results.back());
  }
  return JsonOutput{std::move(results)};
}

// First failure of a parallel batch; later failures are ignored.
class FailureRecord {
 public:
  // The first thread to take the lock wins, not the lowest index: if document 7 fails before
  // document 3, the error names 7. The relaxed flag only tells workers to stop; the mutex guards
  // the error itself.
  void record(size_t index, CoreError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = batch_item_error(index, std::move(error));
    failed_.store(true, std::memory_order_relaxed);
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Takes no lock, so call it only once the workers are done, as run_parallel does after
  // run_in_pool returns.
  std::optional<CoreError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::optional<CoreError> error_;
};

Result<JsonOutput> run_parallel(std::span<const std::string_view> batch, size_t first,
                                const ResolvedConfig& resolved,
                                const ResultHook* after_each = nullptr) {
  // Sized in full up front, so each worker writes only its own slot and no growth moves the
  // strings under another thread.
  std::vector<std::string> results(batch.size());
  FailureRecord failure;
  auto work = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 1),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t i = range.begin(); i != range.end(); ++i) {
                          // Leaves only this range; other ranges make the same check before their
                          // next document, and documents already running finish.
                          if (failure.failed() || resolved.cancelled()) return;
                          Result<std::string> result = run_document(batch[i], resolved);
                          if (!result) {
                            failure.record(first + i, std::move(result.error()));
                            return;
                          }
                          results[i] = std::move(result.value());
                          if (after_each != nullptr) (*after_each)(i, results[i]);
                        }
                      });
  };
  if (auto pool_error = run_in_pool(resolved.config.num_threads, work)) {
    return std::move(*pool_error);
  }
  // Tested before the recorded failure, because a cancelled document is recorded too, wrapped with
  // an index. Together the two checks keep the empty slots of skipped documents from being
  // returned.
  if (resolved.cancelled()) return cancelled_error();
  if (auto error = failure.take()) return std::move(*error);
  return JsonOutput{std::move(results)};
}

}  // namespace

// The threshold itself counts as parallel: with 4, three documents run in the loop and four on the
// pool.
bool runs_in_parallel(const Config& config, size_t documents) {
  return documents >= config.parallel_threshold;
}

Result<JsonOutput> validate_and_run(const Config& config, std::string_view document,
                                    const CancelFlag* cancel) {
  if (auto invalid = validate_config(config)) return std::move(*invalid);
  ResolvedConfig resolved(config, cancel);
  Result<std::string> result = run_document(document, resolved);
  if (!result) return std::move(result.error());
  return JsonOutput{std::move(result.value())};
}

Result<JsonOutput> validate_and_run(const Config& config,
                                    const std::vector<std::string_view>& batch,
                                    const CancelFlag* cancel, const ResultHook* after_each) {
  if (auto invalid = validate_config(config)) return std::move(*invalid);
  ResolvedConfig resolved(config, cancel);
  if (!runs_in_parallel(config, batch.size())) {
    return run_sequential(batch, 0, resolved, after_each);
  }
  return run_parallel(batch, 0, resolved, after_each);
}

std::optional<CoreError> validate_and_run_each(const Config& config,
                                               const std::vector<std::string_view>& batch,
                                               const ResultHook& after_each,
                                               const FailureHook& on_failure,
                                               const CancelFlag* cancel) {
  if (auto invalid = validate_config(config)) return std::move(*invalid);
  ResolvedConfig resolved(config, cancel);
  auto run_one = [&](size_t i) {
    Result<std::string> result = run_document(batch[i], resolved);
    // Neither hook is called once the flag is up, since the error held here may be the
    // cancellation and not the document's own.
    if (resolved.cancelled()) return;
    if (result) {
      after_each(i, result.value());
    } else {
      on_failure(i, result.error());
    }
  };
  if (!runs_in_parallel(config, batch.size())) {
    for (size_t i = 0; i < batch.size() && !resolved.cancelled(); ++i) run_one(i);
  } else {
    auto work = [&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 1),
                        [&](const tbb::blocked_range<size_t>& range) {
                          for (size_t i = range.begin(); i != range.end(); ++i) {
                            if (resolved.cancelled()) return;
                            run_one(i);
                          }
                        });
    };
    if (auto pool_error = run_in_pool(resolved.config.num_threads, work)) {
      return std::move(*pool_error);
    }
  }
  if (resolved.cancelled()) return cancelled_error();
  return std::nullopt;
}

std::optional<CoreError> validate_and_run_in_chunks(
    const Config& config, const std::vector<std::string_view>& batch, const ChunkLimits& limits,
    const ChunkConsumer& consume, const CancelFlag* cancel, const BatchPlacement& placement) {
  if (auto invalid = validate_config(config)) return std::move(*invalid);
  ResolvedConfig resolved(config, cancel);
  // Sequential or parallel by the size of the whole batch, as one run.
  const size_t whole_size = placement.whole_size != 0 ? placement.whole_size : batch.size();
  const bool parallel = runs_in_parallel(config, whole_size);
  const std::span<const std::string_view> all(batch);
  size_t first = 0;
  while (first < batch.size()) {
    // At least one document; then more while both limits allow.
    size_t end = first + 1;
    size_t bytes = batch[first].size();
    // With a limit of 10 bytes, sizes 6, 4 and 5 give a chunk of the first two (exactly 10), then
    // one starting at the third. A 25-byte document still gets a chunk to itself, so the loop
    // advances under any limits.
    while (end < batch.size() && end - first < limits.documents &&
           bytes + batch[end].size() <= limits.bytes) {
      bytes += batch[end++].size();
    }
    const std::span<const std::string_view> chunk = all.subspan(first, end - first);
    // With placement.first 100 and first 8, the chunk starts at 108, and a failure in its third
    // document is reported as 110.
    const size_t placed = placement.first + first;
    Result<JsonOutput> outcome =
        parallel ? run_parallel(chunk, placed, resolved) : run_sequential(chunk, placed, resolved);
    if (!outcome) return std::move(outcome.error());
    // Both runners fill the vector alternative, index 1, even for a chunk of one document.
    consume(placed, std::get<1>(outcome.value().texts));
    // Catches a flag raised while consume ran, even after the last chunk, so a run can report
    // cancellation with all its chunks consumed.
    if (resolved.cancelled()) return cancelled_error();
    first = end;
  }
  return std::nullopt;
}

}  // namespace plyfold
