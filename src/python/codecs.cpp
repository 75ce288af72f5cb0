#include "python/codecs.h"

#include <atomic>
#include <mutex>

#include "python/exceptions.h"
#include "python/process_once.h"
#include "tape/json_text.h"

namespace plyfold::python {
namespace {

struct PythonCodecs {
  PyObject* fast_dumps;
  PyObject* fast_dumps_options;
  PyObject* standard_dumps;
  PyObject* standard_dumps_options;  // allow_nan=False
  PyObject* null_non_finite_dumps;
  PyObject* fast_loads;
  PyObject* standard_loads;
};

// The last resort for objects that neither orjson nor the strict json.dumps
// takes: json's own encoder with floats written through a hook, so that NaN
// and the infinities become null exactly as orjson writes them. json.dumps
// itself offers only NaN/Infinity (not JSON) or an error, and its C encoder
// has no float hook, so this runs json's pure-Python encoder; it is reached
// only by documents that hold both a non-finite float and something orjson
// refuses (an integer beyond 64 bits, typically).
constexpr const char* kNullNonFiniteSource = R"PY(
import json as _json
import math as _math
from json import encoder as _encoder

class _NullNonFiniteEncoder(_json.JSONEncoder):
    def iterencode(self, o, _one_shot=False):
        def floatstr(value, _repr=float.__repr__, _finite=_math.isfinite):
            return _repr(value) if _finite(value) else "null"

        quote = _encoder.encode_basestring_ascii if self.ensure_ascii else _encoder.encode_basestring
        markers = {} if self.check_circular else None
        return _encoder._make_iterencode(
            markers, self.default, quote, self.indent, floatstr, self.key_separator,
            self.item_separator, self.sort_keys, self.skipkeys, _one_shot)(o, 0)

dumps = _NullNonFiniteEncoder().encode
)PY";

// Runs kNullNonFiniteSource in a fresh namespace and returns its `dumps`.
PyObject* create_null_non_finite_dumps() {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return nullptr;
  }
  PyRef code = PyRef::steal(
      Py_CompileString(kNullNonFiniteSource, "<plyfold null-non-finite encoder>", Py_file_input));
  if (!code) return nullptr;
  PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return nullptr;
  PyObject* dumps = PyDict_GetItemString(globals.get(), "dumps");  // borrowed
  if (dumps == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "null-non-finite encoder did not define dumps");
    return nullptr;
  }
  return Py_NewRef(dumps);
}

std::atomic<PythonCodecs*> codecs_slot{nullptr};
std::mutex codecs_guard;

// Builds the codec record; its references live as long as the process.
PythonCodecs* create_codecs() {
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  PyRef standard_dumps = PyRef::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!standard_dumps) return nullptr;
  PyRef standard_loads = PyRef::steal(PyObject_GetAttrString(json.get(), "loads"));
  if (!standard_loads) return nullptr;
  PyRef standard_options = PyRef::steal(Py_BuildValue("{s:O}", "allow_nan", Py_False));
  if (!standard_options) return nullptr;
  PyRef null_non_finite = PyRef::steal(create_null_non_finite_dumps());
  if (!null_non_finite) return nullptr;
  PyRef orjson = PyRef::steal(PyImport_ImportModule("orjson"));
  if (!orjson) return nullptr;
  PyRef option = PyRef::steal(PyObject_GetAttrString(orjson.get(), "OPT_NON_STR_KEYS"));
  if (!option) return nullptr;
  PyRef options = PyRef::steal(PyDict_New());
  if (!options || PyDict_SetItemString(options.get(), "option", option.get()) < 0) return nullptr;
  PyRef fast_dumps = PyRef::steal(PyObject_GetAttrString(orjson.get(), "dumps"));
  if (!fast_dumps) return nullptr;
  PyRef fast_loads = PyRef::steal(PyObject_GetAttrString(orjson.get(), "loads"));
  if (!fast_loads) return nullptr;
  auto* codecs = new (std::nothrow)
      PythonCodecs{fast_dumps.release(),       options.release(),         standard_dumps.release(),
                   standard_options.release(), null_non_finite.release(), fast_loads.release(),
                   standard_loads.release()};
  if (codecs == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  return codecs;
}

const PythonCodecs* python_codecs() {
  return get_or_create(codecs_slot, codecs_guard, create_codecs);
}

