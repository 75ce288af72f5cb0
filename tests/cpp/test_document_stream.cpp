/*
 * Checks how a stream of JSON text is cut into its top-level documents, well formed or not. The
 * tests drive a splitter through documents_in_pieces, which plays the caller: it appends a piece
 * to a buffer, carries one DocumentScan from call to call and erases what was consumed.
 * Hand-written rows fix the expected cuts, and random text then holds split_documents to
 * split_documents_bytewise. The last tests turn to the elements of a single array and to placing
 * an error in a larger text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "errors/core_error.h"
#include "tape/document_stream.h"

namespace plyfold {
namespace {

using Splitter = size_t (*)(std::string_view, bool, DocumentScan&, std::vector<DocumentSpan>&);

// The documents of text, fed to split in pieces cut at `cuts` (offsets in
// text, ascending) as a caller does: what a scan leaves is kept, and the
// next piece appended to it. Checks on the way that no byte is read twice.
std::vector<std::string> documents_in_pieces(Splitter split, const std::string& text,
                                             const std::vector<size_t>& cuts) {
  std::vector<std::string> documents;
  std::string buffer;
  DocumentScan scan;
  size_t from = 0;
  std::vector<size_t> ends(cuts);
  ends.push_back(text.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    const bool final = i + 1 == ends.size();
    buffer += text.substr(from, ends[i] - from);
    from = ends[i];
    std::vector<DocumentSpan> spans;
    const size_t consumed = split(buffer, final, scan, spans);
    for (const DocumentSpan& span : spans) {
      // Spans are offsets into buffer, so their text is copied out before the erase below; a span
      // reaching past consumed would leave bytes behind to be cut again.
      EXPECT_LE(span.end, consumed);
      documents.push_back(buffer.substr(span.begin, span.end - span.begin));
    }
    buffer.erase(0, consumed);
    if (!final && scan.begun) {
      // The erase has moved the first kept byte to offset 0, and scanned must count from there:
      // with 10 bytes kept it is 10, so the next call starts at the appended piece.
      EXPECT_EQ(scan.scanned, buffer.size()) << "the next scan would read bytes again";
    }
  }
  EXPECT_TRUE(buffer.empty() || scan.scanned == 0);
  return documents;
}

std::vector<std::string> documents_of(Splitter split, const std::string& text) {
  return documents_in_pieces(split, text, {});
}

struct StreamCase {
  std::string text;
  std::vector<std::string> documents;
};

// A block of 64 bytes and more, so that the masks read them.
const std::string kLong = std::string(100, 'x');
// The k string runs past byte 64, into a second block. In e, the first two of three backslashes
// pair up and the third escapes the quote, so the `]}` after it is still string text.
const std::string kLongDocument = R"({"k":")" + kLong + R"(","e":"\\\"]}","n":[[1],{"a":{}}]})";

// Faulty text is cut too, by fixed rules: a stray closer, comma or colon is a document of its own,
// and a container or string left open takes the rest. In `{"a":[1} 2` two openers meet one closer,
// so the whole text is one document. Outside a string a backslash escapes nothing, so the quote
// after it opens a string.
const std::vector<StreamCase> kStreams = {
    {"", {}},
    {" \n\t\r ", {}},
    {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},
    {"{\"a\":1}\n{\"b\":2}\n", {R"({"a":1})", R"({"b":2})"}},
    {"{\n  \"a\": [\n    1\n  ]\n}\n{\n  \"b\": {}\n}",
     {"{\n  \"a\": [\n    1\n  ]\n}", "{\n  \"b\": {}\n}"}},
    {R"(1 2 "x" true null -0.5e3)", {"1", "2", R"("x")", "true", "null", "-0.5e3"}},
    {R"("a""b"1"c"[]{})", {R"("a")", R"("b")", "1", R"("c")", "[]", "{}"}},
    {R"({"a":"}{"}[""])", {R"({"a":"}{"})", R"([""])"}},
    {R"({"a":"\"}"} ["\\"])", {R"({"a":"\"}"})", R"(["\\"])"}},
    {R"({"a":1} xyz)", {R"({"a":1})", "xyz"}},
    {R"(} ]{"a":1},:)", {"}", "]", R"({"a":1})", ",", ":"}},
    {R"({"a":[1} 2)", {R"({"a":[1} 2)"}},
    {R"({"a":"x)", {R"({"a":"x)"}},
    {"tru{\"a\":1}nul", {"tru", R"({"a":1})", "nul"}},
    {"\xEF\xBB\xBF{\"a\":1}", {R"({"a":1})"}},
    {"{} \xEF\xBB\xBF", {"{}", "\xEF\xBB\xBF"}},
    {R"(\"a\" {"b":\"x\"} 1)", {R"(\)", R"("a\" {")", "b", R"(":\"x\"} 1)"}},
    {"\"caf\xC3\xA9\" \xFF\xFE", {"\"caf\xC3\xA9\"", "\xFF\xFE"}},
    {kLongDocument + kLongDocument + " " + kLong + "\n" + kLongDocument,
     {kLongDocument, kLongDocument, kLong, kLongDocument}},
};

class DocumentStreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DocumentStreamCases, CutsEachTopLevelValue) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(documents_of(split_documents, c.text), c.documents);
  EXPECT_EQ(documents_of(split_documents_bytewise, c.text), c.documents);
}

TEST_P(DocumentStreamCases, GivesTheSameDocumentsWhereverTheBlocksEnd) {
  const StreamCase& c = GetParam();
  // Both ends are included: cut 0 gives an empty first piece, and a cut at the size gives an empty
  // final one, which must still release a trailing `1` that nothing closed earlier.
  for (size_t cut = 0; cut <= c.text.size(); ++cut) {
    EXPECT_EQ(documents_in_pieces(split_documents, c.text, {cut}), c.documents) << "cut " << cut;
  }
  std::vector<size_t> every_byte;
  for (size_t cut = 1; cut < c.text.size(); ++cut) every_byte.push_back(cut);
  EXPECT_EQ(documents_in_pieces(split_documents, c.text, every_byte), c.documents);
}

INSTANTIATE_TEST_SUITE_P(DocumentStream, DocumentStreamCases, ::testing::ValuesIn(kStreams));

// Random texts of the bytes that matter to the cut, the masks against the
// byte loop, in random pieces.
TEST(DocumentStream, MasksAgreeWithTheByteLoopOnRandomText) {
  // Three of the 18 characters are quotes, so strings open and close often. There is no carriage
  // return and no 0xEF byte, so the comparison at the end need skip just three whitespace
  // characters and no byte order mark can be dropped.
  const std::string alphabet = "{}[]\"\"\"\\,: \n\txa1\xC3\xA9";
  std::mt19937 random(20270103);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 400, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // Rarer backslashes and deeper nesting for some of them.
    if (round % 3 == 0) {
      for (char& c : text) {
        if (c == '\\') c = 'x';
      }
    }
    std::vector<size_t> cuts;
    for (size_t at = random() % 130; at < text.size(); at += 1 + random() % 130) cuts.push_back(at);
    const std::vector<std::string> expected = documents_of(split_documents_bytewise, text);
    ASSERT_EQ(documents_of(split_documents, text), expected) << text;
    ASSERT_EQ(documents_in_pieces(split_documents, text, cuts), expected) << text;
    // Every byte but whitespace between documents is in a document, in order.
    std::string joined;
    for (const std::string& document : expected) joined += document;
    std::string significant;
    for (char c : text) {
      // Whitespace inside documents goes too, on both sides of the comparison: `{ } 1` is cut into
      // `{ }` and `1`, and both sides come to `{}1`.
      if (c != ' ' && c != '\n' && c != '\t') significant += c;
    }
    std::string joined_significant;
    for (char c : joined) {
      if (c != ' ' && c != '\n' && c != '\t') joined_significant += c;
    }
    ASSERT_EQ(joined_significant, significant) << text;
  }
}

TEST(DocumentStream, OneLargeDocumentInSmallPiecesIsReadOnce) {
  std::string document = "[";
  // The escaped quote keeps the first `}` inside the string. The text grows to about 369,000 bytes
  // in 91 pieces, and nothing can be consumed before the closing bracket, so starting over for
  // each piece would read some 17 million bytes.
  for (int i = 0; i < 20000; ++i) document += R"({"k":"v\"}",)" + std::to_string(i) + "},";
  document += "0]";
  std::vector<size_t> cuts;
  for (size_t at = 4096; at < document.size(); at += 4096) cuts.push_back(at);
  // documents_in_pieces checks that every scan starts where the last one stopped.
  EXPECT_EQ(documents_in_pieces(split_documents, document + " 7", cuts),
            (std::vector<std::string>{document, "7"}));
}

// One or two bytes of a mark decide nothing, so they must be held until the third arrives; if the
// text ends first, they are a document like other stray bytes.
TEST(DocumentStream, ByteOrderMarkIsSkippedOnlyAtTheStart) {
  // Split across pieces, the mark is still taken whole.
  EXPECT_EQ(documents_in_pieces(split_documents, "\xEF\xBB\xBF[1]", {1, 2}),
            (std::vector<std::string>{"[1]"}));
  EXPECT_EQ(documents_of(split_documents, "\xEF\xBB"), (std::vector<std::string>{"\xEF\xBB"}));
}

// A line feed ends a document here even inside an open object, blank lines give none, and a
// carriage return before the line feed stays in the document, as in `"x"}\r`.
TEST(DocumentStream, LinesAreTheDocumentsOfALineSource) {
  const std::string text = "{\"a\":1}\n\n  \r\n{\"b\":\n\"x\"}\r\n[1]";
  const std::vector<std::string> expected = {R"({"a":1})", "{\"b\":", "\"x\"}\r", "[1]"};
  EXPECT_EQ(documents_of(split_lines, text), expected);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(documents_in_pieces(split_lines, text, {cut}), expected) << "cut " << cut;
  }
}

struct ArrayCase {
  std::string text;
  std::vector<std::string> elements;
  std::string error;  // the start of the message, with its place
};

class DocumentStreamArrays : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(DocumentStreamArrays, ElementsOrTheFaultWithItsPlace) {
  const ArrayCase& c = GetParam();
  std::vector<DocumentSpan> spans;
  std::optional<CoreError> error = split_array_elements(c.text, spans);
  if (c.error.empty()) {
    ASSERT_FALSE(error) << error->message;
    std::vector<std::string> elements;
    for (const DocumentSpan& span : spans) {
      elements.push_back(c.text.substr(span.begin, span.end - span.begin));
    }
    EXPECT_EQ(elements, c.elements);
  } else {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::InvalidStructure);
    EXPECT_EQ(error->message.substr(0, c.error.size()), c.error);
    ASSERT_TRUE(error->place);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DocumentStream, DocumentStreamArrays,
    ::testing::Values(
        ArrayCase{"[]", {}, ""}, ArrayCase{" \n[ ]\n", {}, ""},
        ArrayCase{R"([{"a":[1,2]}, 3 ,"x,]",[]])", {R"({"a":[1,2]})", "3", R"("x,]")", "[]"}, ""},
        ArrayCase{"\xEF\xBB\xBF[1]", {"1"}, ""},
        ArrayCase{"[1,{\"a\":tru}]", {"1", "{\"a\":tru}"}, ""},
        ArrayCase{"", {}, "Expected an array of records, found the end of the input at line 1"},
        ArrayCase{
            "\n {\"a\":1}", {}, "Expected an array of records, found '{' at line 2, column 2"},
        ArrayCase{"[1 2]",
                  {},
                  "Expected ',' or ']' after an array element, found '2' at line 1, "
                  "column 4"},
        ArrayCase{"[1,]", {}, "Expected an array element after ',', found ']' at line 1, column 4"},
        ArrayCase{"[,1]", {}, "Expected an array element, found ',' at line 1, column 2"},
        ArrayCase{"[1,\n,2]",
                  {},
                  "Expected an array element after ',', found ',' at line 2, "
                  "column 1"},
        ArrayCase{"[1] [2]",
                  {},
                  "Expected the end of the input after the array of records, "
                  "found '[' at line 1, column 5"},
        ArrayCase{"\n\n  [1, {\"a\":", {}, "Unclosed array of records at line 3, column 3"}));

TEST(DocumentStream, PlacesCountOnFromAnOrigin) {
  const TextOrigin origin{7, 5, 100};
  // Columns count characters and offsets count bytes: three characters take column 5 to 8, while
  // their four bytes take offset 100 to 104.
  const TextOrigin same_line = place_after(origin, "ab\xC3\xA9");
  EXPECT_EQ(same_line.line, 7u);
  EXPECT_EQ(same_line.column, 8u);
  EXPECT_EQ(same_line.offset, 104u);
  const TextOrigin next_lines = place_after(origin, "ab\n\ncd");
  EXPECT_EQ(next_lines.line, 9u);
  EXPECT_EQ(next_lines.column, 3u);
  EXPECT_EQ(next_lines.offset, 106u);
  EXPECT_EQ(describe_place("ab\ncd", 1, origin), " at line 7, column 6 (byte offset 101)");
  EXPECT_EQ(describe_place("ab\ncd", 4, origin), " at line 8, column 2 (byte offset 104)");

  // An error of a document cut out of a block, told in the file.
  const std::string block = "{}\n  [1,\"x";
  CoreError error = syntax_error(ErrorKind::JsonParse, "Unterminated string", "[1,\"x", 3);
  relocate_error(error, block, 5, TextOrigin{40, 3, 1000});
  EXPECT_EQ(error.message, "Unterminated string at line 41, column 6 (byte offset 1008)");
}

}  // namespace
}  // namespace plyfold
