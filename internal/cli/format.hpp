// The small text formatters every renderer shares. Pure functions; none fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"

namespace torvane::cli {

// The status card's line, and `down`'s error, for a lowering of the kill switch that left its rules.
inline constexpr std::string_view kKillSwitchNotLowered = "Kill switch not lowered, its rules still hold:";
// What `down` says still holds when the disconnect is not all that happened, or not known to
// have happened.
inline constexpr std::string_view kKillSwitchRulesHold = "Kill switch not lowered, its rules still hold.";
inline constexpr std::string_view kKillSwitchStillRaised =
    "Kill switch still raised, its rules block this computer's traffic.";
inline constexpr std::string_view kKillSwitchHoldsNothing = "No rule of the kill switch holds.";
inline constexpr std::string_view kTunnelDownNow = "Now the tunnel is down.";

std::string HumanBytes(uint64_t b);
std::string HumanDuration(Duration d);
// "just now" for a time ahead of now; the text unchanged when it is no RFC 3339 time.
std::string RelativeTime(std::string_view rfc3339, TimePoint now);
std::string Sparkline(const std::vector<double>& values);
std::string Bar(int64_t value, int64_t max, int64_t width);
std::string formatDurationSeconds(int64_t secs);
// At most n code points; a longer text keeps n-1 and gets "…".
std::string truncate(std::string_view s, size_t n);
std::string shortID(std::string_view id);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The first letter of every word (a run of letters, digits and "_") upper-cased.
std::string titleCase(std::string_view s);

}  // namespace torvane::cli
