#include "internal/startup/startup.hpp"

#include "internal/base/files.hpp"
#include "internal/startup/autostart.hpp"

namespace torvane::startup {
namespace {

// The service acts for whoever sits at the console (the service's own account never logs on
// to a desktop); any other caller acts for itself.
Result<platform::UserAccount> targetUser() {
  auto users = consoleUsersHook();
  if (users->processIsPrivileged()) {
    auto u = users->activeUser();
    if (!u) return fail(wrap("find console user", u.error()));
    return u;
  }
  auto u = users->processUser();
  if (!u) return fail(wrap("find current user", u.error()));
  return u;
}

std::string runKeyOf(const platform::UserAccount& user) {
  return fmt::format("HKU\\{}\\{}", user.idText(), kRunKey);
}

// One argument of an Exec line, quoted as the desktop entry format wants: inside double quotes
// a backslash escapes " ` $ and \, and at the string level every backslash is doubled again;
// "%" starts a field code and is written "%%".
Result<std::string> quoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return failf("path {} holds a control character", arg);
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::string> desktopExePath() {
  std::string installed = installedDesktopProgramHook();
  if (files::exists(installed)) return installed;
  return executablePathHook();
}

Result<std::string> desktopEntry(const std::string& exePath) {
  auto exec = quoteExecArg(exePath);
  if (!exec) return fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Torvane\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

Result<bool> Remove() {
  auto user = targetUser();
  if (!user) return fail(user.error());
  auto reg = userRegistryHook(*user);
  bool hadValue = true;
  if (auto st = reg->deleteValue(runKeyOf(*user), kValueName); !st) {
    // Only a value that is not there is off already; after any other failure it stays set,
    // and so does the entry beside it.
    if (!errors::is(st.error(), platform::ErrRegistryNotFound)) return fail(wrap("delete Run value", st.error()));
    hadValue = false;
  }
  if (auto st = removeAutostartEntry(*user); !st) return fail(st.error());
  // Tidying only: start at logon is off whatever folders stay.
  (void)reg->removeEmptyKeys(runKeyOf(*user));
  return hadValue;
}

Status SetEnabled(bool enabled) {
  if (!enabled) {
    auto removed = Remove();
    if (!removed) return fail(removed.error());
    return ok();
  }

  auto exe = desktopExePath();
  if (!exe) return fail(wrap("find desktop exe", exe.error()));
  auto user = targetUser();
  if (!user) return fail(user.error());
  auto reg = userRegistryHook(*user);
  std::string key = runKeyOf(*user);
  if (auto st = reg->createKey(key); !st) return fail(wrap("open Run key", st.error()));
  auto before = reg->readKey(key);
  if (!before) return fail(before.error());
  if (auto st = reg->setString(key, std::string(kValueName), "\"" + *exe + "\""); !st) return st;
  auto entry = writeAutostartEntry(*user, *exe);
  if (entry) return ok();
  // The value and the entry start the program together or not at all: without the entry the
  // value goes back to what it was, so that the failure reported is the whole story.
  const platform::RegistryValue* old = *before ? (*before)->find(kValueName) : nullptr;
  auto undone = old ? reg->setValue(key, *old) : reg->deleteValue(key, kValueName);
  // Nor does the Run key made for the value stay behind, empty.
  if (undone) (void)reg->removeEmptyKeys(key);
  if (!undone) {
    return failf("{}; the Run value could not be put back: {}", entry.error().message(), undone.error().message());
  }
  return entry;
}

}  // namespace torvane::startup
