#include "python/tabular_input.h"

#include "python/exceptions.h"

namespace plyfold::python {

bool classify_input(PyObject* /*input*/, InputClass& out) {
  out = InputClass{};
  return true;
}

bool dataframe_to_rows(PyObject* /*frame*/, TabularLibrary /*library*/, TextRows& /*rows*/) {
  raise_internal_fault("DataFrame input is not available in this build");
  return false;
}

PyObject* series_to_list(PyObject* /*series*/, TabularLibrary /*library*/) {
  raise_internal_fault("Series input is not available in this build");
  return nullptr;
}

bool expand_json_string_columns(TextRows& /*rows*/) { return true; }

PyObject* execute_tabular(PyObject* /*self*/, PyObject* /*input*/,
                          const InputClass& /*input_class*/) {
  raise_internal_fault("tabular input reached execute without a tabular handler");
  return nullptr;
}

}  // namespace plyfold::python
