#include "internal/base/files.hpp"
#include "internal/base/files_rename.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "internal/base/win32_windows.hpp"

namespace torvane::files {

namespace {

using win32::Handle;
using win32::widen;

std::string randomSuffix() {
  // Uniqueness is what matters here (CREATE_NEW guards against clashes), not secrecy.
  static std::atomic<uint64_t> counter{0};
  const uint64_t v = static_cast<uint64_t>(::GetCurrentProcessId()) << 32 ^ counter.fetch_add(1) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format("{:012x}", v & 0xFFFFFFFFFFFFull);
}

Status writeAll(HANDLE h, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail(win32::systemError(what, ::GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

// A reader holding the target open (or a virus scanner looking at it) makes the rename fail
// for a moment with a sharing violation or access denied.
bool transientRenameError(int e) { return e == EBUSY || e == EACCES || e == EAGAIN; }

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }

// CreateFileW with the owner-only access list when the mode asks for it.
// Errors read "<what>: <reason>".
Result<Handle> createFile(const std::string& path, DWORD access, DWORD disposition, mode_t mode,
                          const std::string& what) {
  auto security = win32::OwnerOnlySecurity::forMode(mode);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = win32::OwnerOnlySecurity::attributesOf(*security);
  Handle h(::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win32::systemError(what, ::GetLastError()));
  return h;
}

Status removeAllOf(const std::string& path) {
  const DWORD attrs = attributesOf(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    if (win32::errnoFrom(e) == ENOENT) return {};
    return fail(win32::systemError("removeAll " + path, e));
  }
  const std::wstring wide = widen(path);
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // A link or junction to a folder goes by itself; what it points at stays.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // New entries may appear meanwhile; try a few rounds.
    for (int round = 0; round < 3; round++) {
      std::vector<std::string> names;
      WIN32_FIND_DATAW found;
      HANDLE find = ::FindFirstFileW(widen(path + "/*").c_str(), &found);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          std::wstring_view entry = found.cFileName;
          if (entry != L"." && entry != L"..") names.push_back(win32::narrow(entry));
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
      }
      for (const auto& entry : names) {
        if (auto st = removeAllOf(path + "/" + entry); !st) return st;
      }
      if (::RemoveDirectoryW(wide.c_str())) return {};
      const DWORD e = ::GetLastError();
      if (win32::errnoFrom(e) == ENOENT) return {};
      if (e != ERROR_DIR_NOT_EMPTY) return fail(win32::systemError("removeAll " + path, e));
    }
    return fail(systemError("removeAll " + path, ENOTEMPTY));
  }
  const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!ok && win32::errnoFrom(::GetLastError()) != ENOENT) {
    return fail(win32::systemError("removeAll " + path, ::GetLastError()));
  }
  return {};
}

}  // namespace

int renameReplacing(const char* from, const char* to) {
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  errno = win32::errnoFrom(::GetLastError());
  return -1;
}

Status writeAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  const std::string dir = dirName(path);
  const std::string base = baseName(path);
  std::string tmp;
  Handle h;
  for (int attempt = 0; attempt < 100 && !h.valid(); attempt++) {
    tmp = joinPath(dir, "." + base + ".tmp-" + randomSuffix());
    auto made = createFile(tmp, GENERIC_WRITE, CREATE_NEW, opts.mode, "create temporary file for " + path);
    if (made) {
      h = std::move(*made);
    } else if (!errors::is(made.error(), ErrExist)) {
      return fail(made.error());
    }
  }
  if (!h.valid()) return fail(systemError("create temporary file for " + path, EEXIST));

  auto discard = [&](Error err) {
    h.reset();
    ::DeleteFileW(widen(tmp).c_str());
    return fail(std::move(err));
  };
  if (auto st = writeAll(h.get(), data, "write " + tmp); !st) return discard(st.error());
  if (opts.sync && !::FlushFileBuffers(h.get())) return discard(win32::systemError("sync " + tmp, ::GetLastError()));
  h.reset();

  if (auto st = renameRetrying(tmp, path, opts, transientRenameError); !st) return discard(st.error());
  // MOVEFILE_WRITE_THROUGH has made the rename durable; Windows has no folder to sync.
  return {};
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win32::systemError("open " + path, ::GetLastError()));
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && static_cast<uint64_t>(size.QuadPart) <= maxBytes) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) break;
      return fail(win32::systemError("read " + path, e));
    }
    if (n == 0) break;
    if (out.size() + n > maxBytes) return failf("{}: file is larger than {} bytes", path, maxBytes);
    out.append(buf.data(), n);
  }
  return out;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  const DWORD attrs = attributesOf(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(systemError("mkdir " + path, ENOTDIR));
  }
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  size_t i = path.size();
  while (i > 0 && isSep(path[i - 1])) i--;
  size_t j = i;
  while (j > 0 && !isSep(path[j - 1])) j--;
  // Stop at a drive ("C:") or the root.
  if (j > 1 && !(j == 3 && path[1] == ':')) {
    if (auto parent = mkdirAll(path.substr(0, j - 1), mode); !parent) return parent;
  }
  auto security = win32::OwnerOnlySecurity::forMode(mode);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = win32::OwnerOnlySecurity::attributesOf(*security);
  if (!::CreateDirectoryW(widen(path).c_str(), &sa)) {
    const DWORD e = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (isDir(path)) return {};
    return fail(win32::systemError("mkdir " + path, e));
  }
  return {};
}

