#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/sync_value.hpp"
#include "internal/base/text.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state {
namespace {

constexpr int kReplaceTries = 6;
constexpr Duration kReplaceBackoff = std::chrono::milliseconds(100);

SyncValue<log::LoggerPtr>& loggerSlot() {
  static SyncValue<log::LoggerPtr> slot{log::New("info")};
  return slot;
}

// The failures a rename can pass through: another process holding or marking the file for a
// moment (Windows' access denied, sharing and lock violations).
bool transient(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
}

Error renameError(const std::string& from, const std::string& to, const std::error_code& ec) {
  return systemError(fmt::format("rename {} {}", from, to), ec.value());
}

}  // namespace

void SetLogger(log::LoggerPtr l) { loggerSlot().set(l ? std::move(l) : log::New("info")); }

log::LoggerPtr logger() { return loggerSlot().get(); }

ScopedLogger::ScopedLogger(log::LoggerPtr l) : previous_(logger()) { SetLogger(std::move(l)); }

ScopedLogger::~ScopedLogger() { SetLogger(previous_); }

std::string nowText(Clock& clock) { return text::formatRFC3339(clock.now()); }

Status clearStateFileAttributes(const std::string& path) {
  auto st = readOnlyMarkerHook()->clear(path);
  if (!st && !errors::is(st.error(), ErrNotExist)) return st;
  return ok();
}

Status writeStateTmp(const std::string& tmp, std::string_view data) {
  // Clearing the way for the write: a missing file is normal and the write reports real failures.
  (void)clearStateFileAttributes(tmp);
  (void)files::remove(tmp);
  return files::writeAtomic(tmp, data, files::WriteOptions{.mode = 0600});
}

Status replaceStateFile(const std::string& tmp, const std::string& destination, Clock& clock) {
  std::error_code last;
  for (int attempt = 1; attempt <= kReplaceTries; ++attempt) {
    if (auto st = clearStateFileAttributes(tmp); !st) return fail(wrap("clear tmp state attributes", st.error()));
    if (auto st = clearStateFileAttributes(destination); !st) return fail(wrap("clear state attributes", st.error()));
    std::error_code statErr;
    auto found = std::filesystem::symlink_status(destination, statErr);
    if (statErr && found.type() != std::filesystem::file_type::not_found) {
      return fail(wrap("stat state", systemError(destination, statErr.value())));
    }
    last = renameHook(tmp, destination);
    if (!last) return ok();
    if (!transient(last)) return fail(wrap("rename state", renameError(tmp, destination, last)));
    (void)clock.sleep(Context::background(), attempt * kReplaceBackoff);
  }
  return fail(wrap("rename state after retries", renameError(tmp, destination, last)));
}

}  // namespace torvane::state
