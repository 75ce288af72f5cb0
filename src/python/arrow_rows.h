// A Python object's Arrow C stream as JSON rows (arrow/json_rows.h), for the
// frames that offer one: pandas, polars and pyarrow tables.
#pragma once

#include <Python.h>

#include "arrow/json_rows.h"

namespace plyfold::python {

// Calls obj.__arrow_c_stream__() (no requested schema), takes the stream out
// of the "arrow_array_stream" capsule as the interface asks a consumer to
// (the struct moved out, the capsule's own left released, so the capsule's
// destructor does nothing), and reads it with the interpreter lock released,
// the capsule held until the stream is released. Appends the rows to out,
// which is left as it was on failure. False with PlyfoldError set: an object
// without the method, a method that does not return such a capsule, and
// every CoreError of the reader (its message names the column and row); an
// exception of the method that is not an ordinary error goes up as it is.
bool arrow_stream_rows(PyObject* obj, arrow::JsonRows& out);

// _arrow_json_rows(obj) -> list[str]: the rows of obj's Arrow stream, for
// the tests. Guarded: no C++ exception leaves it (boundary.h).
PyObject* arrow_json_rows(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace plyfold::python
