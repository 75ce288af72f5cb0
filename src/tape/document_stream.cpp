#include "tape/document_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tape/byte_blocks.h"

namespace plyfold {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that ends a bare scalar: whitespace, a structural character, or
// the quote that opens a string.
bool ends_bare(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
    case '"': return true;
    default: return false;
  }
}

// One scan over a buffer: the state of the caller's DocumentScan, and the
// start of the unfinished document.
class Splitter {
 public:
  Splitter(std::string_view data, DocumentScan& scan, std::vector<DocumentSpan>& out)
      : data_(data), scan_(scan), out_(out) {}

  // The bytes [from, to), one at a time.
  void bytes(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const char c = data_[i];
      if (scan_.in_string) {
        if (scan_.escaped) {
          scan_.escaped = false;
        } else if (c == '\\') {
          scan_.escaped = true;
        } else if (c == '"') {
          scan_.in_string = false;
          if (scan_.depth == 0) finish(i + 1);
        }
        continue;
      }
      if (scan_.in_bare) {
        if (!ends_bare(c)) continue;
        finish(i);  // and c is read between documents
      }
      if (scan_.depth > 0) {
        if (c == '"') {
          scan_.in_string = true;
        } else if (c == '{' || c == '[') {
          ++scan_.depth;
        } else if ((c == '}' || c == ']') && --scan_.depth == 0) {
          finish(i + 1);
        }
        continue;
      }
      if (is_space(c)) continue;
      start(i, c);
    }
  }

  // The 64 bytes at base, by their masks. False, with nothing changed, when
  // a backslash lies outside a string: the masks take every backslash to
  // escape the byte after it, which only holds inside strings (up to the
  // first backslash outside one, both readings agree).
  bool block(size_t base, const ByteBlockMasks& m) {
    uint64_t escape_carry = scan_.escaped ? 1 : 0;
    const uint64_t quotes = m.quote & ~escaped_bytes(m.backslash, escape_carry);
    const uint64_t inside = prefix_xor(quotes) ^ (scan_.in_string ? ~uint64_t{0} : 0);
    if ((m.backslash & ~inside) != 0) return false;
    // Brackets outside strings (with the colons and commas, which the loop
    // passes over), closing quotes, and the bytes that end a bare scalar.
    const uint64_t structural = m.structural & ~inside;
    const uint64_t closing = quotes & ~inside;
    const uint64_t bare_ends = m.space | m.structural | m.quote;
    // A string document (at depth 0) open from an earlier block.
    bool string_document = scan_.in_string && scan_.depth == 0;
    int bit = 0;
    while (bit < 64) {
      const uint64_t ahead = ~uint64_t{0} << bit;
      if (string_document) {
        const uint64_t close = closing & ahead;
        if (close == 0) break;
        bit = __builtin_ctzll(close) + 1;
        string_document = false;
        finish(base + static_cast<size_t>(bit));
        continue;
      }
      if (scan_.depth > 0) {
        uint64_t events = structural & ahead;
        bit = 64;
        while (events != 0) {
          const int at = __builtin_ctzll(events);
          events &= events - 1;
          const char c = data_[base + static_cast<size_t>(at)];
          if (c == '{' || c == '[') {
            ++scan_.depth;
          } else if ((c == '}' || c == ']') && --scan_.depth == 0) {
            bit = at + 1;
            finish(base + static_cast<size_t>(bit));
            break;
          }
        }
        continue;
      }
      if (scan_.in_bare) {
        const uint64_t end = bare_ends & ahead;
        if (end == 0) break;
        bit = __builtin_ctzll(end);
        finish(base + static_cast<size_t>(bit));
        continue;
      }
      const uint64_t significant = ~m.space & ahead;
      if (significant == 0) break;
      bit = __builtin_ctzll(significant);
      const char c = data_[base + static_cast<size_t>(bit)];
      start(base + static_cast<size_t>(bit), c);
      // The string's own state is in the masks; only its end is looked for.
      if (c == '"') {
        scan_.in_string = false;
        string_document = true;
      }
      ++bit;
    }
    scan_.escaped = escape_carry != 0;
    scan_.in_string = (inside >> 63) != 0;
    return true;
  }

  // At the end of the input: the unfinished document runs to it.
  void finish_input() {
    if (scan_.pending) finish(data_.size());
    scan_.depth = 0;
    scan_.in_string = false;
    scan_.escaped = false;
  }

  size_t begin() const { return begin_; }

 private:
  // c, between documents, at i: the first byte of a document.
  void start(size_t i, char c) {
    begin_ = i;
    scan_.pending = true;
    switch (c) {
      case '"': scan_.in_string = true; break;
      case '{':
      case '[': scan_.depth = 1; break;
      case '}':
      case ']':
      case ',':
      case ':': finish(i + 1); break;
      default: scan_.in_bare = true;
    }
  }

  void finish(size_t end) {
    out_.push_back(DocumentSpan{begin_, end});
    scan_.pending = false;
    scan_.in_bare = false;
  }

  std::string_view data_;
  DocumentScan& scan_;
  std::vector<DocumentSpan>& out_;
  size_t begin_ = 0;  // an unfinished document from an earlier scan begins at 0
};

