// The documents of one call as JSON texts, ready for a batch run.
//
// Every input shape (a str, a dict, a list of either, the rows of a
// DataFrame, the items of a Series) is turned into texts that stay valid
// while the interpreter lock is released: each text is a view into a Python
// object the call owns, or into a string it wrote itself.
#pragma once

#include <Python.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_ref.h"

namespace plyfold::python {

// The texts, in order. A text is a view into a Python object held in
// `owners` (a str item, a str of line-delimited JSON, or a codec's bytes) or
// into a string of `rewritten` (rows written anew; a deque, so earlier views
// stay valid as it grows). `is_text` is filled by append_list_documents only:
// per text, whether its item was a str (true) or a dict (false), which
// decides the Python type of that item's result.
struct TextRows {
  std::vector<PyRef> owners;
  std::deque<std::string> rewritten;
  std::vector<std::string_view> texts;
  std::vector<bool> is_text;
};

// What a list path says about its items.
struct ItemMessages {
  // PlyfoldError prefix when a dict item cannot be serialised.
  std::string_view dict_failure;
  // ValueError text for an item that is neither a str nor a dict.
  const char* wrong_item;
};

// Appends one item of a list: a str (subclasses included) as its own UTF-8
// text, a dict (or subclass) as its serialisation; anything else is the
// ValueError of `messages`. False with an exception set.
bool append_list_item(PyObject* item, const ItemMessages& messages, TextRows& rows);

// Appends the items of `list` in order: a str (subclasses included) as its
// own UTF-8 text, a dict (or subclass) as its serialisation. The length is
// read again before each item, since a dict's serialisation may run Python
// code that shrinks the list, and never grows past its first value. Pending
// signals are honoured between items. False with an exception set.
bool append_list_documents(PyObject* list, const ItemMessages& messages, TextRows& rows);

}  // namespace plyfold::python
