// The cells of a pandas object column as JSON texts, for the Arrow table
// that stands for the frame (see plyfold/_frames.py).
#pragma once

#include <Python.h>

namespace plyfold::python {

// _json_cells(cells: list, column: str) -> list[str | None]: each cell's
// JSON text, written by the encoder of dicts and lists (codecs.h), and None
// for a None cell (the caller passes its missing cells as None). A cell
// that cannot be encoded raises PlyfoldError naming the column and the row
// (its place in the list, as the frame counts rows); an exception that is not
// an ordinary error (KeyboardInterrupt) goes up as it is.
PyObject* json_cells(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace plyfold::python
