#include "apps/desktop/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/base/json.hpp"

namespace torvane::desktop {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kMimeTypes = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain"},
}};

}  // namespace

std::string mimeTypeFor(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, mime] : kMimeTypes) {
    if (e == ext) return std::string(mime);
  }
  return "application/octet-stream";
}

std::optional<Asset> findAsset(std::string_view requestPath) {
  while (requestPath.starts_with('/')) requestPath.remove_prefix(1);
  if (requestPath.empty()) requestPath = "index.html";
  // Exact names only: no "..", no folder listings, nothing from the disk.
  for (const auto& f : embeddedFiles()) {
    if (f.path == requestPath) return Asset{f.bytes, mimeTypeFor(f.path)};
  }
  return std::nullopt;
}

std::string consoleAddress() {
  auto file = findAsset("assets/links.js");
  if (!file) return "";
  // The file assigns one object written as JSON.
  const auto open = file->bytes.find('{');
  const auto close = file->bytes.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  auto links = json::parse(file->bytes.substr(open, close - open + 1));
  if (!links || !links->is_object() || !links->contains("console") || !(*links)["console"].is_string()) return "";
  return (*links)["console"].get<std::string>();
}

}  // namespace torvane::desktop
