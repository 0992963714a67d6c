#include "internal/base/text.hpp"
#include "internal/platform/wgengine.hpp"

namespace torvane::platform {
namespace {

// Linux's IFNAMSIZ - 1; Windows would take longer adapter names, but one rule keeps a
// configuration valid on both.
constexpr size_t kMaxIfaceName = 15;

}  // namespace

Status validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIfaceName) {
    return failf("invalid interface name {}: must be 1 to {} bytes", text::quote(name), kMaxIfaceName);
  }
  if (name[0] == '-' || name == "." || name == "..") {
    return failf("invalid interface name {}", text::quote(name));
  }
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-' || c == '=' || c == '+';
    if (!okChar) return failf("invalid interface name {}", text::quote(name));
  }
  return ok();
}

}  // namespace torvane::platform
