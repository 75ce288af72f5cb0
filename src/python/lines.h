// plyfold._plyfold._process_lines: a block of newline-delimited JSON run as
// one batch, for the plyfold command.
#pragma once

#include <Python.h>

namespace plyfold::python {

// _process_lines(processor, data, /) -> (bytes, int)
//
// `data` (bytes) holds whole lines. Each line that is not only JSON white
// space is one document; the lines are found, checked to be UTF-8, run as
// one batch and their results joined (each followed by "\n") with the
// interpreter lock released, so a block costs no Python object per line.
// Returns the joined results and the number of documents.
// A failing document raises the batch's PlyfoldError (its index counts the
// documents, blank lines left out) with the document's own error as its
// __cause__; a line that is not UTF-8 raises ValueError naming its
// document index.
PyObject* process_lines(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace plyfold::python
