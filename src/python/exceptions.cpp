#include "python/exceptions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "engine/pool.h"
#include "python/process_once.h"
#include "python/py_ref.h"
#include "tape/recycled_buffers.h"
#include "tape/utf8_text.h"

namespace plyfold::python {
namespace {

std::atomic<PyObject*> plyfold_error_slot{nullptr};
std::mutex plyfold_error_guard;
std::atomic<PyObject*> internal_fault_slot{nullptr};
std::mutex internal_fault_guard;

// The text of one exception value: "<qualname>: <str>".
std::string describe_exception(PyObject* value) {
  std::string text;
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
  const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = Py_TYPE(value)->tp_name;
  }
  text += name;
  text += ": ";
  PyRef rendered = PyRef::steal(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = rendered ? PyUnicode_AsUTF8AndSize(rendered.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text.append(utf8, static_cast<size_t>(size));
  }
  return text;
}

}  // namespace

PyObject* plyfold_error_type() {
  return get_or_create(plyfold_error_slot, plyfold_error_guard, [] {
    return PyErr_NewExceptionWithDoc("plyfold.PlyfoldError",
                                     "Python exception for Plyfold operations", PyExc_Exception,
                                     nullptr);
  });
}

PyObject* internal_fault_type() {
  return get_or_create(internal_fault_slot, internal_fault_guard, [] {
    return PyErr_NewExceptionWithDoc(
        "plyfold.InternalFault",
        "Raised when plyfold meets a broken internal assumption. It derives from "
        "BaseException; an object whose configuration was in use at that moment stays "
        "unusable afterwards.",
        PyExc_BaseException, nullptr);
  });
}

namespace {

// Gives back to the system the whole pages inside [begin, end), memory this
// process owns and will free without reading it again. madvise drops them at
// once (their next reader would see zeros; there is none). Only pages wholly
// inside the range go, so the allocator's own words at either edge of the
// block stay as they are. A hint: when it fails, the memory just stays until
// the block is freed.
void release_pages(const char* begin, const char* end) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// A text cut at a character into one part, or two halves that the pool
// converts at once, each measured on its own: the text is well-formed when
// both are (the cut starts a character, so no sequence spans it), its code
// points are theirs added up, and the second half's units begin where the
// first half's end.
struct TextParts {
  std::string_view part[2];
  Utf8Measure measure[2];
  size_t count = 1;

  TextParts(std::string_view text, bool halves) {
    if (!halves) {
      part[0] = text;
      return;
    }
    const size_t cut = utf8_piece_end(text, text.size() / 2);
    part[0] = text.substr(0, cut);
    part[1] = text.substr(cut);
    count = 2;
  }

  Utf8Measure whole() const {
    Utf8Measure all = measure[0];
    for (size_t k = 1; k < count; ++k) {
      all.valid = all.valid && measure[k].valid;
      all.code_points += measure[k].code_points;
      all.max_code_point = std::max(all.max_code_point, measure[k].max_code_point);
    }
    return all;
  }
  size_t first_unit(size_t k) const { return k == 0 ? 0 : measure[0].code_points; }
  void measure_part(size_t k) { measure[k] = measure_utf8(part[k]); }
};

// The size from which a result text is made into a str in two halves.
// Below it a half costs less than waking a worker for it.
constexpr size_t kSplitResultAbove = size_t{1} << 18;

// Runs body for each part, the two halves on the pool (or here, when no pool
// can be built). Without the interpreter lock.
void each_part(const TextParts& parts, const TextThreads& threads,
               const std::function<void(size_t)>& body) {
  if (parts.count == 1 || parallel_each(threads.num_threads, parts.count, body)) {
    for (size_t k = 0; k < parts.count; ++k) body(k);
  }
}

}  // namespace

bool splits_text(size_t size, size_t above, const TextThreads& threads) {
  return threads.split && size >= above && pool_thread_count(threads.num_threads) >= 2;
}

PyObject* text_to_str_freeing(std::string& text, const TextThreads& threads) {
  // Below this size the text is built whole as by text_to_str.
  constexpr size_t kFreeAbove = size_t{32} << 20;
  // Each piece widened before its pages go: large enough that madvise is
  // rare, small beside the texts that take this path.
  constexpr size_t kPiece = size_t{4} << 20;
  std::string taken = std::move(text);
  text.clear();
  if (taken.size() < kFreeAbove) {
    PyObject* str = text_to_str(taken, threads);
    recycle_text_buffer(taken);
    return str;
  }
  // Measured and filled without the interpreter lock; the new str is
  // nobody else's yet.
  TextParts parts(taken, splits_text(taken.size(), kSplitResultAbove, threads));
  PyThreadState* saved = PyEval_SaveThread();
  each_part(parts, threads, [&parts](size_t k) { parts.measure_part(k); });
  PyEval_RestoreThread(saved);
  const Utf8Measure measure = parts.whole();
  if (!measure.valid) return text_to_str(taken);  // raises the decoder's error
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points),
                                static_cast<Py_UCS4>(measure.max_code_point));
  if (str == nullptr) return nullptr;
  const int width = utf8_unit_width(measure);
  advise_huge_pages(PyUnicode_DATA(str), measure.code_points * static_cast<size_t>(width));
  const bool ascii = measure.max_code_point < 0x80;
  char* const data = static_cast<char*>(PyUnicode_DATA(str));
  saved = PyEval_SaveThread();
  each_part(parts, threads, [&](size_t k) {
    const std::string_view all = parts.part[k];
    char* units = data + parts.first_unit(k) * static_cast<size_t>(width);
    size_t begin = 0;
    while (begin < all.size()) {
      const size_t end = utf8_piece_end(all, begin + kPiece);
      const std::string_view piece = all.substr(begin, end - begin);
      if (ascii) {
        std::memcpy(units, piece.data(), piece.size());
        units += piece.size();
      } else {
        units += widen_utf8_piece(piece, width, units) * static_cast<size_t>(width);
      }
      release_pages(all.data() + begin, all.data() + end);
      begin = end;
    }
  });
  std::string().swap(taken);
  PyEval_RestoreThread(saved);
  return str;
}

