#include "python/table_export.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_data.h"
#include "arrow/table_export.h"
#include "python/arguments.h"
#include "python/boundary.h"
#include "python/codecs.h"
#include "python/exceptions.h"
#include "python/process_once.h"
#include "python/py_ref.h"
#include "python/released_run.h"
#include "table/column_store.h"

namespace plyfold::python {
namespace {

constexpr const char kSchemaCapsule[] = "arrow_schema";
constexpr const char kArrayCapsule[] = "arrow_array";

// The exported table until __arrow_c_array__ hands it out: both structs
// released (release NULL) from then on. tp_alloc zero-fills, so an object
// that never received a table holds released structs.
struct ArrowTableObject {
  PyObject_HEAD ArrowSchema schema;
  ArrowArray array;
};

ArrowTableObject& table_of(PyObject* self) { return *reinterpret_cast<ArrowTableObject*>(self); }

std::atomic<PyTypeObject*> type_slot{nullptr};
std::mutex type_guard;

void release_table(ArrowSchema& schema, ArrowArray& array) noexcept {
  if (schema.release != nullptr) schema.release(&schema);
  if (array.release != nullptr) array.release(&array);
}

void table_dealloc(PyObject* self) {
  ArrowTableObject& table = table_of(self);
  release_table(table.schema, table.array);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The interface's rule for a capsule's destructor: a struct its consumer
// did not move out is released here.
template <class Struct, const char* Name>
void release_capsule(PyObject* capsule) {
  auto* held = static_cast<Struct*>(PyCapsule_GetPointer(capsule, Name));
  if (held == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (held->release != nullptr) held->release(held);
  delete held;
}

// A capsule holding `held` (still released): the capsule owns it from here
// on, even when this fails.
template <class Struct>
PyObject* struct_capsule(std::unique_ptr<Struct> held, const char* name,
                         PyCapsule_Destructor destructor) {
  PyObject* capsule = PyCapsule_New(held.get(), name, destructor);
  if (capsule != nullptr) held.release();
  return capsule;
}

PyObject* c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const ParameterList parameters{"__arrow_c_array__()", {"requested_schema"}, 0};
  PyObject* values[kMaxParameters];
  if (!parse_arguments(parameters, args, nargs, kwnames, values)) return nullptr;
  ArrowTableObject& table = table_of(self);
  if (table.array.release == nullptr || table.schema.release == nullptr) {
    raise_plyfold_error(
        "The Arrow table was already handed out: __arrow_c_array__() gives it once");
    return nullptr;
  }
  PyRef schema_capsule =
      PyRef::steal(struct_capsule(std::make_unique<ArrowSchema>(), kSchemaCapsule,
                                  release_capsule<ArrowSchema, kSchemaCapsule>));
  if (!schema_capsule) return nullptr;
  PyRef array_capsule = PyRef::steal(struct_capsule(std::make_unique<ArrowArray>(), kArrayCapsule,
                                                    release_capsule<ArrowArray, kArrayCapsule>));
  if (!array_capsule) return nullptr;
  PyRef pair = PyRef::steal(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
  if (!pair) return nullptr;
  // Moved, as the interface moves a struct: copied, the source released.
  auto* schema =
      static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule.get(), kSchemaCapsule));
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_capsule.get(), kArrayCapsule));
  *schema = table.schema;
  table.schema.release = nullptr;
  *array = table.array;
  table.array.release = nullptr;
  return pair.release();
}

PyMethodDef kMethods[] = {
    {"__arrow_c_array__", method_entry<c_array>(), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
     "The table as a pair of PyCapsules (\"arrow_schema\", \"arrow_array\"): a struct\n"
     "array of one child per column. Given once; a requested schema is not followed.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("A wide table's columns, exported once through the Arrow "
                                  "PyCapsule interface.")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "plyfold._plyfold.ArrowTable",
    sizeof(ArrowTableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

PyTypeObject* arrow_table_type() {
  return get_or_create(type_slot, type_guard,
                       [] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec)); });
}

// Raises the error of a row the store could not read, as the JSON codec
// reading it reports it.
void raise_unread_row(size_t index, const std::string& text) {
  const std::string row = std::to_string(index);
  PyRef decoded = PyRef::steal(json_text_to_python(text));
  if (!decoded) {
    rewrap_ordinary_error("Failed to parse row " + row + ": ");
  } else if (!PyDict_Check(decoded.get())) {
    raise_plyfold_error("Row " + row + " is not a JSON object");
  } else {
    raise_internal_fault("row " + row + " could not be read into the table");
  }
}

// The rows' texts, copied out of the list (the copy is what the store
// reader takes). False with an exception set.
bool take_rows(PyObject* list, std::vector<std::string>& rows) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  rows.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(list); ++i) {
    // Held: a large str is encoded without the interpreter lock, while
    // another thread may change the list.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    OwnedText text;
    switch (try_take_text(item.get(), text)) {
      case TextTake::Taken: rows.emplace_back(text.text()); break;
      case TextTake::Failed: return false;
      case TextTake::NotText:
        raise_plyfold_error("Row " + std::to_string(i) + " is not a str with a UTF-8 form (a " +
                            std::string(Py_TYPE(item.get())->tp_name) + ")");
        return false;
    }
  }
  return true;
}

// The ArrowTable of a finished store's export (new reference), or nullptr
// with the error set: nothing leaks on any path.
PyObject* table_object(std::optional<Result<bool>>& exported, ArrowSchema& schema,
                       ArrowArray& array) {
  if (!exported->ok()) {
    raise_core_error("Failed to export the table: ", exported->error());
    return nullptr;
  }
  PyTypeObject* type = arrow_table_type();
  PyObject* self = type == nullptr ? nullptr : type->tp_alloc(type, 0);
  if (self == nullptr) {
    release_table(schema, array);
    return nullptr;
  }
  table_of(self).schema = schema;
  table_of(self).array = array;
  return self;
}

PyObject* arrow_table_of_rows_body(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1 || !PyList_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_arrow_table_of_rows(texts) takes one list of str");
    return nullptr;
  }
  std::vector<std::string> rows;
  if (!take_rows(args[0], rows)) return nullptr;

  table::ColumnStore store;
  ArrowSchema schema{};
  ArrowArray array{};
  std::optional<size_t> unread;
  std::optional<Result<bool>> exported;
  CancelFlag cancel;
  auto work = [&] {
    unread = table::read_rows(store, rows, std::nullopt);
    if (unread) return;
    store.finish();
    exported.emplace(arrow::export_table(store, schema, array, &cancel));
  };
  if (!run_released(work, cancel, "a table was exported")) {
    release_table(schema, array);
    return nullptr;
  }
  if (unread) {
    raise_unread_row(*unread, rows[*unread]);
    return nullptr;
  }
  return table_object(exported, schema, array);
}

}  // namespace

PyObject* arrow_table_of_store(table::ColumnStore& store) {
  ArrowSchema schema{};
  ArrowArray array{};
  std::optional<Result<bool>> exported;
  CancelFlag cancel;
  if (!run_released([&] { exported.emplace(arrow::export_table(store, schema, array, &cancel)); },
                    cancel, "a table was exported")) {
    release_table(schema, array);
    return nullptr;
  }
  return table_object(exported, schema, array);
}

PyObject* arrow_table_of_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return call_guarded<PyObject*>(nullptr, [&] { return arrow_table_of_rows_body(args, nargs); });
}

}  // namespace plyfold::python
