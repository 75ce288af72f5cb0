#include "arrow/json_rows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "arrow/temporal.h"
#include "tape/json_text.h"
#include "tape/tape.h"
#include "tape/utf8_text.h"

namespace plyfold::arrow {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Cells between two polls of the cancel flag.
constexpr int64_t kPollCells = 4096;

// A schema whose fields outnumber this is refused: no real table has a
// million fields, and a producer whose schema points back into itself
// would otherwise make the walk below run until memory ran out.
constexpr size_t kMaxFields = size_t{1} << 20;

// The deepest nesting of types accepted. Each level's cells are copied into
// its parent's, so a value nested d deep costs about d^2 bytes of copying:
// nothing at the depths real data has, and bounded for a schema built to
// be deep.
constexpr size_t kMaxDepth = 1000;

// The widest decimal scale accepted either way: decimal256 holds 76 digits,
// and a scale of -2^31 would ask for two gigabytes of zeros per value.
constexpr int32_t kMaxDecimalScale = 1000;

enum class Kind : uint8_t {
  Null,
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  FixedBinary,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  IntervalMonths,
  IntervalDayTime,
  IntervalMonthDayNano,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedList,
  Struct,
  Map,
  MapEntries,  // a map's struct of key and value, read by the map itself
  RunEnd,
  SparseUnion,
  DenseUnion,
  Dictionary,
  Unsupported,  // every cell is a fault with the node's problem
};

// A value with no JSON text: cell is its index in the node's range, path
// where it lies below that node (".field", "[index]"), why the reason.
struct Fault {
  size_t cell;
  const char* why;
  std::string path;
};

// A node's cells for one batch, packed: cell k is text[ends[k], ends[k+1]).
// A faulty cell is empty and listed in faults, in cell order.
struct Cells {
  std::string text;
  std::vector<size_t> ends{0};
  std::vector<Fault> faults;

  void clear() {
    text.clear();
    ends.assign(1, 0);
    faults.clear();
  }
  size_t size() const { return ends.size() - 1; }
  std::string_view cell(size_t k) const {
    return std::string_view(text).substr(ends[k], ends[k + 1] - ends[k]);
  }
  // The fault of cell k, or nullptr.
  const Fault* fault_of(size_t k) const {
    if (faults.empty()) return nullptr;
    auto it = std::lower_bound(faults.begin(), faults.end(), k,
                               [](const Fault& f, size_t cell) { return f.cell < cell; });
    return it != faults.end() && it->cell == k ? &*it : nullptr;
  }
  // The first fault among cells [begin, end), or nullptr.
  const Fault* fault_in(size_t begin, size_t end) const {
    if (faults.empty()) return nullptr;
    auto it = std::lower_bound(faults.begin(), faults.end(), begin,
                               [](const Fault& f, size_t cell) { return f.cell < cell; });
    return it != faults.end() && it->cell < end ? &*it : nullptr;
  }
};

// Which bits say a slot is valid; none means every slot is.
struct Validity {
  const uint8_t* bits = nullptr;
  int64_t offset = 0;
  bool valid(int64_t i) const {
    const int64_t at = offset + i;
    return bits == nullptr || ((bits[at >> 3] >> (at & 7)) & 1) != 0;
  }
};

template <class T>
T load(const void* buffer, int64_t i) {
  T value;
  std::memcpy(&value, static_cast<const char*>(buffer) + i * static_cast<int64_t>(sizeof(T)),
              sizeof(T));
  return value;
}

// Element i of an integer buffer of kind k, widened. A uint64 above
// INT64_MAX comes out negative, which every caller refuses as an index.
int64_t load_integer(const void* buffer, Kind k, int64_t i) {
  switch (k) {
    case Kind::Int8: return load<int8_t>(buffer, i);
    case Kind::UInt8: return load<uint8_t>(buffer, i);
    case Kind::Int16: return load<int16_t>(buffer, i);
    case Kind::UInt16: return load<uint16_t>(buffer, i);
    case Kind::Int32: return load<int32_t>(buffer, i);
    case Kind::UInt32: return load<uint32_t>(buffer, i);
    case Kind::Int64: return load<int64_t>(buffer, i);
    default: return static_cast<int64_t>(load<uint64_t>(buffer, i));
  }
}

// One level of the type tree. The nodes sit in a vector in pre-order, so a
// parent comes before its children: a pass in index order places each
// batch's arrays from the top down, a pass in reverse writes the cells from
// the bottom up.
struct Node {
  Kind kind = Kind::Unsupported;
  Kind index_kind = Kind::Int32;  // a dictionary's indices, a run-end's run ends
  TimeUnit unit = TimeUnit::Second;
  int32_t scale = 0;           // decimal
  int64_t width = 0;           // decimal bits, fixed-size binary bytes, fixed-size list length
  int64_t array_children = 0;  // the children the node's arrays have
  size_t column = 0;
  std::string key;      // "name": for a field of a struct (or a column)
  std::string name;     // the field's name, for paths
  std::string path;     // where the node lies in its column, for messages
  std::string problem;  // why an Unsupported node has no text
  std::vector<uint32_t> children;
  std::array<int8_t, 128> union_child{};  // type id -> child, -1 for none
  ColumnZone zone;
  // A string column of the JSON extension type ("arrow.json"): each value is
  // JSON text, written as it stands once the grammar accepts it, instead of
  // as a JSON string.
  bool json_text = false;

