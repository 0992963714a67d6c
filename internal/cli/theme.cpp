#include "internal/cli/theme.hpp"

#include <array>
#include <utility>

#include "internal/base/text.hpp"

namespace torvane::cli {

Palette DefaultPalette() {
  return Palette{
      .Primary = {"#0E7C86", "#22D3EE"},
      .Accent = {"#6D28D9", "#A78BFA"},
      .Good = {"#15803D", "#4ADE80"},
      .Warn = {"#B45309", "#FBBF24"},
      .Bad = {"#B91C1C", "#F87171"},
      .Muted = {"#6B7280", "#9CA3AF"},
      .Subtle = {"#D1D5DB", "#374151"},
      .Text = {"#111827", "#F3F4F6"},
      .Invert = {"#FFFFFF", "#0B1120"},
  };
}

Theme NewTheme(bool noColor) {
  Theme t;
  t.P = DefaultPalette();
  if (noColor) return t;
  const Palette& p = t.P;
  t.Title = Style().Bold().Foreground(p.Text);
  t.Heading = Style().Bold().Foreground(p.Primary);
  t.Label = Style().Foreground(p.Muted);
  t.Value = Style().Foreground(p.Text);
  t.Muted = Style().Foreground(p.Muted);
  t.GoodTxt = Style().Foreground(p.Good);
  t.WarnTxt = Style().Foreground(p.Warn);
  t.BadTxt = Style().Foreground(p.Bad);
  t.AccentTxt = Style().Foreground(p.Accent);
  t.Card = Style().Border().BorderForeground(p.Subtle).Padding(0, 2);
  t.Banner = Style().Border().Padding(0, 1);
  t.Pill = Style().Bold().Foreground(p.Invert).Background(p.Primary).Padding(0, 1);
  t.Brand = t.Pill;
  return t;
}

namespace {

struct TierWords {
  std::string_view tier;
  std::array<std::string_view, 9> words;
};

// One list for every state word the agent reports.
constexpr std::array<TierWords, 3> kTiers{{
    {"good", {"pass", "ready", "online", "passed", "active", "healthy", "compliant", "connected", ""}},
    {"warn",
     {"partial", "warning", "degraded", "optional", "enrolling", "switching", "available", "connecting",
      "reconnecting"}},
    {"bad", {"fail", "error", "failed", "denied", "revoked", "offline", "required", "disconnected", "failed_checks"}},
}};

}  // namespace

std::string normalizeState(std::string_view state) {
  const std::string w = text::toLower(text::trimSpace(state));
  if (w.empty()) return "unknown";
  for (const auto& t : kTiers) {
    for (auto word : t.words) {
      if (!word.empty() && word == w) return std::string(t.tier);
    }
  }
  return "unknown";
}

std::string tierToState(std::string_view tier) {
  if (tier == "good") return "connected";
  if (tier == "warn") return "connecting";
  if (tier == "bad") return "offline";
  return "";
}

Theme::StatusLook Theme::Status(std::string_view state) const {
  const std::string tier = normalizeState(state);
  if (tier == "good") return {GoodTxt, "●"};
  if (tier == "warn") return {WarnTxt, "◐"};
  if (tier == "bad") return {BadTxt, "○"};
  return {Muted, "·"};
}

std::string LatencyTier(int64_t ms) {
  if (ms <= 0) return "unknown";
  if (ms < 50) return "good";
  if (ms < 150) return "warn";
  return "bad";
}

std::string PostureTier(int64_t score) {
  if (score >= 80) return "good";
  if (score >= 50) return "warn";
  return "bad";
}

bool postureUnknown(const std::vector<ipc::PostureCheckResult>& checks) {
  if (checks.empty()) return false;
  for (const auto& c : checks) {
    if (!c.TimedOut) return false;
  }
  return true;
}

}  // namespace torvane::cli
