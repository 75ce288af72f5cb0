// plyfold._plyfold._split_documents and _process_documents: a stream of
// documents cut into blocks and each block run as one batch, for the plyfold
// command.
#pragma once

#include <Python.h>

namespace plyfold::python {

// _split_documents(data, state, final, kind, /) -> (spans, consumed, state, fault)
//
// Cuts the documents out of `data` (any bytes-like object): the input from
// where the last call's `consumed` ended, that is what that call left and
// the next bytes read. `state` is the state that call returned (None at the
// start of an input), `final` says data reaches the end of the input. `kind`
// is how the input holds its documents (tape/document_stream.h): "values"
// (JSON texts one after another), "lines" (one per line, blank lines
// skipped) or "records" (the elements of one array; data holds the whole
// input, and before the final call nothing is consumed). Needs no processor
// and holds no lock of one, so the next block is cut while the last one
// runs. Returns:
// - spans: the documents that end in data, as bytes for _process_documents;
// - consumed: the bytes of data the next call does not need (the caller
//   drops them, keeps the rest for the next call and runs data[:consumed]);
// - state: to pass to the next call; its last three fields are the line,
//   column and byte offset in the input of data[consumed];
// - fault: None, or (line, column, message) of a fault of the input as a
//   whole (a "records" input that is not one array), which no document
//   stands for.
PyObject* split_documents(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// _process_documents(processor, data, spans, origin, skip_bad, keep, /)
//     -> (output, count, failures)
//
// Runs the documents `spans` found in `data`, whose first byte lies at
// `origin` (line, column, byte offset) in the input. With the interpreter
// lock released each document is checked to be UTF-8 and run, as one batch,
// and the results joined (each followed by "\n"), so a block costs no
// Python object per document. Returns:
// - output: the joined results (bytes), or with keep a list of
//   (line, column, text) of the good documents instead (their results are
//   not kept);
// - count: the number of documents in output;
// - failures: (line, column, message) of each bad document, in input order:
//   the line and column of its first byte in the input, and its error's
//   display text with the place of the fault in the input too. Without
//   skip_bad only the first bad document is listed and output is empty.
// A failure of the whole run (cancelled, the pool) raises PlyfoldError.
PyObject* process_documents(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace plyfold::python
