#include "cache/prefilter.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>

#include "tape/cpu_features.h"
#include "tape/json_text.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PLYFOLD_X86 1
#endif

namespace plyfold {

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kFirstWide = 0x80;

// Bounds that keep the analysis linear and the screen cheap: strings in a
// set, bytes of a prefix or suffix (longer ones are cut, which keeps them
// true), bytes of a string of the exact language, members of a class spelled
// out as strings, ranges checked by code point, group nesting.
constexpr size_t kMaxStrings = 16;
constexpr size_t kMaxAffixLength = 16;
constexpr size_t kMaxExactLength = 64;
constexpr size_t kMaxClassStrings = 4;
constexpr size_t kMaxWideRanges = 32;
constexpr int kMaxDepth = 64;
constexpr int kMaxExactRepeat = 4;

struct Range {
  uint32_t lo;
  uint32_t hi;
};

void normalise(std::vector<Range>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](Range a, Range b) { return a.lo < b.lo; });
  size_t kept = 0;
  for (const Range& r : ranges) {
    if (kept > 0 && r.lo <= ranges[kept - 1].hi + 1) {
      ranges[kept - 1].hi = std::max(ranges[kept - 1].hi, r.hi);
    } else {
      ranges[kept++] = r;
    }
  }
  ranges.resize(kept);
}

uint8_t lead_byte(uint32_t c) {
  if (c < 0x800) return static_cast<uint8_t>(0xC0 | (c >> 6));
  if (c < 0x10000) return static_cast<uint8_t>(0xE0 | (c >> 12));
  return static_cast<uint8_t>(0xF0 | (c >> 18));
}

// A set of code points. The ASCII members are bits; those above ASCII are
// ranges, or wide_all for all of them (which also stands for every byte from
// 0x80, since the engine's class of all of them takes sloppy sequences). A
// part may be a superset of the true members (the exact flags say so), which
// complementing must respect.
struct CharSet {
  std::bitset<128> ascii;
  std::vector<Range> wide;
  bool wide_all = false;
  bool ascii_exact = true;
  bool wide_exact = true;

  // Ranges are added unsorted (a class may list hundreds); tidy() sorts
  // and merges them once the set is complete.
  void add(uint32_t lo, uint32_t hi) {
    for (uint32_t c = lo; c <= std::min<uint32_t>(hi, 0x7F); ++c) ascii.set(c);
    if (hi >= kFirstWide && !wide_all) wide.push_back({std::max(lo, kFirstWide), hi});
  }

  void tidy() { normalise(wide); }

  void add_all_wide(bool exact) {
    wide_all = true;
    wide.clear();
    wide_exact = wide_exact && exact;
  }

  void merge(const CharSet& other) {
    ascii |= other.ascii;
    ascii_exact = ascii_exact && other.ascii_exact;
    wide_exact = wide_exact && other.wide_exact;
    if (other.wide_all) wide_all = true;
    if (wide_all) {
      wide.clear();
      return;
    }
    wide.insert(wide.end(), other.wide.begin(), other.wide.end());
    normalise(wide);
  }

  bool covers_all_wide() const {
    return wide_all ||
           (wide.size() == 1 && wide[0].lo == kFirstWide && wide[0].hi == kMaxCodePoint);
  }

  // The complement over all code points; a superset part complements to
  // "anything", never to a smaller set.
  void negate() {
    tidy();
    if (ascii_exact) {
      ascii.flip();
    } else {
      ascii.set();
    }
    if (!wide_exact) {
      add_all_wide(false);
      return;
    }
    if (covers_all_wide()) {
      wide_all = false;
      wide.clear();
      return;
    }
    std::vector<Range> rest;
    uint32_t next = kFirstWide;
    for (const Range& r : wide) {
      if (r.lo > next) rest.push_back({next, r.lo - 1});
      next = r.hi + 1;
    }
    if (next <= kMaxCodePoint) rest.push_back({next, kMaxCodePoint});
    wide = std::move(rest);
  }

  // A superset of the members under (?i): both cases of ASCII letters, and,
  // since letters fold across scripts (k and U+212A, s and U+017F), every
  // letter and every code point above ASCII once either kind is present.
  void fold_case() {
    bool letters = false;
    for (uint32_t c = 'a'; c <= 'z'; ++c) {
      if (ascii[c] || ascii[c - 0x20]) letters = true;
    }
    if (!letters && !wide_all && wide.empty()) return;
    for (uint32_t c = 'a'; c <= 'z'; ++c) {
      ascii.set(c);
      ascii.set(c - 0x20);
    }
    ascii_exact = false;
    add_all_wide(false);
  }

