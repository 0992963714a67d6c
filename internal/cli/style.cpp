#include "internal/cli/style.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

namespace torvane::cli {

int displayWidth(std::string_view s) {
  int w = 0;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a byte that starts no character shows as one replacement character
      w += 1;
      p += 1;
      left -= 1;
      continue;
    }
    if (cp >= 0x20) w += std::max(0, utf8proc_charwidth(cp));
    p += n;
    left -= n;
  }
  return w;
}

// ---- Line and Block ----

Line::Line(std::string text) {
  if (!text.empty()) spans_.push_back(Span{std::move(text), {}});
}
Line::Line(const char* text) : Line(std::string(text)) {}
Line::Line(std::string text, Attrs attrs) {
  if (!text.empty()) spans_.push_back(Span{std::move(text), std::move(attrs)});
}

Line& Line::operator+=(const Line& other) {
  for (const auto& s : other.spans_) {
    if (!spans_.empty() && spans_.back().attrs == s.attrs) {
      spans_.back().text += s.text;
    } else {
      spans_.push_back(s);
    }
  }
  return *this;
}

int Line::width() const {
  int w = 0;
  for (const auto& s : spans_) w += displayWidth(s.text);
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const auto& s : spans_) out += s.text;
  return out;
}

bool Line::empty() const { return spans_.empty(); }

int Block::width() const {
  int w = 0;
  for (const auto& l : lines) w = std::max(w, l.width());
  return w;
}

std::string Block::plain() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i].plain();
  }
  return out;
}

Block stack(const std::vector<Block>& blocks) {
  Block out;
  for (const auto& b : blocks) out.lines.insert(out.lines.end(), b.lines.begin(), b.lines.end());
  return out;
}

Block joinHorizontal(const std::vector<Block>& blocks) {
  int height = 0;
  for (const auto& b : blocks) height = std::max(height, b.height());
  Block out;
  out.lines.resize(static_cast<size_t>(height));
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const bool last = i + 1 == blocks.size();
    const int w = b.width();
    for (int y = 0; y < height; ++y) {
      Line l = y < b.height() ? b.lines[static_cast<size_t>(y)] : Line();
      if (!last && l.width() < w) l += Line(std::string(static_cast<size_t>(w - l.width()), ' '));
      out.lines[static_cast<size_t>(y)] += l;
    }
  }
  return out;
}

// ---- Style ----

namespace {

Attrs inherit(const Attrs& inner, const Attrs& outer) {
  Attrs a = inner;
  a.bold = inner.bold || outer.bold;
  if (!a.fg) a.fg = outer.fg;
  if (!a.bg) a.bg = outer.bg;
  return a;
}

Line blanks(int n, const Attrs& a) {
  if (n <= 0) return {};
  return Line(std::string(static_cast<size_t>(n), ' '), a);
}

// Only the background reaches the blanks that padding and fixed widths add.
Attrs fillAttrs(const Attrs& a) { return Attrs{false, std::nullopt, a.bg}; }

}  // namespace

Line Style::operator()(const Line& text) const {
  Line body;
  for (const auto& s : text.spans()) body += Line(s.text, inherit(s.attrs, attrs));
  const Attrs fill = fillAttrs(attrs);
  if (width > 0) {
    const int inner = width - padLeft - padRight;
    body += blanks(inner - body.width(), fill);
  }
  return blanks(padLeft, fill) + body + blanks(padRight, fill);
}

Block Style::render(const Block& block) const {
  Block body;
  for (const auto& l : block.lines) body.lines.push_back((*this)(l));
  if (body.lines.empty()) body.lines.push_back((*this)(Line()));
  // Lines of a block share one width, so that padding and borders line up.
  int w = body.width();
  const Attrs fill = fillAttrs(attrs);
  for (auto& l : body.lines) l += blanks(w - l.width(), fill);
  for (int i = 0; i < padTop; ++i) body.lines.insert(body.lines.begin(), blanks(w, fill));
  for (int i = 0; i < padBottom; ++i) body.lines.push_back(blanks(w, fill));
  if (!border) return body;

  Attrs edge;
  edge.fg = borderFg;
  std::string horiz;
  for (int i = 0; i < w; ++i) horiz += kRoundedBorder.top;
  Block out;
  out.lines.push_back(Line(std::string(kRoundedBorder.topLeft) + horiz + std::string(kRoundedBorder.topRight), edge));
  for (auto& l : body.lines) {
    out.lines.push_back(Line(std::string(kRoundedBorder.left), edge) + l + Line(std::string(kRoundedBorder.right), edge));
  }
  out.lines.push_back(
      Line(std::string(kRoundedBorder.bottomLeft) + horiz + std::string(kRoundedBorder.bottomRight), edge));
  return out;
}

// ---- wrapping ----

