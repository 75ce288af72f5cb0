/*
 * Cuts a stream of JSON documents into blocks and runs each block as one batch, through two entry
 * points that share nothing in memory. Splitting takes a block and the state of the previous
 * split, and returns the documents as packed offsets with a new state. Running takes the same
 * bytes, those offsets and the input position of the block's first byte, which is the origin in
 * the state that went into the split. Worker threads file results and failures by document index;
 * afterwards one thread sorts the failures, works out their lines and columns and joins the
 * results. Python objects are converted before and after this work, which runs without the
 * interpreter lock.
 */
#include "python/lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/driver.h"
#include "batch/result_slabs.h"
#include "python/exceptions.h"
#include "python/plyfold_type.h"
#include "python/py_ref.h"
#include "tape/document_stream.h"
#include "tape/json_text.h"
#include "tape/recycled_buffers.h"
#include "tape/screening.h"
#include "tape/utf8_text.h"

namespace plyfold::python {
namespace {

enum class StreamKind { Values, Lines, Records };

// A bytes-like argument, held until the call returns (the interpreter lock
// is held then, as PyBuffer_Release needs). While held, a bytearray cannot
// be resized, so its bytes stay put while the lock is released.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  // A copy would release the same view a second time.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // To be called once per object: a second call would overwrite the view without releasing the
  // first. On failure the exception is set and held_ stays false, so the destructor leaves the
  // unfilled view alone.
  bool hold(PyObject* object) {
    held_ = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0;
    return held_;
  }
  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// What a call carries over to the next: the scan and the place in the input
// of the first byte of the next call's data.
struct StreamState {
  DocumentScan scan;
  TextOrigin origin;
};

// The scan's five yes/no fields packed into one integer of the state tuple. All of them set make
// 31, which is why read_state refuses 32 and above.
constexpr uint64_t kBegun = 1;
constexpr uint64_t kPending = 2;
constexpr uint64_t kInString = 4;
constexpr uint64_t kEscaped = 8;
constexpr uint64_t kInBare = 16;
// In order: scanned, depth, flags, line, column, offset. read_state and state_tuple must agree on
// this order.
constexpr Py_ssize_t kStateFields = 6;

const char kBadState[] = "_split_documents() needs the state its last call returned, or None";

// Unpacks what state_tuple packed. None leaves `state` as the caller constructed it, which is the
// start of an input. The tuple has passed through Python code, so its shape and ranges are checked
// before anything is stored; on failure an exception is set and `state` is unchanged.
bool read_state(PyObject* object, size_t data_size, StreamState& state) {
  if (object == Py_None) return true;
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != kStateFields) {
    PyErr_SetString(PyExc_TypeError, kBadState);
    return false;
  }
  uint64_t fields[kStateFields];
  for (Py_ssize_t i = 0; i < kStateFields; ++i) {
    PyObject* item = PyTuple_GET_ITEM(object, i);
    if (!PyLong_Check(item)) {
      PyErr_SetString(PyExc_TypeError, kBadState);
      return false;
    }
    fields[i] = PyLong_AsUnsignedLongLong(item);
    // A negative number or one above 64 bits shows only as a pending exception, since the value
    // returned with it is also a valid number.
    if (PyErr_Occurred() != nullptr) return false;
  }
  const uint64_t flags = fields[2];
  // The scan resumes `scanned` bytes into data, so data must hold at least that many: a state with
  // 50 scanned bytes does not fit a block of 40. Lines and columns count from 1, so 0 is refused
  // there, while an offset of 0 is fine.
  if (fields[0] > data_size || flags >= 32 || fields[3] == 0 || fields[4] == 0) {
    PyErr_SetString(PyExc_ValueError, kBadState);
    return false;
  }
  state.scan.scanned = fields[0];
  state.scan.depth = fields[1];
  state.scan.begun = (flags & kBegun) != 0;
  state.scan.pending = (flags & kPending) != 0;
  state.scan.in_string = (flags & kInString) != 0;
  state.scan.escaped = (flags & kEscaped) != 0;
  state.scan.in_bare = (flags & kInBare) != 0;
  state.origin = TextOrigin{fields[3], fields[4], fields[5]};
  return true;
}

PyObject* state_tuple(const StreamState& state) {
  const DocumentScan& scan = state.scan;
  // With begun, in_string and escaped set this is 1 + 4 + 8 = 13, and read_state tests the same
  // bits to get them back.
  const uint64_t flags = (scan.begun ? kBegun : 0) | (scan.pending ? kPending : 0) |
                         (scan.in_string ? kInString : 0) | (scan.escaped ? kEscaped : 0) |
                         (scan.in_bare ? kInBare : 0);
  // The format code K reads an unsigned long long from a variable argument list, where nothing
  // converts the arguments, hence the casts.
  return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(scan.scanned),
                       static_cast<unsigned long long>(scan.depth),
                       static_cast<unsigned long long>(flags),
                       static_cast<unsigned long long>(state.origin.line),
                       static_cast<unsigned long long>(state.origin.column),
                       static_cast<unsigned long long>(state.origin.offset));
}