  // The members spelled out as UTF-8, when they are few and known exactly.
  std::optional<std::vector<std::string>> strings() const {
    if (!ascii_exact || !wide_exact || wide_all) return std::nullopt;
    size_t count = ascii.count();
    for (const Range& r : wide) count += r.hi - r.lo + 1;
    if (count > kMaxClassStrings) return std::nullopt;
    std::vector<std::string> out;
    for (uint32_t c = 0; c < 0x80; ++c) {
      if (ascii[c]) out.emplace_back(1, static_cast<char>(c));
    }
    for (const Range& r : wide) {
      for (uint32_t c = r.lo; c <= r.hi; ++c) append_utf8(out.emplace_back(), c);
    }
    return out;
  }
};

// A finite set of byte strings, or unknown (known == false).
struct Strings {
  bool known = false;
  std::vector<std::string> items;

  bool has_empty() const {
    return std::any_of(items.begin(), items.end(), [](const std::string& s) { return s.empty(); });
  }
};

Strings deduplicated(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  if (items.size() > kMaxStrings) return {};
  return {true, std::move(items)};
}

// Every concatenation of an item of a with an item of b.
Strings cross(const Strings& a, const Strings& b) {
  if (!a.known || !b.known || a.items.size() * b.items.size() > kMaxStrings) return {};
  std::vector<std::string> out;
  for (const std::string& x : a.items) {
    for (const std::string& y : b.items) {
      if (x.size() + y.size() > kMaxExactLength) return {};
      out.push_back(x + y);
    }
  }
  return deduplicated(std::move(out));
}

Strings unite(const Strings& a, const Strings& b) {
  if (!a.known || !b.known) return {};
  std::vector<std::string> out = a.items;
  out.insert(out.end(), b.items.begin(), b.items.end());
  return deduplicated(std::move(out));
}

// A set of strings that every match begins (front) or ends (!front) with,
// from a set of whole matches or longer such strings: each cut to its first
// or last kMaxAffixLength bytes. An empty item says nothing, so it makes the
// whole set unknown.
Strings affixes(const Strings& set, bool front) {
  if (!set.known || set.has_empty()) return {};
  std::vector<std::string> out;
  for (const std::string& s : set.items) {
    if (s.size() <= kMaxAffixLength) {
      out.push_back(s);
    } else if (front) {
      out.push_back(s.substr(0, kMaxAffixLength));
    } else {
      out.push_back(s.substr(s.size() - kMaxAffixLength));
    }
  }
  return deduplicated(std::move(out));
}

// What the analysis knows about the matches of a part of the expression.
struct Shape {
  bool nullable = true;   // may match the empty string
  CharSet first;          // what a non-empty match may begin with
  Strings exact;          // every string the part matches, when few
  Strings prefixes;       // every match begins with one of these (never empty)
  Strings suffixes;       // every match ends with one of these
  bool at_start = false;  // every match starts at the start of the text
  bool at_end = false;    // every match ends at the end of the text
  // The whole part is one character item (kOne), or one repeated by + and
  // matching the longest run (kLongest); kNotARun for anything else.
  enum Run : uint8_t { kNotARun, kOne, kLongest } run = kNotARun;
};

Shape empty_shape() {
  Shape shape;
  shape.exact = {true, {std::string()}};
  return shape;
}

Shape assertion_shape(bool at_start, bool at_end) {
  Shape shape = empty_shape();
  shape.at_start = at_start;
  shape.at_end = at_end;
  return shape;
}

Shape char_shape(const CharSet& set) {
  Shape shape;
  shape.nullable = false;
  shape.first = set;
  shape.first.tidy();
  if (std::optional<std::vector<std::string>> members = set.strings()) {
    shape.exact = {true, std::move(*members)};
  }
  shape.prefixes = affixes(shape.exact, true);
  shape.suffixes = affixes(shape.exact, false);
  shape.run = Shape::kOne;
  return shape;
}

Shape concat(const Shape& a, const Shape& b) {
  Shape shape;
  shape.nullable = a.nullable && b.nullable;
  shape.first = a.first;
  if (a.nullable) shape.first.merge(b.first);
  shape.exact = cross(a.exact, b.exact);
  shape.prefixes = affixes(shape.exact, true);
  if (!shape.prefixes.known) {
    if (a.exact.known) {
      // a's whole match, then the start of b's.
      shape.prefixes = affixes(cross(a.exact, b.prefixes), true);
      if (!shape.prefixes.known) shape.prefixes = affixes(a.exact, true);
    } else {
      shape.prefixes = a.prefixes;
    }
  }
  shape.suffixes = affixes(shape.exact, false);
  if (!shape.suffixes.known) {
    if (b.exact.known) {
      shape.suffixes = affixes(cross(a.suffixes, b.exact), false);
      if (!shape.suffixes.known) shape.suffixes = affixes(b.exact, false);
    } else {
      shape.suffixes = b.suffixes;
    }
  }
  shape.at_start = a.at_start;
  shape.at_end = b.at_end;
  return shape;
}

