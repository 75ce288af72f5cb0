// The module's exception types and the helpers that raise them.
//
// PlyfoldError (an Exception) carries every error of the processing core and
// the failed conversions between Python objects and JSON text. InternalFault
// (a BaseException, so that `except Exception` does not swallow it) reports a
// broken internal assumption, such as a C++ exception reaching the module's
// boundary. Both types are created once per process and shared.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/core_error.h"
#include "python/py_ref.h"

namespace plyfold::python {

inline constexpr std::string_view kPoisonedLockMessage =
    "internal config lock poisoned: poisoned lock: another task failed inside";

// Borrowed references to the process-wide types; nullptr with an exception set
// when the interpreter refuses to create them.
PyObject* plyfold_error_type();
PyObject* internal_fault_type();

// Each sets a Python exception; callers then return nullptr (or -1).
void raise_plyfold_error(std::string_view message);
void raise_core_error(std::string_view prefix, const CoreError& error);
void raise_internal_fault(std::string_view message);
void raise_poisoned_lock();

// Takes the pending exception off the interpreter and returns its value
// (normalised; empty when none was set).
PyRef take_exception_value();

// Text of the pending Python exception, "<type qualname>: <str(exc)>", which is
// cleared. Used where a Python failure is embedded in another message.
std::string take_exception_text();

// Ordinary errors are instances of Exception. Every other exception
// (KeyboardInterrupt, SystemExit, GeneratorExit, InternalFault) reaches the
// caller as it was raised: no fallback swallows it, and no message wraps it
// into a PlyfoldError that a caller's `except Exception` would then catch.

// Clears the pending exception when it is ordinary, so that a fallback may
// run; false, with the exception kept, when it is not.
bool clear_ordinary_error();
// Replaces a pending ordinary error by PlyfoldError `message`.
void replace_ordinary_error(std::string_view message);
// Replaces a pending ordinary error by PlyfoldError "<prefix><type>: <str>".
void rewrap_ordinary_error(std::string_view prefix);

// Lets pending signal handlers run, from a loop that holds the interpreter
// lock and calls only C code (the codecs, library methods implemented in C),
// which never runs them itself. Called once per item: when no signal is
// pending it costs one atomic load, and an item may take milliseconds (a
// large dict), so a coarser stride would delay Ctrl-C. False with the
// handler's exception set.
bool check_signals();

// How a large text may be converted between UTF-8 and a str: by the calling
// thread alone (the default), or cut in two at a character and converted on
// the pool of num_threads (as a run's num_threads), both halves at once.
struct TextThreads {
  bool split = false;
  std::optional<uint64_t> num_threads;
};

// Whether a text of `size` bytes (or units) is converted in two halves: at
// least `above`, and threads allow two.
bool splits_text(size_t size, size_t above, const TextThreads& threads);

// Makes a Python str from UTF-8 (nullptr with an exception set on failure).
PyObject* text_to_str(std::string_view text, const TextThreads& threads = {});

// The same for a result text that nothing reads afterwards: a large one is
// handed back to the system a piece at a time as the str fills, so the text
// and the str are not both whole in memory at the end of a call. text is
// left empty on every path.
PyObject* text_to_str_freeing(std::string& text, const TextThreads& threads = {});

}  // namespace plyfold::python