// A failure as a worker records it. It has only an index, because finding its line means counting
// through the bytes before it; place_failures does that later, in one pass.
struct Failure {
  size_t index;                    // the document's index in the block
  std::optional<CoreError> error;  // none: the document is not UTF-8
};

// A failure ready for the caller: a position in the whole input, not in the block, and the
// finished message.
struct PlacedFailure {
  TextOrigin at;
  std::string message;
};

// Where documents of a block stand in the input: where each begins, and
// its first byte that is not whitespace. Asked for in input order, one pass
// over the block counts the lines for all of them.
class DocumentPlaces {
 public:
  DocumentPlaces(std::string_view data, const TextOrigin& origin) : data_(data), at_(origin) {}

  struct Place {
    TextOrigin begin;
    TextOrigin first_byte;
  };

  // Counts only the bytes between the previous span's beginning and this one's: after a span at
  // 10, a span at 25 adds bytes 10 to 24. The spans must therefore come with ascending beginnings,
  // as the subtraction would wrap around for an earlier one. Spans may be left out, since the
  // bytes between are counted anyway.
  Place of(const DocumentSpan& span) {
    at_ = place_after(at_, data_.substr(counted_, span.begin - counted_));
    counted_ = span.begin;
    const std::string_view document = data_.substr(span.begin, span.end - span.begin);
    // For a document of whitespace alone this reaches its size, and first_byte is then the place
    // just past it.
    size_t lead = 0;
    while (lead < document.size() && is_json_whitespace(document[lead])) ++lead;
    return Place{at_, place_after(at_, document.substr(0, lead))};
  }

 private:
  std::string_view data_;
  TextOrigin at_;
  size_t counted_ = 0;
};

// Places what failed in the input: each failing document's first byte, and
// its fault. Failures come in input order.
void place_failures(std::string_view data, const std::vector<DocumentSpan>& spans,
                    std::vector<Failure>& failures, const TextOrigin& origin,
                    std::vector<PlacedFailure>& out) {
  DocumentPlaces places(data, origin);
  for (Failure& failure : failures) {
    const DocumentSpan& span = spans[failure.index];
    const std::string_view document = data.substr(span.begin, span.end - span.begin);
    const DocumentPlaces::Place at = places.of(span);
    PlacedFailure placed{at.first_byte, {}};
    if (failure.error) {
      // The error's place counts from the start of the document, leading whitespace included, so
      // it is moved by at.begin and not by at.first_byte. This has to come before display(), which
      // writes the place into the message.
      relocate_error(*failure.error, document, 0, at.begin);
      placed.message = failure.error->display();
    } else {
      placed.message =
          "not valid UTF-8" + describe_place(document, utf8_fault_offset(document), at.begin);
    }
    out.push_back(std::move(placed));
  }
}

// A cut block: its documents as spans of the block, what the next block
// needs, and a fault of the input as a whole.
struct SplitBlock {
  std::vector<DocumentSpan> spans;
  size_t consumed = 0;
  StreamState state;
  std::optional<PlacedFailure> fault;
};

// Cuts one block without touching a Python object, so it can run with the interpreter lock
// released. `state` is a copy: it is moved on here and handed back in the result, while the
// caller's own stays as it was.
SplitBlock split_block(std::string_view data, StreamState state, bool final, StreamKind kind) {
  SplitBlock block;
  switch (kind) {
    case StreamKind::Values:
      block.consumed = split_documents(data, final, state.scan, block.spans);
      break;
    case StreamKind::Lines:
      block.consumed = split_lines(data, final, state.scan, block.spans);
      break;
    case StreamKind::Records:
      // An array is cut only when all of it is there. Until then consumed stays 0 and the origin
      // does not move, so the caller keeps the bytes and passes them again with more behind them.
      if (!final) break;
      if (std::optional<CoreError> fault = split_array_elements(data, block.spans)) {
        // Read before relocate_error, while the place still counts from the start of data as the
        // substr below needs. A fault without a place is reported at the first byte of data.
        const uint64_t offset = fault->place ? fault->place->offset : 0;
        relocate_error(*fault, data, 0, state.origin);
        block.fault =
            PlacedFailure{place_after(state.origin, data.substr(0, offset)), fault->display()};
        // Elements found before the fault are dropped, so none of a broken array is run.
        block.spans.clear();
      }
      block.consumed = data.size();
      break;
  }
  // The next call's data begins right after the consumed bytes: an origin offset of 100 with 40
  // bytes consumed becomes 140.
  state.origin = place_after(state.origin, data.substr(0, block.consumed));
  block.state = state;
  return block;
}

