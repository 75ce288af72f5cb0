// Unflatten: one flat JSON object with joined keys to the nested document.
#pragma once

#include <string>
#include <string_view>

#include "engine/resolved_config.h"
#include "errors/core_error.h"

namespace plyfold {

// How the nested text is written: straight from grouped keys where they
// are grouped, else from the tree (Any); or from the tree always, which the
// tests hold the other against.
enum class NestedWriter { Any, Tree };

Result<std::string> unflatten_document(std::string_view text, const ResolvedConfig& config,
                                       NestedWriter writer = NestedWriter::Any);

}  // namespace plyfold