  // Per batch: the array, the range of its logical slots [begin, end) that
  // the parent needs, and what place() worked out for the writer.
  const ArrowArray* array = nullptr;
  int64_t begin = 0;
  int64_t end = 0;
  Validity validity;
  const void* values = nullptr;  // buffers[1] of most layouts
  const void* type_ids = nullptr;
  const void* offsets = nullptr;
  const ArrowArray* run_ends = nullptr;
  Cells cells;
};

// The extension type a field's metadata names ("ARROW:extension:name"), or
// empty. Metadata is a count, then each key and value as a length and its
// bytes, every length an int32 in the machine's order; a negative one ends
// the reading (the interface gives no size to check against, as for the
// data of strings).
std::string_view extension_name(const char* metadata) {
  if (metadata == nullptr) return {};
  auto read_length = [&metadata]() {
    int32_t length = 0;
    std::memcpy(&length, metadata, sizeof length);
    metadata += sizeof length;
    return length;
  };
  const int32_t pairs = read_length();
  for (int32_t k = 0; k < pairs; ++k) {
    const int32_t key_length = read_length();
    if (key_length < 0) return {};
    const std::string_view key(metadata, static_cast<size_t>(key_length));
    metadata += key_length;
    const int32_t value_length = read_length();
    if (value_length < 0) return {};
    const std::string_view value(metadata, static_cast<size_t>(value_length));
    metadata += value_length;
    if (key == "ARROW:extension:name") return value;
  }
  return {};
}

// Parses the integer text [p, end) entirely; false when it is not one.
template <class T>
bool parse_number(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::optional<TimeUnit> unit_of(char c) {
  switch (c) {
    case 's': return TimeUnit::Second;
    case 'm': return TimeUnit::Milli;
    case 'u': return TimeUnit::Micro;
    case 'n': return TimeUnit::Nano;
    default: return std::nullopt;
  }
}

std::optional<Kind> integer_kind(std::string_view f) {
  if (f.size() != 1) return std::nullopt;
  switch (f[0]) {
    case 'c': return Kind::Int8;
    case 'C': return Kind::UInt8;
    case 's': return Kind::Int16;
    case 'S': return Kind::UInt16;
    case 'i': return Kind::Int32;
    case 'I': return Kind::UInt32;
    case 'l': return Kind::Int64;
    case 'L': return Kind::UInt64;
    default: return std::nullopt;
  }
}

// The kind and parameters of an Arrow format string; false when the format
// is not one this reader writes (the node is then Unsupported).
bool parse_format(std::string_view f, Node& node) {
  if (auto k = integer_kind(f)) {
    node.kind = *k;
    return true;
  }
  struct Simple {
    std::string_view format;
    Kind kind;
  };
  static constexpr Simple kSimple[] = {
      {"n", Kind::Null},
      {"b", Kind::Bool},
      {"e", Kind::Float16},
      {"f", Kind::Float32},
      {"g", Kind::Float64},
      {"u", Kind::Utf8},
      {"U", Kind::LargeUtf8},
      {"vu", Kind::Utf8View},
      {"z", Kind::Binary},
      {"Z", Kind::LargeBinary},
      {"vz", Kind::BinaryView},
      {"tdD", Kind::Date32},
      {"tdm", Kind::Date64},
      {"tiM", Kind::IntervalMonths},
      {"tiD", Kind::IntervalDayTime},
      {"tin", Kind::IntervalMonthDayNano},
      {"+l", Kind::List},
      {"+L", Kind::LargeList},
      {"+vl", Kind::ListView},
      {"+vL", Kind::LargeListView},
      {"+s", Kind::Struct},
      {"+m", Kind::Map},
      {"+r", Kind::RunEnd},
  };
  for (const Simple& s : kSimple) {
    if (f == s.format) {
      node.kind = s.kind;
      return true;
    }
  }
  if (f.size() == 3 && f.substr(0, 2) == "tt") {
    const auto unit = unit_of(f[2]);
    if (!unit) return false;
    node.kind = *unit == TimeUnit::Second || *unit == TimeUnit::Milli ? Kind::Time32 : Kind::Time64;
    node.unit = *unit;
    return true;
  }
  if (f.size() == 3 && f.substr(0, 2) == "tD") {
    const auto unit = unit_of(f[2]);
    if (!unit) return false;
    node.kind = Kind::Duration;
    node.unit = *unit;
    return true;
  }
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    const auto unit = unit_of(f[2]);
    if (!unit) return false;
    node.kind = Kind::Timestamp;
    node.unit = *unit;
    return true;  // the zone is resolved by the caller
  }
  if (f.substr(0, 2) == "w:") {
    if (!parse_number(f.substr(2), node.width) || node.width < 0) return false;
    node.kind = Kind::FixedBinary;
    return true;
  }
  if (f.substr(0, 3) == "+w:") {
    if (!parse_number(f.substr(3), node.width) || node.width < 0) return false;
    node.kind = Kind::FixedList;
    return true;
  }
  if (f.substr(0, 2) == "d:") {
    // "d:precision,scale[,bitwidth]"
    std::string_view rest = f.substr(2);
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return false;
    int32_t precision = 0;
    if (!parse_number(rest.substr(0, comma), precision) || precision <= 0) return false;
    rest.remove_prefix(comma + 1);
    const size_t second = rest.find(',');
    if (!parse_number(rest.substr(0, second), node.scale)) return false;
    if (node.scale > kMaxDecimalScale || node.scale < -kMaxDecimalScale) return false;
    node.width = 128;
    if (second != std::string_view::npos) {
      if (!parse_number(rest.substr(second + 1), node.width)) return false;
      if (node.width != 32 && node.width != 64 && node.width != 128 && node.width != 256) {
        return false;
      }
    }
    node.kind = Kind::Decimal;
    return true;
  }
  if (f.substr(0, 4) == "+us:" || f.substr(0, 4) == "+ud:") {
    node.kind = f[2] == 's' ? Kind::SparseUnion : Kind::DenseUnion;
    node.union_child.fill(-1);
    std::string_view ids = f.substr(4);
    int child = 0;
    while (!ids.empty()) {
      const size_t comma = ids.find(',');
      int id = 0;
      if (!parse_number(ids.substr(0, comma), id) || id < 0 || id > 127 ||
          node.union_child[static_cast<size_t>(id)] != -1 || child > 127) {
        return false;
      }
      node.union_child[static_cast<size_t>(id)] = static_cast<int8_t>(child++);
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
    node.width = child;  // the number of children the ids name
    return true;
  }
  return false;
}

// The quoted key text of a field name, with the engines' escapes, and a
// colon.
std::string key_text(std::string_view name) {
  std::string key = "\"";
  append_escaped_content(key, name);
  key += "\":";
  return key;
}

// "Column "name"" as messages begin.
std::string column_label(std::string_view name) {
  std::string label = "Column ";
  append_json_string(label, name);
  return label;
}

// Base64 with the standard alphabet and padding.
void append_base64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (i < n) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

// A half-precision float, exactly as a double; false for NaN and the
// infinities.
bool half_to_double(uint16_t h, double& value) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  if (exponent == 31) return false;
  value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(mantissa + 1024, exponent - 25);
  if ((h >> 15) != 0) value = -value;
  return true;
}

void append_double(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_json_double(out, value);
  } else {
    out += "null";
  }
}

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

// A decimal of `bits` (32, 64, 128, 256) whose little-endian two's-complement
// unscaled integer is at p, with the point placed by scale.
void append_decimal(std::string& out, const uint8_t* p, int64_t bits, int32_t scale) {
  uint64_t words[4] = {};
  size_t n = 1;
  if (bits == 32) {
    int32_t v;
    std::memcpy(&v, p, 4);
    words[0] = static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    n = static_cast<size_t>(bits / 64);
    std::memcpy(words, p, n * 8);
  }
  const bool negative = (words[n - 1] >> 63) != 0;
  if (negative) {
    // The magnitude: every bit inverted and one added. The most negative
    // value's magnitude is 2^(bits-1), which still fits unsigned.
    uint64_t carry = 1;
    for (size_t i = 0; i < n; ++i) {
      words[i] = ~words[i] + carry;
      carry = carry != 0 && words[i] == 0 ? 1 : 0;
    }
  }
  // Digits in pieces of 19, the last piece first, by long division of the
  // words by 10^19.
  constexpr uint64_t kPiece = 10'000'000'000'000'000'000ull;
  char digits[80];
  size_t count = 0;  // written backwards from digits[80]
  for (;;) {
    unsigned __int128 remainder = 0;
    bool rest = false;
    for (size_t i = n; i-- > 0;) {
      const unsigned __int128 current = (remainder << 64) | words[i];
      words[i] = static_cast<uint64_t>(current / kPiece);
      remainder = current % kPiece;
      rest = rest || words[i] != 0;
    }
    uint64_t piece = static_cast<uint64_t>(remainder);
    if (!rest) {
      do {
        digits[80 - ++count] = static_cast<char>('0' + piece % 10);
        piece /= 10;
      } while (piece != 0);
      break;
    }
    for (int k = 0; k < 19; ++k) {
      digits[80 - ++count] = static_cast<char>('0' + piece % 10);
      piece /= 10;
    }
  }
  const std::string_view text(digits + 80 - count, count);
  if (negative) out += '-';
  if (scale <= 0) {
    out += text;
    if (text != "0") out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
    return;
  }
  const size_t places = static_cast<size_t>(scale);
  if (count <= places) {
    out += "0.";
    out.append(places - count, '0');
    out += text;
  } else {
    out += text.substr(0, count - places);
    out += '.';
    out += text.substr(count - places);
  }
}