Shape alternate(const Shape& a, const Shape& b) {
  Shape shape;
  shape.nullable = a.nullable || b.nullable;
  shape.first = a.first;
  shape.first.merge(b.first);
  shape.exact = unite(a.exact, b.exact);
  shape.prefixes = unite(a.prefixes, b.prefixes);
  shape.suffixes = unite(a.suffixes, b.suffixes);
  shape.at_start = a.at_start && b.at_start;
  shape.at_end = a.at_end && b.at_end;
  return shape;
}

// A repetition of min to max times (max < 0: unbounded). At least one
// repetition keeps the part's first character, prefixes, suffixes and
// anchoring: a match begins and ends with a match of the part.
Shape repeat(const Shape& part, int min, int max) {
  if (max == 0) return empty_shape();
  if (min == 1 && max == 1) return part;
  Shape shape;
  shape.nullable = part.nullable || min == 0;
  shape.first = part.first;
  if (min == 0 && max == 1) {
    shape.exact = unite(part.exact, Strings{true, {std::string()}});
    return shape;
  }
  if (min == 0) return shape;
  if (min == max && min <= kMaxExactRepeat) {
    shape.exact = part.exact;
    for (int i = 1; i < min; ++i) shape.exact = cross(shape.exact, part.exact);
  }
  shape.prefixes = affixes(shape.exact, true);
  if (!shape.prefixes.known) shape.prefixes = part.prefixes;
  shape.suffixes = affixes(shape.exact, false);
  if (!shape.suffixes.known) shape.suffixes = part.suffixes;
  shape.at_start = part.at_start;
  shape.at_end = part.at_end;
  return shape;
}

