#include "unflatten/grouped_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "unflatten/nested_text.h"
#include "unflatten/segments.h"

namespace plyfold {
namespace {

uint64_t load_bytes(const char* p, size_t n) {
  uint64_t word = 0;
  std::memcpy(&word, p, n);
  return word;
}

uint64_t fold_product(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The hash of a member name, without a call: the name is read as pairs of
// words, each pair multiplied into one 128-bit product whose halves are
// folded into the hash so far. A name of up to 16 bytes is one pair that
// together with the length holds every byte (overlapping loads from both
// ends, or three bytes of a name of at most three); a longer one is read
// 16 bytes at a time, the last pair ending at its end. The seed is an
// address, which differs from process to process, so documents cannot
// choose names that all meet in one probe sequence. Two names of one hash
// only make the writer give up (NameHashes::insert).
uint64_t name_hash(std::string_view name) {
  static const char kSeedAnchor = 0;
  constexpr uint64_t kOdd1 = 0xA0761D6478BD642Full;
  constexpr uint64_t kOdd2 = 0xE7037ED1A0B428DBull;
  const size_t n = name.size();
  const char* p = name.data();
  uint64_t hash = reinterpret_cast<uintptr_t>(&kSeedAnchor);
  uint64_t a = 0;
  uint64_t b = 0;
  if (n > 16) {
    for (size_t i = 0; n - i > 16; i += 16) {
      hash = fold_product(load_bytes(p + i, 8) ^ hash ^ kOdd1, load_bytes(p + i + 8, 8) ^ kOdd2);
    }
    a = load_bytes(p + n - 16, 8);
    b = load_bytes(p + n - 8, 8);
  } else if (n >= 8) {
    a = load_bytes(p, 8);
    b = load_bytes(p + n - 8, 8);
  } else if (n >= 4) {
    a = load_bytes(p, 4);
    b = load_bytes(p + n - 4, 4);
  } else if (n > 0) {
    a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
        (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  // The length apart from the words: names of two lengths can have the
  // same two words ("aaaaaaaa" and "aaaaaaaaa").
  return fold_product(a ^ hash ^ kOdd1, b ^ kOdd2) ^ (n * 0x8EBC6AF09C88C6E3ull);
}

// The hashes of one object's member names, for an object with many (see
// GroupedText::admit), in a table of open addressing. The writer keeps one
// table for each open object that has one and empties it when the object
// closes, many times in one document: an absl set emptied that often gives
// its array back once it is large and grows it again from nothing, while
// this table keeps its slots and empties them with one fill (a sixth of an
// unflatten of twitter.json went to the set's regrowing).
class NameHashes {
 public:
  NameHashes() : slots_(kFirstSlots, 0) {}

  // False when hash is in the table already (two names of one hash read as
  // a name met twice: the writer gives up, and the tree is exact).
  bool insert(uint64_t hash) {
    hash |= 1;  // 0 marks an empty slot
    if (2 * (size_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(hash);; i = (i + 1) & mask) {
      if (slots_[i] == hash) return false;
      if (slots_[i] == 0) {
        slots_[i] = hash;
        ++size_;
        return true;
      }
    }
  }

  // Empties the table. One that a large object grew goes back to its first
  // size once it serves small ones, so that emptying it costs in proportion
  // to what it held.
  void clear() {
    if (slots_.size() > kFirstSlots && 8 * size_ < slots_.size()) {
      std::vector<uint64_t>(kFirstSlots, 0).swap(slots_);
      bits_ = kFirstBits;
    } else {
      std::fill(slots_.begin(), slots_.end(), 0);
    }
    size_ = 0;
  }

 private:
  static constexpr int kFirstBits = 6;
  static constexpr size_t kFirstSlots = size_t{1} << kFirstBits;

  // The slot a hash starts from: its high bits, taken by a multiply so that
  // every bit of the hash has its say.
  size_t slot_of(uint64_t hash) const {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  void grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    ++bits_;
    size_ = 0;
    for (uint64_t hash : old) {
      if (hash != 0) insert(hash);
    }
  }

  std::vector<uint64_t> slots_;  // 2^bits_ of them, at most half full
  int bits_ = kFirstBits;
  size_t size_ = 0;
};

}  // namespace

class GroupedText {
 public:
  GroupedText(const Config& config, TextWriter& out)
      : separator_(config.separator),
        max_index_(config.max_array_index),
        filter_(config),
        out_(out) {
    frames_.push_back(Frame{});  // the root, an object whatever its keys look like
    out_.append('{');
    names_.reserve(64);
  }

  // Writes entry, closing the containers the previous key was in and
  // opening those of this one as far as they differ. False when the key
  // does not continue the grouping; what was written is then to be dropped.
  bool add(const FlatEntry& entry) {
    const std::string_view key = entry.key;
    // The open containers whose path, with the separator after it, lies in
    // the bytes this key shares with the previous one stay open: the cut of
    // those bytes into segments is the same in both keys. Paths lengthen
    // inwards, so the others are closed from the innermost out: keys that
    // come grouped mostly share their whole parent path, and one test an
    // entry finds that (a walk from the root took one a level).
    const size_t shared = common_prefix_length(key, previous_key_);
    while (frames_.size() > 1 && frames_.back().stop + separator_.size() > shared) close_top();
    previous_key_ = key;
    plain_key_ = entry.plain_key;

    size_t start = frames_.size() == 1 ? 0 : frames_.back().stop + separator_.size();
    size_t stop = find_separator(key, separator_, start);
    while (true) {
      const bool last = stop == std::string_view::npos;
      const std::string_view segment = key.substr(start, (last ? key.size() : stop) - start);
      if (segment.empty() || !admit(segment)) return false;
      if (last) {
        write_leaf(segment, entry.value);
        return true;
      }
      // The container's kind is its first child's: an array when that is
      // an index. A later child that is not an element gives up (the tree
      // then makes it an object).
      const size_t next_start = stop + separator_.size();
      const size_t next_stop = find_separator(key, separator_, next_start);
      const std::string_view first_child = key.substr(
          next_start, (next_stop == std::string_view::npos ? key.size() : next_stop) - next_start);
      open(segment, is_index_like(first_child), stop);
      start = next_start;
      stop = next_stop;
    }
  }

  // Closes every open container, the root last.
  void finish() {
    while (frames_.size() > 1) close_top();
    out_.append('}');
  }

 private:
  struct Frame {
    bool is_array = false;
    bool wrote_any = false;
    uint64_t next_index = 0;  // an array's next position
    size_t rollback = 0;      // where the container's text begins, its name or comma first
    size_t stop = 0;          // the end of its path in previous_key_ (not the root's)
    size_t names_begin = 0;   // an object's member names in names_, from here
    bool indexed = false;     // its names are in tables_[table], not names_
    size_t table = 0;
  };

  // An object that has listed more names than this has them in a table.
  static constexpr size_t kListedNames = 8;

  // Whether segment may be a new child of the innermost container: the next
  // position of an array, or a name its object has not had yet. Any other
  // segment means the keys are not grouped: a name met again is a member
  // key repeated, or a container whose keys were apart, or a value that is
  // also a container's path.
  bool admit(std::string_view segment) {
    Frame& parent = frames_.back();
    if (parent.is_array) {
      if (!is_index_like(segment)) return false;
      const std::optional<uint64_t> index = parse_array_index(segment);
      if (!index || *index != parent.next_index || *index > max_index_) return false;
      ++parent.next_index;
      return true;
    }
    if (parent.indexed) return tables_[parent.table].insert(name_hash(segment));
    for (size_t i = parent.names_begin; i < names_.size(); ++i) {
      if (names_[i] == segment) return false;
    }
    names_.push_back(segment);
    if (names_.size() - parent.names_begin > kListedNames) {
      // Tables are taken innermost last, as the objects open.
      parent.indexed = true;
      parent.table = open_tables_++;
      if (tables_.size() < open_tables_) tables_.emplace_back();
      for (size_t i = parent.names_begin; i < names_.size(); ++i) {
        tables_[parent.table].insert(name_hash(names_[i]));
      }
      names_.resize(parent.names_begin);
    }
    return true;
  }

  void open(std::string_view name, bool is_array, size_t stop) {
    Frame& parent = frames_.back();
    const size_t mark = out_.size();
    begin_child(out_, parent.is_array, parent.wrote_any, name, escaped_, plain_key_);
    out_.append(is_array ? '[' : '{');
    Frame frame;
    frame.is_array = is_array;
    frame.rollback = mark;
    frame.stop = stop;
    frame.names_begin = names_.size();
    frames_.push_back(frame);
  }

  void write_leaf(std::string_view name, std::string_view value) {
    if (filter_.drops_leaf(value)) return;
    Frame& parent = frames_.back();
    begin_child(out_, parent.is_array, parent.wrote_any, name, escaped_, plain_key_);
    out_.append(value);
    parent.wrote_any = true;
  }

  void close_top() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    names_.resize(frame.names_begin);
    if (frame.indexed) {
      tables_[frame.table].clear();
      --open_tables_;
    }
    out_.append(frame.is_array ? ']' : '}');
    if (!frame.wrote_any && filter_.drops_empty(frame.is_array)) {
      out_.rewind(frame.rollback);
    } else {
      frames_.back().wrote_any = true;
    }
  }

  const std::string_view separator_;
  const uint64_t max_index_;
  const NestedFilter filter_;
  TextWriter& out_;
  std::vector<Frame> frames_;
  std::string_view previous_key_;
  bool plain_key_ = false;  // the key being written needs no escape
  // The member names of the open objects that list them, innermost last.
  std::vector<std::string_view> names_;
  // The name tables of the open objects that have one, by the order they
  // opened in; tables past open_tables_ are empty, kept for later objects.
  std::vector<NameHashes> tables_;
  size_t open_tables_ = 0;
  std::string escaped_;
};

GroupedWriter::GroupedWriter(const Config& config, TextWriter& out)
    : text_(std::make_unique<GroupedText>(config, out)) {}
GroupedWriter::~GroupedWriter() = default;
bool GroupedWriter::add(const FlatEntry& entry) { return text_->add(entry); }
void GroupedWriter::finish() { text_->finish(); }

GroupedOutcome write_grouped(const std::vector<FlatEntry>& entries, const Config& config,
                             const CancelFlag* cancel, TextWriter& out) {
  const size_t start = out.size();
  GroupedText writer(config, out);
  CancelPoll poll(cancel);
  for (const FlatEntry& entry : entries) {
    if (poll.tick()) {
      out.rewind(start);
      return GroupedOutcome::Cancelled;
    }
    if (!writer.add(entry)) {
      out.rewind(start);
      return GroupedOutcome::NotGrouped;
    }
  }
  writer.finish();
  return GroupedOutcome::Written;
}

}  // namespace plyfold
