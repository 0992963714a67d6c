#include "internal/windowsuser/windowsuser.hpp"

namespace torvane::windowsuser {

Result<std::string> ActiveUserSID() {
  auto user = consoleUsersHook()->activeUser();
  if (!user) {
    if (errors::is(user.error(), platform::ErrNoConsoleSession)) return fail(user.error());
    return fail(wrap("query active interactive user token", user.error()));
  }
  return user->idText();
}

}  // namespace torvane::windowsuser
