#include "arrow/table_export.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tape/json_text.h"
#include "tape/json_value.h"
#include "tape/tape.h"

namespace plyfold::arrow {
namespace {

static_assert(std::endian::native == std::endian::little,
              "decimal128 values are written as little-endian words");

using table::CellKind;
using table::StoredColumn;

// ---------------------------------------------------------------------------
// Values and the rule.

// What a value is, for the rule: one bit each, so that a level's values
// fold into one word.
enum ValueClass : uint32_t {
  kBool = 1u << 0,
  kInt = 1u << 1,         // fits int64
  kUInt = 1u << 2,        // beyond int64, fits uint64
  kBigInt = 1u << 3,      // beyond both, at most 38 digits
  kHugeInt = 1u << 4,     // more than 38 digits
  kFloat = 1u << 5,       // a fraction or exponent with a finite double
  kHugeFloat = 1u << 6,   // one whose double would be infinite
  kString = 1u << 7,      // valid UTF-8 once decoded
  kLoneString = 1u << 8,  // holds a lone surrogate
  kOpaque = 1u << 9,      // an object, or a list below kMaxListDepth
};

constexpr uint32_t kIntegers = kInt | kUInt | kBigInt | kHugeInt;
constexpr uint32_t kNumbers = kIntegers | kFloat | kHugeFloat;
constexpr uint32_t kStrings = kString | kLoneString;
constexpr uint64_t kExactInDouble = uint64_t{1} << 53;
constexpr size_t kDecimalDigits = 38;
constexpr size_t kInt32Max = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// One value that is not a list. `text` is the decoded content of a kString
// (a view of the store or of a scratch string, valid until the next value),
// and the JSON text as written of every other class that has no packed
// value (kUInt aside, which has `u`).
struct Scalar {
  uint32_t cls = 0;  // 0: null
  bool truth = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text;
};

// What the values of one level come to.
struct Summary {
  uint32_t classes = 0;
  uint64_t max_int_magnitude = 0;
  bool negative_int = false;

