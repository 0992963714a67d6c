// A window that records what the App asked of it, for the desktop program's unit tests.
#pragma once

#include "internal/base/mutex.hpp"
#include <string>
#include <vector>

#include "apps/desktop/shell.hpp"

namespace torvane::desktop::testing {

class RecordingShell final : public Shell {
 public:
  void show() override { add("show"); }
  void hide() override { add("hide"); }
  void setAlwaysOnTop(bool onTop) override { add(onTop ? "top:1" : "top:0"); }
  void runScript(const std::string& script) override { add("script:" + script); }
  void quit() override { add("quit"); }
  Result<std::string> saveFileDialog(const SaveDialogOptions& opts) override {
    MutexLock lk(mu_);
    events_.push_back("save:" + opts.title + "|" + opts.defaultFilename);
    dialogOptions = opts;
    return savePath;
  }
  Status setClipboardText(const std::string& text) override {
    MutexLock lk(mu_);
    clipboard = text;
    events_.push_back("clipboard");
    return ok();
  }

  std::vector<std::string> events() const {
    MutexLock lk(mu_);
    return events_;
  }
  void clear() {
    MutexLock lk(mu_);
    events_.clear();
  }

  // What the next save dialog answers; empty: cancelled.
  Result<std::string> savePath = std::string();
  SaveDialogOptions dialogOptions;
  std::string clipboard;

 private:
  void add(std::string e) {
    MutexLock lk(mu_);
    events_.push_back(std::move(e));
  }
  mutable Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

}  // namespace torvane::desktop::testing
