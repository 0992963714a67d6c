#include "internal/platform/appendfile.hpp"

#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

class windowsAppendFile final : public AppendFile {
 public:
  windowsAppendFile(win32::Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Result<size_t> write(std::string_view data) override {
    if (!h_.valid()) return fail(closedError("write"));
    size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      if (!::WriteFile(h_.get(), data.data() + done, chunk, &n, nullptr)) {
        return fail(win32::systemError("write " + path_, ::GetLastError()));
      }
      done += n;
    }
    return done;
  }

  Result<int64_t> size() override {
    if (!h_.valid()) return fail(closedError("stat"));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_.get(), &size)) return fail(win32::systemError("stat " + path_, ::GetLastError()));
    return static_cast<int64_t>(size.QuadPart);
  }

  Status close() override {
    if (!h_.valid()) return fail(closedError("close"));
    // Released even when closing reports an error.
    if (!::CloseHandle(h_.release())) return fail(win32::systemError("close " + path_, ::GetLastError()));
    return ok();
  }

 private:
  Error closedError(std::string_view op) const {
    return Error(fmt::format("{} {}: file already closed", op, path_));
  }

  win32::Handle h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> openAppendFile(const std::string& path, unsigned mode) {
  // An owner-only mode becomes the owner-only access list, given at creation so that the
  // log never exists with a wider one.
  auto security = win32::OwnerOnlySecurity::forMode(mode);
  if (!security) return fail(wrap("open " + path, security.error()));
  SECURITY_ATTRIBUTES sa = win32::OwnerOnlySecurity::attributesOf(*security);
  // Appending only, and readers (the pipe's log tail) and a rotation's rename welcome.
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win32::systemError("open " + path, ::GetLastError()));
  return std::unique_ptr<AppendFile>(std::make_unique<windowsAppendFile>(std::move(h), path));
}

}  // namespace torvane::platform
