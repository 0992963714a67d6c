// The interactive one-of-many prompt of the account commands: a small key decoder and a
// list drawn in place on the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/app.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::cli {

enum class Key { Up, Down, Home, End, Enter, Abort, Other };

// Splits raw terminal input into the bytes of each key press: an escape sequence whole, an
// Escape alone, or one character. A sequence cut at the end of the input stays in
// `pending` for the next read.
std::vector<std::string> splitKeys(std::string& pending, std::string_view input);
// The same input as the prompt's keys.
std::vector<Key> decodeKeys(std::string& pending, std::string_view input);
// A key press by name, as key bindings match it: the character itself ("u", "?"), or
// "esc", "enter", "ctrl+c", "up", "down", "left", "right", "home", "end", "tab",
// "backspace"; "unknown" for other sequences and control bytes.
std::string keyName(std::string_view key);

struct FormTheme {
  Style title, cursor, selected, option;
};
FormTheme formTheme(const Theme& t);

inline const Error ErrUserAborted{"user aborted"};

// Runs the prompt on the console `in`, drawing on out; the terminal's mode is restored
// on every way out.
Result<std::string> runSelect(platform::SysHandle in, std::ostream& out, const Renderer& r, const std::string& title,
                              const std::vector<SelectOption>& options, const Theme& theme);

}  // namespace torvane::cli
