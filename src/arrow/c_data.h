// The Arrow C data interface and C stream interface: the structs a producer
// hands over and the flags of a schema, laid out as the interface's ABI fixes
// them. Any other copy of these declarations guards itself with the same
// macros, so whichever comes first is used and the second is skipped.
//
// Ownership as the interface defines it: whoever holds a struct whose
// release is not NULL owns it and calls release once when done; release sets
// it to NULL. A struct is moved by copying its bytes and setting the source's
// release to NULL. Children and dictionaries belong to their parent and are
// released with it.
#pragma once

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  // The type's format string ("l", "+s", "tsu:UTC", ...), the field's name
  // (may be NULL) and its metadata (may be NULL).
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  // Set for a dictionary-encoded field: the dictionary's value type, while
  // format gives the index type.
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  // Logical length, nulls among them (-1: not computed), and the offset of
  // the first logical element in the buffers.
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Each returns 0 or an errno-style code. get_schema fills out with the
  // stream's schema; get_next fills out with the next array, or marks the
  // end of the stream by an array whose release is NULL. get_last_error
  // describes the last failure (NULL when it cannot), valid until the next
  // call on the stream.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

#ifdef __cplusplus
}
#endif
