/*
 * Builds a new list of JSON texts, one per cell and in the same order, and gives up at the first
 * cell that fails, with the interpreter lock held throughout because cells are Python objects.
 */
#include "python/frame_cells.h"

#include <string>

#include "python/codecs.h"
#include "python/exceptions.h"
#include "python/py_ref.h"

namespace plyfold::python {

PyObject* json_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyList_Check(args[0]) || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_json_cells(cells: list, column: str)");
    return nullptr;
  }
  PyObject* cells = args[0];
  const Py_ssize_t count = PyList_GET_SIZE(cells);
  // The slots start out null and a list with null slots can be freed, so each early return below
  // simply drops the half-filled list.
  PyRef out = PyRef::steal(PyList_New(count));
  if (!out) return nullptr;
  for (Py_ssize_t row = 0; row < count; ++row) {
    // The encoder may run Python code (a default= hook, __str__ of a key),
    // which may shrink the list: read each cell afresh, and hold it.
    if (row >= PyList_GET_SIZE(cells)) {
      PyErr_SetString(PyExc_RuntimeError, "the list of cells changed while it was encoded");
      return nullptr;
    }
    if (!check_signals()) return nullptr;
    PyRef cell = PyRef::borrow(PyList_GET_ITEM(cells, row));
    if (cell.get() == Py_None) {
      // PyList_SET_ITEM takes over a reference, so the slot is given one of its own to None.
      PyList_SET_ITEM(out.get(), row, PyRef::borrow(Py_None).release());
      continue;
    }
    JsonText text;
    if (!python_to_json_text(cell.get(), text)) {
      const char* column = PyUnicode_AsUTF8(args[1]);
      if (column == nullptr) return nullptr;
      // Rows count from 0: a failure in the third cell says "row 2".
      rewrap_ordinary_error("Column \"" + std::string(column) + "\", row " + std::to_string(row) +
                            ": the value has no JSON text: ");
      return nullptr;
    }
    PyObject* str =
        PyUnicode_FromStringAndSize(text.text.data(), static_cast<Py_ssize_t>(text.text.size()));
    if (str == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), row, str);
  }
  return out.release();
}

}  // namespace plyfold::python
