#include "tests/lab/private_machine.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane::lab {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCertsFolder = "/etc/ssl/certs";
constexpr const char* kStoreFolder = "/usr/local/share/ca-certificates";
constexpr const char* kStoreHooks = "/etc/ca-certificates/update.d";
constexpr const char* kSeats = "/run/systemd/seats";
constexpr const char* kRunUser = "/run/user";
constexpr const char* kUtmp = "/run/utmp";
constexpr const char* kPasswd = "/etc/passwd";
constexpr const char* kSessionTools[] = {"dbus-daemon", "setpriv", "gsettings", "dconf"};
constexpr auto kBusStartLimit = std::chrono::seconds(10);
constexpr int kMaxStatusLines = 1 << 10;

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < kMaxStatusLines && std::getline(in, line); ++i) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

Status copyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return failf("copy {}: {}", from, ec.message());
  return ok();
}

// The user database with the desktop user's home moved to `home`.
Result<std::string> passwdWithHome(const std::string& home) {
  auto passwd = files::readFile(kPasswd, 1 << 20);
  if (!passwd) return fail(passwd.error());
  std::string users;
  bool found = false;
  for (const auto& line : text::split(*passwd, "\n")) {
    if (line.empty()) continue;
    auto f = text::split(line, ":");
    if (f.size() == 7 && f[2] == std::to_string(kDesktopUser)) {
      f[5] = home;
      found = true;
    }
    users += text::join(f, ":") + "\n";
  }
  if (!found) return failf("no user {} in {}", kDesktopUser, kPasswd);
  return users;
}

void emptyFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

std::optional<std::string> PrivateMachine::desktopUnavailableReason() {
  for (const char* tool : kSessionTools) {
    if (!process::lookPath(tool)) return fmt::format("needs {} (scripts/setup installs it)", tool);
  }
  if (!files::isDir(kSeats) || !files::isDir(kRunUser)) {
    return fmt::format("needs {} and {} to put a private desktop session over", kSeats, kRunUser);
  }
  return std::nullopt;
}

Result<std::unique_ptr<PrivateMachine>> PrivateMachine::enter() {
  if (auto why = desktopUnavailableReason()) return fail(*why);
  // unshare gives the calling thread alone a new mount namespace; everything started later
  // inherits it only when this is the one thread there is.
  if (int n = threadCount(); n != 1) return failf("the process has {} threads before it moves", n);
  std::unique_ptr<PrivateMachine> m(new PrivateMachine());
  if (auto st = m->setUp(); !st) return fail(st.error());
  return m;
}

Status PrivateMachine::bind(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return fail(systemError(fmt::format("bind {} over {}", from, to), errno));
  }
  mounted_.push_back(to);
  return ok();
}

Status PrivateMachine::setUp() {
  if (::unshare(CLONE_NEWNS) != 0) return fail(systemError("unshare the mount namespace", errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(systemError("make the mounts private", errno));
  }
  char tmpl[] = "/tmp/torvane-machine.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(systemError("mkdtemp", errno));
  root_ = tmpl;
  // The desktop user must reach its home and runtime folders below this one.
  if (::chmod(root_.c_str(), 0755) != 0) return fail(systemError("chmod " + root_, errno));

  const std::string certs = root_ + "/etc-ssl-certs", store = root_ + "/ca-certificates";
  if (auto st = copyTree(kCertsFolder, certs); !st) return st;
  if (auto st = copyTree(kStoreFolder, store); !st) return st;
  if (auto st = bind(certs, kCertsFolder); !st) return st;
  if (auto st = bind(store, kStoreFolder); !st) return st;
  const std::string empty = root_ + "/empty";
  if (auto st = files::mkdirAll(empty, 0755); !st) return st;
  if (files::isDir(kStoreHooks)) {
    if (auto st = bind(empty, kStoreHooks); !st) return st;
  }

  // The desktop user at seat0; the machine's own logins count no more.
  home_ = root_ + "/home";
  const std::string seats = root_ + "/seats", runUser = root_ + "/run-user";
  for (const auto& d : {home_, seats, runUser}) {
    if (auto st = files::mkdirAll(d, 0755); !st) return st;
  }
  if (::chown(home_.c_str(), kDesktopUser, kDesktopUser) != 0) return fail(systemError("chown " + home_, errno));
  if (::chmod(home_.c_str(), 0700) != 0) return fail(systemError("chmod " + home_, errno));
  if (auto st = files::writeAtomic(seats + "/seat0", fmt::format("ACTIVE_UID={}\n", kDesktopUser), {.mode = 0644});
      !st) {
    return st;
  }
  if (files::exists(kUtmp)) {
    if (auto st = files::writeAtomic(root_ + "/utmp", "", {.mode = 0644}); !st) return st;
    if (auto st = bind(root_ + "/utmp", kUtmp); !st) return st;
  }
  auto users = passwdWithHome(home_);
  if (!users) return fail(users.error());
  if (auto st = files::writeAtomic(root_ + "/passwd", *users, {.mode = 0644}); !st) return st;
  if (auto st = bind(root_ + "/passwd", kPasswd); !st) return st;
  if (auto st = bind(seats, kSeats); !st) return st;
  return bind(runUser, kRunUser);
}

PrivateMachine::~PrivateMachine() {
  stopSession();
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string PrivateMachine::runtimeDir() const { return fmt::format("{}/{}", kRunUser, kDesktopUser); }

Status PrivateMachine::startSession() {
  if (bus_) return fail("the desktop user's session is running already");
  const std::string runtime = runtimeDir();
  if (auto st = files::mkdirAll(runtime, 0700); !st) return st;
  if (::chown(runtime.c_str(), kDesktopUser, kDesktopUser) != 0) return fail(systemError("chown " + runtime, errno));
  process::Child::SpawnOptions so;
  so.env = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config", "XDG_RUNTIME_DIR=" + runtime,
            "GSETTINGS_BACKEND=dconf"};
  so.dir = "/";
  so.logFile = root_ + "/session-bus.out";
  const std::string id = std::to_string(kDesktopUser);
  // The parent-death signal goes with the change of user, so setpriv sets it again after it.
  auto child = process::Child::spawn("setpriv",
                                     {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--pdeathsig", "TERM", "--",
                                      "dbus-daemon", "--session", "--nofork", "--address=unix:path=" + runtime + "/bus"},
                                     so);
  if (!child) return fail(wrap("the desktop user's session bus", child.error()));
  bus_.emplace(std::move(*child));
  return Lab::waitFor([&] { return files::exists(runtime + "/bus"); }, kBusStartLimit,
                      "the desktop user's session bus");
}

void PrivateMachine::stopSession() {
  if (bus_) bus_->terminate(std::chrono::seconds(2));
  bus_.reset();
  if (home_.empty()) return;
  emptyFolder(home_);
  emptyFolder(runtimeDir());
}

Result<platform::UserAccount> PrivateMachine::user() const {
  auto u = platform::lookupUser(kDesktopUser);
  if (!u) return fail(u.error());
  if (u->home != home_) return failf("user {} has home {}, not {}: the private user database is not in effect",
                                     kDesktopUser, u->home, home_);
  return u;
}

std::string PrivateMachine::steeredProxy() {
  auto u = user();
  if (!u) return "";
  auto v = desktop_->read(*u);
  if (!v || v->mode != "manual" || !v->httpsHost || !v->httpsPort) return "";
  return fmt::format("http://{}:{}", *v->httpsHost, *v->httpsPort);
}

}  // namespace torvane::lab