// The ASCII members of a Unicode general category the analysis knows; false
// for any other name (scripts and the rest), whose ASCII members are then
// taken to be all.
bool category_ascii_members(std::string_view name, CharSet& set) {
  if (name == "N" || name == "Nd") {
    set.add('0', '9');
  } else if (name == "L") {
    set.add('A', 'Z');
    set.add('a', 'z');
  } else if (name == "Lu") {
    set.add('A', 'Z');
  } else if (name == "Ll") {
    set.add('a', 'z');
  } else if (name == "Pc") {
    set.add('_', '_');
  } else if (name != "M" && name != "Mn" && name != "Mc" && name != "Me") {
    return false;
  }
  return true;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

uint32_t hex_value(char c) {
  return c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

// Reads the engine's syntax into a Shape. Anything it does not model sets
// ok_ to false, and the expression then gets no prefilter.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : s_(pattern) {}

  std::optional<Shape> parse() {
    Shape shape = alternation();
    if (!ok_ || pos_ != s_.size()) return std::nullopt;
    return shape;
  }

 private:
  struct Flags {
    bool fold = false;        // (?i)
    bool multi_line = false;  // (?m): ^ and $ at line ends, no longer anchors
    bool dot_nl = false;      // (?s)
    bool ungreedy = false;    // (?U): repetitions lazy unless marked with ?
  };

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  bool next_is(std::string_view text) const { return s_.substr(pos_).starts_with(text); }
  std::optional<Shape> fail() {
    ok_ = false;
    return std::nullopt;
  }

  Shape alternation() {
    Shape result = concatenation();
    while (ok_ && !at_end() && peek() == '|') {
      ++pos_;
      result = alternate(result, concatenation());
    }
    return result;
  }

  Shape concatenation() {
    std::optional<Shape> result;
    while (ok_ && !at_end() && peek() != '|' && peek() != ')') {
      std::optional<Shape> item = atom();
      if (!ok_ || !item) continue;  // a flag setting adds no item
      repetition(*item);
      result = result ? concat(*result, *item) : std::move(*item);
    }
    return result ? std::move(*result) : empty_shape();
  }

  std::optional<Shape> atom() {
    switch (peek()) {
      case '(': return group();
      case '[': return char_class();
      case '.': {
        ++pos_;
        CharSet set;
        set.add(0, 0x7F);
        if (!flags_.dot_nl) set.ascii.reset('\n');
        set.add_all_wide(true);
        return char_shape(set);
      }
      case '^': ++pos_; return assertion_shape(!flags_.multi_line, false);
      case '$': ++pos_; return assertion_shape(false, !flags_.multi_line);
      case '\\': return escape();
      case '*':
      case '+':
      case '?':
      case '{': return fail();  // a literal brace is read by the engine alone
      default: break;
    }
    uint32_t c = 0;
    if (!read_char(c)) return fail();
    return literal(c);
  }

  Shape literal(uint32_t c) {
    CharSet set;
    set.add(c, c);
    if (flags_.fold) set.fold_case();
    return char_shape(set);
  }

  std::optional<Shape> group() {
    ++pos_;  // (
    const Flags saved = flags_;
    if (!at_end() && peek() == '?') {
      ++pos_;
      if (next_is("P<")) {
        const size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return fail();
        pos_ = close + 1;
      } else if (!at_end() && peek() == ':') {
        ++pos_;
      } else {
        bool negated = false;
        while (!at_end() && peek() != ')' && peek() != ':') {
          const char f = peek();
          if (f == '-' && !negated) {
            negated = true;
          } else if (f == 'i') {
            flags_.fold = !negated;
          } else if (f == 'm') {
            flags_.multi_line = !negated;
          } else if (f == 's') {
            flags_.dot_nl = !negated;
          } else if (f == 'U') {
            flags_.ungreedy = !negated;
          } else {
            return fail();
          }
          ++pos_;
        }
        if (at_end()) return fail();
        if (peek() == ')') {
          ++pos_;  // (?flags) holds to the end of the enclosing group
          return std::nullopt;
        }
        ++pos_;  // :
      }
    }
    if (++depth_ > kMaxDepth) return fail();
    Shape inner = alternation();
    --depth_;
    if (!ok_ || at_end() || peek() != ')') return fail();
    ++pos_;
    flags_ = saved;
    inner.run = Shape::kNotARun;  // a group may capture
    return inner;
  }

  std::optional<Shape> escape() {
    ++pos_;  // backslash
    if (at_end()) return fail();
    const char c = s_[pos_++];
    switch (c) {
      case 'A': return assertion_shape(true, false);
      case 'z': return assertion_shape(false, true);
      case 'b':
      case 'B': return empty_shape();
      case 'C': {
        CharSet set;
        set.add(0, 0x7F);
        set.add_all_wide(false);
        return char_shape(set);
      }
      case 'Q': return quoted();
      case 'p':
      case 'P': {
        CharSet set;
        if (!unicode_class(c == 'P', set)) return fail();
        if (flags_.fold) set.fold_case();
        return char_shape(set);
      }
      default: break;
    }
    uint32_t code = 0;
    if (!escaped_char(c, code)) return fail();
    return literal(code);
  }

  // \Q...\E: literal characters. A repetition after it would apply to its
  // last character alone, which the single Shape returned here cannot say,
  // and a backslash inside is left to the engine.
  std::optional<Shape> quoted() {
    std::optional<Shape> result;
    while (!at_end()) {
      if (next_is("\\E")) {
        pos_ += 2;
        break;
      }
      uint32_t c = 0;
      if (peek() == '\\' || !read_char(c)) return fail();
      Shape item = literal(c);
      result = result ? concat(*result, item) : std::move(item);
    }
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
      return fail();
    }
    return result ? std::move(*result) : empty_shape();
  }

  // After \p or \P: a one-letter name or {name}, {^name} negating.
  bool unicode_class(bool negated, CharSet& set) {
    if (at_end()) return false;
    std::string_view name;
    if (peek() == '{') {
      const size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos) return false;
      name = s_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      if (static_cast<unsigned char>(peek()) >= 0x80) return false;
      name = s_.substr(pos_, 1);
      ++pos_;
    }
    if (!name.empty() && name.front() == '^') {
      negated = !negated;
      name.remove_prefix(1);
    }
    if (!category_ascii_members(name, set)) {
      set.add(0, 0x7F);
      set.ascii_exact = false;
    }
    set.add_all_wide(false);  // above ASCII, every category is taken whole
    if (negated) set.negate();
    return true;
  }

  std::optional<Shape> char_class() {
    ++pos_;  // [
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    CharSet set;
    bool first = true;
    while (true) {
      if (at_end()) return fail();
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (next_is("[:")) return fail();  // POSIX classes are left to the engine
      if (next_is("\\p") || next_is("\\P")) {
        pos_ += 2;
        CharSet members;
        if (!unicode_class(s_[pos_ - 1] == 'P', members)) return fail();
        set.merge(members);
        continue;
      }
      uint32_t lo = 0;
      if (!class_char(lo)) return fail();
      uint32_t hi = lo;
      if (pos_ + 1 < s_.size() && peek() == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        if (!class_char(hi) || hi < lo) return fail();
      }
      set.add(lo, hi);
    }
    if (negated) set.negate();  // a negated class matches newlines too
    if (flags_.fold) set.fold_case();
    return char_shape(set);
  }

  bool class_char(uint32_t& c) {
    if (peek() != '\\') return read_char(c);
    ++pos_;
    if (at_end()) return false;
    return escaped_char(s_[pos_++], c);
  }

  // The character an escape stands for: \x with two hex digits or braces,
  // the control escapes, and escaped ASCII punctuation. Octal, Perl classes
  // and anything else are not modelled.
  bool escaped_char(char c, uint32_t& code) {
    switch (c) {
      case 'a': code = 7; return true;
      case 'f': code = 12; return true;
      case 't': code = 9; return true;
      case 'n': code = 10; return true;
      case 'r': code = 13; return true;
      case 'v': code = 11; return true;
      case 'x': return hex_escape(code);
      default: break;
    }
    const bool punctuation = c >= 0x21 && c <= 0x7E && c != '_' && !(c >= '0' && c <= '9') &&
                             !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!punctuation) return false;
    code = static_cast<uint32_t>(c);
    return true;
  }

  bool hex_escape(uint32_t& code) {
    code = 0;
    if (!at_end() && peek() == '{') {
      size_t i = pos_ + 1;
      size_t digits = 0;
      while (i < s_.size() && is_hex_digit(s_[i])) {
        code = code * 16 + hex_value(s_[i]);
        if (code > kMaxCodePoint) return false;
        ++i;
        ++digits;
      }
      if (digits == 0 || i >= s_.size() || s_[i] != '}') return false;
      pos_ = i + 1;
      return true;
    }
    if (pos_ + 2 > s_.size() || !is_hex_digit(s_[pos_]) || !is_hex_digit(s_[pos_ + 1])) {
      return false;
    }
    code = hex_value(s_[pos_]) * 16 + hex_value(s_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

  void repetition(Shape& item) {
    if (at_end()) return;
    int min = 0;
    int max = -1;
    switch (peek()) {
      case '*': ++pos_; break;
      case '+':
        min = 1;
        ++pos_;
        break;
      case '?':
        max = 1;
        ++pos_;
        break;
      case '{':
        if (!counts(min, max)) {
          ok_ = false;
          return;
        }
        break;
      default: return;
    }
    bool lazy = flags_.ungreedy;
    if (!at_end() && peek() == '?') {
      lazy = !lazy;
      ++pos_;
    }
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
      ok_ = false;
      return;
    }
    const bool one_or_more_chars = item.run == Shape::kOne && min == 1 && max < 0;
    item = repeat(item, min, max);
    // A lazy C+ takes one character, a greedy one the longest run.
    if (one_or_more_chars) item.run = lazy ? Shape::kOne : Shape::kLongest;
  }

  // {n}, {n,} or {n,m}.
  bool counts(int& min, int& max) {
    size_t i = pos_ + 1;
    auto number = [&](int& value) {
      const size_t start = i;
      value = 0;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9' && i - start < 5) {
        value = value * 10 + (s_[i] - '0');
        ++i;
      }
      return i > start;
    };
    if (!number(min)) return false;
    max = min;
    if (i < s_.size() && s_[i] == ',') {
      ++i;
      max = -1;
      if (i < s_.size() && s_[i] != '}' && !number(max)) return false;
    }
    if (i >= s_.size() || s_[i] != '}') return false;
    if (max >= 0 && max < min) return false;
    pos_ = i + 1;
    return true;
  }

  // One UTF-8 character of the expression.
  bool read_char(uint32_t& c) {
    const auto lead = static_cast<unsigned char>(s_[pos_]);
    size_t length = 1;
    uint32_t min = 0;
    if (lead < 0x80) {
      c = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2, min = 0x80, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3, min = 0x800, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4, min = 0x10000, c = lead & 0x07;
    } else {
      return false;
    }
    if (pos_ + length > s_.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(s_[pos_ + k]);
      if ((byte & 0xC0) != 0x80) return false;
      c = (c << 6) | (byte & 0x3F);
    }
    if (c < min || c > kMaxCodePoint) return false;
    pos_ += length;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
  int depth_ = 0;
  Flags flags_;
};

}  // namespace

