#include "internal/security/pins.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.hpp"
#include "internal/log/log.hpp"
#include "internal/security/transport.hpp"

namespace torvane::security {
namespace {

std::string pinOfBytes(size_t n, char fill = 'a') { return "sha256/" + text::base64Encode(std::string(n, fill)); }

TEST(ParsePins, AcceptsWellFormedPinsInOrderAndSkipsBlanks) {
  std::string a = pinOfBytes(32, 'a'), b = pinOfBytes(32, 'b');
  auto got = parsePins({"  " + a + "\t", "", "   ", b});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0][0], 'a');
  EXPECT_EQ((*got)[1][31], 'b');
  EXPECT_EQ(formatPin((*got)[0]), a);
}

TEST(ParsePins, RejectsMalformedEntries) {
  std::string good = pinOfBytes(32);
  std::string std64 = text::base64Encode(std::string(32, '\xfb'));  // contains '+' or '/'
  std::string urlSafe = std64;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    std::string pin;
    std::string want;  // start of the error text
  };
  const Case cases[] = {
      {"SHA256/" + good.substr(7), "unsupported pin format \"SHA256/"},
      {"sha256", "unsupported pin format \"sha256\" (expected sha256/<base64>)"},
      {"md5/" + good.substr(7), "unsupported pin format"},
      {"sha256/" + urlSafe, "decode pin \"sha256/"},
      {good.substr(0, good.size() - 1), "decode pin"},  // padding dropped
      {pinOfBytes(31), "pin \"" + pinOfBytes(31) + "\" has invalid length 31 (expected 32)"},
  };
  for (const auto& c : cases) {
    auto got = parsePins({good, c.pin});
    ASSERT_FALSE(got) << c.pin;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.pin << " -> " << got.error().message();
  }
}

TEST(NewPinnedHTTPTransport, BlankPinsAreNoPins) {
  auto mem = std::make_shared<log::MemoryWriter>();
  auto logger = std::make_shared<log::Logger>(log::kDebug, mem);

  auto required = NewPinnedHTTPTransport({" ", ""}, true, logger);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), "tls pins required by managed security baseline");

  auto optional = NewPinnedHTTPTransport({" ", ""}, false, logger);
  ASSERT_TRUE(optional);
  EXPECT_TRUE((*optional)->pins().empty());
  EXPECT_TRUE(mem->contains("TLS pinning disabled; configure security.tls_pins to enable certificate pin validation"));

  auto bad = NewPinnedHTTPClient({"sha256/!!"}, false, std::chrono::seconds(10), logger);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode pin"));
}

TEST(VerifyPinnedCertificates, NoChainIsRefused) {
  auto st = verifyPinnedCertificates({PinHash{}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no verified server certificates presented");
}

}  // namespace
}  // namespace torvane::security