namespace {

// The longest prefix of s that fits in cols columns, but at least one character.
size_t fittingPrefix(std::string_view s, int cols) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t used = 0;
  int w = 0;
  while (used < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + used, static_cast<utf8proc_ssize_t>(s.size() - used), &cp);
    if (n <= 0) n = 1;
    const int cw = displayWidth(s.substr(used, static_cast<size_t>(n)));
    if (used > 0 && w + cw > cols) break;
    w += cw;
    used += static_cast<size_t>(n);
  }
  return used;
}

}  // namespace

Block wrapLine(const Line& line, int width, int hang) {
  if (width < 1) width = 1;
  if (line.width() <= width) return Block(line);
  // The hang only helps while it leaves room for a word.
  if (hang < 0 || width - hang < 10) hang = 0;
  Block out;
  Line cur, pending;
  int curW = 0, pendingW = 0;
  bool hasWord = false;
  auto breakLine = [&] {
    out.lines.push_back(std::move(cur));
    cur = Line(std::string(static_cast<size_t>(hang), ' '));
    curW = hang;
    hasWord = false;
  };
  for (const auto& span : line.spans()) {
    std::string_view rest = span.text;
    while (!rest.empty()) {
      const bool blank = rest.front() == ' ';
      std::string_view piece = rest.substr(0, blank ? rest.find_first_not_of(' ') : rest.find(' '));
      rest.remove_prefix(piece.size());
      const int w = displayWidth(piece);
      if (blank) {
        pending += Line(std::string(piece), span.attrs);
        pendingW += w;
        continue;
      }
      if (hasWord && curW + pendingW + w > width) {
        breakLine();
      } else {
        cur += pending;
        curW += pendingW;
      }
      pending = Line();
      pendingW = 0;
      // A word wider than what is left of an empty line is cut where the line ends.
      while (!hasWord && curW + displayWidth(piece) > width) {
        const size_t take = fittingPrefix(piece, width - curW);
        if (take == piece.size()) break;
        cur += Line(std::string(piece.substr(0, take)), span.attrs);
        piece.remove_prefix(take);
        breakLine();
      }
      cur += Line(std::string(piece), span.attrs);
      curW += displayWidth(piece);
      hasWord = true;
    }
  }
  out.lines.push_back(std::move(cur));
  return out;
}

// ---- colour profiles ----

ColorProfile detectColorProfile(const char* noColor, const char* colorTerm, const char* term) {
  if (noColor != nullptr) return ColorProfile::Ascii;
  const std::string ct = colorTerm ? colorTerm : "";
  const std::string t = term ? term : "";
  if (ct == "truecolor" || ct == "24bit") return ColorProfile::TrueColor;
  if (t.empty() || t == "dumb") return ColorProfile::Ascii;
  if (t.find("256color") != std::string::npos) return ColorProfile::ANSI256;
  return ColorProfile::ANSI;
}

bool detectDarkBackground(const char* colorFgBg) {
  if (colorFgBg == nullptr) return true;
  std::string_view v(colorFgBg);
  auto semi = v.rfind(';');
  std::string_view bg = semi == std::string_view::npos ? v : v.substr(semi + 1);
  return !(bg == "7" || bg == "15");
}

