#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/resolvfile.hpp"

// Windows has no resolver configuration file: its DNS client takes its servers from each
// interface's settings and the name resolution policy table, which the agent steers instead.
// What remains meaningful is a text file the system reads in place, the hosts file
// (System32\drivers\etc\hosts): reading it, seeing whether it is there, writing it in place
// and removing a file. Keeping, replacing and restoring a resolver file are refused with a
// reason rather than done on a file nothing would read.
namespace torvane::platform::resolvfile {
namespace {

// A hosts file of some thousand lines is still far below this.
constexpr size_t kMaxSize = 16u << 20;

Error noResolverFile(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: Windows has no resolver configuration file (name queries are steered "
                           "through the interfaces' DNS settings and the name resolution policy table)",
                           what, path));
}

}  // namespace

Result<std::optional<std::string>> read(const std::string& path) {
  auto data = files::readFile(path, kMaxSize);
  if (!data) {
    if (data.error().is(ErrNotExist)) return std::optional<std::string>();
    return fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Result<bool> present(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD rc = ::GetLastError();
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return false;
  return fail(win32::systemError(fmt::format("stat {}", path), rc));
}

Status keep(const std::string& path, const std::string& /*previous*/) { return fail(noResolverFile("keep", path)); }

// No file is bound over another on Windows: the previous file would sit beside the file.
std::string keepFolder(const std::string& path) { return files::dirName(path); }

Status replace(const std::string& path, std::string_view /*content*/) { return fail(noResolverFile("replace", path)); }

Status restore(const std::string& path, const std::string& /*previous*/) {
  return fail(noResolverFile("restore", path));
}

// Opened as it is and truncated, so that the file keeps its owner and its access list (the
// hosts file's grants to the system and administrators).
Status rewrite(const std::string& path, std::string_view content) {
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win32::systemError(fmt::format("open {}", path), ::GetLastError()));
  // One WriteFile per call of at most this much; a file under kMaxSize needs a bounded count.
  constexpr size_t kChunk = 1u << 20;
  const size_t maxWrites = content.size() / kChunk + 2;
  size_t done = 0;
  for (size_t i = 0; i < maxWrites && done < content.size(); ++i) {
    const DWORD want = static_cast<DWORD>(std::min(kChunk, content.size() - done));
    DWORD wrote = 0;
    if (!::WriteFile(h.get(), content.data() + done, want, &wrote, nullptr)) {
      return fail(win32::systemError(fmt::format("write {}", path), ::GetLastError()));
    }
    done += wrote;
  }
  if (done < content.size()) return failf("write {}: short write", path);
  if (!::SetEndOfFile(h.get())) return fail(win32::systemError(fmt::format("truncate {}", path), ::GetLastError()));
  if (!::FlushFileBuffers(h.get())) return fail(win32::systemError(fmt::format("sync {}", path), ::GetLastError()));
  return ok();
}

Status remove(const std::string& path) { return files::remove(path); }

}  // namespace torvane::platform::resolvfile
