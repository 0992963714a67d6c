#include "internal/base/win32_windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/platform/userfiles.hpp"
#include "internal/platform/userfiles_path.hpp"

// The user's profile folder written on their behalf by the service (LocalSystem). Windows has
// no openat: every folder on the way stays open, without delete sharing, from the moment it is
// checked until the file is in place, so that nobody can rename or replace it in between; and
// no folder below the profile is entered through a junction or symbolic link.
namespace torvane::platform {
namespace {

// A backslash would be a separator of its own, a colon a drive or a file's alternate stream.
constexpr std::string_view kWindowsSeparators = "\\:";

// The profile folder the system keeps for the account.
Result<std::string> profileFolder(const UserAccount& user) {
  if (!user.home.empty()) return user.home;
  if (user.sid.empty()) return failf("user {}: no home folder", user.name);
  const std::wstring key = win32::widen("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + user.sid);
  wchar_t buf[MAX_PATH * 2]{};
  DWORD size = sizeof buf;
  // REG_EXPAND_SZ ("%SystemDrive%\Users\...") comes back expanded.
  const LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr,
                                    buf, &size);
  if (rc != ERROR_SUCCESS) return fail(wrap(fmt::format("user {}: no home folder", user.name),
                                            win32::systemError("read profile path of " + user.sid, rc)));
  return win32::narrow(buf);
}

bool isTrustedOwner(PSID owner, const std::string& userSid) {
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(owner, &text)) return false;
  const bool same = win32::narrow(text) == userSid;
  ::LocalFree(text);
  return same;
}

// Folders on the way must be the user's own (or the system's): a folder someone else owns could
// have its contents swapped while we work in it.
Status checkOwner(HANDLE h, const UserAccount& user, const std::string& what) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(win32::systemError("read owner of " + what, rc));
  std::string ownerText = "?";
  LPWSTR text = nullptr;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    ownerText = win32::narrow(text);
    ::LocalFree(text);
  }
  const bool trusted = owner != nullptr && isTrustedOwner(owner, user.sid);
  ::LocalFree(sd);
  if (!trusted) return failf("{}: owned by {}, not by user {}", what, ownerText, user.name);
  return ok();
}

