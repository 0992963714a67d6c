#include "internal/cli/format.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/cli/theme.hpp"

namespace torvane::cli {
namespace {

using namespace std::chrono_literals;

TEST(Format, HumanBytes) {
  struct Case {
    uint64_t b;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {100 * 1024 - 1, "100.0 KB"},
      {100 * 1024, "100 KB"},
      {1024 * 1024 - 1, "1024 KB"},
      {1024 * 1024, "1.0 MB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.b), c.want) << c.b;
}

TEST(Format, HumanDuration) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {500ms, "0s"}, {59s, "59s"},   {60s, "1m0s"}, {90s, "1m30s"},
      {-90s, "1m30s"}, {1h, "1h0m"}, {24h, "1d0h"}, {26h + 5min, "1d2h"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.d), c.want);
}

TEST(Format, RelativeTime) {
  const TimePoint now = text::parseRFC3339("2026-03-01T12:00:00Z").value();
  EXPECT_EQ(RelativeTime("", now), "");
  EXPECT_EQ(RelativeTime("2026-03-01T12:00:03Z", now), "just now");
  EXPECT_EQ(RelativeTime("yesterday", now), "yesterday");
  EXPECT_EQ(RelativeTime("2026-03-01T11:58:30Z", now), "1m30s ago");
  EXPECT_EQ(RelativeTime("2026-03-01T12:00:00Z", now), "0s ago");
}

TEST(Format, SparklineAndBar) {
  EXPECT_EQ(Sparkline({}), "");
  EXPECT_EQ(Sparkline({3, 3, 3}), "▁▁▁");
  EXPECT_EQ(Sparkline({0, 7}), "▁█");
  EXPECT_EQ(Sparkline({0, 10, 5}), "▁█▅");
  struct Case {
    int64_t v, max, width;
    std::string want;
  } cases[] = {
      {5, 10, 10, "█████░░░░░"}, {95, 100, 10, "██████████"}, {45, 100, 10, "█████░░░░░"},
      {3, 0, 5, "░░░░░"},        {-3, 10, 5, "░░░░░"},        {150, 100, 10, "██████████"},
      {5, 10, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bar(c.v, c.max, c.width), c.want) << c.v << "/" << c.max;
}

TEST(Format, DurationSecondsTruncateFirstNonEmpty) {
  EXPECT_EQ(formatDurationSeconds(59), "59s");
  EXPECT_EQ(formatDurationSeconds(60), "1m00s");
  EXPECT_EQ(formatDurationSeconds(3599), "59m59s");
  EXPECT_EQ(formatDurationSeconds(3600), "1h00m");
  EXPECT_EQ(formatDurationSeconds(7322), "2h02m");
  EXPECT_EQ(truncate("abcdefghijklmn", 14), "abcdefghijklmn");
  EXPECT_EQ(truncate("abcdefghijklmno", 14), "abcdefghijklm…");
  EXPECT_EQ(truncate("ééééé", 4), "ééé…");
  EXPECT_EQ(shortID("0123456789abc"), "0123456789a…");
  EXPECT_EQ(firstNonEmpty({"", "", "—"}), "—");
  EXPECT_EQ(titleCase("login required"), "Login Required");
  EXPECT_EQ(titleCase("failed_checks"), "Failed_checks");
}

TEST(Theme, StateTiers) {
  struct Case {
    std::string word, tier;
  } cases[] = {
      {" Connected ", "good"}, {"idle", "unknown"},       {"unsupported", "unknown"}, {"", "unknown"},
      {"available", "warn"},  {"required", "bad"},        {"optional", "warn"},       {"FAILED_CHECKS", "bad"},
      {"Passed", "good"},     {"reconnecting", "warn"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeState(c.word), c.tier) << c.word;
  const Theme t = NewTheme(false);
  EXPECT_EQ(t.Status("Passed").symbol, "●");
  EXPECT_EQ(t.Status("Passed").style.attrs, t.GoodTxt.attrs);
  EXPECT_EQ(t.Status("weird").symbol, "·");
  EXPECT_EQ(t.Status("weird").style.attrs, t.Muted.attrs);
  EXPECT_EQ(LatencyTier(0), "unknown");
  EXPECT_EQ(LatencyTier(49), "good");
  EXPECT_EQ(LatencyTier(50), "warn");
  EXPECT_EQ(LatencyTier(150), "bad");
  EXPECT_EQ(PostureTier(80), "good");
  EXPECT_EQ(PostureTier(79), "warn");
  EXPECT_EQ(PostureTier(49), "bad");
  const Theme plain = NewTheme(true);
  EXPECT_TRUE(plain.Card.attrs.empty());
  EXPECT_FALSE(plain.Card.border);
}

}  // namespace
}  // namespace torvane::cli
