#include "internal/stun/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvane::stun {
namespace {

// The published sample messages for STUN (RFC 5769), typed in byte for byte.
const std::vector<uint8_t> kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
};

const std::vector<uint8_t> kSampleIPv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

const std::vector<uint8_t> kSampleIPv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
};

const TransactionID kSampleID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunVectors, SampleMessagesDecodeWithTheirFingerprints) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    uint16_t type;
    size_t attributes;
    std::string mapped;  // empty: none
  };
  const Case cases[] = {
      {"request", kSampleRequest, kBindingRequest, 6, ""},
      {"IPv4 response", kSampleIPv4Response, kBindingSuccess, 4, "192.0.2.1:32853"},
      {"IPv6 response", kSampleIPv6Response, kBindingSuccess, 4, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode(c.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->id, kSampleID);
    EXPECT_EQ(m->attributes.size(), c.attributes);
    EXPECT_EQ(m->attributes.back().type, kAttrFingerprint);
    if (c.mapped.empty()) {
      EXPECT_TRUE(errors::is(xorMappedAddress(*m), ErrNoAttribute));
      continue;
    }
    auto mapped = reflexiveAddress(*m);
    ASSERT_TRUE(mapped) << mapped.error().message();
    EXPECT_EQ(mapped->str(), c.mapped);
  }
}

TEST(StunVectors, ReEncodingTheSampleRequestGivesItsBytes) {
  auto m = decode(kSampleRequest);
  ASSERT_TRUE(m);
  // The FINGERPRINT is recomputed by the encoder; the rest is carried as decoded. The
  // USERNAME's padding in the sample is spaces where the encoder writes zeros.
  m->attributes.pop_back();
  auto bytes = encode(*m, true);
  auto want = kSampleRequest;
  for (size_t i = 73; i < 76; ++i) want[i] = 0;
  want[want.size() - 4] = 0, want[want.size() - 3] = 0, want[want.size() - 2] = 0, want[want.size() - 1] = 0;
  const uint32_t crc = fingerprintOf(std::span<const uint8_t>(want).first(want.size() - 8));
  want[want.size() - 4] = static_cast<uint8_t>(crc >> 24), want[want.size() - 3] = static_cast<uint8_t>(crc >> 16);
  want[want.size() - 2] = static_cast<uint8_t>(crc >> 8), want[want.size() - 1] = static_cast<uint8_t>(crc);
  EXPECT_EQ(bytes, want);
  EXPECT_TRUE(decode(bytes));
}

TEST(StunVectors, AnyChangedByteUnderTheFingerprintIsRejected) {
  for (size_t i = kHeaderSize; i < kSampleIPv4Response.size() - 8; ++i) {
    auto bytes = kSampleIPv4Response;
    bytes[i] ^= 0x01;
    auto m = decode(bytes);
    EXPECT_FALSE(m) << "byte " << i;
  }
}

TEST(StunCodec, BindingRequestIsAHeaderWithTheID) {
  const TransactionID id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<uint8_t> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(bindingRequest(id), want);
}

TEST(StunCodec, TransactionIDsDiffer) {
  auto a = newTransactionID(), b = newTransactionID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(StunCodec, MappedAddressIsTheFallbackOfOldServers) {
  Message m{kBindingSuccess, kSampleID, {{kAttrMappedAddress, {0x00, 0x01, 0x0d, 0x96, 198, 51, 100, 7}}}};
  auto decoded = decode(encode(m));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(errors::is(xorMappedAddress(*decoded), ErrNoAttribute));
  auto mapped = reflexiveAddress(*decoded);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->str(), "198.51.100.7:3478");

  // With both present the XOR form wins: a NAT that rewrites addresses in payloads only
  // finds the plain one.
  m.attributes.push_back({kAttrXorMappedAddress, {0x00, 0x01, 0x2c, 0x84, 0xe1, 0x12, 0xa6, 0x43}});
  mapped = reflexiveAddress(m);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->str(), "192.0.2.1:3478");
}

TEST(StunCodec, MalformedDatagramsAreRejected) {
  auto header = [](uint16_t type, uint16_t len) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len), 0x21, 0x12, 0xa4, 0x42};
    b.insert(b.end(), kSampleID.begin(), kSampleID.end());
    return b;
  };
  auto with = [](std::vector<uint8_t> b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto wrongCookie = header(kBindingSuccess, 0);
  wrongCookie[4] = 0x22;
  auto fingerprintNotLast = kSampleIPv4Response;
  fingerprintNotLast.insert(fingerprintNotLast.end(), {0x80, 0x22, 0x00, 0x00});
  fingerprintNotLast[3] += 4;
  const Case cases[] = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(19, 0)},
      {"leading bits set", header(0xC101, 0)},
      {"wrong cookie", wrongCookie},
      {"length beyond datagram", header(kBindingSuccess, 8)},
      {"length short of datagram", with(header(kBindingSuccess, 0), {0, 0, 0, 0})},
      {"length not a multiple of 4", with(header(kBindingSuccess, 2), {0, 0})},
      {"attribute value past the end", with(header(kBindingSuccess, 8), {0x00, 0x20, 0x00, 0x08, 0, 1, 2, 3})},
      {"padding past the end", with(header(kBindingSuccess, 8), {0x00, 0x20, 0x00, 0x05, 0, 1, 2, 3})},
      {"fingerprint not last", fingerprintNotLast},
  };
  for (const auto& c : cases) {
    auto m = decode(c.bytes);
    EXPECT_FALSE(m) << c.name;
    if (!m) {
      EXPECT_TRUE(errors::is(m.error(), ErrMalformed)) << c.name;
    }
  }
}

TEST(StunCodec, BadAddressAttributesAreErrorsNotAddresses) {
  const std::vector<std::vector<uint8_t>> values = {
      {},
      {0x00, 0x01, 0x00},
      {0x00, 0x01, 0x00, 0x01, 1, 2, 3},
      {0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4},
      {0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4},
  };
  for (const auto& v : values) {
    Message m{kBindingSuccess, kSampleID, {{kAttrXorMappedAddress, v}, {kAttrMappedAddress, v}}};
    EXPECT_TRUE(errors::is(xorMappedAddress(m), ErrMalformed)) << v.size();
    EXPECT_TRUE(errors::is(mappedAddress(m), ErrMalformed)) << v.size();
  }
}

}  // namespace
}  // namespace torvane::stun
