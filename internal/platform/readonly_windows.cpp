#include "internal/platform/readonly.hpp"

#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

// The attributes of a regular file (no folder, device or link), or why there are none.
Result<DWORD> regularFileAttributes(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32::systemError(path, ::GetLastError()));
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return failf("{}: not a regular file", path);
  }
  return attrs;
}

Status setAttributes(const std::string& path, DWORD attrs, std::string_view what) {
  // An attribute set of nothing means "normal" to Windows.
  if (!::SetFileAttributesW(win32::widen(path).c_str(), attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs)) {
    return fail(wrap(fmt::format("{} {}", what, path), win32::systemError("set attributes", ::GetLastError())));
  }
  return ok();
}

// Windows' read-only attribute binds administrators and the service alike (they may clear
// it, as the agent itself does), so it is the whole mark there.
class SystemReadOnlyMarker final : public ReadOnlyMarker {
 public:
  Status mark(const std::string& path) override {
    auto attrs = regularFileAttributes(path);
    if (!attrs) return fail(attrs.error());
    if (*attrs & FILE_ATTRIBUTE_READONLY) return ok();
    return setAttributes(path, *attrs | FILE_ATTRIBUTE_READONLY, "mark read-only");
  }

  Status clear(const std::string& path) override {
    const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32::systemError(path, ::GetLastError()));
    if (!(attrs & FILE_ATTRIBUTE_READONLY)) return ok();
    return setAttributes(path, attrs & ~FILE_ATTRIBUTE_READONLY, "clear read-only mark of");
  }

  Result<bool> isMarked(const std::string& path) override {
    const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32::systemError(path, ::GetLastError()));
    return (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  }
};

}  // namespace

std::shared_ptr<ReadOnlyMarker> systemReadOnlyMarker() { return std::make_shared<SystemReadOnlyMarker>(); }

}  // namespace torvane::platform
