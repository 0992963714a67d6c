// The pages and their assets, compiled into the program (see embed_assets.cmake) and served
// to the web view from memory under the program's own URI scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::desktop {

struct EmbeddedFile {
  std::string_view path;  // relative to the frontend folder, "/" separated
  std::string_view bytes;
};

// Every file of the frontend folder, sorted by path (generated).
const std::vector<EmbeddedFile>& embeddedFiles();

struct Asset {
  std::string_view bytes;
  std::string mime;
};

// The file at the request path ("/index.html", "assets/x.svg"; "/" is index.html), with
// its MIME type; nullopt for anything not embedded, including paths that climb out.
std::optional<Asset> findAsset(std::string_view requestPath);
// The MIME type by the file's extension, "application/octet-stream" when unknown.
std::string mimeTypeFor(std::string_view path);

// The administrators' console the pages open (assets/links.js, the one place it is stated);
// empty when that file does not hold it.
std::string consoleAddress();

// The scheme and the address the window opens.
inline constexpr std::string_view kAssetScheme = "torvane";
inline constexpr std::string_view kStartPage = "torvane://app/index.html";

}  // namespace torvane::desktop
