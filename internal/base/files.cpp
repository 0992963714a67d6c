// The lexical path helpers, the same on every system: the agent writes paths with forward
// slashes, which Windows accepts as well.
#include "internal/base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/base/files_rename.hpp"

namespace torvane::files {

namespace {

// Go's path.Clean: the shortest equivalent path by purely lexical processing.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash (or to what ".." may not remove).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

Status renameRetrying(const std::string& tmp, const std::string& path, const WriteOptions& opts,
                      bool (*transient)(int errnum)) {
  auto delay = opts.retryDelay;
  const int tries = std::max(opts.tries, 1);
  for (int attempt = 1;; attempt++) {
    if (renameHook(tmp.c_str(), path.c_str()) == 0) return {};
    const int e = errno;
    if (!transient(e) || attempt >= tries) return fail(systemError(fmt::format("rename {} {}", tmp, path), e));
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
}

std::string dirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') i--;
  return clean(path.substr(0, i));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined += b;
  return clean(joined);
}

}  // namespace torvane::files
