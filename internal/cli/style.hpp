// A small terminal styling layer: text is kept as spans (text + attributes) while blocks are
// padded, framed, joined and tabulated, and is turned into escape sequences only when it is
// written out. Widths are therefore measured on the text itself, in terminal columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::cli {

// Display columns of a text: wide characters count two, combining marks and other
// zero-width code points none, control characters none.
int displayWidth(std::string_view s);

// A colour with one value for light and one for dark terminal backgrounds, each "#RRGGBB".
struct AdaptiveColor {
  std::string Light;
  std::string Dark;
  bool operator==(const AdaptiveColor&) const = default;
};

// What a span looks like; absent colours are the terminal's own.
struct Attrs {
  bool bold = false;
  std::optional<AdaptiveColor> fg;
  std::optional<AdaptiveColor> bg;
  bool empty() const { return !bold && !fg && !bg; }
  bool operator==(const Attrs&) const = default;
};

struct Span {
  std::string text;
  Attrs attrs;
};

// One line of spans.
class Line {
 public:
  Line() = default;
  Line(std::string text);  // NOLINT: plain text converts implicitly
  Line(const char* text);  // NOLINT
  Line(std::string text, Attrs attrs);

  Line& operator+=(const Line& other);
  friend Line operator+(Line a, const Line& b) { return a += b; }

  int width() const;
  // The text without attributes.
  std::string plain() const;
  const std::vector<Span>& spans() const { return spans_; }
  bool empty() const;

 private:
  std::vector<Span> spans_;
};

// Lines stacked one above another.
struct Block {
  std::vector<Line> lines;
  Block() = default;
  Block(Line l) { lines.push_back(std::move(l)); }  // NOLINT
  Block(std::vector<Line> ls) : lines(std::move(ls)) {}  // NOLINT
  int width() const;
  int height() const { return static_cast<int>(lines.size()); }
  std::string plain() const;
};

// Stacks blocks, left-aligned; lines are not padded to a common width.
Block stack(const std::vector<Block>& blocks);
// Joins blocks side by side, aligned at the top; each block but the last is padded to its
// own width and height with blanks.
Block joinHorizontal(const std::vector<Block>& blocks);

// The rounded box-drawing set.
struct BorderChars {
  std::string_view top = "─", bottom = "─", left = "│", right = "│";
  std::string_view topLeft = "╭", topRight = "╮", bottomLeft = "╰", bottomRight = "╯";
  std::string_view middleLeft = "├", middleRight = "┤", middle = "┼", middleTop = "┬", middleBottom = "┴";
};
inline constexpr BorderChars kRoundedBorder{};

// Attributes plus layout. A style with nothing set renders text unchanged.
struct Style {
  Attrs attrs;
  int padTop = 0, padRight = 0, padBottom = 0, padLeft = 0;
  int width = 0;  // fixed width in columns including padding; 0: as wide as the text
  bool border = false;
  std::optional<AdaptiveColor> borderFg;

  Style& Bold(bool b = true) { attrs.bold = b; return *this; }
  Style& Foreground(AdaptiveColor c) { attrs.fg = std::move(c); return *this; }
  Style& Background(AdaptiveColor c) { attrs.bg = std::move(c); return *this; }
  Style& Padding(int vertical, int horizontal) {
    padTop = padBottom = vertical;
    padLeft = padRight = horizontal;
    return *this;
  }
  Style& Width(int w) { width = w; return *this; }
  Style& Border(bool b = true) { border = b; return *this; }
  Style& BorderForeground(AdaptiveColor c) { borderFg = std::move(c); return *this; }

  // One line in this style; vertical padding and the border are ignored here.
  Line operator()(const Line& text) const;
  Line operator()(std::string_view text) const { return (*this)(Line(std::string(text))); }
  Line operator()(const std::string& text) const { return (*this)(Line(text)); }
  Line operator()(const char* text) const { return (*this)(Line(text)); }
  // A whole block in this style: every line gets the attributes, the fixed width and the
  // horizontal padding; then the vertical padding and the border are added.
  Block render(const Block& block) const;
};

// How many colours the terminal shows; detected from the environment.
enum class ColorProfile { Ascii, ANSI, ANSI256, TrueColor };

// NO_COLOR (any value) and TERM "dumb" or unset give Ascii; COLORTERM truecolor or 24bit
// gives TrueColor; a TERM naming 256 colours ANSI256; any other TERM ANSI.
ColorProfile detectColorProfile(const char* noColor, const char* colorTerm, const char* term);
// COLORFGBG ("fg;bg") names a light background with a bg of 7 or 15; anything else is
// taken as dark, the common case.
bool detectDarkBackground(const char* colorFgBg);

// Turns spans into text with SGR sequences for one terminal.
struct Renderer {
  ColorProfile profile = ColorProfile::Ascii;
  bool dark = true;

  std::string render(const Line& line) const;
  std::string render(const Block& block) const;  // lines joined with "\n", no final newline
  // The SGR parameters of one span's attributes ("" when none apply).
  std::string sgr(const Attrs& a) const;
};

// The line broken at blanks into lines of at most width columns; continuation lines start
// with hang blanks, and a word wider than a line is cut. A line that fits is returned as it is.
Block wrapLine(const Line& line, int width, int hang);

// Removes SGR escape sequences (ESC '[' ... 'm'); for tests and width checks of output.
std::string stripSGR(std::string_view s);

// A table: headers, then rows of cells, columns as wide as their widest cell.
class Table {
 public:
  explicit Table(std::vector<Line> headers) : headers_(std::move(headers)) {}
  Table& headerStyle(Style s) { header_ = std::move(s); return *this; }
  Table& cellStyle(Style s) { cell_ = std::move(s); return *this; }
  // A rounded border around the table, a line under the header and between columns.
  Table& border(std::optional<AdaptiveColor> color) {
    border_ = true;
    borderFg_ = std::move(color);
    return *this;
  }
  Table& row(std::vector<Line> cells);
  Block render() const;

 private:
  std::vector<Line> headers_;
  std::vector<std::vector<Line>> rows_;
  Style header_, cell_;
  bool border_ = false;
  std::optional<AdaptiveColor> borderFg_;
};

}  // namespace torvane::cli
