#include <algorithm>

#include <fmt/format.h>
#include <md4c.h>

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/cli/app.hpp"

namespace torvane::cli {

namespace {

constexpr int kWrap = 80;
constexpr int kMargin = 2;

// Lays out one Markdown page as styled lines: headings, paragraphs wrapped at 80 columns,
// bullet lists, code blocks and code spans; nothing else appears in the pages.
class MarkdownLayout {
 public:
  explicit MarkdownLayout(const Palette& p) {
    // The look is fixed for dark backgrounds, whatever the terminal's.
    auto dark = [](const AdaptiveColor& c) { return AdaptiveColor{c.Dark, c.Dark}; };
    h1_ = Style().Bold().Foreground(dark(p.Invert)).Background(dark(p.Primary)).Padding(0, 1);
    h_ = Style().Bold().Foreground(dark(p.Primary));
    code_ = Style().Foreground(dark(p.Accent));
    text_ = Style().Foreground(dark(p.Text));
    bullet_ = Style().Foreground(dark(p.Muted));
  }

  Block out;

  static int enterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    auto* m = static_cast<MarkdownLayout*>(self);
    if (type == MD_BLOCK_H) m->level_ = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
    if (type == MD_BLOCK_CODE) m->inCodeBlock_ = true;
    if (type == MD_BLOCK_LI) m->inItem_ = true;
    return 0;
  }
  static int leaveBlock(MD_BLOCKTYPE type, void*, void* self) {
    auto* m = static_cast<MarkdownLayout*>(self);
    switch (type) {
      case MD_BLOCK_H: m->flushHeading(); break;
      case MD_BLOCK_P: m->flushParagraph(); break;
      case MD_BLOCK_CODE: m->flushCode(); break;
      case MD_BLOCK_LI: m->flushParagraph(); m->inItem_ = false; break;
      case MD_BLOCK_UL: m->gap(); break;
      default: break;
    }
    return 0;
  }
  static int enterSpan(MD_SPANTYPE type, void*, void* self) {
    if (type == MD_SPAN_CODE) static_cast<MarkdownLayout*>(self)->inCodeSpan_ = true;
    return 0;
  }
  static int leaveSpan(MD_SPANTYPE type, void*, void* self) {
    if (type == MD_SPAN_CODE) static_cast<MarkdownLayout*>(self)->inCodeSpan_ = false;
    return 0;
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* t, MD_SIZE n, void* self) {
    auto* m = static_cast<MarkdownLayout*>(self);
    std::string s(t, n);
    if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) s = " ";
    m->runs_.push_back({s, m->inCodeSpan_ || m->inCodeBlock_});
    return 0;
  }

 private:
  struct Run {
    std::string text;
    bool code;
  };
  std::vector<Run> runs_;
  int level_ = 0;
  bool inCodeSpan_ = false, inCodeBlock_ = false, inItem_ = false;
  Style h1_, h_, code_, text_, bullet_;

  void gap() {
    if (!out.lines.empty() && !out.lines.back().empty()) out.lines.emplace_back();
  }
  std::string joined() {
    std::string s;
    for (const auto& r : runs_) s += r.text;
    runs_.clear();
    return s;
  }
  void flushHeading() {
    const std::string s = joined();
    out.lines.push_back(Line(std::string(kMargin, ' ')) + (level_ == 1 ? h1_(s) : h_(s)));
    out.lines.emplace_back();
  }
  void flushCode() {
    std::string s = joined();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    for (const auto& l : text::split(s, "\n")) out.lines.push_back(Line(std::string(kMargin + 2, ' ')) + code_(l));
    out.lines.emplace_back();
    inCodeBlock_ = false;
  }
  void flushParagraph() {
    if (runs_.empty()) return;
    const std::string indent(static_cast<size_t>(kMargin), ' ');
    Line first = Line(indent);
    int hang = kMargin;
    if (inItem_) {
      first += bullet_("• ");
      hang += 2;
    }
    Line cur = first;
    bool atStart = true, spaceBefore = false;
    for (const auto& r : runs_) {
      // Words keep their style; the blanks between words are where lines may break.
      const Style& st = r.code ? code_ : text_;
      size_t i = 0;
      while (i <= r.text.size()) {
        const size_t sp = r.text.find(' ', i);
        const std::string word = r.text.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
        if (!word.empty()) {
          const int w = displayWidth(word);
          if (!atStart && cur.width() + (spaceBefore ? 1 : 0) + w > kWrap) {
            out.lines.push_back(cur);
            cur = Line(std::string(static_cast<size_t>(hang), ' '));
          } else if (!atStart && spaceBefore) {
            cur += st(" ");
          }
          cur += st(word);
          atStart = false;
          spaceBefore = false;
        }
        if (sp == std::string::npos) break;
        spaceBefore = true;
        i = sp + 1;
      }
    }
    runs_.clear();
    out.lines.push_back(cur);
    if (!inItem_) out.lines.emplace_back();
  }
};

}  // namespace