namespace {

struct RGB {
  int r = 0, g = 0, b = 0;
};

RGB parseHex(std::string_view hex) {
  if (hex.size() == 7 && hex[0] == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return {};
  auto byte = [&](size_t i) { return static_cast<int>(std::strtol(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)); };
  return {byte(0), byte(2), byte(4)};
}

int distance(const RGB& a, const RGB& b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The xterm values of the 16 basic colours.
constexpr std::array<RGB, 16> kAnsi16{{{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                       {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                       {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                       {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}}};

// The 16 basic colours are too far apart for the nearest one by distance to keep a hue:
// light green and light red both lie closer to grey than to bright green or red. So a
// coloured value keeps its hue family (orange goes to yellow, which many terminals draw
// brown or amber) and only its brightness picks normal or bright; greys stay greys.
int ansi16(const RGB& c) {
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  constexpr int kGreyChroma = 48;
  if (hi - lo < kGreyChroma) {
    static constexpr std::array<int, 4> greys{0, 8, 7, 15};
    int best = greys[0];
    for (int g : greys) {
      if (distance(c, kAnsi16[static_cast<size_t>(g)]) < distance(c, kAnsi16[static_cast<size_t>(best)])) best = g;
    }
    return best;
  }
  const double d = hi - lo;
  double hue = 0;
  if (hi == c.r) {
    hue = 60 * std::fmod((c.g - c.b) / d + 6, 6.0);
  } else if (hi == c.g) {
    hue = 60 * ((c.b - c.r) / d + 2);
  } else {
    hue = 60 * ((c.r - c.g) / d + 4);
  }
  // Basic colour numbers: 1 red, 3 yellow, 2 green, 6 cyan, 4 blue, 5 magenta.
  int base = 1;
  if (hue >= 15 && hue < 75) {
    base = 3;
  } else if (hue >= 75 && hue < 160) {
    base = 2;
  } else if (hue >= 160 && hue < 200) {
    base = 6;
  } else if (hue >= 200 && hue < 280) {
    base = 4;
  } else if (hue >= 280 && hue < 330) {
    base = 5;
  }
  constexpr int kBright = 200;
  return hi >= kBright ? base + 8 : base;
}

int ansi256(const RGB& c) {
  static constexpr std::array<int, 6> steps{0, 95, 135, 175, 215, 255};
  auto cube = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(steps[static_cast<size_t>(i)] - v) < std::abs(steps[static_cast<size_t>(best)] - v)) best = i;
    }
    return best;
  };
  const int ri = cube(c.r), gi = cube(c.g), bi = cube(c.b);
  const RGB cubeColor{steps[static_cast<size_t>(ri)], steps[static_cast<size_t>(gi)], steps[static_cast<size_t>(bi)]};
  const int avg = (c.r + c.g + c.b) / 3;
  const int grayIndex = std::clamp((avg - 8 + 5) / 10, 0, 23);
  const int grayLevel = 8 + 10 * grayIndex;
  const RGB gray{grayLevel, grayLevel, grayLevel};
  if (distance(c, gray) < distance(c, cubeColor)) return 232 + grayIndex;
  return 16 + 36 * ri + 6 * gi + bi;
}

}  // namespace

std::string Renderer::sgr(const Attrs& a) const {
  if (profile == ColorProfile::Ascii) return "";
  std::vector<std::string> codes;
  if (a.bold) codes.emplace_back("1");
  auto color = [&](const std::optional<AdaptiveColor>& c, bool background) {
    if (!c) return;
    const RGB rgb = parseHex(dark ? c->Dark : c->Light);
    switch (profile) {
      case ColorProfile::TrueColor:
        codes.push_back(fmt::format("{};2;{};{};{}", background ? 48 : 38, rgb.r, rgb.g, rgb.b));
        break;
      case ColorProfile::ANSI256:
        codes.push_back(fmt::format("{};5;{}", background ? 48 : 38, ansi256(rgb)));
        break;
      case ColorProfile::ANSI: {
        const int i = ansi16(rgb);
        const int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
        codes.push_back(std::to_string(base + i % 8));
        break;
      }
      case ColorProfile::Ascii: break;
    }
  };
  color(a.fg, false);
  color(a.bg, true);
  std::string out;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ';';
    out += codes[i];
  }
  return out;
}

std::string Renderer::render(const Line& line) const {
  std::string out;
  for (const auto& s : line.spans()) {
    const std::string params = sgr(s.attrs);
    if (params.empty()) {
      out += s.text;
    } else {
      out += "\x1b[" + params + "m" + s.text + "\x1b[0m";
    }
  }
  return out;
}

std::string Renderer::render(const Block& block) const {
  std::string out;
  for (size_t i = 0; i < block.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += render(block.lines[i]);
  }
  return out;
}

std::string stripSGR(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// ---- Table ----

Table& Table::row(std::vector<Line> cells) {
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
  return *this;
}

Block Table::render() const {
  const size_t cols = headers_.size();
  std::vector<Line> head;
  std::vector<std::vector<Line>> body;
  for (const auto& h : headers_) head.push_back(header_(h));
  for (const auto& r : rows_) {
    std::vector<Line> cells;
    for (const auto& c : r) cells.push_back(cell_(c));
    body.push_back(std::move(cells));
  }
  std::vector<int> widths(cols, 0);
  for (size_t c = 0; c < cols; ++c) {
    widths[c] = head[c].width();
    for (const auto& r : body) widths[c] = std::max(widths[c], r[c].width());
  }
  Attrs edge;
  edge.fg = borderFg_;
  auto pad = [](Line l, int w) {
    const int n = w - l.width();
    if (n > 0) l += Line(std::string(static_cast<size_t>(n), ' '));
    return l;
  };
  auto rowLine = [&](const std::vector<Line>& cells) {
    Line l;
    if (border_) l += Line(std::string(kRoundedBorder.left), edge);
    for (size_t c = 0; c < cols; ++c) {
      if (c > 0 && border_) l += Line(std::string(kRoundedBorder.left), edge);
      l += pad(cells[c], widths[c]);
    }
    if (border_) l += Line(std::string(kRoundedBorder.right), edge);
    return l;
  };
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string s(left);
    for (size_t c = 0; c < cols; ++c) {
      if (c > 0) s += mid;
      for (int i = 0; i < widths[c]; ++i) s += kRoundedBorder.top;
    }
    s += right;
    return Line(s, edge);
  };
  Block out;
  if (border_) out.lines.push_back(rule(kRoundedBorder.topLeft, kRoundedBorder.middleTop, kRoundedBorder.topRight));
  out.lines.push_back(rowLine(head));
  if (border_) out.lines.push_back(rule(kRoundedBorder.middleLeft, kRoundedBorder.middle, kRoundedBorder.middleRight));
  for (const auto& r : body) out.lines.push_back(rowLine(r));
  if (border_) {
    out.lines.push_back(rule(kRoundedBorder.bottomLeft, kRoundedBorder.middleBottom, kRoundedBorder.bottomRight));
  }
  return out;
}

}  // namespace torvane::cli
