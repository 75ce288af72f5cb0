#include "python/documents.h"

#include "python/arguments.h"
#include "python/codecs.h"
#include "python/exceptions.h"

namespace plyfold::python {

bool append_list_item(PyObject* item_object, const ItemMessages& messages, TextRows& rows) {
  PyRef item = PyRef::borrow(item_object);
  StrText text;
  if (try_take_text(item.get(), text)) {
    rows.owners.push_back(std::move(text.owner));
    rows.texts.push_back(text.text);
    rows.is_text.push_back(true);
  } else if (PyDict_Check(item.get())) {
    JsonText json;
    if (!python_to_json_text(item.get(), json)) {
      rewrap_ordinary_error(messages.dict_failure);
      return false;
    }
    rows.owners.push_back(std::move(json.owner));
    rows.texts.push_back(json.text);
    rows.is_text.push_back(false);
  } else {
    PyErr_SetString(PyExc_ValueError, messages.wrong_item);
    return false;
  }
  return true;
}

bool append_list_documents(PyObject* list, const ItemMessages& messages, TextRows& rows) {
  const Py_ssize_t initial = PyList_GET_SIZE(list);
  const size_t expected = rows.texts.size() + static_cast<size_t>(initial);
  rows.owners.reserve(expected);
  rows.texts.reserve(expected);
  rows.is_text.reserve(expected);
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
    if (!check_signals() || !append_list_item(PyList_GET_ITEM(list, i), messages, rows)) {
      return false;
    }
  }
  return true;
}

}  // namespace plyfold::python