  void add(const Scalar& value) {
    classes |= value.cls;
    if (value.cls == kInt) add_int(value.i);
  }
  void add_int(int64_t value) {
    const uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    max_int_magnitude = std::max(max_int_magnitude, magnitude);
    negative_int = negative_int || value < 0;
  }
  void merge(const Summary& other) {
    classes |= other.classes;
    max_int_magnitude = std::max(max_int_magnitude, other.max_int_magnitude);
    negative_int = negative_int || other.negative_int;
  }
};

LeafType leaf_of(const Summary& summary) {
  const uint32_t c = summary.classes;
  if (c == 0) return LeafType::Null;
  if ((c & ~kBool) == 0) return LeafType::Bool;
  if ((c & ~kNumbers) == 0) {
    if ((c & ~kIntegers) == 0) {
      if ((c & kHugeInt) != 0) return LeafType::Text;
      if ((c & kBigInt) != 0) return LeafType::Decimal128;
      if ((c & kUInt) != 0) return summary.negative_int ? LeafType::Decimal128 : LeafType::UInt64;
      return LeafType::Int64;
    }
    if ((c & kHugeFloat) != 0) return LeafType::Json;
    if ((c & ~(kInt | kFloat)) == 0 && summary.max_int_magnitude <= kExactInDouble) {
      return LeafType::Float64;
    }
    return LeafType::Text;
  }
  if ((c & ~kStrings) == 0) return (c & kLoneString) != 0 ? LeafType::Json : LeafType::Utf8;
  if ((c & ~kOpaque) == 0) return LeafType::Json;
  return (c & kLoneString) != 0 ? LeafType::Json : LeafType::Text;
}

// A number the tape has judged by JSON's grammar.
Scalar number_scalar(std::string_view text) {
  Scalar value;
  value.text = text;
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t signed_value = 0;
    auto [stop, error] = std::from_chars(first, last, signed_value);
    if (error == std::errc() && stop == last) {
      value.cls = kInt;
      value.i = signed_value;
      return value;
    }
    if (text.front() != '-') {
      uint64_t unsigned_value = 0;
      auto [ustop, uerror] = std::from_chars(first, last, unsigned_value);
      if (uerror == std::errc() && ustop == last) {
        value.cls = kUInt;
        value.u = unsigned_value;
        return value;
      }
    }
    const size_t digits = text.size() - (text.front() == '-' ? 1 : 0);
    value.cls = digits <= kDecimalDigits ? kBigInt : kHugeInt;
    return value;
  }
  // The value reader rounds correctly and turns an underflow into a zero of
  // its sign; its only fault on a well-formed number is an infinite double.
  Result<JsonValue> read = read_json_value(text);
  if (read.ok()) {
    if (const double* d = std::get_if<double>(&read.value().data)) {
      value.cls = kFloat;
      value.d = *d;
      return value;
    }
  }
  value.cls = kHugeFloat;
  return value;
}

// The value of the String or Scalar token at i.
Scalar token_scalar(const TapeView& tape, std::string_view text, size_t i, std::string& scratch) {
  Scalar value;
  if (tape.kind(i) == TokenKind::String) {
    const std::string_view content = tape.string_content(text, i);
    if (!tape.has_backslash(i)) {
      value.cls = kString;
      value.text = content;
      return value;
    }
    const std::string_view decoded = decode_string_content(content, scratch);
    if (is_valid_utf8(decoded)) {
      value.cls = kString;
      value.text = decoded;
    } else {
      value.cls = kLoneString;
      value.text = tape.string_token_text(text, i);
    }
    return value;
  }
  const std::string_view scalar = tape.scalar_text(text, i);
  if (scalar == "null") return value;
  if (scalar == "true" || scalar == "false") {
    value.cls = kBool;
    value.truth = scalar == "true";
    return value;
  }
  return number_scalar(scalar);
}

// The JSON text of a container whose opening token is at i.
std::string_view container_text(const TapeView& tape, std::string_view text, size_t i) {
  const size_t begin = tape.offset(i);
  return text.substr(begin, tape.offset(tape.matching(i)) + 1 - begin);
}

Scalar opaque_scalar(std::string_view text) {
  Scalar value;
  value.cls = kOpaque;
  value.text = text;
  return value;
}

// ---------------------------------------------------------------------------
// Reading a column's cells.

std::string quoted_name(std::string_view name) {
  // A lone surrogate's three-byte form is shown as its \u escape, any other
  // byte that is not UTF-8 as \xNN, so the message itself is UTF-8.
  std::string out = "\"";
  size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : 4;
    length = std::min(length, name.size() - i);
    if (byte >= 0x80 && is_valid_utf8(name.substr(i, length))) {
      out.append(name, i, length);
      i += length;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    char digits[12];
    if (byte == 0xED && i + 2 < name.size()) {
      const uint32_t code = ((byte & 0x0Fu) << 12) |
                            ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
      if (code >= 0xD800 && code <= 0xDFFF) {
        std::snprintf(digits, sizeof digits, "\\u%04x", static_cast<unsigned>(code));
        out += digits;
        i += 3;
        continue;
      }
    }
    std::snprintf(digits, sizeof digits, "\\x%02x", static_cast<unsigned>(byte));
    out += digits;
    ++i;
  }
  out += '"';
  return out;
}

CoreError cell_error(const StoredColumn& column, size_t row, std::string_view what) {
  std::string message =
      "Column " + quoted_name(column.name) + ", row " + std::to_string(row) + ": ";
  message += what;
  return input_error(std::move(message));
}

// A Raw cell read: its tape (the cell's text is the tape's text), or the
// error that names its column and row.
Result<StructuralTape> read_raw(const StoredColumn& column, size_t row, std::string_view text,
                                const CancelFlag* cancel) {
  if (text.size() >= (uint64_t{1} << 32)) {
    return cell_error(column, row, "the value's text reaches 4 GiB, beyond what can be read");
  }
  if (!is_valid_utf8(text)) return cell_error(column, row, "the value is not UTF-8");
  Result<StructuralTape> tape = build_tape(text, cancel);
  if (!tape.ok()) {
    if (cancel_requested(cancel)) return cancelled_error();
    return cell_error(column, row, "the value is not JSON: " + tape.error().message);
  }
  return tape;
}

// Walks the cells of a column in row order, handing each to `visit` as
// (row, kind, Scalar of a non-Raw cell, text of a Raw cell).
template <class Visit>
bool visit_cells(const StoredColumn& column, Visit&& visit) {
  size_t next_int = 0;
  size_t next_float = 0;
  size_t next_text = 0;
  size_t text_start = 0;
  for (size_t row = 0; row < column.kinds.size(); ++row) {
    Scalar value;
    std::string_view raw;
    const CellKind kind = column.kinds[row];
    switch (kind) {
      case CellKind::Null: break;
      case CellKind::False:
      case CellKind::True:
        value.cls = kBool;
        value.truth = kind == CellKind::True;
        break;
      case CellKind::Int:
        value.cls = kInt;
        value.i = column.ints[next_int++];
        break;
      case CellKind::Float:
        value.cls = kFloat;
        value.d = column.floats[next_float++];
        break;
      case CellKind::String:
      case CellKind::Raw: {
        const size_t end = column.text_ends[next_text++];
        const std::string_view text(column.text.data() + text_start, end - text_start);
        text_start = end;
        if (kind == CellKind::String) {
          value.cls = kString;
          value.text = text;
        } else {
          raw = text;
        }
        break;
      }
    }
    if (!visit(row, kind, value, raw)) return false;
  }
  return true;
}

// visit_cells with each Raw cell read into its tape first: visit(row, kind,
// value, raw, tape), tape nullptr for the other cells, returning false to
// stop. Polls once a cell. true when every cell was visited; else the
// error of a Raw cell that does not read, or cancelled_error() (also for a
// visit that stopped the walk: it stops only when cancelled).
template <class Visit>
Result<bool> visit_read_cells(const StoredColumn& column, CancelPoll& poll,
                              const CancelFlag* cancel, Visit&& visit) {
  std::optional<CoreError> failure;
  const bool done = visit_cells(
      column, [&](size_t row, CellKind kind, const Scalar& value, std::string_view raw) {
        if (poll.tick()) return false;
        if (kind != CellKind::Raw) return visit(row, kind, value, raw, nullptr);
        Result<StructuralTape> tape = read_raw(column, row, raw, cancel);
        if (!tape.ok()) {
          failure = std::move(tape.error());
          return false;
        }
        return visit(row, kind, value, raw, &tape.value());
      });
  if (failure) return std::move(*failure);
  if (!done) return cancelled_error();
  return true;
}

// The values of every level of a column, bare ones (not lists) apart, and
// which levels hold lists.
struct LevelSummaries {
  std::array<Summary, kMaxListDepth + 1> bare{};
  std::array<bool, kMaxListDepth> has_list{};
};

// Adds the list whose tape this is (its first token opens it, at level 0).
bool summarise_list(const StructuralTape& owned, std::string_view text, LevelSummaries& levels,
                    CancelPoll& poll, std::string& scratch) {
  const TapeView tape = owned.view();
  levels.has_list[0] = true;
  size_t level = 1;  // the level of the next value
  for (size_t i = 1; i < tape.size() && level > 0; ++i) {
    if (poll.tick()) return false;
    switch (tape.kind(i)) {
      case TokenKind::ArrayStart:
        if (level < kMaxListDepth) {
          levels.has_list[level++] = true;
        } else {
          levels.bare[level].classes |= kOpaque;
          i = tape.matching(i);
        }
        break;
      case TokenKind::ArrayEnd: --level; break;
      case TokenKind::ObjectStart:
        levels.bare[level].classes |= kOpaque;
        i = tape.matching(i);
        break;
      case TokenKind::String:
      case TokenKind::Scalar: levels.bare[level].add(token_scalar(tape, text, i, scratch)); break;
      default: break;  // commas
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Arrays and schemas handed out.

// A buffer kept alive by the array that points into it.
struct Kept {
  virtual ~Kept() = default;
};

template <class Container>
struct KeptContainer final : Kept {
  explicit KeptContainer(Container&& held) : data(std::move(held)) {}
  Container data;
};

// Where an empty buffer points: consumers may read nothing there, but some
// want an address.
alignas(64) constexpr uint64_t kEmptyBuffer[8] = {};

struct ArrayNode {
  std::vector<std::unique_ptr<Kept>> kept;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;

  template <class Container>
  void add(Container&& data) {
    using Held = std::remove_cvref_t<Container>;
    if (data.empty()) {
      buffers.push_back(kEmptyBuffer);
      return;
    }
    auto held = std::make_unique<KeptContainer<Held>>(std::move(data));
    buffers.push_back(held->data.data());
    kept.push_back(std::move(held));
  }
  void add_absent() { buffers.push_back(nullptr); }
};

// The release callback of an ArrowArray or ArrowSchema whose private data
// is a Node holding its children: the children still in place are released
// (one moved out is the taker's), then the node.
template <class Node, class C>
void release_node(C* c) noexcept {
  if (c == nullptr || c->release == nullptr) return;
  auto* node = static_cast<Node*>(c->private_data);
  for (C& child : node->children) {
    if (child.release != nullptr) child.release(&child);
  }
  delete node;
  c->private_data = nullptr;
  c->release = nullptr;
}

void release_array(ArrowArray* array) noexcept { release_node<ArrayNode>(array); }

// A struct of the interface (ArrowArray or ArrowSchema) this code still
// owns: released by Release when dropped, moved out by hand_to.
template <class C, void (*Release)(C*) noexcept>
class OwnedStruct {
 public:
  OwnedStruct() = default;
  OwnedStruct(OwnedStruct&& other) noexcept : c_(other.c_) { other.c_.release = nullptr; }
  OwnedStruct& operator=(OwnedStruct&& other) noexcept {
    if (this != &other) {
      Release(&c_);
      c_ = other.c_;
      other.c_.release = nullptr;
    }
    return *this;
  }
  OwnedStruct(const OwnedStruct&) = delete;
  OwnedStruct& operator=(const OwnedStruct&) = delete;
  ~OwnedStruct() { Release(&c_); }

  // Moves the struct into `out` (no allocation: cannot fail).
  void hand_to(C& out) noexcept {
    out = c_;
    c_.release = nullptr;
  }

 protected:
  C c_{};
};

// An ArrowArray this code still owns: released when dropped.
class OwnedArray : public OwnedStruct<ArrowArray, release_array> {
 public:
  OwnedArray() = default;
  OwnedArray(std::unique_ptr<ArrayNode> node, size_t length, size_t nulls) {
    node->child_pointers.resize(node->children.size());
    for (size_t k = 0; k < node->children.size(); ++k) {
      node->child_pointers[k] = &node->children[k];
    }
    c_.length = static_cast<int64_t>(length);
    c_.null_count = static_cast<int64_t>(nulls);
    c_.offset = 0;
    c_.n_buffers = static_cast<int64_t>(node->buffers.size());
    c_.buffers = node->buffers.empty() ? nullptr : node->buffers.data();
    c_.n_children = static_cast<int64_t>(node->children.size());
    c_.children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    c_.dictionary = nullptr;
    c_.release = release_array;
    c_.private_data = node.release();
  }
};

struct SchemaNode {
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
};

void release_schema(ArrowSchema* schema) noexcept { release_node<SchemaNode>(schema); }

class OwnedSchema : public OwnedStruct<ArrowSchema, release_schema> {
 public:
  OwnedSchema() = default;
  explicit OwnedSchema(std::unique_ptr<SchemaNode> node, int64_t flags = ARROW_FLAG_NULLABLE) {
    node->child_pointers.resize(node->children.size());
    for (size_t k = 0; k < node->children.size(); ++k) {
      node->child_pointers[k] = &node->children[k];
    }
    c_.format = node->format.c_str();
    c_.name = node->name.c_str();
    c_.metadata = node->metadata.empty() ? nullptr : node->metadata.data();
    c_.flags = flags;
    c_.n_children = static_cast<int64_t>(node->children.size());
    c_.children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    c_.dictionary = nullptr;
    c_.release = release_schema;
    c_.private_data = node.release();
  }
};

// Moves each owned struct into the node's children (reserved first, so
// nothing can fail once the first one has moved).
template <class Owned, class CStruct>
void adopt_children(std::vector<Owned>& owned, std::vector<CStruct>& children) {
  children.reserve(owned.size());
  for (Owned& child : owned) {
    children.emplace_back();
    child.hand_to(children.back());
  }
}

void append_int32(std::string& out, int32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

// Arrow's metadata of the JSON extension type.
std::string json_metadata() {
  constexpr std::string_view kName = "ARROW:extension:name";
  constexpr std::string_view kValue = "arrow.json";
  constexpr std::string_view kMeta = "ARROW:extension:metadata";
  std::string out;
  append_int32(out, 2);
  append_int32(out, static_cast<int32_t>(kName.size()));
  out += kName;
  append_int32(out, static_cast<int32_t>(kValue.size()));
  out += kValue;
  append_int32(out, static_cast<int32_t>(kMeta.size()));
  out += kMeta;
  append_int32(out, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Writing a column.

// Validity (or boolean) bits, appended one at a time.
struct Bits {
  std::vector<uint8_t> bytes;
  size_t size = 0;

  void push(bool bit) {
    if (size % 8 == 0) bytes.push_back(0);
    if (bit) bytes.back() |= static_cast<uint8_t>(1u << (size % 8));
    ++size;
  }
};

// Offsets narrowed to 32 bits when the last one fits (the plain layouts),
// else kept as 64-bit (the large ones). Returns whether they were narrowed.
bool add_offsets(ArrayNode& node, std::vector<int64_t>&& offsets) {
  if (static_cast<size_t>(offsets.back()) <= kInt32Max) {
    std::vector<int32_t> narrow(offsets.size());
    std::transform(offsets.begin(), offsets.end(), narrow.begin(),
                   [](int64_t v) { return static_cast<int32_t>(v); });
    std::vector<int64_t>().swap(offsets);
    node.add(std::move(narrow));
    return true;
  }
  node.add(std::move(offsets));
  return false;
}

class LeafWriter {
 public:
  explicit LeafWriter(LeafType type) : type_(type) {}

  size_t length() const { return validity_.size; }

  void append(const Scalar& value) {
    validity_.push(value.cls != 0);
    if (value.cls == 0) {
      ++nulls_;
      switch (type_) {
        case LeafType::Null: break;
        case LeafType::Bool: bools_.push(false); break;
        case LeafType::Int64: ints_.push_back(0); break;
        case LeafType::UInt64: words_.push_back(0); break;
        case LeafType::Decimal128:
          words_.push_back(0);
          words_.push_back(0);
          break;
        case LeafType::Float64: floats_.push_back(0); break;
        case LeafType::Utf8:
        case LeafType::Json:
        case LeafType::Text: offsets_.push_back(static_cast<int64_t>(data_.size())); break;
      }
      return;
    }
    switch (type_) {
      case LeafType::Null: break;
      case LeafType::Bool: bools_.push(value.truth); break;
      case LeafType::Int64: ints_.push_back(value.i); break;
      case LeafType::UInt64:
        words_.push_back(value.cls == kUInt ? value.u : static_cast<uint64_t>(value.i));
        break;
      case LeafType::Decimal128: append_decimal(value); break;
      case LeafType::Float64:
        floats_.push_back(value.cls == kFloat ? value.d : static_cast<double>(value.i));
        break;
      case LeafType::Utf8: append_string(value); break;
      case LeafType::Json:
      case LeafType::Text: append_text(value); break;
    }
  }

  // The Null type has no buffers and every slot null.
  OwnedArray finish() {
    auto node = std::make_unique<ArrayNode>();
    const size_t length = validity_.size;
    if (type_ == LeafType::Null) return OwnedArray(std::move(node), length, length);
    if (nulls_ > 0) {
      node->add(std::move(validity_.bytes));
    } else {
      node->add_absent();
    }
    switch (type_) {
      case LeafType::Bool: node->add(std::move(bools_.bytes)); break;
      case LeafType::Int64: node->add(std::move(ints_)); break;
      case LeafType::UInt64:
      case LeafType::Decimal128: node->add(std::move(words_)); break;
      case LeafType::Float64: node->add(std::move(floats_)); break;
      case LeafType::Utf8:
      case LeafType::Json:
      case LeafType::Text:
        large_ = !add_offsets(*node, std::move(offsets_));
        node->add(std::move(data_));
        break;
      case LeafType::Null: break;
    }
    return OwnedArray(std::move(node), length, nulls_);
  }

  bool large() const { return large_; }
  LeafType leaf_type() const { return type_; }

  // The column itself when it needs no conversion: its packed values move in.
  static OwnedArray adopt(StoredColumn& column, LeafType type, bool& large) {
    auto node = std::make_unique<ArrayNode>();
    const size_t rows = column.kinds.size();
    size_t nulls = 0;
    for (CellKind kind : column.kinds) nulls += kind == CellKind::Null;
    if (type == LeafType::Null) return OwnedArray(std::move(node), rows, rows);
    if (nulls > 0) {
      Bits validity;
      validity.bytes.reserve((rows + 7) / 8);
      for (CellKind kind : column.kinds) validity.push(kind != CellKind::Null);
      node->add(std::move(validity.bytes));
    } else {
      node->add_absent();
    }
    switch (type) {
      case LeafType::Bool: {
        Bits values;
        values.bytes.reserve((rows + 7) / 8);
        for (CellKind kind : column.kinds) values.push(kind == CellKind::True);
        node->add(std::move(values.bytes));
        break;
      }
      case LeafType::Int64:
        if (nulls == 0) {
          node->add(std::move(column.ints));
        } else {
          std::vector<int64_t> spread(rows, 0);
          for (size_t row = 0, next = 0; row < rows; ++row) {
            if (column.kinds[row] == CellKind::Int) spread[row] = column.ints[next++];
          }
          node->add(std::move(spread));
        }
        break;
      case LeafType::Float64:
        if (nulls == 0 && column.ints.empty()) {
          node->add(std::move(column.floats));
        } else {
          std::vector<double> spread(rows, 0.0);
          for (size_t row = 0, next_int = 0, next_float = 0; row < rows; ++row) {
            if (column.kinds[row] == CellKind::Int) {
              spread[row] = static_cast<double>(column.ints[next_int++]);
            } else if (column.kinds[row] == CellKind::Float) {
              spread[row] = column.floats[next_float++];
            }
          }
          node->add(std::move(spread));
        }
        break;
      case LeafType::Utf8: {
        large = column.text.size() > kInt32Max;
        auto fill = [&](auto& offsets) {
          using Offset = typename std::remove_reference_t<decltype(offsets)>::value_type;
          offsets.assign(rows + 1, 0);
          for (size_t row = 0, next = 0; row < rows; ++row) {
            offsets[row + 1] = column.kinds[row] == CellKind::String
                                   ? static_cast<Offset>(column.text_ends[next++])
                                   : offsets[row];
          }
          node->add(std::move(offsets));
        };
        if (large) {
          std::vector<int64_t> offsets;
          fill(offsets);
        } else {
          std::vector<int32_t> offsets;
          fill(offsets);
        }
        node->add(std::move(column.text));
        break;
      }
      default: break;  // the other types are written, not adopted
    }
    return OwnedArray(std::move(node), rows, nulls);
  }

 private:
  void append_decimal(const Scalar& value) {
    __int128 number = 0;
    if (value.cls == kInt) {
      number = value.i;
    } else if (value.cls == kUInt) {
      number = static_cast<__int128>(value.u);
    } else {  // kBigInt: at most 38 digits, so the sum never overflows
      const bool negative = value.text.front() == '-';
      for (char c : value.text.substr(negative ? 1 : 0)) number = number * 10 + (c - '0');
      if (negative) number = -number;
    }
    const auto bits = static_cast<unsigned __int128>(number);
    words_.push_back(static_cast<uint64_t>(bits));
    words_.push_back(static_cast<uint64_t>(bits >> 64));
  }

  void append_string(const Scalar& value) {
    data_ += value.text;
    offsets_.push_back(static_cast<int64_t>(data_.size()));
  }

  void append_text(const Scalar& value) {
    const bool json = type_ == LeafType::Json;
    switch (value.cls) {
      case kBool:
        data_ += json ? (value.truth ? "true" : "false") : (value.truth ? "True" : "False");
        break;
      case kInt: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.i).ptr;
        data_.append(digits, end);
        break;
      }
      case kUInt: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.u).ptr;
        data_.append(digits, end);
        break;
      }
      case kFloat: append_json_double(data_, value.d); break;
      case kString:
        if (json) {
          append_json_string(data_, value.text);
        } else {
          data_ += value.text;
        }
        break;
      default: data_ += value.text; break;  // written as it was
    }
    offsets_.push_back(static_cast<int64_t>(data_.size()));
  }

  LeafType type_;
  Bits validity_;
  size_t nulls_ = 0;
  Bits bools_;
  std::vector<int64_t> ints_;
  std::vector<uint64_t> words_;
  std::vector<double> floats_;
  std::string data_;
  std::vector<int64_t> offsets_{0};
  bool large_ = false;
};

// One level of lists: validity and the end of each list among the values of
// the level below.
struct ListLevel {
  Bits validity;
  size_t nulls = 0;
  std::vector<int64_t> offsets{0};

  void close(size_t end, bool valid) {
    validity.push(valid);
    nulls += valid ? 0 : 1;
    offsets.push_back(static_cast<int64_t>(end));
  }
};

class ColumnWriter {
 public:
  ColumnWriter(const ColumnShape& shape, CancelPoll& poll)
      : depth_(shape.list_depth), levels_(shape.list_depth), leaf_(shape.leaf), poll_(poll) {}

  size_t length_at(size_t level) const {
    return level == depth_ ? leaf_.length() : levels_[level].validity.size;
  }

  void null_at(size_t level) {
    if (level == depth_) {
      leaf_.append(Scalar{});
    } else {
      levels_[level].close(length_at(level + 1), false);
    }
  }

  // A bare value at `level`: a list of one value at each level above the
  // leaf.
  void bare_at(size_t level, const Scalar& value) {
    if (value.cls == 0) {
      null_at(level);
      return;
    }
    for (size_t k = level; k < depth_; ++k) levels_[k].close(length_at(k + 1) + 1, true);
    leaf_.append(value);
  }

  // The list whose tape this is, at level 0. False when cancelled.
  bool list(const StructuralTape& owned, std::string_view text, std::string& scratch) {
    const TapeView tape = owned.view();
    size_t level = 1;
    for (size_t i = 1; i < tape.size() && level > 0; ++i) {
      if (poll_.tick()) return false;
      switch (tape.kind(i)) {
        case TokenKind::ArrayStart:
          if (level < depth_) {
            ++level;  // closed, with its length, at its end
          } else {
            bare_at(level, opaque_scalar(container_text(tape, text, i)));
            i = tape.matching(i);
          }
          break;
        case TokenKind::ArrayEnd:
          --level;
          levels_[level].close(length_at(level + 1), true);
          break;
        case TokenKind::ObjectStart:
          bare_at(level, opaque_scalar(container_text(tape, text, i)));
          i = tape.matching(i);
          break;
        case TokenKind::String:
        case TokenKind::Scalar: bare_at(level, token_scalar(tape, text, i, scratch)); break;
        default: break;
      }
    }
    return true;
  }

  // The arrays and fields of the column, leaf first and then each level of
  // lists around it.
  void finish(const std::string& name, OwnedArray& array, OwnedSchema& schema) {
    OwnedArray inner = leaf_.finish();
    OwnedSchema field = leaf_schema(leaf_.leaf_type(), leaf_.large(), depth_ == 0 ? name : "item");
    for (size_t k = depth_; k-- > 0;) {
      ListLevel& level = levels_[k];
      const size_t length = level.validity.size;
      auto node = std::make_unique<ArrayNode>();
      if (level.nulls > 0) {
        node->add(std::move(level.validity.bytes));
      } else {
        node->add_absent();
      }
      const bool large = !add_offsets(*node, std::move(level.offsets));
      std::vector<OwnedArray> child(1);
      child[0] = std::move(inner);
      adopt_children(child, node->children);
      inner = OwnedArray(std::move(node), length, level.nulls);

      auto field_node = std::make_unique<SchemaNode>();
      field_node->format = large ? "+L" : "+l";
      field_node->name = k == 0 ? name : "item";
      std::vector<OwnedSchema> child_field(1);
      child_field[0] = std::move(field);
      adopt_children(child_field, field_node->children);
      field = OwnedSchema(std::move(field_node));
    }
    array = std::move(inner);
    schema = std::move(field);
  }

  static OwnedSchema leaf_schema(LeafType type, bool large, const std::string& name) {
    auto node = std::make_unique<SchemaNode>();
    switch (type) {
      case LeafType::Null: node->format = "n"; break;
      case LeafType::Bool: node->format = "b"; break;
      case LeafType::Int64: node->format = "l"; break;
      case LeafType::UInt64: node->format = "L"; break;
      case LeafType::Decimal128: node->format = "d:38,0"; break;
      case LeafType::Float64: node->format = "g"; break;
      case LeafType::Utf8:
      case LeafType::Text:
      case LeafType::Json: node->format = large ? "U" : "u"; break;
    }
    if (type == LeafType::Json) node->metadata = json_metadata();
    node->name = name;
    return OwnedSchema(std::move(node));
  }

 private:
  size_t depth_;
  std::vector<ListLevel> levels_;
  LeafWriter leaf_;
  CancelPoll& poll_;
};

// Whether the column's packed values serve as they are (see adopt).
bool adoptable(const StoredColumn& column, const ColumnShape& shape) {
  if (shape.list_depth != 0 || (column.seen & table::kind_bit(CellKind::Raw)) != 0) return false;
  switch (shape.leaf) {
    case LeafType::Null:
    case LeafType::Bool:
    case LeafType::Int64:
    case LeafType::Float64:
    case LeafType::Utf8: return true;
    default: return false;
  }
}

// Writes the column's values into array and schema, consuming them. The
// error of a Raw cell was ruled out when the shape was found, but is still
// reported should it arise; cancellation gives cancelled_error().
Result<bool> write_column(StoredColumn& column, const ColumnShape& shape, CancelPoll& poll,
                          const CancelFlag* cancel, OwnedArray& array, OwnedSchema& schema) {
  if (adoptable(column, shape)) {
    bool large = false;
    array = LeafWriter::adopt(column, shape.leaf, large);
    schema = ColumnWriter::leaf_schema(shape.leaf, large, column.name);
    return true;
  }
  ColumnWriter writer(shape, poll);
  std::string scratch;
  Result<bool> done = visit_read_cells(
      column, poll, cancel,
      [&](size_t, CellKind, const Scalar& value, std::string_view raw, const StructuralTape* tape) {
        if (tape == nullptr) {
          writer.bare_at(0, value);
          return true;
        }
        const TapeView view = tape->view();
        switch (view.kind(0)) {
          case TokenKind::ArrayStart:
            if (shape.list_depth > 0) return writer.list(*tape, raw, scratch);
            writer.bare_at(0, opaque_scalar(raw));  // unreachable: a list makes a level
            return true;
          case TokenKind::ObjectStart: writer.bare_at(0, opaque_scalar(raw)); return true;
          default: writer.bare_at(0, token_scalar(view, raw, 0, scratch)); return true;
        }
      });
  if (!done.ok()) return std::move(done.error());
  writer.finish(column.name, array, schema);
  return true;
}

// The error of a column with fewer or more cells than the store has rows.
CoreError unfinished_error(const StoredColumn& column, size_t rows) {
  return input_error("Column " + quoted_name(column.name) + " holds " +
                     std::to_string(column.kinds.size()) + " cells for " + std::to_string(rows) +
                     " rows: the column store was not finished");
}

}  // namespace

Result<ColumnShape> column_shape(const StoredColumn& column, const CancelFlag* cancel) {
  CancelPoll poll(cancel);
  uint32_t seen = column.seen;
  if (column.summary_stale) {
    seen = 0;
    for (CellKind kind : column.kinds) seen |= table::kind_bit(kind);
  }
  auto has = [seen](CellKind kind) { return (seen & table::kind_bit(kind)) != 0; };
  LevelSummaries levels;
  Summary& top = levels.bare[0];
  if (has(CellKind::False) || has(CellKind::True)) top.classes |= kBool;
  if (has(CellKind::Float)) top.classes |= kFloat;
  if (has(CellKind::String)) top.classes |= kString;
  if (has(CellKind::Int)) {
    top.classes |= kInt;
    if (column.summary_stale || has(CellKind::Raw)) {
      // Exact figures, and the sign, which only matters beside integers
      // beyond int64 (Raw cells).
      for (int64_t value : column.ints) top.add_int(value);
    } else {
      top.max_int_magnitude = column.max_int_magnitude;
    }
  }
  if (has(CellKind::Raw)) {
    std::string scratch;
    Result<bool> done = visit_read_cells(
        column, poll, cancel,
        [&](size_t, CellKind, const Scalar&, std::string_view raw, const StructuralTape* tape) {
          if (tape == nullptr) return true;
          const TapeView view = tape->view();
          switch (view.kind(0)) {
            case TokenKind::ArrayStart: return summarise_list(*tape, raw, levels, poll, scratch);
            case TokenKind::ObjectStart: top.classes |= kOpaque; return true;
            default: top.add(token_scalar(view, raw, 0, scratch)); return true;
          }
        });
    if (!done.ok()) return std::move(done.error());
  }
  ColumnShape shape;
  while (shape.list_depth < kMaxListDepth && levels.has_list[shape.list_depth]) {
    ++shape.list_depth;
  }
  // Every bare value above the leaf becomes a list of one value down to it.
  Summary leaf;
  for (size_t level = 0; level <= shape.list_depth; ++level) leaf.merge(levels.bare[level]);
  shape.leaf = leaf_of(leaf);
  return shape;
}

std::string describe_shape(const ColumnShape& shape) {
  std::string out;
  for (size_t level = 0; level < shape.list_depth; ++level) out += "list<item: ";
  switch (shape.leaf) {
    case LeafType::Null: out += "null"; break;
    case LeafType::Bool: out += "bool"; break;
    case LeafType::Int64: out += "int64"; break;
    case LeafType::UInt64: out += "uint64"; break;
    case LeafType::Decimal128: out += "decimal128(38, 0)"; break;
    case LeafType::Float64: out += "double"; break;
    case LeafType::Utf8: out += "string"; break;
    case LeafType::Json: out += "extension<arrow.json>"; break;
    case LeafType::Text: out += "string (text)"; break;
  }
  out.append(shape.list_depth, '>');
  return out;
}

Result<bool> export_table(table::ColumnStore& store, ArrowSchema& schema, ArrowArray& array,
                          const CancelFlag* cancel) {
  std::vector<StoredColumn>& columns = store.columns();
  const size_t rows = store.rows();
  // Every column judged before any value moves: an error of the data
  // leaves the store whole.
  std::vector<ColumnShape> shapes;
  shapes.reserve(columns.size());
  for (const StoredColumn& column : columns) {
    if (cancel_requested(cancel)) return cancelled_error();
    if (!is_valid_utf8(column.name)) {
      return serialization_error("Column " + quoted_name(column.name) +
                                 " has no UTF-8 name (its key holds a lone surrogate), and "
                                 "Arrow's field names are UTF-8");
    }
    if (column.kinds.size() != rows) return unfinished_error(column, rows);
    Result<ColumnShape> shape = column_shape(column, cancel);
    if (!shape.ok()) return shape.error();
    shapes.push_back(shape.value());
  }
  std::vector<OwnedArray> arrays(columns.size());
  std::vector<OwnedSchema> fields(columns.size());
  CancelPoll poll(cancel);
  for (size_t k = 0; k < columns.size(); ++k) {
    if (cancel_requested(cancel)) return cancelled_error();
    StoredColumn& column = columns[k];
    Result<bool> written = write_column(column, shapes[k], poll, cancel, arrays[k], fields[k]);
    // The column's cells are spent either way; its name stays.
    std::string name = std::move(column.name);
    column = StoredColumn();
    column.name = std::move(name);
    if (!written.ok()) return written.error();
  }
  auto node = std::make_unique<ArrayNode>();
  node->add_absent();
  adopt_children(arrays, node->children);
  OwnedArray top(std::move(node), rows, 0);
  auto field_node = std::make_unique<SchemaNode>();
  field_node->format = "+s";
  adopt_children(fields, field_node->children);
  OwnedSchema top_field(std::move(field_node), 0);
  top.hand_to(array);
  top_field.hand_to(schema);
  return true;
}

}  // namespace plyfold::arrow
