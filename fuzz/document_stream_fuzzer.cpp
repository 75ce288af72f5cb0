// Holds the stream splitter's block reading to its byte-at-a-time reference
// on arbitrary bytes, whole and fed in pieces as the command feeds it (what
// a scan leaves is kept and the next piece appended), and checks that no
// byte is read twice and none but whitespace between documents is lost; the
// array splitter of --records must stay within its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tape/document_stream.h"

namespace {

using Splitter = size_t (*)(std::string_view, bool, plyfold::DocumentScan&,
                            std::vector<plyfold::DocumentSpan>&);

std::vector<std::string> documents(Splitter split, std::string_view text, size_t step) {
  std::vector<std::string> out;
  std::string buffer;
  plyfold::DocumentScan scan;
  size_t from = 0;
  while (true) {
    const size_t to = step == 0 ? text.size() : std::min(text.size(), from + step);
    const bool final = to == text.size();
    buffer.append(text.substr(from, to - from));
    from = to;
    std::vector<plyfold::DocumentSpan> spans;
    const size_t consumed = split(buffer, final, scan, spans);
    if (consumed > buffer.size()) __builtin_trap();
    for (const plyfold::DocumentSpan& span : spans) {
      if (span.begin >= span.end || span.end > consumed) __builtin_trap();
      out.push_back(buffer.substr(span.begin, span.end - span.begin));
    }
    buffer.erase(0, consumed);
    if (final) break;
    if (scan.begun && scan.scanned != buffer.size()) __builtin_trap();
  }
  if (!buffer.empty()) __builtin_trap();
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces.
  const size_t step = 1 + data[0] % 97;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> reference = documents(plyfold::split_documents_bytewise, text, 0);
  if (documents(plyfold::split_documents, text, 0) != reference) __builtin_trap();
  if (documents(plyfold::split_documents, text, step) != reference) __builtin_trap();
  // Every byte but whitespace between documents (and a byte order mark at
  // the start) is in a document, in order.
  std::string_view rest = text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
  size_t at = 0;
  for (const std::string& document : reference) {
    while (at < rest.size() && is_space(rest[at])) ++at;
    if (rest.substr(at, document.size()) != document) __builtin_trap();
    at += document.size();
  }
  while (at < rest.size() && is_space(rest[at])) ++at;
  if (at != rest.size()) __builtin_trap();

  std::vector<plyfold::DocumentSpan> elements;
  if (!plyfold::split_array_elements(text, elements)) {
    for (const plyfold::DocumentSpan& span : elements) {
      if (span.begin >= span.end || span.end > text.size()) __builtin_trap();
    }
  }
  return 0;
}
