#include "internal/blockpage/reason.hpp"

#include <gtest/gtest.h>

namespace torvane::blockpage {
namespace {

TEST(DisplayCategory, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"adult_content", "Adult Content"},
      {"phishing-and-fraud", "Phishing And Fraud"},
      {"malware", "Malware"},
      {"", "Uncategorized"},
      {" \t\n", "Uncategorized"},
      {"  news  ", "News"},
      {"a__b--c", "A B C"},          // runs of separators count once
      {"_leading-and_trailing_", "Leading And Trailing"},
      {"__--", ""},                  // only separators: no words at all
      {"mixedCase_x", "MixedCase X"},  // only the first letter changes
      {"9lives", "9lives"},
      {"two words", "Two words"},    // a blank is no separator
  };
  for (const auto& c : cases) EXPECT_EQ(displayCategory(c.in), c.want) << "category " << c.in;
}

TEST(BlockReason, EveryCode) {
  const std::string policy = "your organisation's Secure Web policy";
  const struct {
    const char* code;
    const char* category;
    std::string want;
  } cases[] = {
      {"domain", "", "This domain matches a blocked domain rule in " + policy + "."},
      {"domain_list", "", "This domain is on a blocked domain list in " + policy + "."},
      {"url_prefix", "", "This web address matches a blocked path rule in " + policy + "."},
      {"category", "adult_content", "This domain is classified as Adult Content, which is blocked by " + policy + "."},
      {"category_override", "gambling", "This domain is classified as Gambling, which is blocked by " + policy + "."},
      // An absent category displays as Uncategorized, which still names a category.
      {"category", "", "This domain is classified as Uncategorized, which is blocked by " + policy + "."},
      {"category", "_-_", "This domain matches a blocked category in " + policy + "."},
      {"security_baseline", "malware",
       "This domain is associated with Malware and is always blocked by your organisation's security baseline."},
      {"security_baseline", "",
       "This domain is associated with a known security threat and is always blocked by your organisation's "
       "security baseline."},
      {"default", "", "The default action in " + policy + " blocks this request."},
      {"no_match", "", "This request was blocked because " + policy + " is in strict enforcement mode."},
      {"no_policy", "", "This request was blocked because " + policy + " is in strict enforcement mode."},
      {"uncategorised", "",
       "This request was blocked because the domain could not be categorized under your organisation's strict "
       "Secure Web policy."},
      {"no_dataset", "", "This request was blocked because the Secure Web classification service is unavailable."},
      {"doh_block", "", "Encrypted DNS bypass is blocked by " + policy + "."},
      {"doh_canary", "", "Encrypted DNS bypass is blocked by " + policy + "."},
      {"private_relay_block", "",
       "iCloud Private Relay is not available on this network because " + policy + " filters DNS."},
      {"", "", "This request was blocked by " + policy + "."},
      {"something_new", "malware", "This request was blocked by " + policy + "."},
      {"Domain", "", "This request was blocked by " + policy + "."},  // codes are case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockReason(c.code, c.category), c.want) << "code " << c.code << " category " << c.category;
  }
}

}  // namespace
}  // namespace torvane::blockpage
