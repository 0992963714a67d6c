// Start at logon of the desktop program: the Run value "Torvane" in the user's registry hive
// and, so that it takes effect on this machine, the user's XDG autostart entry. Called by the
// service when the device policy forces the setting (then it acts for the user at the console,
// not for the service's own account), by the desktop program for its own user, and by the
// uninstaller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/exectrust.hpp"
#include "internal/platform/programnames.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/userfiles.hpp"

namespace torvane::startup {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kValueName = "Torvane";
// Relative to the user's home folder.
inline constexpr std::string_view kAutostartEntry = ".config/autostart/Torvane.desktop";
// The desktop package's entry for every user (XDG's system autostart folder). A user's entry
// of the same name overrides it, so turning start at logon off for a user who has it hides
// it instead of deleting the user's entry.
inline constexpr std::string_view kSystemAutostartEntry = "/etc/xdg/autostart/Torvane.desktop";
// The entry that hides it.
inline constexpr std::string_view kHiddenAutostartEntry = "[Desktop Entry]\nType=Application\nName=Torvane\nHidden=true\n";

Status SetEnabled(bool enabled);
// Turns start at logon off, as SetEnabled(false) does; true when there was a Run value to
// delete (the uninstaller reports that). Only a value that is not there counts as off: any
// other failure to delete it is an error. The user's store keeps no empty keys afterwards.
Result<bool> Remove();

// The installed desktop program (platform::installedDesktopProgram) when it exists, else the
// calling program's own path.
Result<std::string> desktopExePath();
// The autostart entry that starts exePath at logon.
Result<std::string> desktopEntry(const std::string& exePath);

inline std::function<std::shared_ptr<platform::ConsoleUsers>()> consoleUsersHook = [] {
  return platform::systemConsoleUsers();
};
// The Run value is the user's own: it lives in the user's hive, which the user's own
// program writes without any privilege. Called once per SetEnabled or Remove, whose calls on
// the store then share one bound on waiting for its lock.
inline std::function<std::shared_ptr<platform::Registry>(const platform::UserAccount&)> userRegistryHook =
    platform::userRegistry;
inline std::function<std::shared_ptr<platform::UserFiles>()> userFilesHook = platform::systemUserFiles;
inline std::function<std::string()> installedDesktopProgramHook = platform::installedDesktopProgram;
inline std::function<Result<std::string>()> executablePathHook = platform::executablePath;
inline std::function<std::string()> systemAutostartEntryHook = [] { return std::string(kSystemAutostartEntry); };

}  // namespace torvane::startup