// ValueError naming the decoding error of invalid serializer output.
void raise_non_utf8(std::string_view bytes) {
  PyRef decoded = PyRef::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
  std::string detail = "invalid UTF-8";
  if (!decoded) {
    PyRef value_ref = take_exception_value();
    PyRef text = value_ref ? PyRef::steal(PyObject_Str(value_ref.get())) : PyRef();
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) detail = utf8;
    PyErr_Clear();
  }
  PyErr_Format(PyExc_ValueError, "JSON serializer produced non-UTF-8 output: %s", detail.c_str());
}

// Takes a codec's result (bytes or str) as the JSON text. Bytes are checked
// to be UTF-8 unless `utf8_bytes` vouches for them: orjson writes nothing
// else (it refuses a str holding a surrogate, the only text without a UTF-8
// form), and checking its output on the thread that holds the interpreter
// lock would cost a pass over every serialised document.
bool take_codec_output(PyRef result, JsonText& out, bool utf8_bytes = false) {
  if (PyBytes_Check(result.get())) {
    std::string_view bytes(PyBytes_AS_STRING(result.get()),
                           static_cast<size_t>(PyBytes_GET_SIZE(result.get())));
    if (!utf8_bytes && !is_valid_utf8(bytes)) {
      raise_non_utf8(bytes);
      return false;
    }
    out.text = bytes;
    out.owner = std::move(result);
    return true;
  }
  if (PyUnicode_Check(result.get())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(result.get(), &size);
    if (data == nullptr) return false;
    out.text = std::string_view(data, static_cast<size_t>(size));
    out.owner = std::move(result);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "JSON serializer returned %s instead of bytes or str",
               Py_TYPE(result.get())->tp_name);
  return false;
}

}  // namespace

bool python_to_json_text(PyObject* obj, JsonText& out) {
  const PythonCodecs* codecs = python_codecs();
  if (codecs == nullptr) return false;
  PyRef args = PyRef::steal(PyTuple_Pack(1, obj));
  if (!args) return false;
  // orjson writes NaN and the infinities as null; the strict json.dumps
  // refuses them (ValueError) and the last resort writes null too, so a
  // document's non-finite floats come out the same whichever codec took it.
  //
  // orjson refuses keys that are not str unless told to write them as
  // json.dumps does, and that option makes every dict about 40% slower to
  // write. So it is asked for only when the plain call fails: a str key is
  // written the same either way.
  PyRef result = PyRef::steal(PyObject_Call(codecs->fast_dumps, args.get(), nullptr));
  if (!result) {
    if (!clear_ordinary_error()) return false;
    result =
        PyRef::steal(PyObject_Call(codecs->fast_dumps, args.get(), codecs->fast_dumps_options));
  }
  if (result) {
    out.integers_fit = true;
    return take_codec_output(std::move(result), out, /*utf8_bytes=*/true);
  }
  if (!clear_ordinary_error()) return false;
  result = PyRef::steal(
      PyObject_Call(codecs->standard_dumps, args.get(), codecs->standard_dumps_options));
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyErr_Clear();
    result = PyRef::steal(PyObject_CallOneArg(codecs->null_non_finite_dumps, obj));
    if (!result) return false;
  }
  return take_codec_output(std::move(result), out);
}

PyObject* json_text_to_python(std::string_view text, bool integers_fit) {
  const PythonCodecs* codecs = python_codecs();
  if (codecs == nullptr) return nullptr;
  if (integers_fit || !has_long_digit_run(text)) {
    // The fast decoder reads the UTF-8 bytes in place: no str is built and
    // encoded back. It keeps no reference to them after it returns.
    PyRef view = PyRef::steal(PyMemoryView_FromMemory(
        const_cast<char*>(text.data()), static_cast<Py_ssize_t>(text.size()), PyBUF_READ));
    if (!view) return nullptr;
    PyObject* value = PyObject_CallOneArg(codecs->fast_loads, view.get());
    if (value != nullptr) return value;
    if (!clear_ordinary_error()) return nullptr;
  }
  PyRef str = PyRef::steal(text_to_str(text));
  if (!str) return nullptr;
  return PyObject_CallOneArg(codecs->standard_loads, str.get());
}

}  // namespace plyfold::python
