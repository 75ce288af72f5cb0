#include "python/arguments.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/pool.h"
#include "python/process_once.h"
#include "python/py_ref.h"
#include "tape/utf8_text.h"

namespace plyfold::python {
namespace {

// collections.abc.Sequence once sequence_abc has looked it up; null until then.
std::atomic<PyObject*> sequence_abc_slot{nullptr};
std::mutex sequence_abc_guard;

const char* plural_verb(Py_ssize_t count) { return count == 1 ? "was" : "were"; }

// Words the limit as one number when nothing is optional and as a range otherwise: with three
// names, one of them required, and four arguments given, it reads "takes from 1 to 3 positional
// arguments but 4 were given".
void raise_too_many_positional(const ParameterList& parameters, Py_ssize_t given) {
  size_t count = parameters.names.size();
  if (parameters.required == count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 parameters.full_name, count, given, plural_verb(given));
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 parameters.full_name, parameters.required, count, given, plural_verb(given));
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else {
        // With three names, i = 1 adds ", " and i = 2, the last, adds ", and ".
        text += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// Must run after all placing is done, since a keyword may still fill a required slot. It collects
// all the gaps first, so that one message names them together.
bool check_required(const ParameterList& parameters, PyObject** values) {
  std::vector<const char*> missing;
  size_t index = 0;
  for (const char* name : parameters.names) {
    // Required parameters come first in names, so comparing the index with the count is enough to
    // tell them from optional ones.
    if (index < parameters.required && values[index] == nullptr) missing.push_back(name);
    ++index;
  }
  if (missing.empty()) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", parameters.full_name,
               missing.size(), missing.size() == 1 ? "argument" : "arguments",
               quoted_name_list(missing).c_str());
  return false;
}

// Places one keyword argument; false with a TypeError for an unknown name or a
// parameter that already has a value.
bool place_keyword(const ParameterList& parameters, PyObject* name, PyObject* value,
                   PyObject** values) {
  size_t index = 0;
  for (const char* candidate : parameters.names) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, candidate) == 0) {
      // A filled slot means the parameter was already given, by position or by an earlier keyword.
      if (values[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     parameters.full_name, candidate);
        return false;
      }
      values[index] = value;
      return true;
    }
    ++index;
  }
  // %S formats str(name), so a key that is not a str, which matches no candidate above, can still
  // be shown.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", parameters.full_name,
               name);
  return false;
}

bool place_positional(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs,
                      PyObject** values) {
  // Callers pass an uninitialized array, and nullptr is what later steps take to mean "omitted",
  // so the slots are cleared before anything can fail or be placed.
  for (size_t i = 0; i < parameters.names.size(); ++i) values[i] = nullptr;
  if (static_cast<size_t>(nargs) > parameters.names.size()) {
    raise_too_many_positional(parameters, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  return true;
}

// Adds "while processing '<parameter>'" to the pending exception.
void attach_note(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Takes the exception out of the thread state, because the Python calls below must not run with
  // one pending.
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value need not be an exception instance yet; add_note needs one to be called on.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", parameter));
    PyRef done =
        note ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : PyRef();
    if (!done) PyErr_Clear();  // keep the conversion's own error
  }
  // Gives all three references back to the interpreter, so none of them is released here.
  PyErr_Restore(type, value, traceback);
}

// Leaves an exception set on each path: if the type's name cannot be read, that lookup's own error
// stays pending.
void raise_wrong_type(PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

// numpy's scalar boolean: a type named bool_ or bool whose module is numpy.
bool is_numpy_bool(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  PyRef module =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  // __module__ can be set to any object, hence the str check before the comparison.
  return PyUnicode_Check(module.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Python has exactly two bool objects, so comparing identities covers them. The ints 1 and 0 are
// refused: 1 gives "'int' object is not an instance of 'bool'".
bool bool_value(PyObject* value, bool& out) {
  if (value == Py_True || value == Py_False) {
    out = value == Py_True;
    return true;
  }
  if (value != Py_None && is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    // A negative result means the truth test itself raised; that exception is kept.
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  raise_wrong_type(value, "bool");
  return false;
}

// The view points into UTF-8 data held by the str, so it is valid only while the str lives. A str
// with a surrogate has no such data and fails with the encoder's exception.
bool text_value(PyObject* value, std::string_view& out) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool count_value(PyObject* value, uint64_t& out) {
  // Accepts an int or an object with __index__; a float such as 2.0 raises TypeError here.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return false;
  unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // The error value equals 2^64 - 1, which is also a valid count, so only a pending exception
  // marks a failure. Negative or larger numbers end here with OverflowError.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = number;
  return true;
}

PyObject* sequence_abc() {
  return get_or_create(sequence_abc_slot, sequence_abc_guard, []() -> PyObject* {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "Sequence");
  });
}

// 1 for a sequence, 0 for anything else, -1 with an exception set.
int is_sequence(PyObject* value) {
  // The cheap check comes first; the abstract class is consulted only for types that do not offer
  // the C sequence protocol.
  if (PySequence_Check(value)) return 1;
  PyObject* abc = sequence_abc();
  if (abc == nullptr) return -1;
  return PyObject_IsInstance(value, abc);
}

bool text_list_value(PyObject* value, TextList& out) {
  // A str is itself a sequence of strs: without this test "abc" would become the list "a", "b",
  // "c".
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "a str cannot be taken as a list of strings; pass a list or tuple of str");
    return false;
  }
  int sequence = is_sequence(value);
  if (sequence < 0) return false;
  if (sequence == 0) {
    raise_wrong_type(value, "Sequence");
    return false;
  }
  Py_ssize_t size = PySequence_Size(value);
  // An object can pass the sequence check and still have no length; the exception from the size
  // call is then kept.
  if (size < 0) return false;
  TextList items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    // A sequence that shrinks while it is being read fails here with its own exception.
    if (!item) return false;
    std::string_view text;
    if (!text_value(item.get(), text)) return false;
    items.emplace_back(text);
  }
  // Assigned only after each item has converted, so a failure halfway leaves out unchanged.
  out = std::move(items);
  return true;
}

template <class Convert>
bool with_note(const char* parameter, Convert&& convert) {
  // convert must leave an exception pending when it returns false, since attach_note adds to that
  // one.
  if (convert()) return true;
  attach_note(parameter);
  return false;
}

}  // namespace

