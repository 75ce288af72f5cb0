/*
 * Turns the Arrow stream a Python object exports into JSON rows held in one text buffer with row
 * end offsets. The object's export method yields a capsule, the stream struct is moved out of it,
 * read without the interpreter lock, released with the lock held again, and its rows are appended
 * to the caller's. A second entry point runs the same path and copies each row into a Python list.
 * Failures travel as a false or null return with a Python exception set.
 */
#include "python/arrow_rows.h"

#include <optional>
#include <string>
#include <utility>

#include "arrow/c_data.h"
#include "python/boundary.h"
#include "python/exceptions.h"
#include "python/py_ref.h"
#include "python/released_run.h"

namespace plyfold::python {

namespace {

constexpr const char kCapsuleName[] = "arrow_array_stream";

// The type's qualified name, for messages.
std::string type_name(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return name == nullptr ? std::string("object") : std::string(name);
}

}  // namespace

bool arrow_stream_rows(PyObject* obj, arrow::JsonRows& out) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) {
    // Only a missing attribute gets the message below; whatever else the lookup raised stays set
    // and goes up unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_plyfold_error("Failed to read the Arrow stream: a " + type_name(obj) +
                        " has no __arrow_c_stream__ method (a pandas, polars or pyarrow table "
                        "has one)");
    return false;
  }
  PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!capsule) {
    rewrap_ordinary_error("Failed to read the Arrow stream: __arrow_c_stream__() raised ");
    return false;
  }
  // This check also turns down objects that are not capsules, and sets no exception itself, so the
  // message is raised here.
  if (!PyCapsule_IsValid(capsule.get(), kCapsuleName)) {
    raise_plyfold_error("Failed to read the Arrow stream: __arrow_c_stream__() of a " +
                        type_name(obj) + " returned a " + type_name(capsule.get()) +
                        ", not a capsule named \"arrow_array_stream\"");
    return false;
  }
  auto* held = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
  if (held == nullptr) return false;
  if (held->release == nullptr) {
    raise_plyfold_error("Failed to read the Arrow stream: the capsule's stream was already read");
    return false;
  }
  // Moved out: the capsule's struct is left released, and this function
  // releases the stream itself on every path.
  ArrowArrayStream stream = *held;
  held->release = nullptr;
  // Read with the interpreter lock released, stopped by Ctrl-C within a few
  // thousand cells (released_run.h).
  std::optional<Result<arrow::JsonRows>> rows;
  CancelFlag cancel;
  const bool done = run_released([&] { rows.emplace(arrow::stream_to_json_rows(stream, &cancel)); },
                                 cancel, "an Arrow stream was read");
  // A producer's release may touch its Python objects: under the lock.
  stream.release(&stream);
  // Tested only after the release above, so a run that was stopped gives its stream back too.
  if (!done) return false;
  if (!rows->ok()) {
    raise_core_error("Failed to read the Arrow stream: ", rows->error());
    return false;
  }
  arrow::JsonRows& read = rows->value();
  // With nothing to keep, the new rows' buffers are taken over instead of copied.
  if (out.size() == 0) {
    out = std::move(read);
    return true;
  }
  // Row ends are offsets into the text, so the old length must be taken before appending. With 10
  // bytes already held, new ends 4 and 9 become 14 and 19.
  const size_t base = out.text.size();
  out.text += read.text;
  out.ends.reserve(out.ends.size() + read.ends.size());
  for (size_t end : read.ends) out.ends.push_back(base + end);
  return true;
}

namespace {

PyObject* arrow_json_rows_body(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "_arrow_json_rows(obj) takes one argument");
    return nullptr;
  }
  arrow::JsonRows rows;
  if (!arrow_stream_rows(args[0], rows)) return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* str = text_to_str(rows.row(i));
    if (str == nullptr) return nullptr;
    // The list takes over the reference to str, so it is not dropped here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str);
  }
  return list.release();
}

}  // namespace

PyObject* arrow_json_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return call_guarded<PyObject*>(nullptr, [&] { return arrow_json_rows_body(args, nargs); });
}

}  // namespace plyfold::python
