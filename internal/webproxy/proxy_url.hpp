// The proxy URL the control plane names, read once here for the steering and for the daemon.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace torvane::webproxy {

struct ProxyURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // digits or empty
};

// An absolute URL with an authority ("scheme://[user@]host[:port][/...]"); the port, when
// given, must be digits. Fails with "parse <url>: <why>".
Result<ProxyURL> parseProxyURL(std::string_view url);

// The proxy's host and port; an http or https URL with both is required.
Result<std::pair<std::string, std::string>> ProxyEndpoint(const std::string& proxyURL);
// The host-and-port value written into the user's settings and the ownership record.
Result<std::string> WindowsProxyServerValue(const std::string& proxyURL);

}  // namespace torvane::webproxy
