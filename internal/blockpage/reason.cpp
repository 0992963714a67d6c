#include "internal/blockpage/reason.hpp"

#include <array>
#include <utility>


namespace torvane::blockpage {

namespace {

constexpr std::string_view kUncategorized = "Uncategorized";

// Reasons whose sentence does not depend on the category. Codes compare exactly: the
// gateway sends them in lower case, and anything else is not a code it knows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFixedReasons{{
    {"domain", "This domain matches a blocked domain rule in your organisation's Secure Web policy."},
    {"domain_list", "This domain is on a blocked domain list in your organisation's Secure Web policy."},
    {"url_prefix", "This web address matches a blocked path rule in your organisation's Secure Web policy."},
    {"default", "The default action in your organisation's Secure Web policy blocks this request."},
    {"no_match",
     "This request was blocked because your organisation's Secure Web policy is in strict enforcement mode."},
    {"no_policy",
     "This request was blocked because your organisation's Secure Web policy is in strict enforcement mode."},
    {"uncategorised",
     "This request was blocked because the domain could not be categorized under your organisation's strict "
     "Secure Web policy."},
    {"no_dataset", "This request was blocked because the Secure Web classification service is unavailable."},
    {"doh_block", "Encrypted DNS bypass is blocked by your organisation's Secure Web policy."},
    {"doh_canary", "Encrypted DNS bypass is blocked by your organisation's Secure Web policy."},
    {"private_relay_block",
     "iCloud Private Relay is not available on this network because your organisation's Secure Web policy "
     "filters DNS."},
}};

constexpr std::string_view kGenericReason = "This request was blocked by your organisation's Secure Web policy.";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string displayCategory(std::string_view category) {
  while (!category.empty() && isSpace(category.front())) category.remove_prefix(1);
  while (!category.empty() && isSpace(category.back())) category.remove_suffix(1);
  if (category.empty()) return std::string(kUncategorized);
  std::string out;
  bool wordStart = true;
  for (char c : category) {
    if (c == '_' || c == '-') {
      wordStart = true;
      continue;
    }
    if (wordStart && !out.empty()) out += ' ';
    out += wordStart && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    wordStart = false;
  }
  return out;
}

std::string blockReason(std::string_view reasonCode, std::string_view category) {
  for (const auto& [code, sentence] : kFixedReasons) {
    if (code == reasonCode) return std::string(sentence);
  }
  const std::string display = displayCategory(category);
  if (reasonCode == "category" || reasonCode == "category_override") {
    if (display.empty()) return "This domain matches a blocked category in your organisation's Secure Web policy.";
    return "This domain is classified as " + display + ", which is blocked by your organisation's Secure Web policy.";
  }
  if (reasonCode == "security_baseline") {
    if (display != kUncategorized) {
      return "This domain is associated with " + display +
             " and is always blocked by your organisation's security baseline.";
    }
    return "This domain is associated with a known security threat and is always blocked by your organisation's "
           "security baseline.";
  }
  return std::string(kGenericReason);
}

}  // namespace torvane::blockpage
