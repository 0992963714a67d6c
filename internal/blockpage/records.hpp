// The block page's records, shared with the daemon that configures the page and shows the
// latest block in its status.
#pragma once

#include <string>

#include "internal/base/clock.hpp"

namespace torvane::blockpage {

// The page's texts, as the control plane's block_page object carries them.
struct Config {
  std::string BrandName = "Torvane Secure Web";
  std::string Title = "Access Blocked";
  std::string Message = "This website has been blocked by your organization's content filtering policy.";
  std::string LogoURL;
  std::string SupportURL;
  bool ShowCorrelationID = true;
  bool operator==(const Config&) const = default;
};

// One recorded block.
struct BlockNotice {
  std::string Domain;  // lower case, no trailing dot
  std::string CorrelationID;
  std::string Category;
  std::string ReasonCode;
  TimePoint At{};
  bool operator==(const BlockNotice&) const = default;
};

}  // namespace torvane::blockpage
