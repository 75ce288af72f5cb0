// The documents of one call as JSON texts, ready for a batch run.
//
// Every input shape (a str, a dict, a list of either, the rows of a
// DataFrame, the items of a Series) is turned into texts that stay valid
// while the interpreter lock is released: each text is a view into a Python
// object the call owns, or into a string it wrote itself.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/py_ref.h"
#include "tape/recycled_buffers.h"

namespace plyfold::python {

// The texts, in order. A text is a view into what the rows keep: a str's
// text in `strs` (with whatever owns it, OwnedText), a Python object held in
// `owners` (a str of line-delimited JSON, or a codec's bytes or str), a
// string of `rewritten` (rows written anew; a deque, so earlier views stay
// valid as it grows), or the buffer of a pending str. `is_text` is filled by
// append_list_documents only: per text, whether its item was a str (true) or
// a dict (false), which decides the Python type of that item's result.
//
// With `defer_encoding` set, a str item that has to be encoded is not
// encoded while the items are read: its text stays empty and its units wait
// in `pending` (which keeps the str, and the buffer its UTF-8 goes to,
// allocated while reading so that a MemoryError is raised in item order)
// until encode_pending writes them, on the pool and without the interpreter
// lock. Whether it encodes at all is still decided while reading, so errors
// come in item order as before.
//
// The rows are made and destroyed with the interpreter lock held, on one
// thread; other threads only read the texts meanwhile.
struct TextRows {
  struct Pending {
    size_t index;  // into texts
    PyRef str;     // keeps the units alive
    StrUnits units;
    ByteBuffer utf8;  // units.utf8_length bytes, written by encode_pending
  };

  std::vector<OwnedText> strs;
  std::vector<PyRef> owners;
  std::deque<std::string> rewritten;
  std::vector<std::string_view> texts;
  std::vector<bool> is_text;
  bool defer_encoding = false;
  std::vector<Pending> pending;

  // Appends the view of `text` and keeps `text` for as long as the rows (kept
  // first: no view is ever left without its owner).
  void append_str(OwnedText text) {
    strs.push_back(std::move(text));
    texts.push_back(strs.back().text());
  }
};

// Writes the UTF-8 of every pending text and points its view there; in
// parallel inside the pool of num_threads when there are at least
// parallel_threshold of them. Touches no Python object: it runs with the
// interpreter lock released, while the owners keep the strs alive.
void encode_pending(TextRows& rows, std::optional<uint64_t> num_threads,
                    uint64_t parallel_threshold);

// What a list path says about its items.
struct ItemMessages {
  // PlyfoldError prefix when a dict item cannot be serialised.
  std::string_view dict_failure;
  // ValueError text for an item that is neither a str nor a dict.
  const char* wrong_item;
};

// Appends one item of a list: a str (subclasses included) as its own UTF-8
// text, a dict (or subclass) as its serialisation; anything else is the
// ValueError of `messages`. False with an exception set (MemoryError when a
// str's UTF-8 has no room).
bool append_list_item(PyObject* item, const ItemMessages& messages, TextRows& rows);

// Appends the items of `list` in order: a str (subclasses included) as its
// own UTF-8 text, a dict (or subclass) as its serialisation. The length is
// read again before each item, since a dict's serialisation may run Python
// code that shrinks the list, and never grows past its first value. Pending
// signals are honoured between items. False with an exception set.
bool append_list_documents(PyObject* list, const ItemMessages& messages, TextRows& rows);

}  // namespace plyfold::python