Status ensureOwnerOnlyDir(const std::string& path) {
  if (auto st = mkdirAll(path, 0700); !st) return st;
  // The folder may be older than us and inherit a wider list; narrow it as chmod 0700 would.
  auto security = win32::OwnerOnlySecurity::forCurrentUser();
  if (!security) return fail(security.error());
  return security->applyTo(path);
}

bool exists(const std::string& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool isDir(const std::string& path) {
  const DWORD attrs = attributesOf(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<OwnerOnlyFile> OwnerOnlyFile::create(const std::string& path) {
  auto h = createFile(path, GENERIC_WRITE, CREATE_ALWAYS, 0600, "open " + path);
  if (!h) return fail(h.error());
  // The access list given at creation only applies to a new file; an old one keeps its own.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    auto security = win32::OwnerOnlySecurity::forCurrentUser();
    if (!security) return fail(wrap("open " + path, security.error()));
    if (auto st = security->applyTo(path); !st) return fail(wrap("open " + path, st.error()));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h->get()), _O_WRONLY | _O_BINARY);
  if (fd < 0) return fail(systemError("open " + path, errno));
  h->release();
  return OwnerOnlyFile(Fd(fd), path);
}

Status OwnerOnlyFile::write(std::string_view data) {
  if (!fd_.valid()) return fail(systemError("write " + path_, EBADF));
  return writeAll(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_.get())), data, "write " + path_);
}

Status OwnerOnlyFile::close() {
  if (!fd_.valid()) return fail(systemError("close " + path_, EBADF));
  const int fd = fd_.release();
  if (::_close(fd) != 0) return fail(systemError("close " + path_, errno));
  return {};
}

Status remove(const std::string& path) {
  const DWORD attrs = attributesOf(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    if (win32::errnoFrom(e) == ENOENT) return {};
    return fail(win32::systemError("remove " + path, e));
  }
  const std::wstring wide = widen(path);
  const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!ok) {
    const DWORD e = ::GetLastError();
    if (win32::errnoFrom(e) != ENOENT) return fail(win32::systemError("remove " + path, e));
  }
  return {};
}

Status removeAll(const std::string& path) {
  const std::string last = baseName(path);
  if (path.empty() || last == "." || last == "..") return fail(systemError("removeAll " + path, EINVAL));
  return removeAllOf(path);
}

TempDir::TempDir(std::string_view prefix) {
  std::string root;
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') {
    root = env;
  } else {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    root = win32::narrow(std::wstring_view(buf, n));
  }
  // The agent's paths use forward slashes; so does the lexical path code.
  std::replace(root.begin(), root.end(), '\\', '/');
  while (root.size() > 3 && root.back() == '/') root.pop_back();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = joinPath(root, std::string(prefix) + "-" + randomSuffix());
    if (::CreateDirectoryW(widen(candidate).c_str(), nullptr)) {
      path_ = std::move(candidate);
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  // Without a scratch folder there is nothing sensible to hand back.
  fmt::print(stderr, "{}\n", win32::systemError("create temporary folder under " + root, ::GetLastError()).message());
  std::abort();
}

TempDir::~TempDir() {
  // A destructor has no one to report to; anything left stays in the temporary folder.
  if (!path_.empty()) (void)removeAll(path_);
}

}  // namespace torvane::files
