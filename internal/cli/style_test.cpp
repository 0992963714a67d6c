#include "internal/cli/style.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"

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

}  // namespace
}  // namespace torvane::cli