// Where the scan of data starts: past a byte order mark at the start of the
// input. False when data is too short to tell yet.
bool skip_byte_order_mark(std::string_view data, bool final, DocumentScan& scan) {
  if (scan.begun) return true;
  if (data.size() < kByteOrderMark.size() && !final &&
      kByteOrderMark.substr(0, data.size()) == data) {
    return false;
  }
  scan.begun = true;
  if (data.substr(0, kByteOrderMark.size()) == kByteOrderMark) scan.scanned = kByteOrderMark.size();
  return true;
}

// What the caller may drop, and the scan told from the new start.
size_t consumed_by(const Splitter& splitter, std::string_view data, bool final,
                   DocumentScan& scan) {
  const size_t consumed = scan.pending && !final ? splitter.begin() : data.size();
  scan.scanned = data.size() - consumed;
  return consumed;
}

template <bool kMasks>
size_t split(std::string_view data, bool final, DocumentScan& scan,
             std::vector<DocumentSpan>& out) {
  if (scan.scanned > data.size()) scan.scanned = data.size();
  if (!skip_byte_order_mark(data, final, scan)) return 0;
  Splitter splitter(data, scan, out);
  size_t at = scan.scanned;
  if constexpr (kMasks) {
    constexpr size_t kChunkBlocks = 16;
    ByteBlockMasks masks[kChunkBlocks];
    while (data.size() - at >= 64) {
      const size_t blocks = std::min(kChunkBlocks, (data.size() - at) / 64);
      classify_blocks(data.data() + at, blocks, masks);
      for (size_t b = 0; b < blocks; ++b, at += 64) {
        if (!splitter.block(at, masks[b])) splitter.bytes(at, at + 64);
      }
    }
  }
  splitter.bytes(at, data.size());
  if (final) splitter.finish_input();
  return consumed_by(splitter, data, final, scan);
}

