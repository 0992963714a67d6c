// What the desktop program's one object needs of the window it is shown in: the web-view
// shell implements it over GTK, the tests with a recorder. Every operation may be called
// from any thread; the shell moves the work onto its own loop.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::desktop {

struct FileFilter {
  std::string displayName;
  std::string pattern;
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void setAlwaysOnTop(bool onTop) = 0;
  // Runs a script in the page, without waiting for it.
  virtual void runScript(const std::string& script) = 0;
  // Ends the shell's loop; the program's entry then returns.
  virtual void quit() = 0;
  // Blocks the caller until the user chose a path; an empty path when cancelled.
  virtual Result<std::string> saveFileDialog(const SaveDialogOptions& opts) = 0;
  virtual Status setClipboardText(const std::string& text) = 0;
};

}  // namespace torvane::desktop
