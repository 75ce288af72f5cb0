#include "python/documents.h"

#include <new>
#include <string_view>
#include <utility>

#include "engine/pool.h"
#include "python/arguments.h"
#include "python/codecs.h"
#include "python/exceptions.h"
#include "tape/utf8_text.h"

namespace plyfold::python {

bool append_list_item(PyObject* item_object, const ItemMessages& messages, TextRows& rows) {
  PyRef item = PyRef::borrow(item_object);
  OwnedText text;
  StrUnits units;
  StrReading reading = read_str(item.get(), text, units);
  if (reading == StrReading::Failed) return false;
  // Whether the str encodes at all is settled here, in item order.
  if (reading == StrReading::NeedsEncoding &&
      !utf8_length_of_units(units.units, units.width, units.count, units.utf8_length)) {
    reading = StrReading::NotText;
  }
  if (reading == StrReading::NeedsEncoding && rows.defer_encoding) {
    // The buffer is taken here, with the interpreter lock, so that no room
    // fails the item as a MemoryError in its place, never the run.
    ByteBuffer utf8;
    try {
      utf8.reserve(units.utf8_length);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    rows.pending.push_back({rows.texts.size(), std::move(item), units, std::move(utf8)});
    rows.texts.emplace_back();
    rows.is_text.push_back(true);
  } else if (reading != StrReading::NotText) {
    if (reading == StrReading::NeedsEncoding && !encode_str(units, text)) return false;
    rows.append_str(std::move(text));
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
  rows.strs.reserve(rows.strs.size() + static_cast<size_t>(initial));
  rows.owners.reserve(rows.owners.size() + static_cast<size_t>(initial));
  rows.texts.reserve(expected);
  rows.is_text.reserve(expected);
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
    if (!check_signals() || !append_list_item(PyList_GET_ITEM(list, i), messages, rows)) {
      return false;
    }
  }
  return true;
}

void encode_pending(TextRows& rows, std::optional<uint64_t> num_threads,
                    uint64_t parallel_threshold) {
  auto encode = [&rows](size_t k) {
    TextRows::Pending& pending = rows.pending[k];
    encode_str_units(pending.units, pending.utf8.data());
    rows.texts[pending.index] = std::string_view(pending.utf8.data(), pending.units.utf8_length);
  };
  // A pool that cannot be built leaves the work to this thread; the run
  // that follows reports the pool's error itself.
  if (rows.pending.size() < parallel_threshold ||
      parallel_each(num_threads, rows.pending.size(), encode)) {
    for (size_t k = 0; k < rows.pending.size(); ++k) encode(k);
  }
}

}  // namespace plyfold::python
