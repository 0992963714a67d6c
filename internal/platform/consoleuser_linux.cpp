#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {
namespace {

// logind keeps one state file per seat with KEY=value lines; ACTIVE_UID names the user of
// the seat's foreground session.
std::optional<uint32_t> logindActiveUID(const std::string& seatFile) {
  std::ifstream in(seatFile);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("ACTIVE_UID=")) continue;
    std::string v(text::trimSpace(std::string_view(line).substr(11)));
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 10) return std::nullopt;
    unsigned long long uid = std::stoull(v);
    if (uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Terminals of the machine's own screen: virtual consoles (tty1...) and graphical displays
// (":0"). Pseudo-terminals belong to terminal emulators and remote logins and never count.
bool localLine(const std::string& line) {
  if (line.starts_with(":")) return true;
  return line.size() > 3 && line.starts_with("tty") && line.find_first_not_of("0123456789", 3) == std::string::npos;
}

bool processAlive(pid_t pid) {
  struct stat st {};
  return pid > 0 && ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

// The user of the local login that is on screen (the active virtual terminal), or else of
// the most recent live local login.
std::optional<std::string> utmpActiveUser(const std::string& utmpPath, const std::string& activeVTPath) {
  std::ifstream in(utmpPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string activeVT;
  {
    std::ifstream vt(activeVTPath);
    std::getline(vt, activeVT);
    activeVT = std::string(text::trimSpace(activeVT));
  }
  std::optional<std::string> onScreen, newest;
  int64_t newestTime = -1;
  struct utmp rec {};
  while (in.read(reinterpret_cast<char*>(&rec), sizeof rec)) {
    if (rec.ut_type != USER_PROCESS) continue;
    std::string line = fieldText(rec.ut_line, sizeof rec.ut_line);
    std::string user = fieldText(rec.ut_user, sizeof rec.ut_user);
    if (user.empty() || !localLine(line) || !processAlive(rec.ut_pid)) continue;
    if (!activeVT.empty() && line == activeVT) onScreen = user;
    int64_t t = static_cast<int64_t>(rec.ut_tv.tv_sec);
    if (t >= newestTime) {
      newestTime = t;
      newest = user;
    }
  }
  return onScreen ? onScreen : newest;
}

Result<UserAccount> fromPasswd(const struct passwd* pw) {
  UserAccount u;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  u.name = pw->pw_name ? pw->pw_name : "";
  u.home = pw->pw_dir ? pw->pw_dir : "";
  return u;
}

template <class Lookup>
Result<UserAccount> lookupWith(const std::string& what, Lookup&& lookup) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = lookup(&pw, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(systemError(fmt::format("look up user {}", what), rc));
  if (found == nullptr) return failf("look up user {}: unknown user", what);
  return fromPasswd(found);
}

Result<UserAccount> lookupName(const std::string& name) {
  return lookupWith(name, [&](struct passwd* pw, char* buf, size_t n, struct passwd** out) {
    return ::getpwnam_r(name.c_str(), pw, buf, n, out);
  });
}

class SystemConsoleUsers final : public ConsoleUsers {
 public:
  explicit SystemConsoleUsers(ConsoleUserSources s) : src_(std::move(s)) {}

  Result<UserAccount> activeUser() override {
    if (auto uid = logindActiveUID(src_.logindSeat)) {
      auto u = lookupUser(*uid);
      if (!u) return fail(wrap("console user", u.error()));
      return u;
    }
    if (auto name = utmpActiveUser(src_.utmp, src_.activeVT)) {
      auto u = lookupName(*name);
      if (!u) return fail(wrap("console user", u.error()));
      return u;
    }
    return fail(ErrNoConsoleSession);
  }

  Result<UserAccount> processUser() override { return lookupUser(::geteuid()); }

  bool processIsPrivileged() override { return ::geteuid() == 0; }

 private:
  ConsoleUserSources src_;
};

}  // namespace

Result<UserAccount> lookupUser(uint32_t uid) {
  return lookupWith(std::to_string(uid), [&](struct passwd* pw, char* buf, size_t n, struct passwd** out) {
    return ::getpwuid_r(uid, pw, buf, n, out);
  });
}

Result<UserAccount> lookupUserByIdText(std::string_view id) {
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
    return fail(Error(fmt::format("user id {}: not a uid", text::quote(id)), ErrInvalidUserId));
  }
  return lookupUser(uid);
}

std::shared_ptr<ConsoleUsers> systemConsoleUsers(ConsoleUserSources sources) {
  return std::make_shared<SystemConsoleUsers>(std::move(sources));
}

const bool kConsoleChangesReported = false;

}  // namespace torvane::platform
