// The envelope around per-account state files: one version byte, then the sealed bytes.
// Version 2 (machine data protection) is the only one written; version 1 (AES-256-GCM under a
// key derived from the machine's identity) is still read; version 3 is recognised and refused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/dataprotect.hpp"
#include "internal/platform/machineid.hpp"

namespace torvane::state {

// The label that version 1 envelopes hash into their key input. A setting rather than a
// constant in the key derivation, so that a build whose earlier files used another label can
// still open them; every released build used this value.
inline constexpr std::string_view kDefaultV1KeyLabel = "quorn-bidel-wasp-kx7q9:";
void SetV1KeyLabel(std::string label);
std::string V1KeyLabel();

// Non-empty and first byte 1 or 3 with more than 60 bytes, or first byte 2 with more than one
// byte. Anything else (JSON starts with "{" or white space) is read as plain JSON.
bool isStateEnvelope(std::string_view data);

// Opens an envelope of any version.
Result<std::string> DecryptState(std::string_view envelope, const std::string& stateDir);
// The byte 2 followed by the machine-protected plaintext.
Result<std::string> encryptStatePlatform(std::string_view plaintext, const std::string& stateDir);

using KeyInput = std::array<uint8_t, 32>;
// Opens the version 1 / 3 layout: salt (32), nonce (12), AES-256-GCM ciphertext and tag; the
// key is PBKDF2-HMAC-SHA-256 (100,000 rounds) of keyInput with the salt.
Result<std::string> decryptStateEnvelope(std::string_view envelope, const KeyInput& keyInput);
// SHA-256 of the label, the machine identifier, ":" and the process user's id text.
Result<KeyInput> platformEntropy();
Result<KeyInput> keyringEntropy();

// Seams to the platform, replaced in tests.
inline std::function<std::shared_ptr<platform::DataProtector>()> dataProtectorHook = [] {
  return platform::machineDataProtector();
};
inline std::function<std::shared_ptr<platform::MachineIdentity>()> machineIdentityHook = [] {
  return platform::systemMachineIdentity();
};

}  // namespace torvane::state
