#include "internal/platform/userfiles_path.hpp"

#include "internal/base/text.hpp"

namespace torvane::platform {

Result<std::vector<std::string>> splitUserFilePath(std::string_view rel, std::string_view forbidden) {
  auto parts = text::split(rel, "/");
  if (parts.empty()) return failf("user file {}: empty path", text::quote(rel));
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos ||
        p.find_first_of(forbidden) != std::string::npos) {
      return failf("user file {}: invalid path", text::quote(rel));
    }
  }
  return parts;
}

}  // namespace torvane::platform