// "[index]" of an element in a path.
std::string index_segment(int64_t index) {
  std::string segment(1, '[');
  segment += std::to_string(index);
  segment += ']';
  return segment;
}

// A cell's text as a map key: a JSON string as it is, anything else as the
// JSON string of its text.
void append_key(std::string& out, std::string_view cell) {
  if (!cell.empty() && cell.front() == '"') {
    out += cell;
  } else {
    out += '"';
    append_escaped_content(out, cell);
    out += '"';
  }
  out += ':';
}

class RowWriter {
 public:
  explicit RowWriter(const CancelFlag* cancel) : cancel_(cancel) {}

  // Builds the nodes from the stream's schema.
  std::optional<CoreError> read_schema(const ArrowSchema& schema);
  // Appends the rows of one batch.
  std::optional<CoreError> write_batch(const ArrowArray& batch, JsonRows& rows);

 private:
  struct Pending {
    const ArrowSchema* schema;
    int64_t parent;  // -1 for a column
    size_t column;
    bool dictionary_values;  // schema is the dictionary of the parent
    size_t depth;            // 1 for a column
  };

  std::optional<CoreError> add_node(const Pending& pending, std::vector<Pending>& stack);
  bool place(Node& node);
  bool write(Node& node);
  bool write_leaf(Node& node);
  bool write_strings(Node& node);
  bool write_views(Node& node);
  bool append_text_value(Node& node, std::string& out, std::string_view value, int64_t cell);
  bool write_nested(Node& node);
  void set_child(uint32_t child, const ArrowArray* array, int64_t begin, int64_t end) {
    Node& c = nodes_[child];
    c.array = array;
    c.begin = begin;
    c.end = end;
  }
  bool malformed(const Node& node, std::string what);

  // Runs write_value(i) for each valid slot i of the node's range, "null"
  // for the others, closing each cell; polls the cancel flag per
  // kPollCells cells.
  template <class F>
  bool each_cell(Node& node, F&& write_value);

  const CancelFlag* cancel_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> columns_;
  std::vector<std::string> column_names_;
  uint64_t first_row_ = 0;  // of the batch being written
  int64_t batch_rows_ = 0;
  std::optional<CoreError> error_;
};

std::optional<CoreError> RowWriter::read_schema(const ArrowSchema& schema) {
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    return input_error(
        std::string("the Arrow stream's schema is not a struct of columns (format \"") +
        (schema.format == nullptr ? "" : schema.format) + "\")");
  }
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    return input_error("the Arrow stream's schema is malformed: its columns are missing");
  }
  std::vector<Pending> stack;
  for (int64_t c = schema.n_children; c-- > 0;) {
    stack.push_back({schema.children[c], -1, static_cast<size_t>(c), false, 1});
  }
  column_names_.resize(static_cast<size_t>(schema.n_children));
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    if (auto error = add_node(pending, stack)) return error;
  }
  return std::nullopt;
}

std::optional<CoreError> RowWriter::add_node(const Pending& pending, std::vector<Pending>& stack) {
  if (nodes_.size() >= kMaxFields) {
    return input_error("the Arrow stream's schema has more than " + std::to_string(kMaxFields) +
                       " fields");
  }
  if (pending.depth > kMaxDepth) {
    return input_error(column_label(column_names_[pending.column]) +
                       ": the type nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  const ArrowSchema* s = pending.schema;
  if (s == nullptr || s->format == nullptr) {
    return input_error("the Arrow stream's schema is malformed: a field has no format");
  }
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  Node& node = nodes_.back();
  node.column = pending.column;
  node.name = s->name == nullptr ? "" : s->name;
  if (!is_valid_utf8(node.name)) {
    return input_error("the Arrow stream's schema has a field name that is not valid UTF-8");
  }
  if (pending.parent < 0) {
    node.key = key_text(node.name);
    column_names_[pending.column] = node.name;
    columns_.push_back(index);
  } else {
    Node& parent = nodes_[static_cast<size_t>(pending.parent)];
    parent.children.push_back(index);
    node.path = parent.path;
    switch (parent.kind) {
      case Kind::Struct:
        node.key = key_text(node.name);
        node.path += "." + node.name;
        break;
      case Kind::MapEntries: node.path += parent.children.size() == 1 ? ".key" : ".value"; break;
      case Kind::Dictionary:
      case Kind::RunEnd:
      case Kind::SparseUnion:
      case Kind::DenseUnion: break;
      default: node.path += "[]";
    }
  }
  const std::string column = column_label(column_names_[pending.column]);
  auto schema_error = [&](std::string what) {
    return input_error(column + ": the Arrow schema is malformed" +
                       (node.path.empty() ? std::string() : " at " + node.path) + ": " + what);
  };
  const std::string_view format = s->format;
  if (s->dictionary != nullptr && !pending.dictionary_values) {
    // The format is the indices'; the values' type is the dictionary's.
    node.kind = Kind::Dictionary;
    node.array_children = s->n_children;
    if (const auto k = integer_kind(format)) {
      node.index_kind = *k;
      stack.push_back({s->dictionary, index, pending.column, true, pending.depth + 1});
    } else {
      node.kind = Kind::Unsupported;
      node.problem =
          "the dictionary's index format \"" + std::string(format) + "\" is not an integer type";
    }
    return std::nullopt;
  }
  if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr)) {
    return schema_error("a field's children are missing");
  }
  node.array_children = s->n_children;
  if (!parse_format(format, node)) {
    node.kind = Kind::Unsupported;
    node.problem = "the Arrow format \"" + std::string(format) + "\" has no JSON text";
    return std::nullopt;
  }
  if (pending.parent >= 0 && nodes_[static_cast<size_t>(pending.parent)].kind == Kind::Map) {
    if (node.kind != Kind::Struct || s->n_children != 2) {
      return schema_error("a map's entries are not a struct of key and value");
    }
    node.kind = Kind::MapEntries;
  }
  if (node.kind == Kind::Utf8 || node.kind == Kind::LargeUtf8 || node.kind == Kind::Utf8View) {
    node.json_text = extension_name(s->metadata) == "arrow.json";
  }
  if (node.kind == Kind::Timestamp) {
    Result<ColumnZone> zone = resolve_zone(format.substr(4));
    if (!zone) {
      node.kind = Kind::Unsupported;
      node.problem = zone.error().message;
      return std::nullopt;
    }
    node.zone = std::move(zone.value());
  }
  int64_t wanted = 0;  // children the schema must have, -1 for any number
  switch (node.kind) {
    case Kind::List:
    case Kind::LargeList:
    case Kind::ListView:
    case Kind::LargeListView:
    case Kind::FixedList:
    case Kind::Map: wanted = 1; break;
    case Kind::RunEnd: wanted = 2; break;
    case Kind::MapEntries: wanted = 2; break;
    case Kind::Struct: wanted = -1; break;
    case Kind::SparseUnion:
    case Kind::DenseUnion: wanted = node.width; break;
    default: wanted = 0;
  }
  if (wanted >= 0 && s->n_children != wanted) {
    return schema_error("the format \"" + std::string(format) + "\" wants " +
                        std::to_string(wanted) + " children, the field has " +
                        std::to_string(s->n_children));
  }
  int64_t first_child = 0;
  if (node.kind == Kind::RunEnd) {
    // The run ends are read by the node itself; only the values are a child.
    const ArrowSchema* ends = s->children[0];
    const auto k =
        ends == nullptr || ends->format == nullptr ? std::nullopt : integer_kind(ends->format);
    if (!k || (*k != Kind::Int16 && *k != Kind::Int32 && *k != Kind::Int64)) {
      return schema_error("a run-end encoded field's run ends are not int16, int32 or int64");
    }
    node.index_kind = *k;
    first_child = 1;
  }
  for (int64_t c = s->n_children; c-- > first_child;) {
    stack.push_back({s->children[c], index, pending.column, false, pending.depth + 1});
  }
  return std::nullopt;
}

