// plyfold._plyfold._process_documents: a block of a stream of documents run
// as one batch, for the plyfold command.
#pragma once

#include <Python.h>

namespace plyfold::python {

// _process_documents(processor, data, state, final, kind, skip_bad, keep, /)
//     -> (output, count, consumed, state, failures, fault)
//
// `data` (any bytes-like object) is the input from where the last call's
// `consumed` ended: what that call left, then the next bytes read. `state`
// is the state that call returned (None at the start of an input), `final`
// says data reaches the end of the input. `kind` is how the input holds its
// documents (tape/document_stream.h): "values" (JSON texts one after
// another), "lines" (one per line, blank lines skipped) or "records" (the
// elements of one array, data holding the whole input: before the final
// call nothing is consumed).
//
// With the interpreter lock released, the documents are cut, each checked
// to be UTF-8 and run as one batch, and the results joined (each followed by
// "\n"), so a block costs no Python object per document. Returns:
// - output: the joined results (bytes), or with keep a list of
//   (line, column, text) of the good documents instead (their results are
//   not kept);
// - count: the number of documents in output;
// - consumed: the bytes of data the next call does not need (the caller
//   drops them and passes the rest with the next bytes after it);
// - state: to pass to the next call;
// - failures: (line, column, message) of each bad document, in input order:
//   the line and column of its first byte in the input, and its error's
//   display text with the place of the fault in the input too. Without
//   skip_bad only the first bad document is listed and output is empty;
// - fault: None, or (line, column, message) of a fault of the input as a
//   whole (a "records" input that is not one array), which no document
//   stands for.
// A failure of the whole run (cancelled, the pool) raises PlyfoldError.
PyObject* process_documents(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace plyfold::python
