#include <gtest/gtest.h>

#include "internal/selfupdate/selfupdate.hpp"

namespace torvane::selfupdate {
namespace {

// Every row holds in both directions: CompareVersions(b, a) is the negation.
TEST(CompareVersions, Table) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {"  1.2.3\t", "1.2.3", 0},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3-rc.2", "1.2.3-rc.10", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"1.2.3-alpha.1", "1.2.3-alpha.beta", -1},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3-5-gabc1234", "1.2.3", 0},
      {"1.2.3-5-gabc1234-dirty", "1.2.3", 0},
      {"1.2.3-5-gABC1234", "1.2.3", -1},
      {"0.1.130-rc.2", "0.1.154", -1},
      {"1.10.0", "1.9.9", 1},
      {"dev", "0", 0},
      {"dev", "0.1.0", -1},
      {"1.x", "1.0", 0},
      // Beyond the listed rows: the remaining branches of the rules.
      {"V1.2.3", "1.2.3", -1},                    // only a lower-case "v" is dropped
      {"1.2.3-rc.1+b.9", "1.2.3-rc.1", 0},        // build metadata after a pre-release
      {"1.2.3-beta", "1.2.3-alpha", 1},           // text identifiers in byte order
      {"1.2.3-1", "1.2.3-alpha", -1},             // numeric before text
      {"1.2.3-007", "1.2.3-7", 0},                // numeric identifiers by value
      {"1.2.3-99999999999999999999999", "1.2.3-100000000000000000000000", -1},
      {"1.2.3-rc.1", "1.2.3-rc.1", 0},
      {"2", "1.99.99", 1},
      {"1.2.3-", "1.2.3", -1},                    // an empty pre-release identifier
      {"1.2.3-5-g", "1.2.3", -1},                 // not a description suffix: no revision
      {"1.2.3-5-gabc-clean", "1.2.3", -1},
      {"99999999999999999999.0", "0.0", 0},      // an unreadable part counts as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(NumericCore, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  v1.4.0-rc.1+b5 ", "1.4.0"},
      {"1.4.0+b5", "1.4.0"},
      {"vv1.0", "v1.0"},
      {"dev", "dev"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(numericCore(c.in), c.want) << c.in;
}

TEST(DescribeSuffix, MatchesThePatternWhole) {
  struct Case {
    std::string_view s;
    bool want;
  } cases[] = {
      {"-5-gabc1234", true},     {"-5-gabc1234-dirty", true}, {"-12-g0", true},       {"-5-gABC1234", false},
      {"-5-g", false},           {"--gabc", false},           {"-5-gabc-dirty-dirty", false},
      {"-5-gabc-dirt", false},   {"5-gabc", false},           {"-5-gabcx", false},    {"-x-gabc", false},
      {"", false},               {"-", false},                {"-5-gabc1234-dirty\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDescribeSuffix(c.s), c.want) << "suffix=" << c.s;
  // Long texts from a peer must not exhaust the stack.
  std::string huge = "1.2.3-" + std::string(1 << 20, '1') + "-g" + std::string(1 << 20, 'a');
  EXPECT_EQ(CompareVersions(huge, "1.2.3"), 0);
}

}  // namespace
}  // namespace torvane::selfupdate
