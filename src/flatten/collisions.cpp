/*
 * Turns flat entries into the text of one JSON object, using KeyGroups to link entries of equal
 * key so that each group is written when its first entry is reached.
 */
#include "flatten/collisions.h"

#include <cstdint>

#include "engine/key_groups.h"
#include "tape/json_text.h"

namespace plyfold {

void group_and_write(const std::vector<FlatEntry>& entries, bool handle_key_collision,
                     std::string& out) {
  out.clear();
  if (entries.empty()) {
    out = "{}";
    return;
  }
  KeyGroups groups;
  groups.group_by_text(static_cast<uint32_t>(entries.size()),
                       [&entries](uint32_t i) { return entries[i].key; });
  // Two braces, then per entry two quotes, a colon, a comma and two spare bytes; escaped keys may
  // still outgrow this.
  size_t total = 2;
  for (const FlatEntry& entry : entries) total += entry.key.size() + entry.value.size() + 6;
  out.reserve(total);
  out += '{';
  for (uint32_t first = 0; first < entries.size(); ++first) {
    if (groups.first(first) != first) continue;
    // Beyond the opening brace, something has been written already.
    if (out.size() > 1) out += ',';
    out += '"';
    append_escaped_content(out, entries[first].key);
    out += "\":";
    if (groups.next(first) == KeyGroups::kNone) {
      // Values are already JSON text and go out unescaped, unlike keys.
      out += entries[first].value;
    } else if (handle_key_collision) {
      out += '[';
      for (uint32_t i = first; i != KeyGroups::kNone; i = groups.next(i)) {
        if (i != first) out += ',';
        out += entries[i].value;
      }
      out += ']';
    } else {
      out += entries[groups.last(first)].value;
    }
  }
  out += '}';
}

}  // namespace plyfold