// What the released part of a run hands back.
struct RunOutcome {
  // Filled only without keep; kept and kept_at are filled only with it, entry by entry in
  // parallel. count covers whichever of the two was filled.
  std::string joined;
  size_t count = 0;
  std::vector<DocumentSpan> kept;   // with keep: the good documents
  std::vector<TextOrigin> kept_at;  // and where each begins
  std::vector<PlacedFailure> failures;
};

// Runs one block's documents as a batch. A bad document is not an error of the Result: it is
// listed in the outcome's failures, and only a failure of the run as a whole comes back as an
// error. The spans must lie within data and be in input order.
Result<RunOutcome> run_documents(const Config& config, const CancelFlag* cancel,
                                 std::string_view data, const std::vector<DocumentSpan>& spans,
                                 const TextOrigin& origin, bool skip_bad, bool keep) {
  RunOutcome block;
  if (spans.empty()) return block;
  std::vector<std::string_view> documents;
  documents.reserve(spans.size());
  for (const DocumentSpan& span : spans) {
    documents.push_back(data.substr(span.begin, span.end - span.begin));
  }
  // Each result is copied into the slabs by the thread that made it, and its
  // string goes back to that thread for its next document (result_slabs.h);
  // the join then reads the slabs, freeing each block as soon as it has read
  // the block's texts. Each document is checked to be UTF-8 by the thread
  // that ran it too; one that is not fails as such, whatever its result.
  ResultSlabs slabs(ResultSlabs::kSmallBlocks);
  // One slot per document, written only by the thread that ran it, so neither this vector nor
  // `failed` needs a lock. `failed` holds char because std::vector<bool> packs neighbours into
  // shared bytes, where writes from two threads would race.
  std::vector<ResultSlabs::Stored> stored(documents.size());
  std::vector<char> failed(documents.size(), 0);
  std::vector<Failure> failures;
  std::mutex failures_mutex;
  // Called from the worker threads. The list of failures is shared between them and needs the
  // mutex; an absent error stands for a document that is not UTF-8.
  auto fail = [&](size_t i, std::optional<CoreError> error) {
    failed[i] = 1;
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.push_back(Failure{i, std::move(error)});
  };
  const ResultHook keep_result = [&](size_t i, std::string& result) {
    if (!is_valid_utf8(documents[i])) {
      fail(i, std::nullopt);
    } else if (!keep) {
      stored[i] = slabs.store(result);
    }
    recycle_text_buffer(result);
  };
  // For a document that is not UTF-8 the run's own error is dropped, as the encoding is the fault
  // to report.
  const FailureHook keep_failure = [&](size_t i, CoreError& error) {
    fail(i,
         is_valid_utf8(documents[i]) ? std::optional<CoreError>(std::move(error)) : std::nullopt);
  };
  if (std::optional<CoreError> error =
          validate_and_run_each(config, documents, keep_result, keep_failure, cancel)) {
    return std::move(*error);
  }
  // Threads report failures in any order. Sorting by index gives place_failures the ascending
  // order it relies on, and makes the cut below keep the first bad document: 7, 2, 5 becomes 2, 5,
  // 7, and without skip_bad only 2 is left.
  std::sort(failures.begin(), failures.end(),
            [](const Failure& a, const Failure& b) { return a.index < b.index; });
  if (!skip_bad && !failures.empty()) failures.resize(1);
  place_failures(data, spans, failures, origin, block.failures);
  // Leaves joined and kept empty and count at 0, though other documents may have succeeded.
  if (!skip_bad && !failures.empty()) return block;
  if (keep) {
    // A new walk from the start of the block, since DocumentPlaces only moves forward and the one
    // in place_failures has gone to the last failure.
    DocumentPlaces places(data, origin);
    for (size_t i = 0; i < spans.size(); ++i) {
      if (failed[i]) continue;
      block.kept.push_back(spans[i]);
      block.kept_at.push_back(places.of(spans[i]).first_byte);
    }
    block.count = block.kept.size();
    return block;
  }
  // The exact size of the output, so that appending never reallocates: good texts of 3 and 5 bytes
  // need 3 + 1 + 5 + 1 = 10 with their newlines.
  size_t size = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!failed[i]) size += stored[i].text.size() + 1;
  }
  block.joined.reserve(size);
  for (size_t i = 0; i < stored.size(); ++i) {
    if (failed[i]) continue;
    block.joined += stored[i].text;
    block.joined += '\n';
    ResultSlabs::release(stored[i]);
    ++block.count;
  }
  return block;
}