bool parse_arguments(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values) {
  // The vectorcall protocol may set a flag in the top bit of the count, which has to be masked off
  // before it is used as a number.
  nargs = PyVectorcall_NARGS(nargs);
  if (!place_positional(parameters, args, nargs, values)) return false;
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    // Keyword values follow the positional ones in args, in the order of kwnames: for f(1, b=2),
    // nargs is 1 and b's value is args[1].
    if (!place_keyword(parameters, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], values)) {
      return false;
    }
  }
  return check_required(parameters, values);
}

bool parse_arguments(const ParameterList& parameters, PyObject* args, PyObject* kwargs,
                     PyObject** values) {
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  // An empty tuple has no first item to take the address of.
  PyObject* const* items = nargs == 0 ? nullptr : &PyTuple_GET_ITEM(args, 0);
  if (!place_positional(parameters, items, nargs, values)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed references, as values expects, so kwargs must stay alive and
    // unchanged while they are in use.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!place_keyword(parameters, name, value, values)) return false;
    }
  }
  return check_required(parameters, values);
}

bool convert_bool(PyObject* value, const char* parameter, bool& out) {
  return with_note(parameter, [&] { return bool_value(value, out); });
}

bool convert_text(PyObject* value, const char* parameter, std::string_view& out) {
  return with_note(parameter, [&] { return text_value(value, out); });
}

bool convert_count(PyObject* value, const char* parameter, uint64_t& out) {
  return with_note(parameter, [&] { return count_value(value, out); });
}

bool convert_text_list(PyObject* value, const char* parameter, TextList& out) {
  return with_note(parameter, [&] { return text_list_value(value, out); });
}

// Keeps "not given" apart from false: omitted or None leaves out empty, while False yields an
// optional that holds false. On failure out is empty too, because it is reset first.
bool convert_optional_bool(PyObject* value, const char* parameter, std::optional<bool>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  bool result = false;
  if (!convert_bool(value, parameter, result)) return false;
  out = result;
  return true;
}

bool convert_optional_text(PyObject* value, const char* parameter,
                           std::optional<std::string_view>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  std::string_view result;
  if (!convert_text(value, parameter, result)) return false;
  out = result;
  return true;
}

// A given 0 is stored as a value and does not count as omitted.
bool convert_optional_count(PyObject* value, const char* parameter, std::optional<uint64_t>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  uint64_t result = 0;
  if (!convert_count(value, parameter, result)) return false;
  out = result;
  return true;
}

bool convert_optional_text_list(PyObject* value, const char* parameter,
                                std::optional<TextList>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  TextList result;
  if (!convert_text_list(value, parameter, result)) return false;
  out = std::move(result);
  return true;
}

namespace {

// Strs of this many code points or more are encoded without the interpreter
// lock.
constexpr size_t kReleaseAbove = size_t{1} << 16;

}  // namespace

StrReading read_str(PyObject* value, OwnedText& ready, StrUnits& units) {
  if (!PyUnicode_Check(value)) return StrReading::NotText;
  if (PyUnicode_READY(value) < 0) return StrReading::Failed;
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
  if (PyUnicode_IS_ASCII(value)) {
    ready = OwnedText::in_str(
        value, std::string_view(static_cast<const char*>(PyUnicode_DATA(value)), length));
    return StrReading::Ready;
  }
  const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(value);
  if (compact->utf8 != nullptr) {
    ready = OwnedText::in_str(
        value, std::string_view(compact->utf8, static_cast<size_t>(compact->utf8_length)));
    return StrReading::Ready;
  }
  units.units = PyUnicode_DATA(value);
  units.width = PyUnicode_KIND(value);
  units.count = length;
  return StrReading::NeedsEncoding;
}

void encode_str_units(const StrUnits& units, char* out) {
  units_to_utf8(units.units, units.width, units.count, out);
}