class PrefilterBuilder {
 public:
  static Prefilter build(const Shape& shape) {
    Prefilter p;
    p.active_ = true;
    p.nullable_ = shape.nullable;
    p.at_text_start_ = shape.at_start;
    if (shape.at_end && shape.suffixes.known) p.suffixes_ = shape.suffixes.items;
    if (shape.nullable) return p;
    const CharSet& first = shape.first;
    for (uint32_t c = 0; c < 0x80; ++c) {
      if (first.ascii[c]) p.roles_[c] = Prefilter::kStart;
    }
    const bool wide_by_lead = !first.covers_all_wide() && first.wide.size() <= kMaxWideRanges;
    if (!wide_by_lead) {
      for (uint32_t b = 0x80; b < 0x100; ++b) p.roles_[b] = Prefilter::kStart;
    } else {
      for (const Range& r : first.wide) {
        for (uint32_t lead = lead_byte(r.lo); lead <= lead_byte(r.hi); ++lead) {
          add_lead(p, lead, r);
        }
        p.wide_.push_back({r.lo, r.hi});
      }
    }
    if (shape.prefixes.known) {
      const bool informative = std::any_of(shape.prefixes.items.begin(), shape.prefixes.items.end(),
                                           [](const std::string& s) { return s.size() > 1; });
      if (informative) p.prefixes_ = shape.prefixes.items;
    }
    if (shape.run != Shape::kNotARun && wide_by_lead && first.ascii_exact && first.wide_exact) {
      p.run_ = shape.run == Shape::kOne ? Prefilter::Run::One : Prefilter::Run::Longest;
    }
    return p;
  }

