#include "internal/cli/style.hpp"

#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/cli/theme.hpp"

namespace torvane::cli {
namespace {

TEST(DisplayWidth, CountsColumns) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},         {"abc", 3},      {"●◐○·", 4},     {"日本", 4},       {"e\u0301", 1},  // combining acute
      {"─│╭╮", 4},     {"\t", 0},       {"✓ ok", 4},     {"👍", 2},          {"\xff", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(Style, PlainStyleLeavesTextUnchanged) {
  Style s;
  EXPECT_EQ(s("hello").plain(), "hello");
  EXPECT_EQ(s.render(Block(std::vector<Line>{"a", "bcd"})).plain(), "a  \nbcd");
}

TEST(Style, WidthAndPaddingCountColumns) {
  Style s;
  s.Width(9);
  EXPECT_EQ(s("Tunnel").plain(), "Tunnel   ");
  EXPECT_EQ(s("日本").plain(), "日本     ");
  EXPECT_EQ(s("much-longer-label").plain(), "much-longer-label");  // overflows, never cut
  Style p;
  p.Padding(0, 1);
  EXPECT_EQ(p("x").plain(), " x ");
}

// Every line of a framed block has the same width, whatever its characters.
TEST(Style, BorderLinesAlign) {
  Style card;
  card.Border().Padding(0, 2);
  const Block b = card.render(Block(std::vector<Line>{"short", "日本語のアカウント名", "", "e\u0301e\u0301"}));
  ASSERT_EQ(b.height(), 6);
  const int w = b.lines[0].width();
  for (const auto& l : b.lines) EXPECT_EQ(l.width(), w) << l.plain();
  EXPECT_TRUE(b.lines.front().plain().starts_with("╭"));
  EXPECT_TRUE(b.lines.back().plain().ends_with("╯"));
  EXPECT_EQ(b.lines[1].plain(), "│  short                 │");
}

TEST(Join, HorizontalPadsAllButTheLast) {
  const Block left(std::vector<Line>{"ab", "c"});
  const Block right(std::vector<Line>{"1", "2", "3"});
  EXPECT_EQ(joinHorizontal({left, right}).plain(), "ab1\nc 2\n  3");
  EXPECT_EQ(stack({left, right}).plain(), "ab\nc\n1\n2\n3");
}

TEST(Table, PlainHasNoBorderAndTwoBlanksBetweenColumns) {
  Table t({"", "NAME", "ID"});
  t.headerStyle(Style().Padding(0, 1)).cellStyle(Style().Padding(0, 1));
  t.row({"●", "東京", "gw-1"}).row({"", "frankfurt", "gw-22"});
  EXPECT_EQ(t.render().plain(),
            "    NAME       ID    \n"
            " ●  東京       gw-1  \n"
            "    frankfurt  gw-22 ");
}

TEST(Table, BorderedColumnsLineUpWithWideCharacters) {
  Table t({"", "NAME", "ID"});
  t.headerStyle(Style().Padding(0, 1)).cellStyle(Style().Padding(0, 1)).border(std::nullopt);
  t.row({"●", "東京", "gw-1"}).row({"", "frankfurt", "gw-22"});
  const Block b = t.render();
  EXPECT_EQ(b.plain(),
            "╭───┬───────────┬───────╮\n"
            "│   │ NAME      │ ID    │\n"
            "├───┼───────────┼───────┤\n"
            "│ ● │ 東京      │ gw-1  │\n"
            "│   │ frankfurt │ gw-22 │\n"
            "╰───┴───────────┴───────╯");
  for (const auto& l : b.lines) EXPECT_EQ(l.width(), b.lines[0].width());
}

TEST(ColorProfile, FromEnvironment) {
  struct Case {
    const char* noColor;
    const char* colorTerm;
    const char* term;
    ColorProfile want;
  } cases[] = {
      {"", "truecolor", "xterm-256color", ColorProfile::Ascii},  // NO_COLOR, even empty
      {nullptr, "truecolor", "xterm", ColorProfile::TrueColor},
      {nullptr, "24bit", nullptr, ColorProfile::TrueColor},
      {nullptr, nullptr, "xterm-256color", ColorProfile::ANSI256},
      {nullptr, nullptr, "xterm", ColorProfile::ANSI},
      {nullptr, nullptr, "dumb", ColorProfile::Ascii},
      {nullptr, nullptr, nullptr, ColorProfile::Ascii},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectColorProfile(c.noColor, c.colorTerm, c.term), c.want) << (c.term ? c.term : "(unset)");
  }
  EXPECT_TRUE(detectDarkBackground(nullptr));
  EXPECT_TRUE(detectDarkBackground("15;0"));
  EXPECT_FALSE(detectDarkBackground("0;15"));
}

TEST(Renderer, SequencesOnlyAtTheEnd) {
  Attrs a;
  a.bold = true;
  a.fg = AdaptiveColor{"#0E7C86", "#22D3EE"};
  const Line l = Line("x ") + Line("y", a);
  struct Case {
    ColorProfile profile;
    bool dark;
    std::string want;
  } cases[] = {
      {ColorProfile::Ascii, true, "x y"},
      {ColorProfile::TrueColor, true, "x \x1b[1;38;2;34;211;238my\x1b[0m"},
      {ColorProfile::TrueColor, false, "x \x1b[1;38;2;14;124;134my\x1b[0m"},
      {ColorProfile::ANSI256, true, "x \x1b[1;38;5;45my\x1b[0m"},
      {ColorProfile::ANSI, true, "x \x1b[1;96my\x1b[0m"},
  };
  for (const auto& c : cases) {
    const std::string got = Renderer{c.profile, c.dark}.render(l);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.profile);
    EXPECT_EQ(stripSGR(got), "x y");
  }
}