std::string stripMarkdown(const std::string& md) {
  std::vector<std::string> kept;
  for (auto line : text::split(md, "\n")) {
    for (std::string_view marker : {"### ", "## ", "# "}) {
      if (line.starts_with(marker)) line = line.substr(marker.size());
    }
    if (line.starts_with("```")) continue;
    std::erase(line, '`');
    kept.push_back(line);
  }
  std::string out = text::join(kept, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string App::renderMarkdown(const std::string& md) const {
  if (!styled()) return stripMarkdown(md);
  MarkdownLayout layout(Theme.P);
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_NOHTML;
  parser.enter_block = &MarkdownLayout::enterBlock;
  parser.leave_block = &MarkdownLayout::leaveBlock;
  parser.enter_span = &MarkdownLayout::enterSpan;
  parser.leave_span = &MarkdownLayout::leaveSpan;
  parser.text = &MarkdownLayout::text;
  if (md_parse(md.data(), static_cast<MD_SIZE>(md.size()), &parser, &layout) != 0) return stripMarkdown(md);
  std::string out = text(layout.out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string App::renderHelp() const {
  std::string md = "# Torvane · kelvoctl\n\nZero-trust network access, from your terminal.\n\n";
  md += "```\nkelvoctl [global flags] <command> [args]\n```\n\n";
  const auto& table = commands();
  for (const auto& g : helpOrder()) {
    md += "### " + g.name + "\n\n";
    for (const auto& name : g.cmds) {
      auto it = table.find(name);
      if (it == table.end()) continue;
      const auto& c = it->second;
      const std::string head = c.usage.empty() ? c.name : c.name + " " + c.usage;
      md += fmt::format("- `{}` — {}\n", head, c.summary);
    }
    md += "\n";
  }
  md += "### Global flags\n\n";
  md += "- `--json` — machine-readable JSON output\n";
  md += "- `--plain` — plain text, no styling (also honors `NO_COLOR`)\n";
  md += "- `--rich` — force styled output even when piped\n\n";
  md += "Run `kelvoctl` with no arguments on a terminal to open the live dashboard.";
  return renderMarkdown(md);
}

std::string App::renderTopic(const command& c) const {
  std::string md = "# kelvoctl " + c.name + "\n\n" + c.summary + "\n\n```\nkelvoctl " + c.name;
  if (!c.usage.empty()) md += " " + c.usage;
  md += "\n```";
  if (!c.aliases.empty()) {
    auto aliases = c.aliases;
    std::sort(aliases.begin(), aliases.end());
    std::vector<std::string> quoted;
    for (const auto& a : aliases) quoted.push_back("`" + a + "`");
    md += "\n\nAliases: " + text::join(quoted, ", ");
  }
  return renderMarkdown(md);
}

Status cmdHelp(const Context&, App& app, const std::vector<std::string>& args) {
  const std::string topic = args.empty() ? "" : args.front();
  if (!topic.empty()) {
    auto it = commands().find(topic);
    // A misspelt topic is a usage error like a misspelt command, so scripts notice it.
    if (it == commands().end()) return usagef("unknown help topic {}; usage: kelvoctl help [command]", quoteQ(topic));
    *app.Out << app.renderTopic(it->second) << "\n";
    return ok();
  }
  *app.Out << app.renderHelp() << "\n";
  return ok();
}

// The toolchain that built the program, as "gcc 12.2.0" or "clang 16.0.6".
std::string toolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// The system and architecture this program was built for, in the short names the
// version line has always used ("linux", "amd64").
constexpr std::string_view kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#else
    "unknown";
#endif
constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

Status cmdVersion(const Context&, App& app, const std::vector<std::string>& args) {
  if (auto st = noArgs("version", args); !st) return st;
  json::Json j = json::Json::object();
  j["arch"] = kArch;
  j["compiler"] = toolchainVersion();
  j["os"] = kOS;
  j["version"] = buildinfo::Version;
  return app.emit(j, [&] {
    return Block(app.Theme.Brand("Torvane") + Line(" ") + app.Theme.Title(buildinfo::Version) +
                 app.Theme.Muted(fmt::format("  {}/{} · {}", kOS, kArch, toolchainVersion())));
  });
}

}  // namespace torvane::cli