// A folder opened for the walk: followed only when it is the profile folder itself.
Result<win32::Handle> openFolder(const std::string& path, bool follow) {
  const std::wstring wide = win32::widen(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win32::Handle h(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return fail(win32::systemError("open " + path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(win32::systemError("stat " + path, ::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return failf("{}: a junction or symbolic link, not followed", path);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32::systemError(path, ERROR_DIRECTORY));
  return h;
}

// The process token names another account than the user's: the service acting for them.
bool actingForOther(const UserAccount& user) {
  auto me = win32::currentUserSid();
  return !me || user.sid.empty() || *me != user.sid;
}

// Giving a file to another account needs the restore privilege, which LocalSystem holds but
// has not enabled.
void enableRestorePrivilege() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  win32::Handle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid)) return;
  ::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

// What is created: owned by the user when acting for them, and where the mode keeps group and
// others out (0600, 0700), a protected list granting the user, SYSTEM and Administrators alone.
// Other modes take the folder's inherited list.
class CreationSecurity {
 public:
  static Result<CreationSecurity> make(const UserAccount& user, unsigned mode, bool folder) {
    std::string sddl;
    if (actingForOther(user) && !user.sid.empty()) {
      enableRestorePrivilege();
      sddl += "O:" + user.sid;
    }
    if ((mode & 077) == 0 && !user.sid.empty()) {
      const std::string inherit = folder ? "OICI" : "";
      sddl += "D:P";
      for (const std::string& who : {user.sid, std::string("SY"), std::string("BA")}) {
        sddl += "(A;" + inherit + ";FA;;;" + who + ")";
      }
    }
    CreationSecurity out;
    if (sddl.empty()) return out;
    const std::wstring wide = win32::widen(sddl);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &out.sd_, nullptr)) {
      return fail(win32::systemError("build access list for " + user.name, ::GetLastError()));
    }
    return out;
  }
  CreationSecurity() = default;
  CreationSecurity(CreationSecurity&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  CreationSecurity& operator=(CreationSecurity&&) = delete;
  ~CreationSecurity() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attrs_ = {sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    return sd_ != nullptr ? &attrs_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

// The folders from the profile down to the one that holds the last part, each open and checked.
struct Walk {
  std::vector<win32::Handle> held;
  std::string where;
};

Status openParent(const UserAccount& user, const std::vector<std::string>& parts, bool create, Walk& walk) {
  auto home = profileFolder(user);
  if (!home) return fail(home.error());
  auto top = openFolder(*home, true);
  if (!top) return fail(top.error());
  if (auto st = checkOwner(top->get(), user, *home); !st) return st;
  walk.held.push_back(std::move(*top));
  walk.where = *home;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walk.where += "\\" + parts[i];
    auto dir = openFolder(walk.where, false);
    if (!dir && create && errors::is(dir.error(), ErrNotExist)) {
      auto security = CreationSecurity::make(user, 0700, true);
      if (!security) return fail(security.error());
      const std::wstring wide = win32::widen(walk.where);
      if (!::CreateDirectoryW(wide.c_str(), security->attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(win32::systemError("create " + walk.where, ::GetLastError()));
      }
      dir = openFolder(walk.where, false);
    }
    if (!dir) return fail(dir.error());
    if (auto st = checkOwner(dir->get(), user, walk.where); !st) return st;
    walk.held.push_back(std::move(*dir));
  }
  return ok();
}

class WindowsUserFiles final : public UserFiles {
 public:
  Status write(const UserAccount& user, std::string_view relPath, std::string_view data, unsigned mode) override {
    auto parts = splitUserFilePath(relPath, kWindowsSeparators);
    if (!parts) return fail(parts.error());
    Walk walk;
    if (auto st = openParent(user, *parts, true, walk); !st) return st;
    const std::string path = walk.where + "\\" + parts->back();
    const std::string tmp = walk.where + "\\" + fmt::format(".{}.{:08x}.tmp", parts->back(), std::random_device{}());
    const std::wstring wideTmp = win32::widen(tmp);
    auto security = CreationSecurity::make(user, mode, false);
    if (!security) return fail(security.error());
    win32::Handle file(::CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return fail(win32::systemError("create " + path, ::GetLastError()));
    auto failed = [&](Error e) {
      file.reset();
      ::DeleteFileW(wideTmp.c_str());
      return fail(std::move(e));
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      DWORD n = 0;
      const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      if (!::WriteFile(file.get(), p, chunk, &n, nullptr)) {
        return failed(win32::systemError("write " + path, ::GetLastError()));
      }
      // A write that takes nothing would never end the loop.
      if (n == 0) return failed(Error("write " + path + ": no progress"));
      p += n;
      left -= n;
    }
    if (!::FlushFileBuffers(file.get())) return failed(win32::systemError("sync " + path, ::GetLastError()));
    file.reset();
    // Replacing renames over whatever has the name, a link included, without following it.
    const std::wstring widePath = win32::widen(path);
    if (!::MoveFileExW(wideTmp.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return failed(win32::systemError("replace " + path, ::GetLastError()));
    }
    return ok();
  }

  Status remove(const UserAccount& user, std::string_view relPath) override {
    auto parts = splitUserFilePath(relPath, kWindowsSeparators);
    if (!parts) return fail(parts.error());
    Walk walk;
    if (auto st = openParent(user, *parts, false, walk); !st) return st;
    const std::string path = walk.where + "\\" + parts->back();
    // A link at the name is removed itself, never what it points to.
    const std::wstring wide = win32::widen(path);
    if (!::DeleteFileW(wide.c_str())) return fail(win32::systemError("remove " + path, ::GetLastError()));
    return ok();
  }
};

}  // namespace

std::shared_ptr<UserFiles> systemUserFiles() { return std::make_shared<WindowsUserFiles>(); }

}  // namespace torvane::platform
