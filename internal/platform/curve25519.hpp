// Curve25519 key pairs for WireGuard: a private key is 32 random bytes clamped as the curve
// requires, its public key the base-point multiplication of it.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/error.hpp"

namespace torvane::platform::curve25519 {

using Key = std::array<uint8_t, 32>;

// Clears bits 0-2 and 255 and sets bit 254, in place.
void clamp(Key& k);
// 32 bytes from the system's secure random source, clamped.
Result<Key> generatePrivateKey();
// The public key of a private key (which is clamped first, as the curve does anyway).
Result<Key> publicKey(const Key& privateKey);

}  // namespace torvane::platform::curve25519
