// The argument frame shared by every method of the module's classes.
//
// parse_arguments matches positional and keyword arguments against a
// method's parameter list and raises the same TypeError messages for
// missing, surplus, duplicated and unknown arguments in every method. The
// convert_* functions turn one argument into its C++ value; on failure they
// raise with the note "while processing '<parameter>'" attached, so the
// caller only returns.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/config.h"
#include "python/exceptions.h"
#include "python/py_ref.h"
#include "tape/recycled_buffers.h"

namespace plyfold::python {

// A method's parameters: the full name used in messages ("Plyfold.execute()"),
// the parameter names in order and how many of them are required.
struct ParameterList {
  const char* full_name;
  std::vector<const char*> names;
  size_t required;
};

// No method has more parameters than this; callers size their value arrays by it.
inline constexpr size_t kMaxParameters = 8;

// Vectorcall form. Fills values[i] with a borrowed reference to the argument
// of parameter i, or nullptr when it was omitted. Returns false with a
// TypeError set.
bool parse_arguments(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values);

// Tuple-and-dict form (constructors).
bool parse_arguments(const ParameterList& parameters, PyObject* args, PyObject* kwargs,
                     PyObject** values);

// Conversions. Each returns false with the exception and its note set.
bool convert_bool(PyObject* value, const char* parameter, bool& out);
bool convert_text(PyObject* value, const char* parameter, std::string_view& out);
bool convert_count(PyObject* value, const char* parameter, uint64_t& out);
bool convert_text_list(PyObject* value, const char* parameter, TextList& out);

// Optional forms: an omitted argument (nullptr) or None leaves `out` empty.
bool convert_optional_bool(PyObject* value, const char* parameter, std::optional<bool>& out);
bool convert_optional_text(PyObject* value, const char* parameter,
                           std::optional<std::string_view>& out);
bool convert_optional_count(PyObject* value, const char* parameter, std::optional<uint64_t>& out);
bool convert_optional_text_list(PyObject* value, const char* parameter,
                                std::optional<TextList>& out);

// A UTF-8 copy in a buffer of this thread's (recycled_buffers.h), handed
// back when the copy is done with.
class RecycledBytes {
 public:
  RecycledBytes() = default;
  explicit RecycledBytes(ByteBuffer bytes) : bytes_(std::move(bytes)) {}
  RecycledBytes(RecycledBytes&&) noexcept = default;
  RecycledBytes& operator=(RecycledBytes&& other) noexcept {
    recycle_byte_buffer(bytes_);
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~RecycledBytes() { recycle_byte_buffer(bytes_); }

 private:
  ByteBuffer bytes_;
};

// A str's text as UTF-8, and what keeps the text alive: the str itself, a
// bytes object, or a recycled buffer.
struct StrText {
  PyRef owner;
  RecycledBytes copy;
  std::string_view text;
};

// A str whose UTF-8 form must be written: its code units, as the str keeps
// them, and (once utf8_length_of_units has run) the exact UTF-8 length.
struct StrUnits {
  const void* units = nullptr;
  int width = 1;
  size_t count = 0;
  size_t utf8_length = 0;
};

enum class StrReading { NotText, Ready, NeedsEncoding };

// How value reads as UTF-8. Ready: an ASCII str, or one that already holds
// its UTF-8 form, read in place (`ready`; the owner is the str). NeedsEncoding:
// any other str (`units`, valid while the str lives; utf8_length not yet
// known, and a surrogate, which has no UTF-8 form, not yet ruled out).
// NotText: not a str. Leaves no exception set.
StrReading read_str(PyObject* value, StrText& ready, StrUnits& units);

// Writes the UTF-8 form of units into out (units.utf8_length bytes).
void encode_str_units(const StrUnits& units, char* out);

// Encodes units (utf8_length known) into a new bytes object, which becomes
// out's owner. False with MemoryError set when it cannot be allocated.
bool encode_str(const StrUnits& units, StrText& out);

// Takes the value as UTF-8 text if it is a str that encodes; returns false
// and leaves no exception set otherwise. A str that needs encoding is
// encoded into a copy owned by the call (the thread's recycled byte buffer,
// or a bytes object when the copy is larger than a recycled buffer may be):
// the C API's reader would instead attach a UTF-8 copy to the str for the
// rest of its life, doubling what a large document costs to keep. Large
// texts are encoded without the interpreter lock, in two parts at once where
// threads allow.
bool try_take_text(PyObject* value, StrText& out, const TextThreads& threads = {});

}  // namespace plyfold::python
