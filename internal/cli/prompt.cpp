#include "internal/cli/prompt.hpp"

#include <algorithm>
#include <ostream>

#include "internal/platform/terminal.hpp"

namespace torvane::cli {

namespace {

struct Sequence {
  std::string_view bytes;
  std::string_view name;
};

// Cursor keys in both the normal and the application mode, and the usual home/end forms.
constexpr Sequence kSequences[] = {
    {"\x1b[A", "up"},    {"\x1bOA", "up"},    {"\x1b[B", "down"},  {"\x1bOB", "down"},
    {"\x1b[H", "home"},  {"\x1b[1~", "home"}, {"\x1b[F", "end"},   {"\x1b[4~", "end"},
    {"\x1b[C", "right"}, {"\x1b[D", "left"},  {"\x1bOC", "right"}, {"\x1bOD", "left"},
};

// Control bytes with a name of their own.
constexpr Sequence kControls[] = {
    {"\x1b", "esc"}, {"\r", "enter"}, {"\n", "enter"}, {"\t", "tab"}, {"\x7f", "backspace"},
    {"\x03", "ctrl+c"}, {"\x04", "ctrl+d"}, {"\x0e", "ctrl+n"}, {"\x10", "ctrl+p"},
};

// The prompt's reading of each key name.
struct PromptKey {
  std::string_view name;
  Key key;
};
constexpr PromptKey kPromptKeys[] = {
    {"up", Key::Up},       {"k", Key::Up},        {"ctrl+p", Key::Up},   {"down", Key::Down},  {"j", Key::Down},
    {"ctrl+n", Key::Down}, {"home", Key::Home},   {"g", Key::Home},      {"end", Key::End},    {"G", Key::End},
    {"enter", Key::Enter}, {"esc", Key::Abort},   {"ctrl+c", Key::Abort}, {"ctrl+d", Key::Abort}, {"q", Key::Abort},
};

// Bytes in one UTF-8 character that starts with c (1 for a stray continuation byte).
size_t charLength(unsigned char c) {
  if (c >= 0xf0) return 4;
  if (c >= 0xe0) return 3;
  if (c >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::vector<std::string> splitKeys(std::string& pending, std::string_view input) {
  std::string buf = pending + std::string(input);
  pending.clear();
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < buf.size()) {
    if (buf[i] == '\x1b') {
      std::string_view rest(buf.data() + i, buf.size() - i);
      bool matched = false, prefix = false;
      for (const auto& s : kSequences) {
        if (rest.starts_with(s.bytes)) {
          keys.emplace_back(s.bytes);
          i += s.bytes.size();
          matched = true;
          break;
        }
        if (s.bytes.starts_with(rest) && rest.size() > 1) prefix = true;
      }
      if (matched) continue;
      if (prefix) {  // the rest of the sequence comes with the next read
        pending = std::string(rest);
        break;
      }
      if (rest.size() == 1) {  // Escape alone
        keys.emplace_back("\x1b");
        ++i;
        continue;
      }
      // An unknown sequence: the introducer and its parameters up to the final byte.
      size_t j = i + 1;
      if (j < buf.size() && (buf[j] == '[' || buf[j] == 'O')) {
        ++j;
        while (j < buf.size() && !(buf[j] >= 0x40 && buf[j] <= 0x7e)) ++j;
      }
      const size_t end = std::min(j + 1, buf.size());
      keys.push_back(buf.substr(i, end - i));
      i = end;
      continue;
    }
    const size_t n = std::min(charLength(static_cast<unsigned char>(buf[i])), buf.size() - i);
    keys.push_back(buf.substr(i, n));
    i += n;
  }
  return keys;
}

std::string keyName(std::string_view key) {
  for (const auto& s : kSequences) {
    if (key == s.bytes) return std::string(s.name);
  }
  for (const auto& s : kControls) {
    if (key == s.bytes) return std::string(s.name);
  }
  if (key.empty() || key[0] == '\x1b' || static_cast<unsigned char>(key[0]) < 0x20) return "unknown";
  return std::string(key);
}

std::vector<Key> decodeKeys(std::string& pending, std::string_view input) {
  std::vector<Key> keys;
  for (const auto& k : splitKeys(pending, input)) {
    const std::string name = keyName(k);
    Key key = Key::Other;
    for (const auto& p : kPromptKeys) {
      if (name == p.name) key = p.key;
    }
    keys.push_back(key);
  }
  return keys;
}

FormTheme formTheme(const Theme& t) {
  FormTheme f;
  f.title = Style().Bold().Foreground(t.P.Primary);
  f.cursor = Style().Foreground(t.P.Primary);
  f.selected = Style().Foreground(t.P.Primary);
  f.option = Style();
  return f;
}

Result<std::string> runSelect(platform::SysHandle console, std::ostream& out, const Renderer& r, const std::string& title,
                              const std::vector<SelectOption>& options, const Theme& theme) {
  auto raw = platform::RawMode::enable(console);
  if (!raw) return fail(raw.error());
  const FormTheme ft = formTheme(theme);
  size_t cursor = 0;
  const int height = static_cast<int>(options.size()) + 1;
  auto draw = [&](bool again) {
    if (again) out << "\x1b[" << height << "F";  // back to the prompt's first line
    out << "\x1b[J" << r.render(ft.title(title)) << "\n";
    for (size_t i = 0; i < options.size(); ++i) {
      const bool here = i == cursor;
      out << r.render(here ? ft.cursor("> ") + ft.selected(options[i].label) : Line("  ") + ft.option(options[i].label))
          << "\n";
    }
    out.flush();
  };
  out << "\x1b[?25l";  // the cursor would flicker over the list
  draw(false);
  auto finish = [&] {
    out << "\x1b[" << height << "F\x1b[J\x1b[?25h";
    out.flush();
  };
  std::string pending;
  for (;;) {
    auto in = platform::readInput(console);
    if (!in || in->empty()) {
      finish();
      if (!in) return fail(in.error());
      return fail(ErrUserAborted);
    }
    for (Key k : decodeKeys(pending, *in)) {
      switch (k) {
        case Key::Up: cursor = cursor == 0 ? options.size() - 1 : cursor - 1; break;
        case Key::Down: cursor = (cursor + 1) % options.size(); break;
        case Key::Home: cursor = 0; break;
        case Key::End: cursor = options.size() - 1; break;
        case Key::Enter: finish(); return options[cursor].value;
        case Key::Abort: finish(); return fail(ErrUserAborted);
        case Key::Other: break;
      }
    }
    draw(true);
  }
}

}  // namespace torvane::cli
