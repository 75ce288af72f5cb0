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
#include <thread>
#include <utility>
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

// A str's text as UTF-8 together with what keeps it alive, which cannot be
// parted from it: the str itself (its ASCII data, or the UTF-8 form it
// caches), a bytes object, or a buffer recycled by its thread. text() is
// valid, at the same address, for as long as the OwnedText lives, across
// moves too, so a container of texts keeps the OwnedText and reads its view
// as long as it does; an empty OwnedText reads "". The interpreter lock must
// be held when one that owns a Python object is destroyed or assigned to.
//
// A buffer taken from the thread's recycled ones (recycled_buffers.h) goes
// back to them when the OwnedText is destroyed on the thread that took it,
// and only then: until then nothing else on that thread (a signal handler's
// call, say) can be handed it. Destroyed on any other thread it is freed
// instead: that thread's own slots would take it without harm to either
// thread, but a worker of the pool would keep it for good, and a thread
// that is exiting may have destroyed its slots already.
class OwnedText {
 public:
  OwnedText() = default;
  OwnedText(OwnedText&& other) noexcept
      : object_(std::move(other.object_)),
        buffer_(std::move(other.buffer_)),
        recycle_on_(std::exchange(other.recycle_on_, std::thread::id())),
        text_(std::exchange(other.text_, std::string_view())) {}
  OwnedText& operator=(OwnedText&& other) noexcept {
    if (this != &other) {
      release_buffer();
      object_ = std::move(other.object_);
      buffer_ = std::move(other.buffer_);
      recycle_on_ = std::exchange(other.recycle_on_, std::thread::id());
      text_ = std::exchange(other.text_, std::string_view());
    }
    return *this;
  }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  ~OwnedText() { release_buffer(); }

  // `text` lies in the data of `str`, which is kept (a new reference).
  static OwnedText in_str(PyObject* str, std::string_view text) {
    OwnedText owned;
    owned.object_ = PyRef::borrow(str);
    owned.text_ = text;
    return owned;
  }
  // The whole content of `bytes`, which is kept.
  static OwnedText of_bytes(PyRef bytes) {
    OwnedText owned;
    owned.text_ = std::string_view(PyBytes_AS_STRING(bytes.get()),
                                   static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    owned.object_ = std::move(bytes);
    return owned;
  }
  // The first `length` bytes of `buffer`, taken from this thread's recycled
  // buffers by take_byte_buffer; it goes back to them (see above).
  static OwnedText of_recycled(ByteBuffer buffer, size_t length) {
    OwnedText owned;
    owned.text_ = std::string_view(buffer.data(), length);
    owned.buffer_ = std::move(buffer);
    owned.recycle_on_ = std::this_thread::get_id();
    return owned;
  }

  std::string_view text() const { return text_; }

 private:
  void release_buffer() noexcept {
    if (recycle_on_ != std::thread::id() && recycle_on_ == std::this_thread::get_id()) {
      recycle_byte_buffer(buffer_);
    }
    buffer_ = ByteBuffer();  // freed, when it was not recycled
    recycle_on_ = std::thread::id();
  }

  PyRef object_;
  ByteBuffer buffer_;
  std::thread::id recycle_on_;  // the thread that took buffer_; none when it is empty
  std::string_view text_;
};

// A str whose UTF-8 form must be written: its code units, as the str keeps
// them, and (once utf8_length_of_units has run) the exact UTF-8 length.
struct StrUnits {
  const void* units = nullptr;
  int width = 1;
  size_t count = 0;
  size_t utf8_length = 0;
};

enum class StrReading { NotText, Ready, NeedsEncoding, Failed };

// How value reads as UTF-8. Ready: an ASCII str, or one that already holds
// its UTF-8 form, read in place (`ready` keeps the str). NeedsEncoding: any
// other str (`units`, valid while the str lives; utf8_length not yet known,
// and a surrogate, which has no UTF-8 form, not yet ruled out). NotText: not
// a str, no exception set. Failed: a str that could not be read (a legacy
// str's MemoryError), with the exception set.
StrReading read_str(PyObject* value, OwnedText& ready, StrUnits& units);

// Writes the UTF-8 form of units into out (units.utf8_length bytes).
void encode_str_units(const StrUnits& units, char* out);

// Encodes units (utf8_length known) into a new bytes object, which `out`
// keeps. False with MemoryError set when it cannot be allocated.
bool encode_str(const StrUnits& units, OwnedText& out);

// What try_take_text made of a value. NotText: not a str, or a str with no
// UTF-8 form (a lone surrogate); no exception is set, and the caller goes on
// to the value's other readings. Failed: the text could not be made (no
// memory for its copy), with the exception set, which the caller raises as
// it is: a MemoryError is never a value of the wrong type.
enum class TextTake { Taken, NotText, Failed };

// Takes the value as UTF-8 text into `out` if it is a str that encodes. A
// str that needs encoding is encoded into a copy that `out` owns (a buffer
// recycled by this thread, or a bytes object when the copy is larger than a
// recycled buffer may be): the C API's reader would instead attach a UTF-8
// copy to the str for the rest of its life, doubling what a large document
// costs to keep. Large texts are encoded without the interpreter lock, in
// two parts at once where threads allow. `out` is left empty unless Taken.
[[nodiscard]] TextTake try_take_text(PyObject* value, OwnedText& out,
                                     const TextThreads& threads = {});

}  // namespace plyfold::python
