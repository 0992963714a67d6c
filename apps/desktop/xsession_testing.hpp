// A desktop session of a test's own for the desktop program's end-to-end tests: Xvfb on a
// free display and a private session bus, the environment that points a program at them,
// xdotool to find windows and type, and the screen read back through GDK. Nothing reaches
// the machine's own display or bus.
#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"

namespace torvane::desktop::testing {

// Why the session cannot run here (Xvfb missing), or nullopt.
inline std::optional<std::string> xsessionUnavailable() {
  if (!process::lookPath("Xvfb")) return "Xvfb is not installed; the desktop program's end-to-end cases need it";
  return std::nullopt;
}

class XSession {
 public:
  XSession() = default;
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession() { stop(); }

  // Starts the display and the bus; their logs and the session's home go into dir.
  Status start(const std::string& dir) {
    dir_ = dir;
    for (const char* tool : {"xdotool", "dbus-daemon"}) {
      if (!process::lookPath(tool)) return failf("{} is missing (scripts/setup installs it)", tool);
    }
    if (auto st = startDisplay(); !st) return st;
    busAddress_ = "unix:path=" + dir_ + "/bus";
    process::Child::SpawnOptions o;
    o.logFile = dir_ + "/bus.log";
    auto b = process::Child::spawn(*process::lookPath("dbus-daemon"),
                                   {"--session", "--nofork", "--nopidfile", "--address=" + busAddress_}, o);
    if (!b) return fail(b.error());
    bus_.emplace(std::move(*b));
    // The socket's file appears when the bus binds it, a moment before it listens: a client
    // that connects in between is refused, and the tests' clients connect once.
    if (!torvane::testing::eventually([&] { return acceptsConnections(dir_ + "/bus"); })) {
      return fail(Error("the session bus did not start"));
    }
    for (const char* sub : {"/home", "/run"}) ::mkdir((dir_ + sub).c_str(), 0700);
    return ok();
  }

  static bool acceptsConnections(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return accepted;
  }

  void stop() {
    if (bus_) bus_->terminate(std::chrono::seconds(5));
    bus_.reset();
    if (xvfb_) xvfb_->terminate(std::chrono::seconds(5));
    xvfb_.reset();
  }

  // The session bus, for a test's own connection to it.
  const std::string& busAddress() const { return busAddress_; }
  // The display's name (":n").
  const std::string& display() const { return display_; }
  // What a program needs to live in this session alone.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
            "XAUTHORITY=/dev/null",
            "HOME=" + dir_ + "/home",
            "XDG_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
            "XDG_CACHE_HOME=" + dir_ + "/home/.cache",
            "XDG_DATA_HOME=" + dir_ + "/home/.local/share",
            // No accessibility bus on the test's session.
            "NO_AT_BRIDGE=1",
            // Xvfb has no GPU: WebKit paints without its compositor there.
            "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  }

  Result<std::string> xdotool(const std::vector<std::string>& args) const {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    CancelGuard guard(cancel);
    process::Options o;
    o.env = env();
    o.combineOutput = false;
    auto r = process::run(ctx, "xdotool", args, o);
    if (!r) return fail(r.error());
    if (r->exitCode != 0) return failf("xdotool {}: exit {}", text::join(args, " "), r->exitCode);
    return std::string(text::trimSpace(r->out));
  }
  // The id of a mapped window with exactly this title, or empty.
  std::string visibleWindow(const std::string& title) const {
    auto r = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!r || r->empty()) return "";
    return text::split(*r, "\n").front();
  }
  Status click(int x, int y) const {
    if (auto r = xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); !r) return fail(r.error());
    if (auto r = xdotool({"click", "1"}); !r) return fail(r.error());
    return ok();
  }

  // What a window manager's close button sends: WM_DELETE_WINDOW to the window (Xlib, in
  // xsession_testing.cpp: its macros clash with our names).
  Status requestClose(const std::string& windowId) const;

  // The whole screen as PNG; `probe` receives the colour ("#rrggbb") at (px, py).
  Status screenshot(const std::string& path, int px = 0, int py = 0, std::string* probe = nullptr) const {
    GdkDisplay* d = gdk_display_open(display_.c_str());
    if (!d) return fail(Error("cannot open " + display_));
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    Status st = ok();
    if (!shot) {
      st = fail(Error("cannot read the screen"));
    } else {
      if (probe) {
        const guchar* p = gdk_pixbuf_read_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) +
                          px * gdk_pixbuf_get_n_channels(shot);
        *probe = fmt::format("#{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
      }
      GError* err = nullptr;
      if (!gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr)) {
        st = fail(Error(std::string("save screenshot: ") + (err ? err->message : "unknown error")));
        if (err) g_error_free(err);
      }
      g_object_unref(shot);
    }
    gdk_display_close(d);
    return st;
  }

 private:
  // Xvfb on the first free display number from a start that differs per process, so that
  // parallel runs do not meet. Two runs may still try one number at once: the one whose
  // server lost the number finds the other's socket there, so a display is ours only when
  // its lock file names our server.
  Status startDisplay() {
    for (int n = 90 + static_cast<int>(::getpid() % 300); n < 1000; n++) {
      const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
      if (std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n)) || std::filesystem::exists(socket)) continue;
      process::Child::SpawnOptions o;
      o.logFile = dir_ + "/xvfb.log";
      // -noreset: by default the server starts over whenever its last client leaves, and
      // drops every connection then still opening the display, so that a program starting
      // while a test's own short-lived client (xdotool, a screenshot) ends finds no display.
      auto c = process::Child::spawn(
          *process::lookPath("Xvfb"),
          {fmt::format(":{}", n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, o);
      if (!c) return fail(c.error());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until && c->running() && !std::filesystem::exists(socket)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!std::filesystem::exists(socket) || !holdsLock(n, c->pid())) {
        // Another server took the number first; ours, if it still runs, is not needed.
        (void)c->signal(SIGKILL);
        (void)c->wait(std::chrono::seconds(5));
        continue;
      }
      xvfb_.emplace(std::move(*c));
      display_ = fmt::format(":{}", n);
      return ok();
    }
    return fail(Error("no free display number"));
  }

  // Whether display n's lock file (the server's process id, written before its socket)
  // names pid.
  static bool holdsLock(int n, pid_t pid) {
    auto lock = files::readFile(fmt::format("/tmp/.X{}-lock", n), 64);
    if (!lock) return false;
    const std::string_view held = text::trimSpace(*lock);
    pid_t holder = 0;
    auto [end, ec] = std::from_chars(held.data(), held.data() + held.size(), holder);
    return ec == std::errc() && end == held.data() + held.size() && holder == pid;
  }

  std::string dir_;
  std::string display_;
  std::string busAddress_;
  std::optional<process::Child> xvfb_;
  std::optional<process::Child> bus_;
};

}  // namespace torvane::desktop::testing
