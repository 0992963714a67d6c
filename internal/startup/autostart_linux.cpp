#include "internal/startup/autostart.hpp"

#include "internal/base/files.hpp"
#include "internal/startup/startup.hpp"

namespace torvane::startup {

Status writeAutostartEntry(const platform::UserAccount& user, const std::string& exePath) {
  auto entry = desktopEntry(exePath);
  if (!entry) return fail(wrap("write autostart entry", entry.error()));
  if (auto st = userFilesHook()->write(user, kAutostartEntry, *entry, 0644); !st) {
    return fail(wrap("write autostart entry", st.error()));
  }
  return ok();
}

Status removeAutostartEntry(const platform::UserAccount& user) {
  if (files::exists(systemAutostartEntryHook())) {
    if (auto st = userFilesHook()->write(user, kAutostartEntry, kHiddenAutostartEntry, 0644); !st) {
      return fail(wrap("write autostart entry", st.error()));
    }
    return ok();
  }
  auto st = userFilesHook()->remove(user, kAutostartEntry);
  if (!st && !errors::is(st.error(), ErrNotExist)) return fail(wrap("remove autostart entry", st.error()));
  return ok();
}

}  // namespace torvane::startup
