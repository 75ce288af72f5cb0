// Wide-table columns as Arrow arrays (arrow/table_export.h), handed out
// through the Arrow PyCapsule interface, so that any library imports them:
// a column store's, and for the tests flattened rows read into one.
#pragma once

#include <Python.h>

#include "table/column_store.h"

namespace plyfold::python {

// The ArrowTable object (as below) of a finished store, exported with the
// interpreter lock released and Ctrl-C watched as below; the store is
// consumed (arrow/table_export.h). nullptr with PlyfoldError (a CoreError of
// the export), MemoryError or the signal handler's exception set.
PyObject* arrow_table_of_store(table::ColumnStore& store);

// _arrow_table_of_rows(texts: list[str], /) -> object. Reads each text (a
// flattened row, a JSON object) into a column store and exports the store,
// both with the interpreter lock released (on the main thread a helper
// thread does the work while this one runs signal handlers; one that raises
// cancels it), and returns an object whose __arrow_c_array__(
// requested_schema=None) gives the ("arrow_schema", "arrow_array") capsule
// pair once; a requested schema is not followed, as the interface allows.
// A second call raises PlyfoldError; each capsule's destructor releases a
// struct its consumer did not take, and so does the object for a pair never
// asked for. PlyfoldError for a text that is not a str or has no UTF-8
// form, a row that is not a JSON object (named by its index), and every
// CoreError of the export. Guarded: no C++ exception leaves it (boundary.h).
PyObject* arrow_table_of_rows(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace plyfold::python