namespace {

// units_to_utf8_checked, in two parts on the pool where threads allow: the
// first part's task writes it at the start of out, the second's first works
// out the first part's UTF-8 length, which is where its own part goes.
// Measuring costs about half of writing, so the first part is the larger,
// three fifths, which evens out the two tasks.
char* encode_units(const StrUnits& units, char* out, const TextThreads& threads) {
  // A worker asleep since the last run takes tens of microseconds to wake,
  // which only a larger text outlasts (measured: 2.3 MB of a str's units
  // encode slower in two parts than in one).
  constexpr size_t kSplitUnits = size_t{1} << 20;
  if (!splits_text(units.count, kSplitUnits, threads)) {
    return units_to_utf8_checked(units.units, units.width, units.count, out);
  }
  // For 1,048,576 units the first part is 209,715 * 3 = 629,145 and the second takes the remaining
  // 419,431, so rounding loses nothing.
  const size_t first = units.count / 5 * 3;
  const auto* data = static_cast<const char*>(units.units);
  // Each task writes only its own entry, so the two need no lock between them; an entry left null
  // means that part failed.
  char* ends[2] = {nullptr, nullptr};
  const auto encode = [&](size_t k) {
    if (k == 0) {
      ends[0] = units_to_utf8_checked(units.units, units.width, first, out);
      return;
    }
    size_t first_length = 0;
    if (!utf8_length_of_units(units.units, units.width, first, first_length)) return;
    // units is addressed in bytes, so the unit offset is multiplied by the width. The output
    // starts exactly where the first part's ends, so the two writes never overlap.
    ends[1] = units_to_utf8_checked(data + first * static_cast<size_t>(units.width), units.width,
                                    units.count - first, out + first_length);
  };
  if (parallel_each(threads.num_threads, 2, encode)) {  // no pool: this thread alone
    return units_to_utf8_checked(units.units, units.width, units.count, out);
  }
  // The second part ends the whole text, so its end is the result, but only if the first part was
  // written too.
  return ends[0] != nullptr ? ends[1] : nullptr;  // nullptr: a surrogate in either part
}

// Encodes units into `out` (room for utf8_capacity_of_units), without the
// interpreter lock when the str is large. The end of what was written, or
// nullptr at a surrogate.
char* encode_capacity(const StrUnits& units, char* out, const TextThreads& threads) {
  if (units.count < kReleaseAbove) {
    return units_to_utf8_checked(units.units, units.width, units.count, out);
  }
  char* end = nullptr;
  Py_BEGIN_ALLOW_THREADS end = encode_units(units, out, threads);
  Py_END_ALLOW_THREADS return end;
}

}  // namespace

TextTake try_take_text(PyObject* value, OwnedText& out, const TextThreads& threads) {
  out = OwnedText();
  StrUnits units;
  switch (read_str(value, out, units)) {
    case StrReading::NotText: return TextTake::NotText;
    case StrReading::Failed: return TextTake::Failed;
    case StrReading::Ready: return TextTake::Taken;
    case StrReading::NeedsEncoding: break;
  }
  // One pass over the units, which a large str brings in from memory once:
  // written at the widest each unit could need, then cut to what it took.
  // Up to the recycling limit that room is a buffer of this thread's, kept
  // from call to call, so its pages are not mapped afresh each time; it is
  // out's until out is destroyed.
  const size_t capacity = utf8_capacity_of_units(units.width, units.count);
  if (capacity <= kRecycledBytesLimit) {
    ByteBuffer buffer;
    try {
      buffer = take_byte_buffer(capacity);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return TextTake::Failed;
    }
    char* end = encode_capacity(units, buffer.data(), threads);
    if (end == nullptr) {  // a surrogate: the str has no UTF-8 form
      recycle_byte_buffer(buffer);
      return TextTake::NotText;
    }
    const auto length = static_cast<size_t>(end - buffer.data());
    out = OwnedText::of_recycled(std::move(buffer), length);
    return TextTake::Taken;
  }
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (bytes == nullptr) return TextTake::Failed;  // MemoryError
  char* buffer = PyBytes_AS_STRING(bytes);
  advise_huge_pages(buffer, capacity);
  char* end = encode_capacity(units, buffer, threads);
  if (end == nullptr) {  // a surrogate: the str has no UTF-8 form
    Py_DECREF(bytes);
    return TextTake::NotText;
  }
  // Shrinking reallocates in place in practice, but may fail all the same.
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(end - buffer)) < 0) {
    return TextTake::Failed;  // bytes freed, MemoryError set
  }
  out = OwnedText::of_bytes(PyRef::steal(bytes));
  return TextTake::Taken;
}

bool encode_str(const StrUnits& units, OwnedText& out) {
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(units.utf8_length)));
  if (!bytes) return false;
  char* buffer = PyBytes_AS_STRING(bytes.get());
  if (units.count >= kReleaseAbove) {
    Py_BEGIN_ALLOW_THREADS encode_str_units(units, buffer);
    Py_END_ALLOW_THREADS
  } else {
    encode_str_units(units, buffer);
  }
  out = OwnedText::of_bytes(std::move(bytes));
  return true;
}

}  // namespace plyfold::python