bool RowWriter::malformed(const Node& node, std::string what) {
  std::string message = column_label(column_names_[node.column]);
  message += ", in the batch of rows " + std::to_string(first_row_) + " to " +
             std::to_string(first_row_ + static_cast<uint64_t>(batch_rows_)) +
             " (exclusive): the Arrow array is malformed";
  if (!node.path.empty()) message += " at " + node.path;
  message += ": " + what;
  error_ = input_error(std::move(message));
  return false;
}

// Checks the node's array against its kind's layout and places its
// children's arrays and ranges.
bool RowWriter::place(Node& node) {
  const ArrowArray* a = node.array;
  if (a == nullptr) return malformed(node, "a child array is missing");
  node.validity = Validity{};
  node.values = nullptr;
  if (node.kind == Kind::Unsupported) return true;  // nothing of it is read
  if (a->release == nullptr) return malformed(node, "an array is released");
  if (a->length < 0 || a->offset < 0 || a->offset > kInt64Max - a->length) {
    return malformed(node, "the length or offset is negative or too large");
  }
  if (node.end > a->length) {
    return malformed(node, "the array holds " + std::to_string(a->length) +
                               " values where its parent needs " + std::to_string(node.end));
  }
  if (a->n_children != node.array_children || (a->n_children > 0 && a->children == nullptr)) {
    return malformed(node, "the array has " + std::to_string(a->n_children) +
                               " children where its type has " +
                               std::to_string(node.array_children));
  }
  for (int64_t c = 0; c < a->n_children; ++c) {
    if (a->children[c] == nullptr) return malformed(node, "a child array is missing");
  }
  if ((node.kind == Kind::Dictionary) != (a->dictionary != nullptr)) {
    return malformed(node, node.kind == Kind::Dictionary
                               ? "the dictionary is missing"
                               : "an array of a plain type has a dictionary");
  }
  // Buffers: how many, and whether the first is the validity bitmap.
  int64_t buffers = 2;
  bool has_validity = true;
  switch (node.kind) {
    case Kind::Null:
      buffers = a->n_buffers <= 1 ? a->n_buffers : 0;
      has_validity = false;
      break;
    case Kind::Utf8:
    case Kind::LargeUtf8:
    case Kind::Binary:
    case Kind::LargeBinary:
    case Kind::ListView:
    case Kind::LargeListView: buffers = 3; break;
    case Kind::Utf8View:
    case Kind::BinaryView: buffers = a->n_buffers >= 3 ? a->n_buffers : 3; break;
    case Kind::FixedList:
    case Kind::Struct:
    case Kind::MapEntries: buffers = 1; break;
    case Kind::RunEnd:
      buffers = 0;
      has_validity = false;
      break;
    case Kind::SparseUnion:
    case Kind::DenseUnion:
      // No validity bitmap; a producer that still sends its empty slot is
      // read past it.
      buffers = node.kind == Kind::SparseUnion ? 1 : 2;
      if (a->n_buffers == buffers + 1) ++buffers;
      has_validity = false;
      break;
    default: break;
  }
  if (a->n_buffers != buffers || (buffers > 0 && a->buffers == nullptr)) {
    return malformed(node, "the array has " + std::to_string(a->n_buffers) +
                               " buffers where its type has " + std::to_string(buffers));
  }
  if (has_validity && a->buffers[0] != nullptr && a->null_count != 0) {
    node.validity = Validity{static_cast<const uint8_t*>(a->buffers[0]), a->offset};
  } else if (has_validity && a->null_count > 0) {
    return malformed(node, "the array counts nulls but has no validity bitmap");
  }
  const bool empty = node.begin >= node.end;
  const int64_t o = a->offset;
  const int64_t b = node.begin;
  const int64_t e = node.end;
  // The buffers a non-empty range reads (a string's data is checked once its
  // byte span is known).
  auto need = [&](int64_t i) { return empty || a->buffers[i] != nullptr; };
  switch (node.kind) {
    case Kind::Null: return true;
    case Kind::Struct:
    case Kind::MapEntries:
      for (size_t c = 0; c < node.children.size(); ++c) {
        set_child(node.children[c], a->children[c], o + b, o + e);
      }
      return true;
    case Kind::FixedList: {
      const int64_t n = node.width;
      if (n > 0 && o + e > kInt64Max / n) return malformed(node, "the list is too long");
      set_child(node.children[0], a->children[0], (o + b) * n, (o + e) * n);
      return true;
    }
    case Kind::List:
    case Kind::Map:
    case Kind::LargeList: {
      if (!need(1)) return malformed(node, "the offsets buffer is missing");
      node.offsets = a->buffers[1];
      if (empty) {
        set_child(node.children[0], a->children[0], 0, 0);
        return true;
      }
      const bool large = node.kind == Kind::LargeList;
      auto at = [&](int64_t i) {
        return large ? load<int64_t>(node.offsets, i) : load<int32_t>(node.offsets, i);
      };
      int64_t previous = at(o + b);
      if (previous < 0) return malformed(node, "an offset is negative");
      for (int64_t i = o + b + 1; i <= o + e; ++i) {
        const int64_t next = at(i);
        if (next < previous) return malformed(node, "the offsets decrease");
        previous = next;
      }
      set_child(node.children[0], a->children[0], at(o + b), previous);
      return true;
    }
    case Kind::ListView:
    case Kind::LargeListView: {
      if (!need(1) || !need(2)) return malformed(node, "the offsets or sizes buffer is missing");
      node.offsets = a->buffers[1];
      node.values = a->buffers[2];
      const bool large = node.kind == Kind::LargeListView;
      int64_t low = kInt64Max;
      int64_t high = 0;
      for (int64_t i = b; i < e; ++i) {
        if (!node.validity.valid(i)) continue;
        const int64_t start =
            large ? load<int64_t>(node.offsets, o + i) : load<int32_t>(node.offsets, o + i);
        const int64_t size =
            large ? load<int64_t>(node.values, o + i) : load<int32_t>(node.values, o + i);
        if (start < 0 || size < 0 || start > kInt64Max - size) {
          return malformed(node, "a list view's offset or size is negative");
        }
        if (size == 0) continue;
        low = std::min(low, start);
        high = std::max(high, start + size);
      }
      if (low > high) low = high = 0;
      set_child(node.children[0], a->children[0], low, high);
      return true;
    }
    case Kind::RunEnd: {
      const ArrowArray* ends = a->children[0];
      node.run_ends = ends;
      if (empty) {
        set_child(node.children[0], a->children[1], 0, 0);
        return true;
      }
      if (ends->length < 0 || ends->offset < 0 || ends->offset > kInt64Max - ends->length ||
          ends->n_buffers != 2 || ends->buffers == nullptr ||
          (ends->length > 0 && ends->buffers[1] == nullptr)) {
        return malformed(node, "the run ends array is malformed");
      }
      const void* buffer = ends->buffers[1];
      auto end_at = [&](int64_t j) {
        return load_integer(buffer, node.index_kind, ends->offset + j);
      };
      // The run holding slot o + b, found by bisection, then the runs up to
      // the one holding o + e - 1, each checked to end after the one before.
      int64_t low = 0;
      int64_t high = ends->length;
      while (low < high) {
        const int64_t mid = low + (high - low) / 2;
        if (end_at(mid) <= o + b) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      const int64_t first = low;
      if (first == ends->length) return malformed(node, "the run ends stop short of the array");
      if (first > 0 && end_at(first - 1) > o + b) return malformed(node, "the run ends decrease");
      int64_t last = first;
      int64_t previous = end_at(first);
      while (previous < o + e) {
        if (++last == ends->length) return malformed(node, "the run ends stop short of the array");
        const int64_t next = end_at(last);
        if (next <= previous) return malformed(node, "the run ends do not increase");
        previous = next;
      }
      node.begin = b;
      set_child(node.children[0], a->children[1], first, last + 1);
      return true;
    }
    case Kind::SparseUnion:
    case Kind::DenseUnion: {
      const int64_t skip = a->n_buffers - (node.kind == Kind::SparseUnion ? 1 : 2);
      if (!need(skip) || (node.kind == Kind::DenseUnion && !need(skip + 1))) {
        return malformed(node, "the type ids or offsets buffer is missing");
      }
      node.type_ids = a->buffers[skip];
      node.offsets = node.kind == Kind::DenseUnion ? a->buffers[skip + 1] : nullptr;
      for (int64_t i = b; i < e; ++i) {
        const int8_t id = load<int8_t>(node.type_ids, o + i);
        if (id < 0 || node.union_child[static_cast<size_t>(id)] < 0) {
          return malformed(node, "a type id names no child (" + std::to_string(id) + ")");
        }
      }
      if (node.kind == Kind::SparseUnion) {
        for (size_t c = 0; c < node.children.size(); ++c) {
          set_child(node.children[c], a->children[c], o + b, o + e);
        }
        return true;
      }
      // Each child from the first to the last of the offsets that select it.
      std::vector<std::pair<int64_t, int64_t>> spans(node.children.size(), {kInt64Max, -1});
      for (int64_t i = b; i < e; ++i) {
        const auto c = static_cast<size_t>(
            node.union_child[static_cast<size_t>(load<int8_t>(node.type_ids, o + i))]);
        const int64_t at = load<int32_t>(node.offsets, o + i);
        if (at < 0) return malformed(node, "a union offset is negative");
        spans[c].first = std::min(spans[c].first, at);
        spans[c].second = std::max(spans[c].second, at);
      }
      for (size_t c = 0; c < node.children.size(); ++c) {
        const auto [low, high] = spans[c];
        set_child(node.children[c], a->children[c], high < 0 ? 0 : low, high < 0 ? 0 : high + 1);
      }
      return true;
    }
    case Kind::Dictionary: {
      if (!need(1)) return malformed(node, "the indices buffer is missing");
      node.values = a->buffers[1];
      // Only the dictionary's values from the least to the greatest index
      // used are written: a batch of a few rows of a large category set
      // costs a few values, not the whole set.
      const int64_t size = a->dictionary->length;
      int64_t low = kInt64Max;
      int64_t high = -1;
      for (int64_t i = b; i < e; ++i) {
        if (!node.validity.valid(i)) continue;
        const int64_t index = load_integer(node.values, node.index_kind, o + i);
        if (index < 0 || index >= size) {
          return malformed(node, "the dictionary index " + std::to_string(index) +
                                     " is outside the dictionary of " +
                                     std::to_string(std::max<int64_t>(size, 0)) + " values");
        }
        low = std::min(low, index);
        high = std::max(high, index);
      }
      set_child(node.children[0], a->dictionary, high < 0 ? 0 : low, high + 1);
      return true;
    }
    case Kind::Utf8View:
    case Kind::BinaryView: {
      if (!need(1)) return malformed(node, "the views buffer is missing");
      node.values = a->buffers[1];
      const int64_t variadic = a->n_buffers - 3;
      if (variadic > 0 && a->buffers[a->n_buffers - 1] == nullptr) {
        return malformed(node, "the sizes of the view's data buffers are missing");
      }
      return true;
    }
    default:
      if (!need(1)) return malformed(node, "the values buffer is missing");
      node.values = a->buffers[1];
      if (node.kind == Kind::Utf8 || node.kind == Kind::LargeUtf8 || node.kind == Kind::Binary ||
          node.kind == Kind::LargeBinary) {
        node.offsets = a->buffers[1];
        node.values = a->buffers[2];
      }
      return true;
  }
}

template <class F>
bool RowWriter::each_cell(Node& node, F&& write_value) {
  Cells& out = node.cells;
  out.ends.reserve(static_cast<size_t>(node.end - node.begin) + 1);
  const Validity validity = node.validity;
  for (int64_t chunk = node.begin; chunk < node.end; chunk += kPollCells) {
    if (cancel_requested(cancel_)) {
      error_ = cancelled_error();
      return false;
    }
    const int64_t stop = std::min(node.end, chunk + kPollCells);
    for (int64_t i = chunk; i < stop; ++i) {
      if (validity.valid(i)) {
        if (!write_value(i)) return false;
      } else {
        out.text += "null";
      }
      out.ends.push_back(out.text.size());
    }
  }
  return true;
}

bool RowWriter::write(Node& node) {
  node.cells.clear();
  if (node.begin >= node.end) return true;
  switch (node.kind) {
    case Kind::Utf8:
    case Kind::LargeUtf8:
    case Kind::Binary:
    case Kind::LargeBinary: return write_strings(node);
    case Kind::Utf8View:
    case Kind::BinaryView: return write_views(node);
    case Kind::List:
    case Kind::LargeList:
    case Kind::ListView:
    case Kind::LargeListView:
    case Kind::FixedList:
    case Kind::Struct:
    case Kind::Map:
    case Kind::MapEntries:
    case Kind::RunEnd:
    case Kind::SparseUnion:
    case Kind::DenseUnion:
    case Kind::Dictionary: return write_nested(node);
    default: return write_leaf(node);
  }
}

bool RowWriter::write_leaf(Node& node) {
  std::string& out = node.cells.text;
  const int64_t o = node.array == nullptr ? 0 : node.array->offset;
  const void* values = node.values;
  const int64_t b = node.begin;
  auto fault = [&node, b](int64_t i, const char* why) {
    node.cells.faults.push_back({static_cast<size_t>(i - b), why, std::string()});
  };
  // A temporal text between quotes, or a fault that leaves no text.
  auto quoted = [&](int64_t i, auto&& append) {
    const size_t start = out.size();
    out += '"';
    const char* why = "";
    if (append(why)) {
      out += '"';
    } else {
      out.resize(start);
      fault(i, why);
    }
    return true;
  };
  switch (node.kind) {
    case Kind::Null:
      node.validity = Validity{};
      return each_cell(node, [&](int64_t) {
        out += "null";
        return true;
      });
    case Kind::Unsupported:
      node.validity = Validity{};
      return each_cell(node, [&](int64_t i) {
        fault(i, node.problem.c_str());
        return true;
      });
    case Kind::Bool:
      return each_cell(node, [&](int64_t i) {
        const int64_t at = o + i;
        const bool value = ((static_cast<const uint8_t*>(values)[at >> 3] >> (at & 7)) & 1) != 0;
        out += value ? "true" : "false";
        return true;
      });
#define PLYFOLD_INTEGER_CASE(KIND, TYPE)              \
  case Kind::KIND:                                    \
    return each_cell(node, [&](int64_t i) {           \
      append_integer(out, load<TYPE>(values, o + i)); \
      return true;                                    \
    });
      PLYFOLD_INTEGER_CASE(Int8, int8_t)
      PLYFOLD_INTEGER_CASE(UInt8, uint8_t)
      PLYFOLD_INTEGER_CASE(Int16, int16_t)
      PLYFOLD_INTEGER_CASE(UInt16, uint16_t)
      PLYFOLD_INTEGER_CASE(Int32, int32_t)
      PLYFOLD_INTEGER_CASE(UInt32, uint32_t)
      PLYFOLD_INTEGER_CASE(Int64, int64_t)
      PLYFOLD_INTEGER_CASE(UInt64, uint64_t)
#undef PLYFOLD_INTEGER_CASE
    case Kind::Float16:
      return each_cell(node, [&](int64_t i) {
        double value = 0;
        if (half_to_double(load<uint16_t>(values, o + i), value)) {
          append_json_double(out, value);
        } else {
          out += "null";
        }
        return true;
      });
    case Kind::Float32:
      return each_cell(node, [&](int64_t i) {
        append_double(out, static_cast<double>(load<float>(values, o + i)));
        return true;
      });
    case Kind::Float64:
      return each_cell(node, [&](int64_t i) {
        append_double(out, load<double>(values, o + i));
        return true;
      });
    case Kind::Decimal: {
      const int64_t bytes = node.width / 8;
      return each_cell(node, [&](int64_t i) {
        append_decimal(out, static_cast<const uint8_t*>(values) + (o + i) * bytes, node.width,
                       node.scale);
        return true;
      });
    }
    case Kind::FixedBinary: {
      const int64_t n = node.width;
      if (n > 0 && o + node.end > kInt64Max / n) return malformed(node, "the array is too long");
      return each_cell(node, [&](int64_t i) {
        out += '"';
        append_base64(out, static_cast<const uint8_t*>(values) + (o + i) * n,
                      static_cast<size_t>(n));
        out += '"';
        return true;
      });
    }
    case Kind::Date32:
      return each_cell(node, [&](int64_t i) {
        return quoted(i, [&](const char*& why) {
          return append_date(out, load<int32_t>(values, o + i), why);
        });
      });
    case Kind::Date64:
      return each_cell(node, [&](int64_t i) {
        return quoted(i, [&](const char*& why) {
          return append_date_millis(out, load<int64_t>(values, o + i), why);
        });
      });
    case Kind::Time32:
    case Kind::Time64: {
      const bool wide = node.kind == Kind::Time64;
      return each_cell(node, [&](int64_t i) {
        const int64_t v = wide ? load<int64_t>(values, o + i) : load<int32_t>(values, o + i);
        return quoted(i,
                      [&](const char*& why) { return append_time_of_day(out, v, node.unit, why); });
      });
    }
    case Kind::Timestamp:
      return each_cell(node, [&](int64_t i) {
        return quoted(i, [&](const char*& why) {
          return append_timestamp(out, load<int64_t>(values, o + i), node.unit, node.zone, why);
        });
      });
    case Kind::Duration:
      return each_cell(node, [&](int64_t i) {
        out += '"';
        append_duration(out, load<int64_t>(values, o + i), node.unit);
        out += '"';
        return true;
      });
    case Kind::IntervalMonths:
      return each_cell(node, [&](int64_t i) {
        out += '"';
        append_month_interval(out, load<int32_t>(values, o + i));
        out += '"';
        return true;
      });
    case Kind::IntervalDayTime:
      return each_cell(node, [&](int64_t i) {
        out += '"';
        append_day_time_interval(out, load<int32_t>(values, 2 * (o + i)),
                                 load<int32_t>(values, 2 * (o + i) + 1));
        out += '"';
        return true;
      });
    case Kind::IntervalMonthDayNano:
      return each_cell(node, [&](int64_t i) {
        const char* p = static_cast<const char*>(values) + (o + i) * 16;
        out += '"';
        append_month_day_nano_interval(out, load<int32_t>(p, 0), load<int32_t>(p, 1),
                                       load<int64_t>(p + 8, 0));
        out += '"';
        return true;
      });
    default: return malformed(node, "internal: no writer for the type");
  }
}

// utf8, binary and their large forms: offsets into one data buffer.
bool RowWriter::write_strings(Node& node) {
  const ArrowArray* a = node.array;
  const int64_t o = a->offset;
  const int64_t b = node.begin;
  const int64_t e = node.end;
  const bool large = node.kind == Kind::LargeUtf8 || node.kind == Kind::LargeBinary;
  const bool text = node.kind == Kind::Utf8 || node.kind == Kind::LargeUtf8;
  auto at = [&](int64_t i) {
    return large ? load<int64_t>(node.offsets, i) : load<int32_t>(node.offsets, i);
  };
  // Offsets of the whole range first, so that the loop below reads inside
  // the span [first, last) of the data the offsets say exists.
  const int64_t first = at(o + b);
  if (first < 0) return malformed(node, "an offset is negative");
  int64_t last = first;
  for (int64_t i = o + b + 1; i <= o + e; ++i) {
    const int64_t next = at(i);
    if (next < last) return malformed(node, "the offsets decrease");
    last = next;
  }
  if (last > first && node.values == nullptr) return malformed(node, "the data buffer is missing");
  const char* data = static_cast<const char*>(node.values);
  // Well-formed UTF-8 in the whole span, and every valid string starting and
  // ending on a character's first byte (or the span's end), makes every
  // string well-formed: one pass of the vector validator over the span, two
  // byte tests per string. Otherwise each string is measured alone.
  bool span_valid = false;
  if (text) {
    span_valid = measure_utf8(std::string_view(data == nullptr ? "" : data + first,
                                               static_cast<size_t>(last - first)))
                     .valid;
  }
  auto starts_character = [&](int64_t p) {
    return p == last || (static_cast<uint8_t>(data[p]) & 0xC0) != 0x80;
  };
  std::string& out = node.cells.text;
  return each_cell(node, [&](int64_t i) {
    const int64_t start = at(o + i);
    const int64_t stop = at(o + i + 1);
    const std::string_view value(data + start, static_cast<size_t>(stop - start));
    if (!text) {
      out += '"';
      append_base64(out, reinterpret_cast<const uint8_t*>(value.data()), value.size());
      out += '"';
      return true;
    }
    const bool valid =
        value.empty() || (span_valid ? starts_character(start) && starts_character(stop)
                                     : measure_utf8(value).valid);
    if (!valid) {
      node.cells.faults.push_back(
          {static_cast<size_t>(i - b), "the string is not valid UTF-8", std::string()});
      return true;
    }
    return append_text_value(node, out, value, i - b);
  });
}

// A valid UTF-8 value of a string column: a JSON string, or for a column of
// JSON text the text itself, which must be one JSON value.
bool RowWriter::append_text_value(Node& node, std::string& out, std::string_view value,
                                  int64_t cell) {
  if (!node.json_text) {
    out += '"';
    append_escaped_content(out, value);
    out += '"';
    return true;
  }
  if (!build_tape(value)) {
    node.cells.faults.push_back({static_cast<size_t>(cell),
                                 "the JSON column's value is not one JSON value", std::string()});
    return true;
  }
  out += value;
  return true;
}

// utf8 and binary views: 16-byte views, short values inline, longer ones in
// the variadic data buffers, whose sizes the last buffer holds.
bool RowWriter::write_views(Node& node) {
  const ArrowArray* a = node.array;
  const int64_t o = a->offset;
  const int64_t variadic = a->n_buffers - 3;
  const void* sizes = variadic > 0 ? a->buffers[a->n_buffers - 1] : nullptr;
  const bool text = node.kind == Kind::Utf8View;
  std::string& out = node.cells.text;
  return each_cell(node, [&](int64_t i) {
    const char* view = static_cast<const char*>(node.values) + (o + i) * 16;
    const int32_t length = load<int32_t>(view, 0);
    if (length < 0) return malformed(node, "a view's length is negative");
    std::string_view value;
    if (length <= 12) {
      value = std::string_view(view + 4, static_cast<size_t>(length));
    } else {
      const int32_t buffer = load<int32_t>(view + 8, 0);
      const int32_t offset = load<int32_t>(view + 12, 0);
      if (buffer < 0 || buffer >= variadic || offset < 0) {
        return malformed(node, "a view names no data buffer");
      }
      const int64_t size = load<int64_t>(sizes, buffer);
      const char* data = static_cast<const char*>(a->buffers[2 + buffer]);
      if (data == nullptr || int64_t{offset} + length > size) {
        return malformed(node, "a view reaches past its data buffer");
      }
      value = std::string_view(data + offset, static_cast<size_t>(length));
    }
    if (!text) {
      out += '"';
      append_base64(out, reinterpret_cast<const uint8_t*>(value.data()), value.size());
      out += '"';
      return true;
    }
    if (!measure_utf8(value).valid) {
      node.cells.faults.push_back(
          {static_cast<size_t>(i - node.begin), "the string is not valid UTF-8", std::string()});
      return true;
    }
    return append_text_value(node, out, value, i - node.begin);
  });
}

bool RowWriter::write_nested(Node& node) {
  Cells& cells = node.cells;
  std::string& out = cells.text;
  const ArrowArray* a = node.array;
  const int64_t o = a->offset;
  const int64_t b = node.begin;
  // Appends the child's cell k (an index into the child's range), or, when
  // it is a fault, makes this node's cell i a fault with the child's reason
  // and its path under segment(), dropping what the cell had so far.
  size_t cell_start = 0;
  auto take = [&](const Node& child, int64_t k, int64_t i, auto&& segment) {
    const Cells& from = child.cells;
    const size_t at = static_cast<size_t>(k);
    if (!from.faults.empty()) {
      if (const Fault* f = from.fault_of(at)) {
        out.resize(cell_start);
        cells.faults.push_back({static_cast<size_t>(i - b), f->why, segment() + f->path});
        return false;
      }
    }
    out.append(from.text, from.ends[at], from.ends[at + 1] - from.ends[at]);
    return true;
  };
  auto no_segment = [] { return std::string(); };
  switch (node.kind) {
    case Kind::List:
    case Kind::LargeList:
    case Kind::Map:
    case Kind::ListView:
    case Kind::LargeListView:
    case Kind::FixedList: {
      const Node& child = nodes_[node.children[0]];
      const bool large = node.kind == Kind::LargeList || node.kind == Kind::LargeListView;
      const bool view = node.kind == Kind::ListView || node.kind == Kind::LargeListView;
      auto offset_at = [&](int64_t j) {
        return large ? load<int64_t>(node.offsets, j) : load<int32_t>(node.offsets, j);
      };
      const Node* key = node.kind == Kind::Map ? &nodes_[child.children[0]] : nullptr;
      const Node* value = node.kind == Kind::Map ? &nodes_[child.children[1]] : nullptr;
      return each_cell(node, [&](int64_t i) {
        int64_t start = 0;
        int64_t stop = 0;
        if (node.kind == Kind::FixedList) {
          start = (o + i) * node.width;
          stop = start + node.width;
        } else if (view) {
          start = offset_at(o + i);
          const int64_t size =
              large ? load<int64_t>(node.values, o + i) : load<int32_t>(node.values, o + i);
          stop = size == 0 ? start : start + size;
          if (size == 0) start = stop = child.begin;
        } else {
          start = offset_at(o + i);
          stop = offset_at(o + i + 1);
        }
        cell_start = out.size();
        if (key != nullptr) {
          out += '{';
          for (int64_t k = start; k < stop; ++k) {
            if (k != start) out += ',';
            const int64_t entry = k - child.begin;
            auto where = [&](const char* part) {
              return [&, part] { return index_segment(k - start) + part; };
            };
            const Fault* bad = key->cells.fault_of(static_cast<size_t>(entry));
            const std::string_view cell =
                bad == nullptr ? key->cells.cell(static_cast<size_t>(entry)) : "null";
            if (bad != nullptr || cell == "null") {
              out.resize(cell_start);
              cells.faults.push_back({static_cast<size_t>(i - b),
                                      bad != nullptr ? bad->why : "a map key is null",
                                      where(".key")() + (bad != nullptr ? bad->path : "")});
              return true;
            }
            append_key(out, cell);
            if (!take(*value, entry, i, where(".value"))) return true;
          }
          out += '}';
          return true;
        }
        out += '[';
        for (int64_t k = start; k < stop; ++k) {
          if (k != start) out += ',';
          if (!take(child, k - child.begin, i, [&] { return index_segment(k - start); })) {
            return true;
          }
        }
        out += ']';
        return true;
      });
    }
    case Kind::Struct:
      return each_cell(node, [&](int64_t i) {
        cell_start = out.size();
        out += '{';
        for (size_t c = 0; c < node.children.size(); ++c) {
          const Node& child = nodes_[node.children[c]];
          if (c != 0) out += ',';
          out += child.key;
          if (!take(child, i - b, i, [&] { return "." + child.name; })) return true;
        }
        out += '}';
        return true;
      });
    case Kind::MapEntries: return true;  // read by the map
    case Kind::RunEnd: {
      const Node& child = nodes_[node.children[0]];
      const ArrowArray* ends = node.run_ends;
      int64_t run = child.begin;
      node.validity = Validity{};
      return each_cell(node, [&](int64_t i) {
        while (load_integer(ends->buffers[1], node.index_kind, ends->offset + run) <= o + i) ++run;
        cell_start = out.size();
        take(child, run - child.begin, i, no_segment);
        return true;
      });
    }
    case Kind::SparseUnion:
    case Kind::DenseUnion: {
      const bool dense = node.kind == Kind::DenseUnion;
      node.validity = Validity{};
      return each_cell(node, [&](int64_t i) {
        const int8_t id = load<int8_t>(node.type_ids, o + i);
        const Node& child =
            nodes_[node.children[static_cast<size_t>(node.union_child[static_cast<size_t>(id)])]];
        const int64_t k = dense ? load<int32_t>(node.offsets, o + i) : o + i;
        cell_start = out.size();
        take(child, k - child.begin, i, no_segment);
        return true;
      });
    }
    case Kind::Dictionary: {
      const Node& child = nodes_[node.children[0]];
      return each_cell(node, [&](int64_t i) {
        const int64_t index = load_integer(node.values, node.index_kind, o + i);
        cell_start = out.size();
        take(child, index - child.begin, i, no_segment);
        return true;
      });
    }
    default: return malformed(node, "internal: no writer for the type");
  }
}

std::optional<CoreError> RowWriter::write_batch(const ArrowArray& batch, JsonRows& rows) {
  error_.reset();
  if (batch.length < 0 || batch.offset < 0 || batch.offset > kInt64Max - batch.length ||
      batch.n_children != static_cast<int64_t>(columns_.size()) ||
      (batch.n_children > 0 && batch.children == nullptr) || batch.n_buffers < 0 ||
      batch.n_buffers > 1 || (batch.n_buffers == 1 && batch.buffers == nullptr)) {
    return input_error("the Arrow stream's batch at row " + std::to_string(first_row_) +
                       " is malformed: it is not a struct array of the schema's " +
                       std::to_string(columns_.size()) + " columns");
  }
  batch_rows_ = batch.length;
  if (batch.n_buffers == 1 && batch.buffers[0] != nullptr && batch.null_count != 0) {
    const Validity rows_valid{static_cast<const uint8_t*>(batch.buffers[0]), batch.offset};
    for (int64_t i = 0; i < batch.length; ++i) {
      if (!rows_valid.valid(i)) {
        return input_error("row " + std::to_string(first_row_ + static_cast<uint64_t>(i)) +
                           " of the Arrow stream is null, where each row must be an object");
      }
    }
  }
  for (size_t c = 0; c < columns_.size(); ++c) {
    set_child(columns_[c], batch.children[c], batch.offset, batch.offset + batch.length);
  }
  for (Node& node : nodes_) {
    if (!place(node)) return std::move(error_);
  }
  for (size_t n = nodes_.size(); n-- > 0;) {
    if (!write(nodes_[n])) return std::move(error_);
  }
  // The first fault in row order, the leftmost column among a row's.
  const Fault* first = nullptr;
  size_t first_column = 0;
  size_t total = 2 + (columns_.empty() ? 0 : columns_.size() - 1);
  for (size_t c = 0; c < columns_.size(); ++c) {
    const Node& node = nodes_[columns_[c]];
    total += node.key.size();
    if (!node.cells.faults.empty() &&
        (first == nullptr || node.cells.faults[0].cell < first->cell)) {
      first = &node.cells.faults[0];
      first_column = c;
    }
  }
  if (first != nullptr) {
    std::string message = column_label(column_names_[first_column]) + ", row " +
                          std::to_string(first_row_ + first->cell);
    if (!first->path.empty()) message += ", at " + first->path;
    message += ": ";
    message += first->why;
    return input_error(std::move(message));
  }
  size_t cells_size = 0;
  for (uint32_t column : columns_) cells_size += nodes_[column].cells.text.size();
  rows.text.reserve(rows.text.size() + cells_size + total * static_cast<size_t>(batch.length));
  rows.ends.reserve(rows.ends.size() + static_cast<size_t>(batch.length));
  for (int64_t r = 0; r < batch.length; ++r) {
    if ((r & (kPollCells - 1)) == 0 && cancel_requested(cancel_)) return cancelled_error();
    rows.text += '{';
    for (size_t c = 0; c < columns_.size(); ++c) {
      const Node& node = nodes_[columns_[c]];
      if (c != 0) rows.text += ',';
      rows.text += node.key;
      rows.text += node.cells.cell(static_cast<size_t>(r));
    }
    rows.text += '}';
    rows.ends.push_back(rows.text.size());
  }
  first_row_ += static_cast<uint64_t>(batch.length);
  return std::nullopt;
}

// Releases a schema or an array when it goes out of scope, if it still
// holds anything.
template <class T>
class Releasing {
 public:
  explicit Releasing(T& value) : value_(value) {}
  Releasing(const Releasing&) = delete;
  Releasing& operator=(const Releasing&) = delete;
  ~Releasing() {
    if (value_.release != nullptr) value_.release(&value_);
  }

 private:
  T& value_;
};

CoreError stream_error(ArrowArrayStream& stream, const char* what, int code) {
  std::string message =
      std::string("the Arrow stream failed ") + what + " (error " + std::to_string(code) + ")";
  const char* last = stream.get_last_error == nullptr ? nullptr : stream.get_last_error(&stream);
  if (last != nullptr) {
    message += ": ";
    message += last;
  }
  return input_error(std::move(message));
}

}  // namespace

Result<JsonRows> stream_to_json_rows(ArrowArrayStream& stream, const CancelFlag* cancel) {
  if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
    return input_error("the Arrow stream is released or incomplete");
  }
  ArrowSchema schema{};
  schema.release = nullptr;
  if (const int code = stream.get_schema(&stream, &schema); code != 0) {
    return stream_error(stream, "to give its schema", code);
  }
  Releasing<ArrowSchema> schema_guard(schema);
  if (schema.release == nullptr) return input_error("the Arrow stream gave a released schema");
  RowWriter writer(cancel);
  if (auto error = writer.read_schema(schema)) return std::move(*error);
  JsonRows rows;
  for (uint64_t batch_number = 0;; ++batch_number) {
    if (cancel_requested(cancel)) return cancelled_error();
    ArrowArray batch{};
    batch.release = nullptr;
    if (const int code = stream.get_next(&stream, &batch); code != 0) {
      return stream_error(stream, ("to give batch " + std::to_string(batch_number)).c_str(), code);
    }
    if (batch.release == nullptr) break;
    Releasing<ArrowArray> batch_guard(batch);
    if (auto error = writer.write_batch(batch, rows)) return std::move(*error);
  }
  return rows;
}

}  // namespace plyfold::arrow
