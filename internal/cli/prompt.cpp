#include "internal/cli/prompt.hpp"

#include <ostream>

#include "internal/platform/terminal.hpp"

namespace torvane::cli {

namespace {

struct Sequence {
  std::string_view bytes;
  Key key;
};

// Cursor keys in both the normal and the application mode, and the usual home/end forms.
constexpr Sequence kSequences[] = {
    {"\x1b[A", Key::Up},   {"\x1bOA", Key::Up},    {"\x1b[B", Key::Down},  {"\x1bOB", Key::Down},
    {"\x1b[H", Key::Home}, {"\x1b[1~", Key::Home}, {"\x1b[F", Key::End},   {"\x1b[4~", Key::End},
    {"\x1b[C", Key::Other}, {"\x1b[D", Key::Other},
};

}  // namespace

std::vector<Key> decodeKeys(std::string& pending, std::string_view input) {
  std::string buf = pending + std::string(input);
  pending.clear();
  std::vector<Key> keys;
  size_t i = 0;
  while (i < buf.size()) {
    const char c = buf[i];
    if (c == '\x1b') {
      std::string_view rest(buf.data() + i, buf.size() - i);
      bool matched = false, prefix = false;
      for (const auto& s : kSequences) {
        if (rest.starts_with(s.bytes)) {
          keys.push_back(s.key);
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
        keys.push_back(Key::Abort);
        ++i;
        continue;
      }
      // An unknown sequence: skip the introducer and its parameters up to the final byte.
      size_t j = i + 1;
      if (j < buf.size() && (buf[j] == '[' || buf[j] == 'O')) {
        ++j;
        while (j < buf.size() && !(buf[j] >= 0x40 && buf[j] <= 0x7e)) ++j;
      }
      keys.push_back(Key::Other);
      i = j + 1;
      continue;
    }
    switch (c) {
      case '\r':
      case '\n': keys.push_back(Key::Enter); break;
      case '\x03':  // Ctrl-C: the terminal sends it as a byte while raw
      case '\x04':
      case 'q': keys.push_back(Key::Abort); break;
      case 'k':
      case '\x10': keys.push_back(Key::Up); break;  // k, Ctrl-P
      case 'j':
      case '\x0e': keys.push_back(Key::Down); break;  // j, Ctrl-N
      case 'g': keys.push_back(Key::Home); break;
      case 'G': keys.push_back(Key::End); break;
      default: keys.push_back(Key::Other); break;
    }
    ++i;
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

Result<std::string> runSelect(int inFd, std::ostream& out, const Renderer& r, const std::string& title,
                              const std::vector<SelectOption>& options, const Theme& theme) {
  auto raw = platform::RawMode::enable(inFd);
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
    auto in = platform::readInput(inFd);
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
