// Tabular inputs: DataFrame and Series objects of pandas, polars, pyarrow,
// pyspark and of any library that follows their conventions.
//
// execute() asks classify_input about every input whose type is not exactly
// str, dict or list; a DataFrame or Series goes to execute_tabular, which
// turns it into a batch of JSON texts (one per row or item), runs the batch
// and rebuilds the result in the input's library. The wide-table path
// (normalise.h) reuses the classification, the row and item extraction and
// the expansion of JSON-string columns.
#pragma once

#include <Python.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "python/documents.h"
#include "python/py_ref.h"

namespace plyfold::python {

enum class InputKind { Other, DataFrame, Series };
enum class TabularLibrary { Pandas, Polars, Pyarrow, Pyspark, Generic };

struct InputClass {
  InputKind kind = InputKind::Other;
  TabularLibrary library = TabularLibrary::Generic;
};

// Returns false with the exception met while inspecting `input`.
bool classify_input(PyObject* input, InputClass& out);

// The name plyfold._frames knows a library by ("pandas", "polars",
// "pyarrow", "pyspark"); nullptr for a generic one.
const char* library_name(TabularLibrary library);

// plyfold._frames, imported once per process: a borrowed reference, or
// nullptr with the import's exception set.
PyObject* frames_module();

// A DataFrame's rows as JSON texts, appended to `rows`. False with an
// exception set.
bool dataframe_to_rows(PyObject* frame, TabularLibrary library, TextRows& rows);

// A Series as a Python list: a new reference, or nullptr with an exception.
PyObject* series_to_list(PyObject* series, TabularLibrary library);

// Expands the string columns whose sampled values all hold JSON objects or
// arrays, rewriting the rows that change. False with an exception set (a
// warning turned into an error, for instance).
bool expand_json_string_columns(TextRows& rows);

// A pyarrow Table of `rows` rows and no column, from the Table class: a new
// reference, or nullptr with an exception set. pyarrow's constructors make
// no rows without a column to count them.
PyObject* pyarrow_table_without_columns(PyObject* table_class, Py_ssize_t rows);

// execute() on a DataFrame or a Series: the Python result, or nullptr with an
// exception set.
PyObject* execute_tabular(PyObject* self, PyObject* input, const InputClass& input_class);

}  // namespace plyfold::python