// "'c'" for a printable ASCII byte, else the byte in hexadecimal.
std::string shown_byte(char c) {
  if (c > ' ' && c < 0x7F) return std::string("'") + c + "'";
  static const char kDigits[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("byte 0x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

}  // namespace

size_t split_documents(std::string_view data, bool final, DocumentScan& scan,
                       std::vector<DocumentSpan>& out) {
  return split<true>(data, final, scan, out);
}

size_t split_documents_bytewise(std::string_view data, bool final, DocumentScan& scan,
                                std::vector<DocumentSpan>& out) {
  return split<false>(data, final, scan, out);
}

size_t split_lines(std::string_view data, bool final, DocumentScan& scan,
                   std::vector<DocumentSpan>& out) {
  scan.begun = true;
  size_t end = data.size();
  if (!final) {
    // Bytes before scan.scanned hold no line feed: the last scan looked.
    const size_t from = std::min<size_t>(scan.scanned, data.size());
    const void* found = nullptr;
    for (size_t i = data.size(); i > from && found == nullptr;) {
      --i;
      if (data[i] == '\n') found = data.data() + i;
    }
    if (found == nullptr) {
      scan.scanned = data.size();
      return 0;
    }
    end = static_cast<size_t>(static_cast<const char*>(found) - data.data()) + 1;
  }
  size_t begin = 0;
  while (begin < end) {
    const void* feed = std::memchr(data.data() + begin, '\n', end - begin);
    const size_t line_end =
        feed == nullptr ? end : static_cast<size_t>(static_cast<const char*>(feed) - data.data());
    for (size_t i = begin; i < line_end; ++i) {
      if (!is_space(data[i])) {
        out.push_back(DocumentSpan{begin, line_end});
        break;
      }
    }
    begin = line_end + 1;
  }
  scan.scanned = data.size() - end;
  return end;
}

std::optional<CoreError> split_array_elements(std::string_view text,
                                              std::vector<DocumentSpan>& out) {
  size_t open = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  while (open < text.size() && is_space(text[open])) ++open;
  if (open == text.size()) {
    return syntax_error(ErrorKind::InvalidStructure,
                        "Expected an array of records, found the end of the input", text, open);
  }
  if (text[open] != '[') {
    return syntax_error(ErrorKind::InvalidStructure,
                        "Expected an array of records, found " + shown_byte(text[open]), text,
                        open);
  }
  // The inside of the array, cut as a stream: its elements, the commas
  // between them and the closing bracket each come out as a document.
  const size_t inner = open + 1;
  DocumentScan scan;
  scan.begun = true;
  std::vector<DocumentSpan> parts;
  split_documents(text.substr(inner), true, scan, parts);
  auto is = [&](const DocumentSpan& part, char c) {
    return part.end - part.begin == 1 && text[inner + part.begin] == c;
  };
  bool after_comma = false;
  bool after_element = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const DocumentSpan& part = parts[i];
    const size_t at = inner + part.begin;
    if (is(part, ']') && !after_comma) {
      if (i + 1 < parts.size()) {
        const size_t next = inner + parts[i + 1].begin;
        return syntax_error(ErrorKind::InvalidStructure,
                            "Expected the end of the input after the array of records, found " +
                                shown_byte(text[next]),
                            text, next);
      }
      return std::nullopt;
    }
    if (is(part, ',') && after_element) {
      after_comma = true;
      after_element = false;
      continue;
    }
    if (after_element) {
      return syntax_error(
          ErrorKind::InvalidStructure,
          "Expected ',' or ']' after an array element, found " + shown_byte(text[at]), text, at);
    }
    if (is(part, ',') || is(part, ']')) {
      return syntax_error(ErrorKind::InvalidStructure,
                          std::string("Expected an array element") +
                              (after_comma ? " after ','" : "") + ", found " + shown_byte(text[at]),
                          text, at);
    }
    out.push_back(DocumentSpan{at, inner + part.end});
    after_comma = false;
    after_element = true;
  }
  return syntax_error(ErrorKind::InvalidStructure, "Unclosed array of records", text, open);
}

TextOrigin place_after(const TextOrigin& from, std::string_view text) {
  TextOrigin place = from;
  place.offset += text.size();
  if (text.empty()) return place;
  size_t line_start = 0;
  for (const char* feed = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
       feed != nullptr;
       feed = static_cast<const char*>(std::memchr(
           feed + 1, '\n', text.size() - static_cast<size_t>(feed + 1 - text.data())))) {
    ++place.line;
    line_start = static_cast<size_t>(feed + 1 - text.data());
    place.column = 1;
  }
  for (size_t i = line_start; i < text.size(); ++i) {
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) ++place.column;
  }
  return place;
}

}  // namespace plyfold