 private:
  // Marks lead as the lead byte of members of r, with the second bytes they
  // can have: the second byte carries code point bits 0..5 after a two-byte
  // lead, bits 6..11 after a three-byte lead and bits 12..17 after a
  // four-byte one. Shortest encodings only, as the engine matches.
  static void add_lead(Prefilter& p, uint32_t lead, const Range& r) {
    uint32_t first = 0;
    uint32_t last = 0;
    int shift = 0;
    if (lead < 0xE0) {
      first = (lead & 0x1F) << 6;
      last = first | 0x3F;
    } else if (lead < 0xF0) {
      first = std::max<uint32_t>((lead & 0x0F) << 12, 0x800);
      last = ((lead & 0x0F) << 12) | 0xFFF;
      shift = 6;
    } else {
      first = std::max<uint32_t>((lead & 0x07) << 18, 0x10000);
      last = ((lead & 0x07) << 18) | 0x3FFFF;
      shift = 12;
    }
    const uint32_t lo = std::max(first, r.lo);
    const uint32_t hi = std::min(last, r.hi);
    if (lo > hi) return;
    p.roles_[lead] = Prefilter::kVerify;
    for (uint32_t bits = (lo >> shift) & 0x3F; bits <= ((hi >> shift) & 0x3F); ++bits) {
      p.second_bytes_[lead - 0xC0] |= uint64_t{1} << bits;
    }
  }
};

Prefilter Prefilter::analyse(const re2::RE2& engine) {
  const re2::RE2::Options& options = engine.options();
  if (!engine.ok() || options.encoding() != re2::RE2::Options::EncodingUTF8 ||
      options.posix_syntax() || options.longest_match() || options.literal() ||
      options.never_nl() || options.dot_nl() || !options.case_sensitive()) {
    return Prefilter();
  }
  std::optional<Shape> shape = Parser(engine.pattern()).parse();
  if (!shape) return Prefilter();
  return PrefilterBuilder::build(*shape);
}

// The byte length of the member that begins at pos, 0 when none does; for a
// byte that only may begin one (the lead bytes of a class that holds all of
// U+0080..U+10FFFF), 1.
inline size_t Prefilter::member_length(const unsigned char* bytes, size_t size, size_t pos) const {
  const unsigned char lead = bytes[pos];
  const uint8_t role = roles_[lead];
  if (role != kVerify) return role == kStart ? 1 : 0;
  if (size - pos < 2) return 0;
  if (!second_byte_fits(lead, bytes[pos + 1])) return 0;
  if (lead < 0xE0) return 2;  // the second byte settles a two-byte character
  const size_t length = lead < 0xF0 ? 3 : 4;
  if (size - pos < length) return 0;
  uint32_t c = lead & (length == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char byte = bytes[pos + k];
    if ((byte & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte & 0x3F);
  }
  // The engine matches the shortest encoding only (the second-byte mask
  // already rules out the others); surrogates it encodes like any other
  // code point.
  if (c > kMaxCodePoint) return 0;
  for (const Range& r : wide_) {
    if (c < r.lo) return 0;
    if (c <= r.hi) return length;
  }
  return 0;
}

namespace {

// Whether the n bytes at a and b are equal. The prefixes and suffixes are a
// few bytes long and most texts differ at the first byte compared, where a
// call to memcmp costs more than the compare; checked at every key of a
// document, that call was a tenth of a flatten with a suffix exclusion.
bool same_bytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool Prefilter::fits_a_suffix(std::string_view text, size_t from) const {
  return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const std::string& suffix) {
    const size_t n = suffix.size();
    // The last byte first: it turns most texts away.
    return text.size() >= from + n &&
           (n == 0 || (text.back() == suffix.back() &&
                       same_bytes(text.data() + text.size() - n, suffix.data(), n - 1)));
  });
}

bool Prefilter::add_last_bytes(std::bitset<256>& bytes) const {
  if (!active_ || suffixes_.empty()) return false;
  for (const std::string& suffix : suffixes_) {
    if (suffix.empty()) return false;
  }
  for (const std::string& suffix : suffixes_) bytes.set(static_cast<unsigned char>(suffix.back()));
  return true;
}

