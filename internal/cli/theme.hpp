// The palette and the named styles every human-readable output of kelvoctl is drawn with,
// and the reduction of the agent's state words to four tiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/style.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::cli {

struct Palette {
  AdaptiveColor Primary, Accent, Good, Warn, Bad, Muted, Subtle, Text, Invert;
};

Palette DefaultPalette();

struct Theme {
  Palette P;
  Style Title, Heading, Label, Value, Muted, GoodTxt, WarnTxt, BadTxt, AccentTxt, Card, Banner, Pill, Brand;

  // The symbol and style of a state word's tier.
  struct StatusLook {
    Style style;
    std::string symbol;
  };
  StatusLook Status(std::string_view state) const;
};

// noColor: every style carries no attribute at all.
Theme NewTheme(bool noColor);

// "good", "warn", "bad" or "unknown".
std::string normalizeState(std::string_view state);
std::string tierToState(std::string_view tier);
std::string LatencyTier(int64_t ms);
std::string PostureTier(int64_t score);
bool postureUnknown(const std::vector<ipc::PostureCheckResult>& checks);

}  // namespace torvane::cli
