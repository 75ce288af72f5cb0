// The extension module plyfold: multi-phase initialisation with a single
// execution step that publishes the classes, the exception and the three
// text attributes, each also listed in __all__.
#include <Python.h>

#include <string>

#include "python/arrow_rows.h"
#include "python/boundary.h"
#include "python/exceptions.h"
#include "python/frame_cells.h"
#include "python/json_output_type.h"
#include "python/lines.h"
#include "python/plyfold_type.h"
#include "python/py_ref.h"
#include "python/table_export.h"

namespace plyfold::python {
namespace {

constexpr const char kVersion[] = "0.9.16";
constexpr const char kAuthor[] = "The plyfold developers";
constexpr const char kDescription[] =
    "Python bindings for Plyfold - Unified JSON manipulation library with advanced collision "
    "handling and filtering";

// The module's __all__ list, created empty when the module has none yet.
PyObject* all_list(PyObject* module) {
  // Both lookups give borrowed references, and so does this function on either path: callers must
  // not release the list. PyDict_GetItemString reports a missing key as null without setting an
  // exception, so null here simply means the list has to be made.
  PyObject* dict = PyModule_GetDict(module);
  PyObject* existing = PyDict_GetItemString(dict, "__all__");
  if (existing != nullptr) return existing;
  PyRef created = PyRef::steal(PyList_New(0));
  if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return nullptr;
  // The pointer stays valid after `created` drops its reference, because PyDict_SetItemString took
  // one of its own.
  return created.get();  // the module dict keeps it alive
}

// Sets module.<name> = value and appends name to __all__. Takes a borrowed
// value; false with an exception set.
bool publish(PyObject* module, const char* name, PyObject* value) {
  // A caller can pass the result of a failed lookup straight in: the exception that lookup set
  // stays pending and becomes the reason the import fails.
  if (value == nullptr) return false;
  PyObject* all = all_list(module);
  if (all == nullptr) return false;
  // PyModule_AddObjectRef takes its own reference whether it succeeds or fails, so the caller's is
  // untouched.
  if (PyModule_AddObjectRef(module, name, value) < 0) return false;
  PyRef name_text = PyRef::steal(PyUnicode_FromString(name));
  return name_text && PyList_Append(all, name_text.get()) == 0;
}

// The temporary str is released on return; by then the module holds its own reference. Text that
// is not valid UTF-8 yields no str, and nothing is published.
bool publish_text(PyObject* module, const char* name, const char* text) {
  PyRef value = PyRef::steal(PyUnicode_FromString(text));
  return value && publish(module, name, value.get());
}

PyObject* exception_type_for_import() {
  PyObject* type = plyfold_error_type();
  if (type != nullptr) return type;
  std::string message = "Failed to initialize new exception type.: ";
  // The pending exception's text has to be read before raise_internal_fault sets the error that
  // replaces it.
  message += take_exception_text();
  raise_internal_fault(message);
  return nullptr;
}

int exec_module(PyObject* module) {
  return call_guarded<int>(-1, [module] {
    // The && chain stops at the first failure, so no later step runs with an exception pending.
    // Its order is also the order of the names in a new __all__: Plyfold first, __description__
    // last.
    bool done = publish(module, "Plyfold", reinterpret_cast<PyObject*>(plyfold_type())) &&
                publish(module, "JsonOutput", reinterpret_cast<PyObject*>(json_output_type())) &&
                publish(module, "PlyfoldError", exception_type_for_import()) &&
                publish_text(module, "__version__", kVersion) &&
                publish_text(module, "__author__", kAuthor) &&
                publish_text(module, "__description__", kDescription);
    // An exec slot reports success as 0 and failure as -1 with an exception set; the import then
    // fails with that exception.
    return done ? 0 : -1;
  });
}

// kFunctions casts this through void*, so the compiler cannot check the signature: it must stay
// the METH_FASTCALL one, a borrowed argument array and its length.
PyObject* guarded_split_documents(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return call_guarded<PyObject*>(nullptr, [&] { return split_documents(module, args, nargs); });
}

PyObject* guarded_process_documents(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return call_guarded<PyObject*>(nullptr, [&] { return process_documents(module, args, nargs); });
}

PyObject* guarded_json_cells(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return call_guarded<PyObject*>(nullptr, [&] { return json_cells(module, args, nargs); });
}

// Private helpers of the package's pure-Python parts.
PyMethodDef kFunctions[] = {
    {"_split_documents",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded_split_documents)), METH_FASTCALL,
     "Cuts the documents out of a block of a stream: (spans, consumed, state, fault); for the "
     "plyfold command."},
    {"_process_documents",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded_process_documents)),
     METH_FASTCALL,
     "Runs the documents of a block as one batch: (output, count, failures); for the plyfold "
     "command."},
    {"_json_cells", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded_json_cells)),
     METH_FASTCALL,
     "The JSON texts of a pandas object column's cells (None stays None); for plyfold._frames."},
    {"_arrow_json_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(arrow_json_rows)),
     METH_FASTCALL, "The JSON rows of an object's Arrow C stream (__arrow_c_stream__)."},
    {"_arrow_table_of_rows",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(arrow_table_of_rows)), METH_FASTCALL,
     "Flattened rows as a wide table's Arrow columns, behind __arrow_c_array__; for the tests."},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter walks this array up to the {0, nullptr} entry, so new slots go before it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// plyfold._plyfold: the package plyfold re-exports everything public.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "plyfold._plyfold",
    "Python module definition",
    0,
    kFunctions,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace plyfold::python

// The name is PyInit_ plus the module's last name part, _plyfold, hence the double underscore. It
// returns the definition, not a module: the import machinery creates the module and then runs
// exec_module.
PyMODINIT_FUNC PyInit__plyfold(void) { return PyModuleDef_Init(&plyfold::python::kModule); }