bool Prefilter::first_bytes(std::bitset<256>& bytes) const {
  if (!active_ || !at_text_start_ || nullable_) return false;
  for (int c = 0; c < 256; ++c) bytes[static_cast<size_t>(c)] = roles_[c] != kNoStart;
  return true;
}

bool Prefilter::has_prefix_at(std::string_view text, size_t pos) const {
  const std::string_view rest = text.substr(pos);
  return std::any_of(prefixes_.begin(), prefixes_.end(), [rest](const std::string& prefix) {
    return rest.size() >= prefix.size() && same_bytes(rest.data(), prefix.data(), prefix.size());
  });
}

size_t Prefilter::scan(std::string_view text, size_t from) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  if (at_text_start_) {  // from is 0 here
    const bool fits = size > 0 && member_length(bytes, size, 0) != 0 &&
                      (prefixes_.empty() || has_prefix_at(text, 0));
    return fits ? 0 : npos;
  }
  if (prefixes_.size() == 1) return text.find(prefixes_.front(), from);
  size_t pos = from;
  while (true) {
    // Bytes that no match can begin at, passed over four at a time.
    while (pos + 4 <= size && (roles_[bytes[pos]] | roles_[bytes[pos + 1]] |
                               roles_[bytes[pos + 2]] | roles_[bytes[pos + 3]]) == kNoStart) {
      pos += 4;
    }
    // Then one at a time, together with the lead bytes whose second byte no
    // member has, and that second byte: where a class holds characters of
    // other scripts (\s holds U+3000, whose lead byte begins every Japanese
    // character), most lead bytes in a text are turned away so.
    while (pos < size) {
      const unsigned char lead = bytes[pos];
      const uint8_t role = roles_[lead];
      if (role == kNoStart) {
        ++pos;
      } else if (role == kVerify && pos + 1 < size && (bytes[pos + 1] & 0xC0) == 0x80 &&
                 !second_byte_fits(lead, bytes[pos + 1])) {
        pos += 2;  // a continuation byte begins nothing
      } else {
        break;
      }
    }
    if (pos >= size) return npos;
    if (member_length(bytes, size, pos) != 0 && (prefixes_.empty() || has_prefix_at(text, pos))) {
      return pos;
    }
    ++pos;
  }
}

size_t Prefilter::match_end(std::string_view text, size_t start) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t end = start + member_length(bytes, size, start);
  if (run_ == Run::Longest) {
    while (end < size) {
      const size_t length = member_length(bytes, size, end);
      if (length == 0) break;
      end += length;
    }
  }
  return end;
}

std::optional<ChangeFinder> ChangeFinder::make(const Prefilter& prefilter, unsigned char same) {
  if (!prefilter.knows_matches() || prefilter.at_text_start_ || !prefilter.prefixes_.empty() ||
      !prefilter.suffixes_.empty() || same >= 0x80 || prefilter.roles_[same] != Prefilter::kStart) {
    return std::nullopt;
  }
  // The block test takes the bytes from 0x80 up as lead bytes to verify.
  for (int c = 0x80; c < 0x100; ++c) {
    if (prefilter.roles_[c] == Prefilter::kStart) return std::nullopt;
  }
  return ChangeFinder(prefilter, same);
}

ChangeFinder::ChangeFinder(const Prefilter& prefilter, unsigned char same)
    : prefilter_(&prefilter), same_(same), runs_(prefilter.run_ == Prefilter::Run::Longest) {
  int lead_index = 0;
  for (int c = 0; c < 256; ++c) {
    const int lo = c & 0x0F;
    const int hi = c >> 4;
    if (prefilter.roles_[c] == Prefilter::kStart && c != same) {
      starts_lo_[lo] |= static_cast<uint8_t>(1u << hi);
      starts_hi_[hi] = static_cast<uint8_t>(1u << hi);
    } else if (prefilter.roles_[c] == Prefilter::kVerify) {
      const auto bit = static_cast<uint8_t>(1u << (lead_index++ % 8));
      leads_lo_[lo] |= bit;
      leads_hi_[hi] |= bit;
      const uint64_t seconds = prefilter.second_bytes_[c - 0xC0];
      for (int k = 0; k < 64; ++k) {
        if (((seconds >> k) & 1) == 0) continue;
        const int second = 0x80 | k;
        seconds_lo_[second & 0x0F] |= bit;
        seconds_hi_[second >> 4] |= bit;
      }
    }
  }
}

inline bool ChangeFinder::changes_at(const unsigned char* bytes, size_t size, size_t pos) const {
  if (bytes[pos] == same_) {
    return runs_ && pos + 1 < size && prefilter_->member_length(bytes, size, pos + 1) != 0;
  }
  return prefilter_->member_length(bytes, size, pos) != 0;
}

