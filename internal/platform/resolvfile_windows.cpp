#include <windows.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/resolvfile.hpp"

// Windows has no resolver configuration file: its DNS client takes its servers from each
// interface's settings and the name resolution policy table, which the agent steers instead.
// What remains meaningful is a text file the system reads in place, the hosts file
// (System32\drivers\etc\hosts): reading it (whole, or piece by piece), seeing whether it is
// there, writing it in place and removing a file. Keeping, replacing and restoring a resolver
// file are refused with a reason rather than done on a file nothing would read.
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

Status discard(const std::string& path, const std::string& /*previous*/) {
  return fail(noResolverFile("discard", path));
}

namespace {

Status writeAll(HANDLE h, std::string_view content, const std::string& path) {
  // One WriteFile per call of at most this much; a piece needs a bounded count.
  constexpr size_t kChunk = 1u << 20;
  const size_t maxWrites = content.size() / kChunk + 2;
  size_t done = 0;
  for (size_t i = 0; i < maxWrites && done < content.size(); ++i) {
    const DWORD want = static_cast<DWORD>(std::min(kChunk, content.size() - done));
    DWORD wrote = 0;
    if (!::WriteFile(h, content.data() + done, want, &wrote, nullptr)) {
      return fail(win32::systemError(fmt::format("write {}", path), ::GetLastError()));
    }
    done += wrote;
  }
  if (done < content.size()) return failf("write {}: short write", path);
  return ok();
}

// Hands what the open file h holds, from where it stands, to `each` a piece at a time.
Status readAll(HANDLE h, const std::string& path, const PieceSink& each) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      return fail(win32::systemError(fmt::format("read {}", path), ::GetLastError()));
    }
    if (got == 0) return ok();
    if (auto st = each(std::string_view(buf.data(), got)); !st) return st;
  }
}

// Opened as it is and truncated after what `fill` writes, so that the file keeps its owner
// and its access list (the hosts file's grants to the system and administrators).
Status writeInPlace(const std::string& path, const std::function<Status(const PieceSink&)>& fill) {
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win32::systemError(fmt::format("open {}", path), ::GetLastError()));
  if (auto st = fill([&](std::string_view piece) { return writeAll(h.get(), piece, path); }); !st) return st;
  if (!::SetEndOfFile(h.get())) return fail(win32::systemError(fmt::format("truncate {}", path), ::GetLastError()));
  if (!::FlushFileBuffers(h.get())) return fail(win32::systemError(fmt::format("sync {}", path), ::GetLastError()));
  return ok();
}

}  // namespace

Status rewrite(const std::string& path, std::string_view content) {
  return writeInPlace(path, [&](const PieceSink& sink) { return sink(content); });
}

Result<bool> readPieces(const std::string& path, const PieceSink& each) {
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD rc = ::GetLastError();
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return false;
    return fail(win32::systemError(fmt::format("open {}", path), rc));
  }
  if (auto st = readAll(h.get(), path, each); !st) return fail(st.error());
  return true;
}

// Staged beside the file, on its volume; the system deletes the staged file when its handle
// closes, however the process ends.
Status rewriteFrom(const std::string& path, const std::function<Status(const PieceSink&)>& produce) {
  const std::string stagedPath = path + ".torvane-staged";
  win32::Handle staged(::CreateFileW(win32::widen(stagedPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!staged.valid()) return fail(win32::systemError(fmt::format("create {}", stagedPath), ::GetLastError()));
  if (auto st = produce([&](std::string_view piece) { return writeAll(staged.get(), piece, stagedPath); }); !st) return st;
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(staged.get(), start, nullptr, FILE_BEGIN)) {
    return fail(win32::systemError(fmt::format("rewind {}", stagedPath), ::GetLastError()));
  }
  return writeInPlace(path, [&](const PieceSink& sink) { return readAll(staged.get(), stagedPath, sink); });
}

Status remove(const std::string& path) { return files::remove(path); }

}  // namespace torvane::platform::resolvfile