// The colour a foreground sequence asks for, by the xterm values of each depth.
std::optional<std::array<int, 3>> foregroundRGB(const std::string& rendered) {
  const auto start = rendered.find("\x1b[");
  const auto end = rendered.find('m', start);
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  std::vector<int> p;
  for (const auto& f : text::split(rendered.substr(start + 2, end - start - 2), ";")) p.push_back(std::stoi(f));
  if (p.size() == 5 && p[0] == 38 && p[1] == 2) return std::array<int, 3>{p[2], p[3], p[4]};
  if (p.size() == 3 && p[0] == 38 && p[1] == 5) {
    const int n = p[2];
    if (n >= 232) return std::array<int, 3>{8 + 10 * (n - 232), 8 + 10 * (n - 232), 8 + 10 * (n - 232)};
    static constexpr int steps[] = {0, 95, 135, 175, 215, 255};
    if (n >= 16) return std::array<int, 3>{steps[(n - 16) / 36], steps[(n - 16) / 6 % 6], steps[(n - 16) % 6]};
    return std::nullopt;
  }
  if (p.size() == 1 && ((p[0] >= 30 && p[0] <= 37) || (p[0] >= 90 && p[0] <= 97))) {
    const int i = p[0] % 10, level = p[0] >= 90 ? 255 : 128;
    if (i == 7) return p[0] >= 90 ? std::array<int, 3>{255, 255, 255} : std::array<int, 3>{192, 192, 192};
    if (i == 0) return p[0] >= 90 ? std::array<int, 3>{128, 128, 128} : std::array<int, 3>{0, 0, 0};
    return std::array<int, 3>{i & 1 ? level : 0, i & 2 ? level : 0, i & 4 ? level : 0};
  }
  return std::nullopt;
}

TEST(Renderer, TiersKeepTheirHueAtEveryDepth) {
  const Theme t = NewTheme(false);
  using RGB = std::array<int, 3>;
  const struct {
    const char* tier;
    Attrs attrs;
    bool (*hue)(const RGB&);
  } tiers[] = {
      {"good", t.GoodTxt.attrs, [](const RGB& c) { return c[1] > c[0] && c[1] > c[2]; }},
      // Amber or yellow: red and green well above blue.
      {"warn", t.WarnTxt.attrs, [](const RGB& c) { return c[0] >= c[1] && c[1] - c[2] > 40; }},
      {"bad", t.BadTxt.attrs, [](const RGB& c) { return c[0] > c[1] && c[0] > c[2] && std::abs(c[1] - c[2]) <= 40; }},
  };
  for (auto profile : {ColorProfile::ANSI, ColorProfile::ANSI256, ColorProfile::TrueColor}) {
    for (bool dark : {true, false}) {
      std::set<std::string> seen;
      for (const auto& tier : tiers) {
        const std::string got = Renderer{profile, dark}.render(Line("x", tier.attrs));
        const auto rgb = foregroundRGB(got);
        const std::string where = fmt::format("{} on {} background at profile {}: {}", tier.tier,
                                              dark ? "dark" : "light", static_cast<int>(profile), text::quote(got));
        ASSERT_TRUE(rgb.has_value()) << where;
        EXPECT_TRUE(tier.hue(*rgb)) << where << " is " << (*rgb)[0] << "," << (*rgb)[1] << "," << (*rgb)[2];
        seen.insert(got);
      }
      EXPECT_EQ(seen.size(), 3u) << "tiers drawn alike at profile " << static_cast<int>(profile);
    }
  }
}

}  // namespace
}  // namespace torvane::cli
