// The per-execution, read-only view of a Config that the engines read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "builder/config.h"
#include "cache/patterns.h"
#include "convert/convert.h"
#include "errors/cancellation.h"

namespace plyfold {

struct ResolvedConfig {
  explicit ResolvedConfig(const Config& snapshot, const CancelFlag* cancel_flag = nullptr)
      : config(snapshot),
        conversion_mode(plyfold::conversion_mode(snapshot.conversion)),
        cancel(cancel_flag),
        key_replacements(snapshot.key_replacements),
        value_replacements(snapshot.value_replacements),
        key_exclusions(snapshot.key_exclusions),
        value_exclusions(snapshot.value_exclusions) {}

  // Offers a decoded string value to type conversion; nullopt when conversion
  // is off or declines.
  std::optional<std::string_view> convert(std::string_view text, std::string& scratch) const {
    switch (conversion_mode) {
      case ConversionMode::Off: return std::nullopt;
      case ConversionMode::AllDefaults: return convert_string(text, nullptr, scratch);
      case ConversionMode::Configured: return convert_string(text, &config.conversion, scratch);
    }
    return std::nullopt;
  }

  // conversion_may_accept_start under the run's settings: false when
  // conversion declines every text that begins with start.
  bool conversion_may_accept(std::string_view start) const {
    switch (conversion_mode) {
      case ConversionMode::Off: return false;
      case ConversionMode::AllDefaults: return conversion_may_accept_start(start, nullptr);
      case ConversionMode::Configured:
        return conversion_may_accept_start(start, &config.conversion);
    }
    return true;
  }

  // True once the run's owner has asked it to stop (see CancelPoll).
  bool cancelled() const { return cancel_requested(cancel); }

  const Config& config;
  ConversionMode conversion_mode;
  const CancelFlag* cancel;  // null: the run cannot be cancelled

  // The pattern lists of config, prepared once for the run (expressions held,
  // templates parsed, prefilters at hand) and shared by its threads.
  const PreparedRules key_replacements;
  const PreparedRules value_replacements;
  const PreparedPatterns key_exclusions;
  const PreparedPatterns value_exclusions;
};

}  // namespace plyfold
