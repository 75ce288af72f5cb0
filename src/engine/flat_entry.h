// One member of a flat object on its way out of an engine.
#pragma once

#include <string_view>

namespace plyfold {

// One flattened key with the complete JSON text of its value. Both views
// point into storage owned by the engine for as long as the entry is used.
struct FlatEntry {
  std::string_view key;
  std::string_view value;
  // The key is known to need no escape as a JSON string's content (false
  // when nobody looked).
  bool plain_key = false;
};

}  // namespace plyfold