size_t ChangeFinder::next_bytewise(const unsigned char* bytes, size_t size, size_t from,
                                   bool& saw_same) const {
  for (size_t pos = from; pos < size; ++pos) {
    if (prefilter_->roles_[bytes[pos]] == Prefilter::kNoStart) continue;
    if (changes_at(bytes, size, pos)) return pos;
    saw_same |= bytes[pos] == same_;
  }
  return Prefilter::npos;
}

#if PLYFOLD_X86

namespace {

__attribute__((target("avx2"))) inline __m256i nibble_table(const uint8_t* entries) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
}

// The AND of the entries of each byte's low and high nibble.
__attribute__((target("avx2"))) inline __m256i nibble_lookup(__m256i lo_table, __m256i hi_table,
                                                             __m256i lo, __m256i hi) {
  return _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo), _mm256_shuffle_epi8(hi_table, hi));
}

__attribute__((target("avx2"))) inline uint32_t nonzero_bytes(__m256i v) {
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

}  // namespace

// Each block of 32 bytes gives the positions where a change may begin: an
// ASCII member other than `same`, a lead byte whose next byte may carry on
// one of its members, and (for runs) `same` followed by a byte that may
// begin a member. Every such position is then checked byte by byte, which
// also settles the few that the tables let through wrongly. The last bytes
// (and a short text) are tested as a block copied into zeros, whose
// positions past the text are dropped; a zero byte after the text can only
// make `same` before it a candidate, and the check knows where the text ends.
__attribute__((target("avx2"))) size_t ChangeFinder::next_avx2(const unsigned char* bytes,
                                                               size_t size, size_t from,
                                                               bool& saw_same) const {
  const __m256i starts_lo = nibble_table(starts_lo_), starts_hi = nibble_table(starts_hi_);
  const __m256i leads_lo = nibble_table(leads_lo_), leads_hi = nibble_table(leads_hi_);
  const __m256i seconds_lo = nibble_table(seconds_lo_), seconds_hi = nibble_table(seconds_hi_);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i same = _mm256_set1_epi8(static_cast<char>(same_));
  // The candidates of the 32 bytes at block, of which those in `valid` are
  // the text's; block[32] must be readable.
  const auto candidates_at = [&](const unsigned char* block, uint32_t valid)
      __attribute__((target("avx2"))) {
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 1));
    const __m256i cur_lo = _mm256_and_si256(cur, nibble);
    const __m256i cur_hi = _mm256_and_si256(_mm256_srli_epi16(cur, 4), nibble);
    const __m256i next_lo = _mm256_and_si256(next, nibble);
    const __m256i next_hi = _mm256_and_si256(_mm256_srli_epi16(next, 4), nibble);
    const uint32_t others = nonzero_bytes(nibble_lookup(starts_lo, starts_hi, cur_lo, cur_hi));
    const __m256i leads = nibble_lookup(leads_lo, leads_hi, cur_lo, cur_hi);
    const uint32_t fitting_lead = nonzero_bytes(
        _mm256_and_si256(leads, nibble_lookup(seconds_lo, seconds_hi, next_lo, next_hi)));
    const uint32_t sames =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cur, same))) & valid;
    saw_same |= sames != 0;
    uint32_t candidates = others | fitting_lead;
    if (runs_) {
      const uint32_t beginnings = others | sames | nonzero_bytes(leads);
      const uint32_t after_last =
          prefilter_->roles_[block[32]] != Prefilter::kNoStart ? 0x80000000u : 0;
      candidates |= sames & ((beginnings >> 1) | after_last);
    }
    return candidates & valid;
  };
  const auto first_change = [&](size_t base, uint32_t candidates) {
    while (candidates != 0) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(candidates));
      if (changes_at(bytes, size, at)) return at;
      candidates &= candidates - 1;
    }
    return Prefilter::npos;
  };
  size_t pos = from;
  for (; pos + 33 <= size; pos += 32) {
    const size_t at = first_change(pos, candidates_at(bytes + pos, ~uint32_t{0}));
    if (at != Prefilter::npos) return at;
  }
  if (pos >= size) return Prefilter::npos;
  unsigned char tail[64] = {};
  const size_t left = size - pos;  // 1 to 32
  std::memcpy(tail, bytes + pos, left);
  const uint32_t in_text = left == 32 ? ~uint32_t{0} : (uint32_t{1} << left) - 1;
  return first_change(pos, candidates_at(tail, in_text));
}

size_t ChangeFinder::next(std::string_view text, size_t from, bool& saw_same) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (cpu_has_avx2()) return next_avx2(bytes, text.size(), from, saw_same);
  return next_bytewise(bytes, text.size(), from, saw_same);
}

#else

size_t ChangeFinder::next(std::string_view text, size_t from, bool& saw_same) const {
  return next_bytewise(reinterpret_cast<const unsigned char*>(text.data()), text.size(), from,
                       saw_same);
}

#endif

}  // namespace plyfold
