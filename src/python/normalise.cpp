#include "python/normalise.h"

#include "python/exceptions.h"

namespace plyfold::python {

PyObject* execute_normalised(PyObject* /*self*/, PyObject* /*input*/,
                             std::optional<std::string_view> /*target*/) {
  raise_plyfold_error("normalise=True is not available in this build");
  return nullptr;
}

PyObject* spark_dataframe_from_results(const std::vector<std::string>& /*results*/) {
  raise_plyfold_error("pyspark DataFrames are not available in this build");
  return nullptr;
}

}  // namespace plyfold::python