PyObject* text_to_str(std::string_view text, const TextThreads& threads) {
  // The str is made in its final width at once: measured first (well-formed,
  // how many code points, the widest), then allocated, then filled. The
  // decoder of the C API instead starts narrow and copies the whole str
  // again each time a wider character turns up, which costs more than the
  // rest of a flatten on emoji-rich text. Large texts are measured and
  // filled without the interpreter lock, in two halves at once where
  // threads allow; the new str is nobody else's yet.
  constexpr size_t kReleaseAbove = size_t{1} << 16;
  const bool release = text.size() >= kReleaseAbove;
  TextParts parts(text, splits_text(text.size(), kSplitResultAbove, threads));
  const auto measure_part = [&parts](size_t k) { parts.measure_part(k); };
  if (release) {
    Py_BEGIN_ALLOW_THREADS each_part(parts, threads, measure_part);
    Py_END_ALLOW_THREADS
  } else {
    measure_part(0);
  }
  const Utf8Measure measure = parts.whole();
  if (!measure.valid) {
    // The decoder's own error, exactly as it words it.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  }
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points),
                                static_cast<Py_UCS4>(measure.max_code_point));
  if (str == nullptr) return nullptr;
  const int width = utf8_unit_width(measure);
  advise_huge_pages(PyUnicode_DATA(str), measure.code_points * static_cast<size_t>(width));
  char* const units = static_cast<char*>(PyUnicode_DATA(str));
  const auto widen_part = [&](size_t k) {
    if (parts.count == 1) {
      widen_utf8(text, measure, units);
    } else {
      widen_utf8_piece(parts.part[k], width,
                       units + parts.first_unit(k) * static_cast<size_t>(width));
    }
  };
  if (release) {
    Py_BEGIN_ALLOW_THREADS each_part(parts, threads, widen_part);
    Py_END_ALLOW_THREADS
  } else {
    widen_part(0);
  }
  return str;
}

void raise_plyfold_error(std::string_view message) {
  PyObject* type = plyfold_error_type();
  if (type == nullptr) return;
  PyRef text = PyRef::steal(text_to_str(message));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void raise_core_error(std::string_view prefix, const CoreError& error) {
  std::string message(prefix);
  message += error.display();
  raise_plyfold_error(message);
  if (!error.source) return;
  // A failed batch item: its own error becomes the __cause__, as
  // `raise ... from item_error` would make it, so that a traceback shows
  // why the item failed while the message keeps naming only its index.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* error_type = plyfold_error_type();
  PyRef text = error_type != nullptr ? PyRef::steal(text_to_str(error.source->display())) : PyRef();
  PyObject* cause = text ? PyObject_CallOneArg(error_type, text.get()) : nullptr;
  if (cause != nullptr && value != nullptr) {
    PyException_SetCause(value, cause);  // steals `cause`
  } else {
    Py_XDECREF(cause);
  }
  // Only the raised error matters: a failure to build its cause is dropped.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void raise_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;
  PyRef text = PyRef::steal(text_to_str(message));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void raise_poisoned_lock() {
  PyErr_SetString(PyExc_RuntimeError, std::string(kPoisonedLockMessage).c_str());
}

PyRef take_exception_value() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef traceback_ref = PyRef::steal(traceback);
  return PyRef::steal(value);
}

std::string take_exception_text() {
  PyRef value = take_exception_value();
  if (!value) return "SystemError: <no exception set>";
  std::string text = describe_exception(value.get());
  PyErr_Clear();
  return text;
}

bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

void replace_ordinary_error(std::string_view message) {
  if (clear_ordinary_error()) raise_plyfold_error(message);
}

void rewrap_ordinary_error(std::string_view prefix) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
  std::string message(prefix);
  message += take_exception_text();
  raise_plyfold_error(message);
}

bool check_signals() { return PyErr_CheckSignals() == 0; }

}  // namespace plyfold::python
