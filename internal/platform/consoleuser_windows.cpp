#include "internal/base/win32_windows.hpp"

#include <sddl.h>
#include <wtsapi32.h>

#include <vector>

#include "internal/base/text.hpp"
#include "internal/platform/consoleuser.hpp"

// The console session's user through the terminal services API. Only LocalSystem may have a
// session's token (WTSQueryUserToken), so a console-mode agent under another account learns
// that nobody is known rather than guessing from the session's user name.
namespace torvane::platform {
namespace {

// A SID as an account: its canonical text, and its last part as the uid (0 for LocalSystem,
// the root of Windows).
Result<UserAccount> accountOfSid(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return fail(Error("no user sid"));
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return fail(win32::systemError("sid text", ::GetLastError()));
  UserAccount a;
  a.sid = win32::narrow(text);
  ::LocalFree(text);
  if (::IsWellKnownSid(sid, WinLocalSystemSid)) {
    a.uid = 0;
  } else {
    const UCHAR parts = *::GetSidSubAuthorityCount(sid);
    a.uid = parts == 0 ? 0 : static_cast<uint32_t>(*::GetSidSubAuthority(sid, parts - 1U));
  }
  a.gid = a.uid;
  // The name without a domain lookup, which may wait on the network.
  return a;
}

// The token's user as an account.
Result<UserAccount> accountOf(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(std::max<DWORD>(size, sizeof(TOKEN_USER)));
  if (!::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return fail(win32::systemError("token user", ::GetLastError()));
  }
  return accountOfSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

std::string sessionUserName(DWORD session) {
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes)) return {};
  std::string out = win32::narrow(name);
  ::WTSFreeMemory(name);
  return out;
}

class WindowsConsoleUsers final : public ConsoleUsers {
 public:
  Result<UserAccount> activeUser() override {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return fail(Error("no active console session", ErrNoConsoleSession));
    HANDLE raw = nullptr;
    if (!::WTSQueryUserToken(session, &raw)) {
      const DWORD err = ::GetLastError();
      // No user signed in at that session.
      if (err == ERROR_NO_TOKEN) return fail(Error("no active console session", ErrNoConsoleSession));
      return fail(wrap("WTSQueryUserToken failed", win32::systemError("query user token", err)));
    }
    win32::Handle token(raw);
    auto a = accountOf(token.get());
    if (!a) return fail(a.error());
    a->name = sessionUserName(session);
    return a;
  }

  Result<UserAccount> processUser() override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      return fail(win32::systemError("open process token", ::GetLastError()));
    }
    win32::Handle token(raw);
    return accountOf(token.get());
  }

  bool processIsPrivileged() override {
    auto me = processUser();
    return me && me->uid == 0 && me->sid == "S-1-5-18";
  }
};

}  // namespace

std::shared_ptr<ConsoleUsers> systemConsoleUsers(ConsoleUserSources) { return std::make_shared<WindowsConsoleUsers>(); }

Result<UserAccount> lookupUser(uint32_t uid) {
  // Windows accounts are SIDs; a number alone names none of them.
  return fail(Error(fmt::format("look up user {}: Windows accounts have no uid", uid), ErrNotExist));
}

Result<UserAccount> lookupUserByIdText(std::string_view id) {
  PSID sid = nullptr;
  // Only the "S-1-..." form: the two-letter aliases ("SY", "BA") name groups and services.
  if (!id.starts_with("S-") || !::ConvertStringSidToSidW(win32::widen(std::string(id)).c_str(), &sid)) {
    return fail(Error(fmt::format("user id {}: not a SID", text::quote(id)), ErrInvalidUserId));
  }
  auto a = accountOfSid(sid);
  ::LocalFree(sid);
  return a;
}

const bool kConsoleChangesReported = true;

}  // namespace torvane::platform