PyObject* placed_tuple(const PlacedFailure& placed) {
  // An error may quote the document; should a quote cut a character, the
  // report still goes out, with a replacement character there.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
      placed.message.data(), static_cast<Py_ssize_t>(placed.message.size()), "replace"));
  if (!message) return nullptr;
  return Py_BuildValue("(KKO)", static_cast<unsigned long long>(placed.at.line),
                       static_cast<unsigned long long>(placed.at.column), message.get());
}

// The good documents of a block with keep: (line, column, text).
PyObject* kept_list(std::string_view data, const RunOutcome& block) {
  // Returning early is fine at any point, as a list with null slots can be freed. Each text here
  // passed the UTF-8 check in run_documents.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(block.kept.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < block.kept.size(); ++i) {
    const DocumentSpan& span = block.kept[i];
    PyRef text = PyRef::steal(text_to_str(data.substr(span.begin, span.end - span.begin)));
    if (!text) return nullptr;
    PyObject* item =
        Py_BuildValue("(KKO)", static_cast<unsigned long long>(block.kept_at[i].line),
                      static_cast<unsigned long long>(block.kept_at[i].column), text.get());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

bool read_kind(PyObject* object, StreamKind& kind) {
  const char* text = PyUnicode_Check(object) ? PyUnicode_AsUTF8(object) : nullptr;
  if (text == nullptr) {
    // A str that has no UTF-8 form, such as one with a lone surrogate, has already raised its own
    // exception, which is kept. Only an object that is not a str gets the TypeError.
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_TypeError, "_split_documents() needs a kind as a str");
    }
    return false;
  }
  const std::string_view name(text);
  if (name == "values") {
    kind = StreamKind::Values;
  } else if (name == "lines") {
    kind = StreamKind::Lines;
  } else if (name == "records") {
    kind = StreamKind::Records;
  } else {
    PyErr_Format(PyExc_ValueError,
                 "_split_documents() kind must be 'values', 'lines' or 'records', not %R", object);
    return false;
  }
  return true;
}

// The spans of _split_documents: pairs of native 64-bit offsets, each
// within data.
bool read_spans(PyObject* object, size_t data_size, std::vector<DocumentSpan>& spans) {
  const char kBadSpans[] = "_process_documents() needs the spans _split_documents() gave";
  // Each span takes 16 bytes, so 48 bytes are 3 spans and 40 bytes are refused.
  if (!PyBytes_Check(object) || PyBytes_GET_SIZE(object) % (2 * sizeof(uint64_t)) != 0) {
    PyErr_SetString(PyExc_TypeError, kBadSpans);
    return false;
  }
  const size_t count = static_cast<size_t>(PyBytes_GET_SIZE(object)) / (2 * sizeof(uint64_t));
  spans.resize(count);
  const char* bytes = PyBytes_AS_STRING(object);
  for (size_t i = 0; i < count; ++i) {
    uint64_t pair[2];
    // Copied rather than read through a cast pointer, as the bytes are char data and not uint64_t
    // objects.
    std::memcpy(pair, bytes + i * sizeof pair, sizeof pair);
    // run_documents takes substrings by these offsets unchecked, so begin <= end <= size has to
    // hold for each pair from here on. An empty span passes.
    if (pair[0] > pair[1] || pair[1] > data_size) {
      PyErr_SetString(PyExc_ValueError, kBadSpans);
      return false;
    }
    spans[i] = DocumentSpan{static_cast<size_t>(pair[0]), static_cast<size_t>(pair[1])};
  }
  return true;
}

// The inverse of read_spans: begin and end of each span in native byte order, so the bytes have
// meaning only on the machine that made them. The object is created uninitialised and filled
// before it is handed out.
PyObject* spans_bytes(const std::vector<DocumentSpan>& spans) {
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(
      nullptr, static_cast<Py_ssize_t>(spans.size() * 2 * sizeof(uint64_t))));
  if (!bytes) return nullptr;
  char* out = PyBytes_AS_STRING(bytes.get());
  for (size_t i = 0; i < spans.size(); ++i) {
    const uint64_t pair[2] = {spans[i].begin, spans[i].end};
    std::memcpy(out + i * sizeof pair, pair, sizeof pair);
  }
  return bytes.release();
}

