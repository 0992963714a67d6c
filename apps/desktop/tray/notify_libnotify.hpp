// Desktop notifications through libnotify (org.freedesktop.Notifications on the session
// bus), under the application name "Torvane".
#pragma once

#include "apps/desktop/tray/tray_shell.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::tray {

class LibnotifyNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& message) override;

 private:
  // libnotify keeps one process-wide connection; its calls are made one at a time.
  Mutex mu_;
};

}  // namespace torvane::tray
