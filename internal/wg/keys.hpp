// WireGuard keys as they cross the agent's interfaces: standard base64 of the 32 bytes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/curve25519.hpp"

namespace torvane::wg {

using Key = platform::curve25519::Key;

// Base64 of exactly 32 bytes.
Result<Key> parseKey(std::string_view b64);
std::string keyString(const Key& k);
// A new clamped private key.
Result<Key> generatePrivateKey();
Result<Key> publicKeyOf(const Key& privateKey);

// The base64 public key of a base64 private key; "parse private key: %w".
Result<std::string> PrivateKeyPublicKey(const std::string& privateKeyStr);

}  // namespace torvane::wg
