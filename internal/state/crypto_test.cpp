#include <gtest/gtest.h>

#include "internal/platform/dataprotect_fake.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/state_testing.hpp"

namespace torvane::state {
namespace {

using testing::StateFixture;

// Sealed independently (Python's hashlib and cryptography) with the default label, machine
// identifier kTestMachineGUID and user id "0"; salt 00..1f, nonce 64..6f.
constexpr std::string_view kV1EnvelopeHex =
    "01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f6465666768696a6b6c6d6e6f37aeacbd696a85"
    "66a85a04e1c0ceb110535f10c0b2c55cae663eea4030b0fb2ec01ed4d97ff81a6d030aa45be0c165c093b69e45c94e5264710a6f"
    "ed77fb58e25b907762450ef6fb495ca52ba775de4cdcce8a12e97ca090aa8b80395a895e3ca6cc756ee441c4a8f4126232e39"
    "28ed8016e61314662";
constexpr std::string_view kV1Plaintext =
    R"({"agent_id":"agent-v1","tenant_id":"t1","wg_private_key":"k","wg_public_key":"p","policy_version":"7"})";
// The same key and nonce over an empty plaintext: exactly 61 bytes.
constexpr std::string_view kV1EmptyHex =
    "01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f6465666768696a6b6c6d6e6f8dc87bf1d0870e"
    "41562aafcfa16d4579";

std::string bytes(std::string_view hex) {
  auto b = text::hexDecode(hex);
  return std::string(b->begin(), b->end());
}

TEST(StateEnvelope, TellsEnvelopesFromPlainJSON) {
  struct Case {
    std::string data;
    bool envelope;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"{\"agent_id\":\"a\"}", false},
      {" {}", false},
      {std::string(1, '\x02'), false},
      {std::string("\x02x", 2), true},
      {std::string(1, '\x01') + std::string(59, 'x'), false},
      {std::string(1, '\x01') + std::string(60, 'x'), true},
      {std::string(1, '\x03') + std::string(59, 'x'), false},
      {std::string(1, '\x03') + std::string(60, 'x'), true},
      {std::string(1, '\x04') + std::string(80, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStateEnvelope(c.data), c.envelope) << text::quote(c.data);
}

class StateEnvelopeTest : public StateFixture {};

TEST_F(StateEnvelopeTest, Version2RoundTripAndFlippedByte) {
  auto env = encryptStatePlatform(kV1Plaintext, stateDir);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ((*env)[0], '\x02');
  EXPECT_EQ(*DecryptState(*env, stateDir), kV1Plaintext);

  std::string flipped = *env;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  auto bad = DecryptState(flipped, stateDir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dpapi unprotect: protected data is damaged");
}

TEST_F(StateEnvelopeTest, Version2FromAnotherMachineFails) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second Windows machine: DPAPI keeps the machine key in the system, not in a folder";
#endif
  auto env = encryptStatePlatform("{}", stateDir);
  ASSERT_TRUE(env);
  keyDir = tmp.file("other-machine");
  auto bad = DecryptState(*env, stateDir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dpapi unprotect: data was protected on another machine");
}

TEST_F(StateEnvelopeTest, RefusedVersionsAndShapes) {
  struct Case {
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "empty state envelope"},
      {std::string(1, '\x02'), "dpapi envelope too short"},
      {std::string(1, '\x03') + std::string(80, 'x'), "get keyring entropy: keyring entropy not used on Windows"},
      {std::string(1, '\x09') + std::string(80, 'x'), "unsupported envelope version 9"},
      {std::string(1, '\x01') + std::string(59, 'x'), "envelope too short (60 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = DecryptState(c.data, stateDir);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> failing(dataProtectorHook, [] {
    auto p = std::make_shared<platform::FakeDataProtector>();
    p->protectError = Error("boom");
    return p;
  });
  EXPECT_EQ(encryptStatePlatform("{}", stateDir).error().message(), "dpapi protect: boom");
}

TEST_F(StateEnvelopeTest, Version1IsStillRead) {
  auto plain = DecryptState(bytes(kV1EnvelopeHex), stateDir);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, kV1Plaintext);

  auto empty = DecryptState(bytes(kV1EmptyHex), stateDir);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  std::string flipped = bytes(kV1EnvelopeHex);
  flipped[70] = static_cast<char>(flipped[70] ^ 1);
  EXPECT_EQ(DecryptState(flipped, stateDir).error().message(), "decrypt: cipher: message authentication failed");
}

TEST_F(StateEnvelopeTest, Version1KeyDependsOnMachineUserAndLabel) {
  EXPECT_EQ(V1KeyLabel(), "quorn-bidel-wasp-kx7q9:");
  EXPECT_EQ(V1KeyLabel().size(), 23u);
  {
    ScopedOverride<std::shared_ptr<platform::MachineIdentity>()> otherUser(machineIdentityHook, [] {
      return std::make_shared<platform::FakeMachineIdentity>(std::string(testing::kTestMachineGUID), "1000");
    });
    EXPECT_EQ(DecryptState(bytes(kV1EnvelopeHex), stateDir).error().message(),
              "decrypt: cipher: message authentication failed");
  }
  {
    ScopedOverride<std::shared_ptr<platform::MachineIdentity>()> noMachine(
        machineIdentityHook, [] { return std::make_shared<platform::FakeMachineIdentity>("", "0"); });
    EXPECT_EQ(DecryptState(bytes(kV1EnvelopeHex), stateDir).error().message(),
              "get platform entropy: read machine guid: machine id unavailable");
  }
  SetV1KeyLabel("other-label:");
  EXPECT_FALSE(DecryptState(bytes(kV1EnvelopeHex), stateDir));
  SetV1KeyLabel(std::string(kDefaultV1KeyLabel));
  EXPECT_TRUE(DecryptState(bytes(kV1EnvelopeHex), stateDir));
}

}  // namespace
}  // namespace torvane::state
