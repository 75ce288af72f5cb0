// Conversion between Python objects and JSON text through orjson and json.
//
// The codecs (orjson.dumps with OPT_NON_STR_KEYS, json.dumps, orjson.loads,
// json.loads) are looked up once per process on first use; a failed lookup
// (orjson missing, say) is raised to the caller and retried next time.
// Dumping tries orjson first and falls back to json; loading does the same,
// except that texts holding a run of 19 or more digits go straight to json,
// whose integers have no size limit. Float NaN, Infinity and -Infinity are
// written as null by every path. Only ordinary errors (Exception) make a
// codec fall back; KeyboardInterrupt and the like propagate as they are.
#pragma once

#include <Python.h>

#include <string_view>

#include "python/py_ref.h"

namespace plyfold::python {

// JSON text produced by a codec; `text` points into `owner` (bytes or str).
struct JsonText {
  PyRef owner;
  std::string_view text;
  // Every integer in text fits 64 bits: the fast encoder wrote it, which
  // refuses larger ones.
  bool integers_fit = false;
};

// Serialises obj. Returns false with the codec's exception set (or ValueError
// for output that is not UTF-8).
bool python_to_json_text(PyObject* obj, JsonText& out);

// Parses JSON text into a new Python object; nullptr with an exception set.
// integers_fit vouches that every integer in text fits 64 bits, which spares
// the look for longer ones that the fast decoder would read as floats.
PyObject* json_text_to_python(std::string_view text, bool integers_fit = false);

// Pauses the cyclic garbage collector for its lifetime (and restores it only
// if it was on), while a result of many objects is built: every allocation
// counts toward the collector's trigger, so a large result sets off full
// collections that walk every object already made (and the caller's own),
// again and again. The objects made under a pause (the values a JSON text
// decodes to, a table's cells) form no cycles, and nothing the collector
// could free is made there.
class CollectorPause {
 public:
  // pause false: no pause (for a caller that decides at run time).
  explicit CollectorPause(bool pause = true) : paused_(pause && PyGC_Disable() == 1) {}
  ~CollectorPause() { resume(); }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

  // Ends the pause before the end of the scope (before the interpreter lock
  // is released, say, so that other threads never run paused).
  void resume() {
    if (paused_) PyGC_Enable();
    paused_ = false;
  }

 private:
  bool paused_;  // the collector was on, and this turned it off
};

}  // namespace plyfold::python
