// The wide table of execute(normalise=True): every document flattened, one
// row per document and one column per flattened key, built by pandas,
// polars, pyarrow or pyspark.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/tabular_input.h"

namespace plyfold::python {

// execute(input, normalise=True, target=...): the wide DataFrame, or nullptr
// with an exception set.
PyObject* execute_normalised(PyObject* self, PyObject* input,
                             std::optional<std::string_view> target);

// The table of `library` (pandas, polars or pyarrow) over flattened
// result texts (JSON objects), typed and handed over as a wide table is:
// every column from all rows. `source`, when given, is the input frame's
// Arrow table: a result column that carries one of its columns through
// unchanged (same name, same values) takes that column, in its own type
// (plyfold._frames.frame_of_arrow). Used for the frames of those libraries
// given to execute() in flatten mode. A new reference, or nullptr with an
// exception set (a row that is not an object is named).
PyObject* table_of_flat_results(const std::vector<std::string>& results, TabularLibrary library,
                                PyObject* source = nullptr);

// A Spark DataFrame over flattened result texts: the active session, the
// column table and the Spark builder, as for target="pyspark". Used for
// pyspark DataFrames given to execute() without normalise. A new reference,
// or nullptr with an exception set.
PyObject* spark_dataframe_from_results(const std::vector<std::string>& results);

}  // namespace plyfold::python