bool read_origin(PyObject* object, TextOrigin& origin) {
  const char kBadOrigin[] = "_process_documents() needs an origin (line, column, offset)";
  unsigned long long fields[3];
  if (!PyTuple_Check(object) ||
      !PyArg_ParseTuple(object, "KKK", &fields[0], &fields[1], &fields[2])) {
    // PyArg_ParseTuple sets its own exception for a wrong length or item type; this one is for an
    // object that is not a tuple.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_TypeError, kBadOrigin);
    return false;
  }
  if (fields[0] == 0 || fields[1] == 0) {
    PyErr_SetString(PyExc_ValueError, kBadOrigin);
    return false;
  }
  origin = TextOrigin{fields[0], fields[1], fields[2]};
  return true;
}

}  // namespace

PyObject* split_documents(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, "_split_documents() takes exactly 4 arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  // `data` points into this buffer, so it has to outlive all use of the view; its destructor lets
  // go on every return.
  HeldBuffer buffer;
  if (!buffer.hold(args[0])) return nullptr;
  const std::string_view data = buffer.bytes();
  StreamState state;
  if (!read_state(args[1], data.size(), state)) return nullptr;
  // This may call the object's __bool__, which is Python code, but the held buffer keeps data in
  // place meanwhile. A result of -1 means that call raised.
  const int final = PyObject_IsTrue(args[2]);
  if (final < 0) return nullptr;
  StreamKind kind;
  if (!read_kind(args[3], kind)) return nullptr;
  // No Python object is touched meanwhile; a C++ exception is carried out
  // and thrown again with the interpreter lock held, for the guard.
  SplitBlock block;
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS try { block = split_block(data, state, final != 0, kind); } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS if (failure) std::rethrow_exception(failure);
  PyRef spans = PyRef::steal(spans_bytes(block.spans));
  if (!spans) return nullptr;
  PyRef next_state = PyRef::steal(state_tuple(block.state));
  if (!next_state) return nullptr;
  PyRef fault = block.fault ? PyRef::steal(placed_tuple(*block.fault)) : PyRef::borrow(Py_None);
  if (!fault) return nullptr;
  // The format code O takes a reference of its own for the tuple, so the PyRefs can drop theirs on
  // return.
  return Py_BuildValue("(OnOO)", spans.get(), static_cast<Py_ssize_t>(block.consumed),
                       next_state.get(), fault.get());
}

PyObject* process_documents(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_Format(PyExc_TypeError, "_process_documents() takes exactly 6 arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  PyObject* processor = args[0];
  // Has to come before config_cell, which is used on the object as a Plyfold instance.
  if (!PyObject_TypeCheck(processor, plyfold_type())) {
    PyErr_SetString(PyExc_TypeError, "_process_documents() needs a Plyfold object");
    return nullptr;
  }
  HeldBuffer buffer;
  if (!buffer.hold(args[1])) return nullptr;
  const std::string_view data = buffer.bytes();
  std::vector<DocumentSpan> spans;
  if (!read_spans(args[2], data.size(), spans)) return nullptr;
  TextOrigin origin;
  if (!read_origin(args[3], origin)) return nullptr;
  const int skip_bad = PyObject_IsTrue(args[4]);
  if (skip_bad < 0) return nullptr;
  const int keep = PyObject_IsTrue(args[5]);
  if (keep < 0) return nullptr;

  std::optional<Result<RunOutcome>> outcome = config_cell(processor).run_released<RunOutcome>(
      data.size(), [&](const Config& config, const CancelFlag* cancel) -> Result<RunOutcome> {
        return run_documents(config, cancel, data, spans, origin, skip_bad != 0, keep != 0);
      });
  // Two kinds of failure are told apart: with no outcome the exception is already set, whereas an
  // outcome holding an error still has to be turned into one.
  if (!outcome) return nullptr;
  if (!outcome->ok()) {
    raise_core_error("Failed to process JSON stream: ", outcome->error());
    return nullptr;
  }
  const RunOutcome& block = outcome->value();
  PyRef output = PyRef::steal(
      keep != 0 ? kept_list(data, block)
                : PyBytes_FromStringAndSize(block.joined.data(),
                                            static_cast<Py_ssize_t>(block.joined.size())));
  if (!output) return nullptr;
  // Bad documents go back as data and raise nothing, even without skip_bad, so the caller decides
  // how to report them.
  PyRef failures = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(block.failures.size())));
  if (!failures) return nullptr;
  for (size_t i = 0; i < block.failures.size(); ++i) {
    PyObject* item = placed_tuple(block.failures[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(failures.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return Py_BuildValue("(OnO)", output.get(), static_cast<Py_ssize_t>(block.count), failures.get());
}

}  // namespace plyfold::python
