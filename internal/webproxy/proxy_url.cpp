#include "internal/webproxy/proxy_url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::webproxy {
namespace {

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

Result<ProxyURL> parseProxyURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("parse {}: {}", text::quote(url), why)); };
  if (url.starts_with(':')) return bad("missing protocol scheme");
  auto validScheme = [&](size_t end) {
    for (size_t i = 0; i < end; ++i) {
      if (!schemeChar(url[i], i == 0)) return false;
    }
    return true;
  };
  ProxyURL out;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || !validScheme(colon)) {
    // No authority: an opaque or relative reference, which names no host.
    const size_t c = url.find(':');
    if (c != std::string_view::npos && c < url.find('/')) {
      if (!validScheme(c)) return bad("first path segment in URL cannot contain colon");
      out.scheme = text::toLower(url.substr(0, c));
    }
    return out;
  }
  out.scheme = text::toLower(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view portText;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(fmt::format("invalid port {} after host", text::quote(after)));
      portText = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    out.host = std::string(authority.substr(0, c));
    portText = authority.substr(c + 1);
  } else {
    out.host = std::string(authority);
  }
  if (!std::all_of(portText.begin(), portText.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return bad(fmt::format("invalid port {} after host", text::quote(":" + std::string(portText))));
  }
  out.port = std::string(portText);
  return out;
}

Result<std::pair<std::string, std::string>> ProxyEndpoint(const std::string& proxyURL) {
  auto u = parseProxyURL(proxyURL);
  if (!u) return fail(Error(fmt::format("parse proxy url {}: {}", text::quote(proxyURL), u.error().message()), u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return failf("unsupported proxy scheme {} in {}", text::quote(u->scheme), text::quote(proxyURL));
  }
  if (u->host.empty()) return failf("proxy url {} has no host", text::quote(proxyURL));
  if (u->port.empty()) return failf("proxy url {} has no port", text::quote(proxyURL));
  return std::pair{u->host, u->port};
}

Result<std::string> WindowsProxyServerValue(const std::string& proxyURL) {
  auto ep = ProxyEndpoint(proxyURL);
  if (!ep) return fail(ep.error());
  return ep->first + ":" + ep->second;
}

}  // namespace torvane::webproxy
