// Cutting a stream of JSON texts into its documents.
//
// A stream holds JSON values one after another, with any whitespace or none
// between them: {"a":1}{"b":2}, one per line, pretty-printed ones in a row,
// bare scalars (1 2 "x"). The splitter does not check the grammar. It finds
// where each top-level value ends from strings (with their escapes), bracket
// depth, and for a bare scalar the run of bytes that are neither whitespace,
// structural characters nor quotes; the engines then read each document
// strictly and report its faults. So whatever the bytes, every one of them
// (but whitespace between documents) ends up in a document: `{"a":1} xyz` is
// `{"a":1}` and `xyz`, a '}', ']', ',' or ':' between documents is a document
// of its own, and an unclosed document runs to the end of the input.
//
// The bytes come in blocks. A scan stops at the end of what it was given with
// its state (the depth, inside a string, an escape pending, inside a bare
// run); the caller keeps the bytes from the start of the unfinished document
// on, appends the next block and scans again, which goes on where the last
// scan stopped. So a document of any size is read once, whatever the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "errors/core_error.h"

namespace plyfold {

// A document: bytes [begin, end) of the buffer it was found in.
struct DocumentSpan {
  size_t begin;
  size_t end;
};

// Where a scan of a buffer stopped. A default one is the start of an input.
struct DocumentScan {
  uint64_t scanned = 0;  // bytes of the buffer read already
  uint64_t depth = 0;    // brackets open in the unfinished document
  bool begun = false;    // past the start of the input, where a byte order mark may stand
  bool pending = false;  // an unfinished document begins at byte 0 of the buffer
  bool in_string = false;
  bool escaped = false;  // inside a string, right after a backslash
  bool in_bare = false;  // inside a bare scalar
};

// Appends the documents of data that end in it to out, in order, and returns
// how many bytes of data the next scan does not need: the bytes before the
// unfinished document, or all of them. The caller drops those and hands the
// next scan the rest with more bytes after it; scan then counts from the new
// start. data begins with what the last scan left, so scan.scanned <=
// data.size(). With final (the end of the input), an unfinished document is
// a document too, and everything is consumed. A UTF-8 byte order mark at the
// very start of the input is skipped.
//
// Reads 64-byte blocks by their masks (tape/byte_blocks.h); a block with a
// backslash outside a string, which the masks would misread, is read a byte
// at a time.
size_t split_documents(std::string_view data, bool final, DocumentScan& scan,
                       std::vector<DocumentSpan>& out);

// The same a byte at a time: the reference the tests hold it to.
size_t split_documents_bytewise(std::string_view data, bool final, DocumentScan& scan,
                                std::vector<DocumentSpan>& out);

// The lines of data: each line that is not only whitespace is a document,
// without its line feed. Returns the bytes up to the last line feed (all with
// final), as split_documents does; scan only remembers how far the search
// for a line feed has gone.
size_t split_lines(std::string_view data, bool final, DocumentScan& scan,
                   std::vector<DocumentSpan>& out);

// The elements of the one array that text holds, whole: each a document as
// split_documents cuts them, found between the array's commas. The array's
// own grammar is checked (an element between two commas, nothing but
// whitespace after its ']'), and a fault of it is an E004 error with its
// place; the elements are left to the engines.
std::optional<CoreError> split_array_elements(std::string_view text,
                                              std::vector<DocumentSpan>& out);

// The place of the byte after text, when text begins at from.
TextOrigin place_after(const TextOrigin& from, std::string_view text);

}  // namespace plyfold
