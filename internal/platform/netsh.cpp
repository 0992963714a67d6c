#include <string_view>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/platform/netsh.hpp"

namespace torvane::platform {

namespace {

// nftables starts the line of its reason so, after where in the script it stopped
// ("/dev/stdin:21:1-74: ") or which of its parts failed ("netlink: ").
constexpr std::string_view kNftError = "Error: ";
// Where netsh prints its usage after a value it does not take, it gives no reason.
constexpr std::string_view kUsage = "Usage:";

}  // namespace

std::string failureReason(const CommandResult& r) {
  if (r.status) return "";
  std::vector<std::string> lines;
  for (const auto& raw : text::split(r.output, "\n")) {
    if (auto line = text::trimSpace(raw); !line.empty()) lines.emplace_back(line);
  }
  for (const auto& line : lines) {
    if (auto at = line.find(kNftError); at != std::string::npos) {
      return "nftables refused it: " + line.substr(at + kNftError.size());
    }
  }
  if (lines.empty()) return r.status.error().message();
  if (lines[0] == kFirewallBadValue && lines.size() > 1 && !lines[1].starts_with(kUsage)) {
    return std::string(kFirewallBadValue.substr(0, kFirewallBadValue.size() - 1)) + ": " + lines[1];
  }
  return lines[0];
}

}  // namespace torvane::platform
